#include "zelmark/zelmark.hpp"

#include <algorithm>

#include "utils/utils.hpp"

namespace zm::zelmark {

namespace {

struct DenomInfo {
  uint8_t code;
  uint64_t value;
  const char* whole;
  const char* fraction;
};

constexpr DenomInfo DENOMS[] = {
    {248, 1ULL, "0", "00_000_001"},
    {249, 10ULL, "0", "00_000_010"},
    {250, 100ULL, "0", "00_000_100"},
    {251, 1000ULL, "0", "00_001_000"},
    {252, 10000ULL, "0", "00_010_000"},
    {253, 100000ULL, "0", "00_100_000"},
    {254, 1000000ULL, "0", "01_000_000"},
    {255, 10000000ULL, "0", "10_000_000"},
    {0, 100000000ULL, "1", "00_000_000"},
    {1, 1000000000ULL, "10", "00_000_000"},
    {2, 10000000000ULL, "100", "00_000_000"},
    {3, 100000000000ULL, "1_000", "00_000_000"},
    {4, 1000000000000ULL, "10_000", "00_000_000"},
    {5, 10000000000000ULL, "100_000", "00_000_000"},
    {6, 100000000000000ULL, "1_000_000", "00_000_000"},
};

const DenomInfo* Find(uint8_t dn) {
  for (const auto& d : DENOMS)
    if (d.code == dn) return &d;
  return nullptr;
}

constexpr char LETTERS[] = {'u', 'p', 'e', 'f', 'n'};

}  // namespace

bool IsValidDenomination(uint8_t dn) { return Find(dn) != nullptr; }

uint64_t GetBalancePartByDenominationCode(uint8_t dn) {
  const auto* d = Find(dn);
  return d ? d->value : 0;
}

std::pair<std::string, std::string> GetWholeSatFor(uint8_t dn) {
  const auto* d = Find(dn);
  if (!d) return {"0", "00_000_000"};
  return {d->whole, d->fraction};
}

uint64_t GetTotalAmount(std::span<const Zelmark> coins) {
  uint64_t total = 0;
  for (const auto& c : coins) total += c.GetValue();
  return total;
}

Result<uint8_t> GetLowerDenomination(uint8_t dn) {
  if (dn == 248 || !IsValidDenomination(dn)) return Fail(4168, "Invalid Denomination");
  return static_cast<uint8_t>(dn - 1);  // 0 -> 255 wraps as the byte does
}

int GetLegacyDenomination(uint32_t sn) {
  if (sn == 0) return 0;
  if (sn <= 2097152) return 1;
  if (sn <= 4194304) return 5;
  if (sn <= 6291456) return 25;
  if (sn <= 14680064) return 100;
  if (sn <= 16777216) return 250;
  return 0;
}

AN GeneratePan() {
  // Only the cryptographic source: a failure there ends the process rather than hand out a
  // predictable number.
  AN n;
  utils::RandomFill(n);
  return n;
}

void GenerateNumbers(std::array<AN, TOTAL_NOVKAS>& out) {
  static_assert(sizeof(out) == TOTAL_NOVKAS * sizeof(AN), "the numbers lie back to back");
  utils::RandomFill(std::span<uint8_t>(out.front().data(), sizeof(out)));
}

bool IsZeroNumber(const AN& n) { return n == ZERO_NUMBER; }

std::string AnHex(const AN& n) { return utils::ToHex(n); }

std::vector<std::string> AnHexes(std::span<const AN> ns) {
  std::vector<std::string> out;
  out.reserve(ns.size());
  for (const auto& n : ns) out.push_back(AnHex(n));
  return out;
}

std::optional<AN> AnFromHex(std::string_view hex) {
  AN n;
  if (!utils::DecodeHexInto(hex, n)) return std::nullopt;
  return n;
}

bool Zelmark::HasProposedNumbers() const {
  return std::any_of(Pans.begin(), Pans.end(), [](const AN& p) { return !IsZeroNumber(p); });
}

Zelmark NewFromData(uint16_t coinID, uint8_t denomination, uint32_t sn, std::string_view pown) {
  Zelmark c = NewWithoutNumbers(coinID, denomination, sn, pown);
  GenerateNumbers(c.Ans);
  return c;
}

Zelmark NewWithoutNumbers(uint16_t coinID, uint8_t denomination, uint32_t sn, std::string_view pown) {
  Zelmark c;
  c.CoinID = coinID;
  c.Denomination = denomination;
  c.Sn = sn;
  c.Statuses.fill(StatusUntried);
  c.Flags = 0;
  c.FormatType = 9;
  c.EncryptionType = 0;
  c.ReceiptID = std::string(DEFAULT_RECEIPT_ID);
  c.PasswordHash = std::string(DEFAULT_PASSWORD_HASH);
  c.PownString = pown.empty() ? std::string(TOTAL_NOVKAS, 'u') : std::string(pown);
  (void)c.SetStatusesFromPownString();
  c.Grade();
  c.Folder = "Unknown";
  c.SplitNumber = 3;
  return c;
}

void Zelmark::SetDetectStatus(int idx, int status) {
  if (idx >= 0 && idx < TOTAL_NOVKAS) Statuses[idx] = status;
}

Result<> Zelmark::SetStatusesFromPownString() {
  if (PownString.size() != TOTAL_NOVKAS) return Fail(4137, "Invalid Pownstring");
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    switch (PownString[i]) {
      case 'p': Statuses[i] = StatusPass; break;
      case 'e': Statuses[i] = StatusError; break;
      case 'f': Statuses[i] = StatusFail; break;
      case 'n': Statuses[i] = StatusNoReply; break;
      default: Statuses[i] = StatusUntried; break;
    }
  }
  return {};
}

Result<> Zelmark::SetPownString(std::string pown) {
  PownString = std::move(pown);
  return SetStatusesFromPownString();
}

std::string Zelmark::GetPownString() const {
  std::string s(TOTAL_NOVKAS, '?');
  for (int i = 0; i < TOTAL_NOVKAS; i++)
    if (Statuses[i] >= 0 && Statuses[i] <= 4) s[i] = LETTERS[Statuses[i]];
  return s;
}

void Zelmark::SetPownStringFromDetectStatus() { PownString = GetPownString(); }

void Zelmark::Grade() {
  passed_ = failed_ = errors_ = 0;
  for (int s : Statuses) {
    if (s == StatusPass) passed_++;
    else if (s == StatusFail) failed_++;
    else if (s == StatusError) errors_++;
  }
  if (passed_ >= 14) {
    gradeStatus_ = (failed_ > 0 || errors_ > 0) ? GradeFracked : GradeAuthentic;
  } else {
    gradeStatus_ = failed_ >= 12 ? GradeCounterfeit : GradeLimbo;
  }
}

std::string Zelmark::GetGradeStatusString() const {
  switch (gradeStatus_) {
    case GradeUnknown: return "Unknown";
    case GradeAuthentic: return "Authentic";
    case GradeFracked: return "Fracked";
    case GradeCounterfeit: return "Counterfeit";
    case GradeLimbo: return "Limbo";
    default: return "?";
  }
}

bool Zelmark::IsAuthentic() const {
  int n = 0;
  for (int s : Statuses) n += s == StatusPass;
  return n >= 14;
}

void Zelmark::GenerateMyPans() { GenerateNumbers(Pans); }

void Zelmark::SetAnsToPansIfPassed() {
  for (int i = 0; i < TOTAL_NOVKAS; i++)
    if (Statuses[i] == StatusPass) Ans[i] = Pans[i];
}

void Zelmark::SetFolder(std::string folder) {
  Folder = std::move(folder);
  if (OrigFilename.empty()) OrigFilename = GetIntName();
}

uint64_t Zelmark::GetValue() const { return GetBalancePartByDenominationCode(Denomination); }

std::string Zelmark::String() const { return fmt::format("{}:{}", Denomination, Sn); }

nlohmann::ordered_json Zelmark::ToJson() const {
  nlohmann::ordered_json j;
  j["coin_id"] = CoinID;
  j["denomination"] = Denomination;
  j["sn"] = Sn;
  j["ans"] = AnHexes(Ans);
  if (!PownString.empty()) j["pownstring"] = PownString;
  return j;
}

bool IsSafeNamePart(std::string_view part) {
  return part.find('/') == std::string_view::npos && part.find('\0') == std::string_view::npos;
}

}  // namespace zm::zelmark
