// The six settings that the settings endpoints read and change.
#include "settings/settings.hpp"

#include <fmt/format.h>

#include "config/config.hpp"

namespace zm::settings {

// ordered_json keeps the keys in the order they are assigned here; plain json would sort them by
// name.
nlohmann::ordered_json ToJson(const Settings& s) {
  nlohmann::ordered_json j;
  j["default_timeout_mult"] = s.DefaultTimeoutMult;
  j["echo_timeout_mult"] = s.EchoTimeoutMult;
  j["max_notes"] = s.MaxNotes;
  j["change_server_sn"] = s.ChangeServerSN;
  j["use_local_novkas"] = s.UseLocalNovkas;
  // No list (no config.toml, or none in it) reads as an empty one.
  j["local_novkas"] = s.LocalNovkas.value_or(std::vector<std::string>{});
  return j;
}

std::string ToText(const Settings& s) {
  // A doubled brace prints one literal brace. Addresses are joined by spaces, so two of them read
  // [a b], and an absent list reads [].
  return fmt::format("{{{} {} {} {} {} [{}]}}", s.DefaultTimeoutMult, s.EchoTimeoutMult, s.MaxNotes, s.ChangeServerSN,
                     s.UseLocalNovkas, fmt::join(s.LocalNovkas.value_or(std::vector<std::string>{}), " "));
}

Result<Settings> SettingsManager::Load(const Context& ctx) const {
  logger::L(ctx).Debug("Loading settings");
  auto c = config::ReadApplyConfig();
  if (!c) {
    logger::L(ctx).Errorf("Failed to read config: {}", c.error().Message);
    return std::unexpected(c.error());
  }
  const config::MainSection& m = c->Main;
  Settings s;
  s.DefaultTimeoutMult = m.DefaultTimeoutMult;
  s.EchoTimeoutMult = m.EchoTimeoutMult;
  // The names differ on the two sides: MaxNotes here is MaxNotesToSend in the config, and Save
  // maps it back the same way.
  s.MaxNotes = m.MaxNotesToSend;
  s.ChangeServerSN = m.ChangeServerSN;
  s.UseLocalNovkas = m.UseLocalNovkas;
  s.LocalNovkas = m.LocalNovkas;
  return s;
}

Result<> SettingsManager::Save(const Context& ctx, const Settings& s) const {
  logger::L(ctx).Debugf("Saving settings {}", ToText(s));
  // One save at a time: the read, the merge and the rewrite under the file's lock.
  auto lock = config::LockConfigFile();
  // The config is read afresh under the lock, so what lies outside the six settings is passed back
  // as just read and not from an older copy.
  auto c = config::ReadApplyConfig();
  if (!c) {
    logger::L(ctx).Errorf("Failed to read config: {}", c.error().Message);
    return std::unexpected(c.error());
  }
  config::MainSection& m = c->Main;
  m.DefaultTimeoutMult = s.DefaultTimeoutMult;
  m.EchoTimeoutMult = s.EchoTimeoutMult;
  m.MaxNotesToSend = s.MaxNotes;
  m.ChangeServerSN = s.ChangeServerSN;
  m.UseLocalNovkas = s.UseLocalNovkas;
  m.LocalNovkas = s.LocalNovkas;
  // The count matters only while local servers are on: 3 addresses pass with the flag off and are
  // refused with it on. The test must stay ahead of ApplySave, so that a refused set never reaches
  // the file.
  if (s.UseLocalNovkas && (!s.LocalNovkas || s.LocalNovkas->size() != kLocalNovkaCount))
    return config::FailPlain(fmt::format("Invalid number of LocalNovka servers. Must be equal to {}", kLocalNovkaCount));
  if (auto r = config::ApplySave(*c); !r) {
    logger::L(ctx).Errorf("Failed to save config: {}", r.error().Message);
    return r;
  }
  return {};
}

}  // namespace zm::settings
