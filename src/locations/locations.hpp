// Storage locations: the folders that hold one folder per wallet, kept in locations.txt in the
// data root with one of them selected. Every wallet path is built from the selected one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// The path spelled one way: doubled and trailing "/" and "." segments removed ("/" stays "/").
// ".." is kept, since a link may stand before it.
std::string NormalizePath(std::string_view path);

// A new location's folder could not be opened or read: the operating system's error, carried as a
// plain error (code 0) with the operation, the path and the error number as its three details.
ProgramError FolderError(const char* op, const std::string& path, int err);
struct FolderErrorParts {
  std::string Op;
  std::string Path;
  int Err = 0;
};
// The parts of a FolderError; none for any other error.
std::optional<FolderErrorParts> AsFolderError(const ProgramError& e);

// ROOT_PATH + "/Wallets".
std::string DefaultLocation();
// ROOT_PATH + "/locations.txt".
std::string LocationsFilePath();

Result<> Init(const Context& ctx);
Result<std::vector<Location>> GetLocations(const Context& ctx);
// Replaces locations.txt whole (temporary file, fsync, rename).
Result<> SaveLocations(const Context& ctx, const std::vector<Location>& locations);
// The path must be absolute and free of control characters. wi may be null. A folder that cannot
// be opened or read is a FolderError. When the Default wallet cannot be made in the new, empty
// location, the previous list is written back.
Result<> AddLocation(const Context& ctx, const std::string& path, std::vector<Location> current,
                     walletinterface::WI* wi);
Result<> DeleteLocation(const Context& ctx, const std::string& path);
Result<> SelectLocation(const Context& ctx, const std::string& path);
// The path of the first selected location; 4100 "No default location found".
Result<std::string> GetRootPath(const Context& ctx = {});

}  // namespace zm::locations
