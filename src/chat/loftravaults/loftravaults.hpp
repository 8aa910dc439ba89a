// The wallet's chat identity coin: loaded once from ".chat.id.bin" and cached (every reader gets
// a copy), obtained free from the chat servers when there is none, checked at start-up and
// repaired in the background when some servers fail it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "chat/chatcoin/zelmark.hpp"
#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::chat::loftravaults {

// An operating-system file error: the operation, the path and the error number.
struct FileError {
  std::string Op;
  std::string Path;
  int Err = 0;
  // "open <path>: <the system's text>"
  std::string Message() const;
};

// The failure of the identity coin's reading: a file error (a missing file stays recognisable)
// or a ProgramError.
struct IdCoinError {
  std::variant<ProgramError, FileError> e;
  bool NotExist() const;
  std::string Message() const;
  // {"Op","Path","Err"} for a file error, the ProgramError's form otherwise.
  nlohmann::ordered_json ToJson() const;
  // The ProgramError itself, or 4100 with the file error's text.
  ProgramError AsProgramError() const;
};

template <class T = void>
using IdResult = std::expected<T, IdCoinError>;

IdResult<chatcoin::Zelmark> GetMyIDCoin(const Context& ctx);
IdResult<> CheckIDCoin(const Context& ctx);
Result<> DownloadFreeID(const Context& ctx);
uint32_t GetRandomSN(const Context& ctx);
// Both run on a copy and write the statuses, pown string and grade back into the cached coin.
Result<> DoHealth(const Context& ctx, chatcoin::Zelmark coin);
Result<> DoFix(const Context& ctx, chatcoin::Zelmark coin);

// CheckingStatus and StatusDetails, read together.
struct Checking {
  std::string Status;
  std::string Details;
};
Checking CheckingStatus();

// ROOT_PATH "/.chat.id.bin".
std::string IdCoinPath();

// ---- Seams for tests ----
// Forgets the cached coin and the checking status.
void ResetForTests();
// Waits until the background health checks and repairs started so far have ended.
void WaitBackground();

}  // namespace zm::chat::loftravaults
