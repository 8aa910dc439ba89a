// The chat identity coin: the record that holds it in memory, its file ".chat.id.bin" (a 32-byte
// header and a 416-byte body of serial number, packed statuses and the 25 authenticity numbers),
// the 4-bit status codes of that body, and the coin's grade, in which errors and missing replies
// do not count as failures.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::chat::chatcoin {

inline constexpr int kServers = 25;
inline constexpr size_t kHeaderSize = 32;
inline constexpr size_t kBodySize = 416;
inline constexpr size_t kBodyWithPansSize = 816;
// The largest identity-coin file there is: the header and a body with proposed numbers.
inline constexpr size_t kMaxFileSize = kHeaderSize + kBodyWithPansSize;
// The coin id of every chat identity coin (header byte 3).
inline constexpr uint8_t kIdCoinID2 = 3;

// Per-server statuses.
inline constexpr int StatusUntried = 0;
inline constexpr int StatusPass = 1;
inline constexpr int StatusError = 2;
inline constexpr int StatusFail = 3;
inline constexpr int StatusNoResponse = 4;

// Grades.
inline constexpr int GradeUnknown = 0;
inline constexpr int GradeAuthentic = 1;
inline constexpr int GradeFracked = 2;
inline constexpr int GradeCounterfeit = 3;
inline constexpr int GradeLimbo = 4;

// 4-bit code of the file body -> status.
extern const std::map<uint8_t, int> bin2status;

struct Zelmark {
  uint32_t Sn = 0;
  std::array<std::string, kServers> Ans;
  std::array<std::string, kServers> Pans;
  std::array<int, kServers> Statuses{};
  std::string PownString;
  uint8_t formatType = 0;
  uint8_t tesselId = 0;
  uint8_t coinID1 = 0;
  uint8_t coinID2 = 0;
  uint8_t splitNumber = 0;
  uint8_t flags = 0;
  uint8_t encryptionType = 0;
  std::string receiptId;
  std::string passwordHash;
  int passed = 0;
  int failed = 0;
  int gradeStatus = GradeUnknown;

  // The complete file content: GetHeader then GetContentData.
  Result<std::vector<uint8_t>> GetData() const;
  Result<std::vector<uint8_t>> GetHeader() const;
  // The 416-byte body (never the proposed numbers).
  Result<std::vector<uint8_t>> GetContentData() const;
  std::array<uint8_t, 13> EncodeBinaryPowns() const;
  // Statuses from PownString: 4137 "Invalid Pownstring" unless it has 25 letters.
  Result<> SetStatusesFromPownString();
  // PownString from Statuses ("?" for a value that is no status).
  void SetPownString();
  void Grade();
  std::string GetGradeStatusString() const;
  // "sn:pownstring", never a number.
  std::string String() const;
};

// A new record: every number 32 zero digits, every header byte 0, all statuses untried.
Zelmark NewFromData(uint32_t sn);
// Reads a coin from the file's header (32 bytes) and body (416 or 816 bytes).
Result<Zelmark> NewFromBinary(const Context& ctx, std::span<const uint8_t> header, std::span<const uint8_t> body);
// A whole file's content split into header and body; shorter than 32 bytes is 4138.
Result<Zelmark> NewFromFileData(const Context& ctx, std::span<const uint8_t> data);

// One letter per status: u p e f n, "?" otherwise.
char StatusLetter(int status);

}  // namespace zm::chat::chatcoin
