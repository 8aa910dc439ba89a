// The six settings that the settings endpoints read and change, kept in config.toml.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::settings {

struct Settings {
  int64_t DefaultTimeoutMult = 0;
  int64_t EchoTimeoutMult = 0;
  int64_t MaxNotes = 0;
  int64_t ChangeServerSN = 0;
  bool UseLocalNovkas = false;
  // Absent (null in a request, a list left out of it) keeps the list in effect at a save; an
  // empty list that is present empties it. An answer writes an absent list as an empty one.
  std::optional<std::vector<std::string>> LocalNovkas;
  bool operator==(const Settings&) const = default;
};

// {"default_timeout_mult":..,"echo_timeout_mult":..,"max_notes":..,"change_server_sn":..,
//  "use_local_novkas":..,"local_novkas":[...]}
nlohmann::ordered_json ToJson(const Settings& s);
// The record's field values between braces, lists between square brackets ("{100 100 1000 2 false []}").
std::string ToText(const Settings& s);

inline constexpr size_t kLocalNovkaCount = 25;

class SettingsManager {
 public:
  // Reads and applies config.toml and returns the values in effect.
  Result<Settings> Load(const Context& ctx) const;
  // Reads and applies config.toml, puts the six values into it and rewrites it. With local
  // servers on and not exactly 25 addresses it fails with a plain error and writes nothing.
  Result<> Save(const Context& ctx, const Settings& s) const;
};

}  // namespace zm::settings
