// Storage locations: the folders that hold one folder per wallet, kept in locations.txt in the
// data root with one of them selected. Every wallet path is built from the selected one.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "walletinterface/walletinterface.hpp"

namespace zm::locations {

inline constexpr const char* LOCATIONS_FILE = "locations.txt";

struct Location {
  std::string Path;
  bool IsSelected = false;
  nlohmann::ordered_json ToJson() const { return {{"path", Path}, {"is_selected", IsSelected}}; }
};

// ROOT_PATH + "/Wallets".
std::string DefaultLocation();
// ROOT_PATH + "/locations.txt".
std::string LocationsFilePath();

Result<> Init(const Context& ctx);
Result<std::vector<Location>> GetLocations(const Context& ctx);
// Replaces locations.txt whole (temporary file, fsync, rename).
Result<> SaveLocations(const Context& ctx, const std::vector<Location>& locations);
// The path must be absolute and free of control characters. wi may be null.
Result<> AddLocation(const Context& ctx, const std::string& path, std::vector<Location> current,
                     walletinterface::WI* wi);
Result<> DeleteLocation(const Context& ctx, const std::string& path);
Result<> SelectLocation(const Context& ctx, const std::string& path);
// The path of the first selected location; 4100 "No default location found".
Result<std::string> GetRootPath(const Context& ctx = {});

}  // namespace zm::locations
