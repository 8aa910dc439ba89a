// The coin record: identity, the 25 authenticity numbers (one per coin server), the proposed
// numbers sent when the coin is renewed, the outcome per server and the grade drawn from it,
// and the header fields of the coin file. The file format and file names are in coinfile.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::zelmark {

inline constexpr int TOTAL_NOVKAS = 25;

// Per-server outcome, as kept in Statuses.
inline constexpr int StatusUntried = 0;
inline constexpr int StatusPass = 1;
inline constexpr int StatusError = 2;
inline constexpr int StatusFail = 3;
inline constexpr int StatusNoReply = 4;

// Grade values.
inline constexpr int GradeUnknown = 0;
inline constexpr int GradeAuthentic = 1;
inline constexpr int GradeFracked = 2;
inline constexpr int GradeCounterfeit = 3;
inline constexpr int GradeLimbo = 4;

// An authenticity or proposed number: the 16 bytes the coin file and the servers hold.
using AN = std::array<uint8_t, 16>;
inline constexpr AN ZERO_NUMBER{};
// The hex text of a number of all zeros.
inline constexpr std::string_view ZERO_AN = "00000000000000000000000000000000";
// A number of all zeros: what a file without proposed numbers reads back as, and "not set".
bool IsZeroNumber(const AN& n);
// 32 lower-case hex digits.
std::string AnHex(const AN& n);
// Each number as its 32 lower-case hex digits.
std::vector<std::string> AnHexes(std::span<const AN> ns);
// Exactly 32 hex digits (either case) as a number; none for any other text.
std::optional<AN> AnFromHex(std::string_view hex);
inline constexpr std::string_view DEFAULT_RECEIPT_ID = "4C6976652046726565204F7220446965";
inline constexpr std::string_view DEFAULT_PASSWORD_HASH = "00000000000000";

// Sizes of the format-9 coin file.
inline constexpr size_t HEADER_SIZE = 32;
inline constexpr size_t BODY_SIZE = 407;
inline constexpr size_t BODY_SIZE_WITH_PANS = 807;
// Sizes of the older layout.
inline constexpr size_t OLD_HEADER_SIZE = 32;
inline constexpr size_t OLD_BODY_SIZE = 416;

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

struct Zelmark {
  uint16_t CoinID = 0;
  uint8_t Denomination = 0;
  uint32_t Sn = 0;
  std::array<AN, TOTAL_NOVKAS> Ans{};
  std::array<AN, TOTAL_NOVKAS> Pans{};
  std::array<int, TOTAL_NOVKAS> Statuses{};
  std::string PownString;
  uint8_t SplitNumber = 3;
  uint8_t StripeNumber = 0;
  uint8_t FormatType = 9;
  uint8_t EncryptionType = 0;
  std::string Folder = "Unknown";
  uint32_t Flags = 0;
  std::string PasswordHash;
  std::string ReceiptID;
  std::string OrigFilename;
  std::string GroupName;
  int64_t Price = 0;

  // ---- statuses and pown strings ----
  void SetDetectStatus(int idx, int status);
  // 4137 "Invalid Pownstring" when PownString is not 25 bytes (statuses unchanged).
  Result<> SetStatusesFromPownString();
  Result<> SetPownString(std::string pown);
  // One letter per status: u p e f n, "?" for any other value.
  std::string GetPownString() const;
  void SetPownStringFromDetectStatus();

  // ---- grading ----
  void Grade();
  int GetGradeStatus() const { return gradeStatus_; }
  std::string GetGradeStatusString() const;
  bool IsAuthentic() const;
  int Passed() const { return passed_; }
  int Failed() const { return failed_; }
  int Errors() const { return errors_; }

  // ---- authenticity numbers ----
  void SetAns(const std::array<AN, TOTAL_NOVKAS>& ans) { Ans = ans; }
  void SetAn(int idx, const AN& an) { Ans[idx] = an; }
  void SetPan(int idx, const AN& pan) { Pans[idx] = pan; }
  // Fresh random proposed numbers, drawn in one go.
  void GenerateMyPans();
  // Whether some proposed number is set (not all zeros): only then does a file need room for
  // them.
  bool HasProposedNumbers() const;
  void SetAnsToPansIfPassed();

  // ---- folder and value ----
  // Sets Folder; fills OrigFilename with GetIntName() when it is empty.
  void SetFolder(std::string folder);
  const std::string& GetFolder() const { return Folder; }
  uint64_t GetValue() const;

  // ---- file form (coinfile.cpp) ----
  Result<Bytes> GetHeader() const;
  Result<Bytes> GetContentData() const;
  Result<Bytes> GetContentDataWithPans() const;
  Result<Bytes> GetData() const;
  Result<Bytes> GetDataWithPans() const;

  // ---- names (coinfile.cpp) ----
  // The whole and fraction texts of the denomination ("1_000", "00_000_000").
  std::pair<std::string, std::string> GetWholeSat() const;
  // "<whole>.<fraction>.BTC.<pown letters>.<sn>.extra.<price>.<group>.bin"
  std::string GetIntName() const;
  // "<whole>.<fraction>.BTC.<pown letters>.<sn>.<tag>.bin"
  std::string GetExportName(std::string_view tag) const;

  // "denomination:serial" only: never the numbers.
  std::string String() const;
  // coin_id, denomination, sn, ans, pownstring (left out when empty).
  nlohmann::ordered_json ToJson() const;

 private:
  int passed_ = 0;
  int failed_ = 0;
  int errors_ = 0;
  int gradeStatus_ = GradeUnknown;
};

// A new record: fresh random ANs, zero PANs, statuses from the pown string (25 "u" when empty),
// graded, folder "Unknown", split number 3.
Zelmark NewFromData(uint16_t coinID, uint8_t denomination, uint32_t sn, std::string_view pown);
// The same with every AN zero, for a reader that fills them from a file.
Zelmark NewWithoutNumbers(uint16_t coinID, uint8_t denomination, uint32_t sn, std::string_view pown);

// 16 bytes from the cryptographic random source.
AN GeneratePan();
// Every number of the array from the cryptographic random source, in one draw.
void GenerateNumbers(std::array<AN, TOTAL_NOVKAS>& out);

// True for the 15 codes 0..6 and 248..255.
bool IsValidDenomination(uint8_t dn);
// 10^(8+code) base units; 0 for an invalid code.
uint64_t GetBalancePartByDenominationCode(uint8_t dn);
uint64_t GetTotalAmount(std::span<const Zelmark> coins);
// The next lower code; 4168 "Invalid Denomination" for 248 and invalid codes.
Result<uint8_t> GetLowerDenomination(uint8_t dn);
// Face value of a legacy coin from its serial number range.
int GetLegacyDenomination(uint32_t sn);
// The whole and fraction texts of a code.
std::pair<std::string, std::string> GetWholeSatFor(uint8_t dn);

// ---- readers (coinfile.cpp) ----
// A format-9 file: every coin or an error and none.
Result<std::vector<Zelmark>> NewFromBinary(const Context& ctx, ByteView data);
// One coin of the older layout: a 32-byte header and one 416-byte body.
Result<Zelmark> NewFromOldBinary(const Context& ctx, ByteView header, ByteView body);
// The denomination code of an internal file name (base name); 4168 otherwise.
Result<uint8_t> GetDenominationFromIntName(std::string_view name);
// An internal coin file name split at its dots: its first nine parts and how many it has
// (exactly nine for a coin file name).
struct IntNameParts {
  std::array<std::string_view, 9> parts;
  size_t count = 0;
};
IntNameParts SplitIntName(std::string_view name);
// The same for a name already split.
Result<uint8_t> GetDenominationFromIntName(std::string_view name, const IntNameParts& split);

// A part of a file name (group, tag): may be empty, never holds "/" or NUL.
bool IsSafeNamePart(std::string_view part);

}  // namespace zm::zelmark
