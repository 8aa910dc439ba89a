// The key-manager commands: one administrative command from the command line (mint coins into a
// wallet; list, download, upload and remove objects of the servers' file store), its result
// printed by start-up. The commands check their arguments and hand the work to the services that
// start-up installs (the mint and the file store client of the coin operations), so this
// component depends on nothing later than start-up itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::cmd {

// A listed entry as the file store gives it: type 1 a folder, 2 a file.
struct FolderEntry {
  uint32_t Size = 0;
  int Type = 0;
  std::string Name;
};

// What the commands need of the coin operations. Each service makes its own Minter or NOVKAFS,
// with no progress queue and no task.
struct Services {
  // The receipt id of the mint of count coins of code den into the wallet.
  std::function<Result<std::string>(const Context&, const std::string& wallet, uint8_t den, int64_t count)> Mint;
  std::function<Result<std::vector<FolderEntry>>(const Context&, uint32_t user, const std::string& path)> LsDirAll;
  std::function<Result<std::vector<uint8_t>>(const Context&, const std::string& path)> GetObject;
  std::function<Result<>(const Context&, const std::string& path, const std::string& localPath)> PutObject;
  std::function<Result<>(const Context&, const std::string& path)> RmObject;
  // Writes a downloaded object to standard output; by default the process's own, whole and flushed.
  std::function<Result<>(std::span<const uint8_t>)> WriteOut;
};
void SetServices(Services s);

struct CommonOutput {
  int Code = 0;         // "code"
  std::string Message;  // "message"
};
struct ListFolderItem {
  std::string Type;  // "type": "folder", "file" or ""
  uint32_t Size = 0;
  std::string Name;
};
struct ListFolderOutput {
  int Code = 0;
  std::string Message;
  std::vector<ListFolderItem> Items;  // "items": [] when empty
};
void to_json(nlohmann::ordered_json& j, const CommonOutput& o);
void to_json(nlohmann::ordered_json& j, const ListFolderOutput& o);

using Output = std::optional<nlohmann::ordered_json>;
using Command = std::function<Result<Output>(const Context&, const std::vector<std::string>&)>;

// The command table, name to operation.
const std::map<std::string, Command>& Commands();

// The output as one line of JSON, empty text for none, or the command's error.
Result<std::string> HandleCommand(const Context& ctx, const std::string& name, const std::vector<std::string>& args);

Result<Output> MintCoins(const Context& ctx, const std::vector<std::string>& args);
Result<Output> ListFolder(const Context& ctx, const std::vector<std::string>& args);
Result<Output> GetFile(const Context& ctx, const std::vector<std::string>& args);
Result<Output> PutFile(const Context& ctx, const std::vector<std::string>& args);
Result<Output> RmFile(const Context& ctx, const std::vector<std::string>& args);

// The denomination code of a word ("1" is 0, "0.1" is 255, ...), or 4121 "Invalid denomination".
Result<uint8_t> GetDenomination(const std::string& word);

// Writes all of data to standard output and flushes it; a failed or short write is 4100.
Result<> WriteStdout(std::span<const uint8_t> data);

}  // namespace zm::cmd
