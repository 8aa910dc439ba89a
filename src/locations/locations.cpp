/*
 * Keeps the list of storage locations in a text file, one per line, with "+" before a selected
 * path and "-" before the others. Nothing is cached: reads go back to the file through
 * GetLocations, and changes write the whole list through SaveLocations. Deleting and selecting
 * re-read the list first, while adding works on the list its caller hands in. The public functions
 * that change the list hold one mutex from check to write; it is recursive because they call
 * GetLocations and SaveLocations, which lock it again. A missing or empty file is replaced by a
 * list holding just the default location.
 */
#include "locations/locations.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "config/config.hpp"
#include "config/plain_error.hpp"
#include "locations/durable.hpp"

namespace zm::locations {

namespace fs = std::filesystem;

namespace {

// One writer at a time of locations.txt, and no reader between a writer's check and its write.
std::recursive_mutex mu;

// Text of nothing but whitespace gives an empty string, which GetLocations then refuses as a bad
// line.
std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The list file has one path per line, so a newline inside a path would split it into two entries.
bool ValidLocationPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  // Read as unsigned: where char is signed, the bytes of UTF-8 letters would be negative and count
  // as below 0x20.
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

// Walks the path segment by segment and joins the ones that count: "/a//b/./" gives "/a/b", and
// "a/./b" gives "a/b". It works on the text alone and does not look at the disk.
std::string NormalizePath(std::string_view path) {
  std::string out;
  const bool absolute = !path.empty() && path[0] == '/';
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (!seg.empty() && seg != ".") {
      // The first segment gets a slash before it just for an absolute path, so a relative one
      // stays relative.
      if (!out.empty() || absolute) out += '/';
      out.append(seg);
    }
    i = j + 1;
  }
  // No segment was left: "//" becomes "/", "./" becomes ".", and an empty path stays empty.
  if (out.empty()) return absolute ? "/" : (path.empty() ? "" : ".");
  return out;
}

// The order of the three details matters: AsFolderError reads them back by position.
ProgramError FolderError(const char* op, const std::string& path, int err) {
  return perror::NewWithDetails(config::kPlainErrorCode, config::OsError(op, path, err),
                                {op, path, std::to_string(err)});
}

std::optional<FolderErrorParts> AsFolderError(const ProgramError& e) {
  // Other plain errors may share the code, so the count of details is checked before they are read
  // by position.
  if (!config::IsPlainError(e) || e.Details.size() != 3) return std::nullopt;
  FolderErrorParts p{e.Details[0], e.Details[1], 0};
  try {
    p.Err = std::stoi(e.Details[2]);
  } catch (const std::exception&) {
    // stoi throws when the third detail is no number or does not fit an int; the error is then not
    // taken for a folder error.
    return std::nullopt;
  }
  return p;
}

std::string DefaultLocation() { return config::ROOT_PATH.load() + "/Wallets"; }
std::string LocationsFilePath() { return config::ROOT_PATH.load() + "/" + LOCATIONS_FILE; }

// The list itself is dropped. The call is made for its effect, creating the file and the default
// folder when they are missing, and to report an unreadable list at once.
Result<> Init(const Context& ctx) {
  logger::L(ctx).Debug("Initializing locations");
  auto r = GetLocations(ctx);
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {

// The default location as the only, selected one. An existing Wallets folder is taken as it is.
Result<std::vector<Location>> CreateDefault(const Context& ctx) {
  const auto& log = logger::L(ctx);
  const std::string def = DefaultLocation();
  log.Debugf("Creating default location dir {}", def);
  std::error_code ec;
  if (!fs::is_directory(def, ec)) {
    // mkdir makes the last folder of the path alone, so the data root must exist already. EEXIST
    // is let through because the folder may have appeared since the check above.
    if (::mkdir(def.c_str(), 0755) != 0 && errno != EEXIST) {
      std::string err = std::strerror(errno);
      log.Errorf("Failed to create default location: {}", err);
      return Fail(4100, "Failed to create default location: " + err);
    }
  }
  std::vector<Location> list{{def, true}};
  if (auto r = SaveLocations(ctx, list); !r) {
    log.Errorf("Failed to append default location: {}", r.error().Message);
    return std::unexpected(r.error());
  }
  return list;
}

}  // namespace

Result<std::vector<Location>> GetLocations(const Context& ctx) {
  std::lock_guard g(mu);
  const auto& log = logger::L(ctx);
  const std::string path = LocationsFilePath();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Just a missing file leads to a new default list. On another error the list may still be
    // there, and creating one would overwrite it.
    if (errno != ENOENT) {
      std::string err = std::strerror(errno);
      log.Errorf("Failed to stats location file: {}: {}", path, err);
      return Fail(4100, "Failed to stat location file: " + err);
    }
    log.Debug("Creating init locations file");
    auto r = CreateDefault(ctx);
    if (r) log.Debug("Default file created");
    return r;
  }
  std::ifstream in(path);
  if (!in) {
    std::string err = std::strerror(errno);
    log.Errorf("Failed to open locations file {}: {}", path, err);
    return Fail(4100, "Failed to open locations file: " + err);
  }
  std::vector<Location> list;
  bool anySelected = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    log.Debugf("Location {}", t);
    // One bad line, even a blank one, fails the whole read, so no shortened list can be saved over
    // the file later.
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      bool sel = t[0] == '+';
      anySelected = anySelected || sel;
      list.push_back({t.substr(1), sel});
    } else {
      log.Errorf("Failed to parse locations line {}", t);
      return Fail(4103, "Invalid locations format");
    }
  }
  // getline stops the loop both at the end and on a read error; bad() tells them apart, so a list
  // cut short is not taken for the whole.
  if (in.bad()) {
    std::string err = std::strerror(errno);
    log.Errorf("Failed to scan location file {}: {}", path, err);
    return Fail(4100, "Failed to scan location file: " + err);
  }
  if (!anySelected) {
    log.Warnf("No selected location found in {} locations. ", list.size());
    if (!list.empty()) {
      log.Debug("Setting the fist location as the selected one");
      // This choice is made in memory; the file keeps its marks until a later save writes the
      // list.
      list[0].IsSelected = true;
    }
  }
  if (!list.empty()) return list;
  log.Debug("Locations file is empty. Adding the default location");
  return CreateDefault(ctx);
}

Result<> SaveLocations(const Context& ctx, const std::vector<Location>& locations) {
  std::lock_guard g(mu);
  const auto& log = logger::L(ctx);
  log.Debugf("Saving {} locations", locations.size());
  std::string text;
  // A selected "/a" and an unselected "/b" become "+/a" and "-/b", each ending in a newline, as
  // GetLocations parses them.
  for (const auto& l : locations) text += (l.IsSelected ? "+" : "-") + l.Path + "\n";
  if (auto r = durable::WriteFileAtomic(LocationsFilePath(), text, 0644); !r) {
    log.Errorf("Failed to write: {}", r.error().Message);
    return r;
  }
  return {};
}

// Checks the folder, then the list, and writes after both have passed. current is a copy, so the
// changes made to it below are lost with it on an early return.
Result<> AddLocation(const Context& ctx, const std::string& path, std::vector<Location> current,
                     walletinterface::WI* wi) {
  std::lock_guard g(mu);
  const auto& log = logger::L(ctx);
  log.Debugf("Adding location {}", path);
  if (!ValidLocationPath(path)) {
    log.Errorf("{}", "Location path must be absolute and free of control characters");
    return Fail(4097, "The location path must be absolute and free of control characters");
  }
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) {
    log.Errorf("Failed to open location {}: {}", path, ec.message());
    return std::unexpected(FolderError("open", path, ec.value()));
  }
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // A failed increment also ends the walk; ec tells that from a folder read to its end, so a part
  // of the entries is not judged as the whole.
  if (ec) {
    log.Errorf("Failed to read location {}: {}", path, ec.message());
    return std::unexpected(FolderError("readdirent", path, ec.value()));
  }
  const bool empty = entries.empty();
  if (!empty) {
    log.Debug("Folder is not empty. Validating contents");
    for (const auto& e : entries) {
      const std::string name = e.path().filename().string();
      // is_directory follows links, so a link to a folder passes as a wallet folder.
      if (!e.is_directory(ec)) {
        log.Errorf("Location {} contains regular files: {}", path, name);
        return Fail(4097, "The folder should not contain regular files");
      }
      log.Debugf("Reading {}", name);
      bool bank = false, fracked = false, counterfeit = false;
      fs::directory_iterator sub(e.path(), ec);
      if (ec) {
        log.Errorf("Failed to read {}: {}", name, ec.message());
        return std::unexpected(FolderError("open", e.path().string(), ec.value()));
      }
      for (; sub != fs::directory_iterator(); sub.increment(ec)) {
        if (ec) break;
        const std::string s = sub->path().filename().string();
        log.Debugf("For {} reading {}", name, s);
        bank = bank || s == "Bank";
        fracked = fracked || s == "Fracked";
        counterfeit = counterfeit || s == "Counterfeit";
      }
      // Each entry must hold all three names to count as a wallet; whatever else lies in it is
      // ignored.
      if (!bank || !fracked || !counterfeit) {
        log.Errorf("Invalid wallets folder {}. Wallet {} doesn't have needed folders: {}, {}, {}", path, name, bank,
                   fracked, counterfeit);
        return Fail(4097, "The folder contains corrupted wallet " + name);
      }
      log.Debugf("Done for {}", name);
    }
  } else {
    log.Debug("Folder is empty");
  }
  for (auto& l : current) {
    log.Debugf("Existing location {}", l.Path);
    // Both sides are normalized, so adding "/data/x/" is refused when "/data/x" is listed.
    if (NormalizePath(l.Path) == NormalizePath(path)) {
      log.Errorf("{}", "Location already exists");
      return Fail(4114, "Location already exists");
    }
    l.IsSelected = false;
  }
  // The loop above cleared the other marks, so the new location is the one selected.
  current.push_back({NormalizePath(path), true});
  std::optional<std::string> previous;  // the file as it was, put back if the add is undone
  // The raw bytes are kept, not the parsed list, so undoing restores the file exactly. previous
  // stays unset when the file cannot be opened.
  if (std::ifstream f(LocationsFilePath(), std::ios::binary); f) previous.emplace(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  // The save comes before CreateWallet because wallet paths are built from the selected location;
  // in the other order the Default wallet would belong to the old one.
  if (auto r = SaveLocations(ctx, current); !r) {
    log.Errorf("Failed to save locations: {}", r.error().Message);
    return r;
  }
  log.Debug("Location added");
  if (empty && wi) {
    log.Debug("Creting default wallet");
    if (auto r = wi->CreateWallet(ctx, "Default"); !r) {
      log.Errorf("{}", "Failed to create default wallet");
      // A location without its Default wallet is not added: the list is put back as it was.
      if (previous)
        if (auto back = durable::WriteFileAtomic(LocationsFilePath(), *previous, 0644); !back)
          log.Errorf("Failed to save locations: {}", back.error().Message);
      // The caller gets the wallet's error even when putting the list back fails too; that second
      // failure is just logged.
      return r;
    }
  }
  return {};
}

// Takes the location off the list; its folder and the wallets in it stay on disk.
Result<> DeleteLocation(const Context& ctx, const std::string& path) {
  std::lock_guard g(mu);
  const auto& log = logger::L(ctx);
  log.Debugf("Deleting location {}", path);
  auto list = GetLocations(ctx);
  if (!list) {
    log.Errorf("Failed to get locations: {}", list.error().Message);
    return std::unexpected(list.error());
  }
  if (list->size() < 2) return Fail(4100, "Can not delete last location");
  std::vector<Location> kept;
  bool removed = false, removedSelected = false;
  for (const auto& l : *list) {
    if (NormalizePath(l.Path) == NormalizePath(path)) {
      removed = true;
      removedSelected = removedSelected || l.IsSelected;
    } else {
      kept.push_back(l);
    }
  }
  if (!removed) {
    log.Errorf("Location {} not found", path);
    return Fail(4115, "Location not found");
  }
  // The size check above counts entries, not different paths: with "/a" and "/a/" listed, deleting
  // "/a" matches both and leaves none.
  if (kept.empty()) return Fail(4100, "Can not delete last location");
  // The selection passes to the first location left, so the saved list still has a selected one.
  if (removedSelected) {
    kept[0].IsSelected = true;
    log.Debugf("Selected location {}", kept[0].Path);
  }
  if (auto r = SaveLocations(ctx, kept); !r) {
    log.Errorf("Failed to save locations: {}", r.error().Message);
    return r;
  }
  log.Debug("Location deleted");
  return {};
}

Result<> SelectLocation(const Context& ctx, const std::string& path) {
  std::lock_guard g(mu);
  const auto& log = logger::L(ctx);
  log.Debugf("Selecting location {}", path);
  auto list = GetLocations(ctx);
  if (!list) {
    log.Errorf("Failed to get locations: {}", list.error().Message);
    return std::unexpected(list.error());
  }
  bool found = false;
  for (auto& l : *list) {
    // Sets or clears the mark on every entry, so the former selection is dropped in the same pass.
    // When nothing matches, the file is left as it was.
    l.IsSelected = NormalizePath(l.Path) == NormalizePath(path);
    found = found || l.IsSelected;
  }
  if (!found) {
    log.Errorf("Location {} not found", path);
    return Fail(4115, "Location not found");
  }
  if (auto r = SaveLocations(ctx, *list); !r) {
    log.Errorf("Failed to save locations: {}", r.error().Message);
    return r;
  }
  log.Debug("Location selected");
  return {};
}

// Gives the path as it is spelled in the file, not normalized. Through GetLocations, a first call
// may create the default folder and list.
Result<std::string> GetRootPath(const Context& ctx) {
  auto list = GetLocations(ctx);
  if (!list) return std::unexpected(list.error());
  for (const auto& l : *list)
    if (l.IsSelected) return l.Path;
  return Fail(4100, "No default location found");
}

}  // namespace zm::locations
