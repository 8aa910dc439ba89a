#include "api/import.hpp"
#include "api/detect.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "api/response.hpp"
#include "config/config.hpp"
#include "locations/durable.hpp"
#include "novka/pown.hpp"
#include "unpacker/unpacker.hpp"
#include "utils/utils.hpp"
#include "wallets/walletlock.hpp"

namespace zm::api {

namespace fs = std::filesystem;
using zelmark::Zelmark;

namespace {

// The largest item file read whole.
constexpr uint64_t kMaxItemFileBytes = 512ull << 20;
// A request body from which size on its parse's freed memory is given back to the system.
constexpr size_t kTrimAfterBodyBytes = 256u << 10;

// No coin at all (split -1) goes the current generation's way.
bool IsCurrentGeneration(int split) { return split == -1 || convert::IsCurrentGeneration(split); }

int PassCount(const Zelmark& c) {
  int n = 0;
  for (int s : c.Statuses) n += s == zelmark::StatusPass ? 1 : 0;
  return n;
}

bool EmptyNumber(const std::string& s) { return s.empty() || s == zelmark::ZERO_AN; }

double Coins(uint64_t v) { return utils::RoundFloat(static_cast<double>(v) / 1e8, 8); }

void FillFromPown(ImportResult& r, novka::PownOutput& o) {
  r.Total = Coins(o.TotalCoins);
  r.Authentic = Coins(o.TotalAuthentic);
  r.Fracked = Coins(o.TotalFracked);
  r.Limbo = Coins(o.TotalLimbo);
  r.Counterfeit = Coins(o.TotalCounterfeit);
  r.Unknown = Coins(o.TotalUnknown);
  r.WrongType = Coins(o.TotalWrongType);
  r.Coins = std::move(o.Coins);
}

// The pown's progress steps: one per server and batch actually sent.
int64_t PownSteps(std::span<const Zelmark> coins) {
  return static_cast<int64_t>(novka::PownBatches(coins).size()) * zelmark::TOTAL_NOVKAS;
}

// The coin records of Bank and Fracked, by denomination and serial number (file names only).
Result<std::map<CoinKey, Zelmark>> GradedCopies(const Context& ctx, const wallets::Wallet& w) {
  auto root = w.Root(ctx);
  if (!root) return Fail(root.error());
  std::map<CoinKey, Zelmark> out;
  for (const char* f : {wallets::FOLDER_BANK, wallets::FOLDER_FRACKED}) {
    std::error_code ec;
    fs::directory_iterator it(*root + "/" + f, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) continue;
      return Fail(4113, "Failed to read folder " + *root + "/" + f + ": " + ec.message());
    }
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      auto c = wallets::CoinFromIntName(ctx, it->path().filename().string(), f);
      if (c) out.emplace(CoinKey{c->Denomination, c->Sn}, std::move(*c));
    }
    if (ec) return Fail(4113, "Failed to read folder " + *root + "/" + f + ": " + ec.message());
  }
  return out;
}

// Removes the Suspect copy of a coin that was filed already, when the filed copy is readable and
// holds at every server the Suspect copy's old or proposed number (what the pown's filing writes).
// Anything else is left where it is for the user to look at.
void SettleFiledCopy(const Context& ctx, const wallets::Wallet& w, const Zelmark& suspect, Zelmark filed) {
  const auto& log = logger::L(ctx);
  if (auto r = w.ReadCoin(ctx, filed); !r) {
    log.Warnf("Coin {} in {} cannot be read ({}); its copy stays in Suspect", suspect.Sn, filed.Folder,
              r.error().Message);
    return;
  }
  for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++)
    if (filed.Ans[i] != suspect.Ans[i] && filed.Ans[i] != suspect.Pans[i]) {
      log.Warnf("Coin {} in {} does not match its copy in Suspect; the copy stays", suspect.Sn, filed.Folder);
      return;
    }
  auto p = w.CoinOrigPath(ctx, suspect);
  if (!p) return;
  log.Debugf("Removing the Suspect copy of coin {} filed in {}", suspect.Sn, filed.Folder);
  if (::unlink(p->c_str()) != 0) {
    log.Warnf("Failed to remove the Suspect copy of coin {}: {}", suspect.Sn, std::strerror(errno));
    return;
  }
  durable::SyncDir(durable::DirOf(*p));
}

// Removes the temporaries of coin writes that a crash interrupted (".<name>.tmp-<hex>"): they were
// never put in place, the coin's real file lies elsewhere, and moved aside under another name
// they would look like a second copy of the coin. Every writer of a wallet's Suspect folder holds
// the wallet's lock, so a temporary seen while holding it is no live write's.
void RemoveWriteLeftovers(const Context& ctx, const wallets::Wallet& w, const char* folder) {
  auto root = w.Root(ctx);
  if (!root) return;
  const std::string dir = *root + "/" + folder;
  std::error_code ec;
  std::vector<std::string> stale;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.size() > 1 && n[0] == '.' && n.find(".tmp-") != std::string::npos) stale.push_back(dir + "/" + n);
  }
  for (const auto& p : stale) {
    logger::L(ctx).Debugf("Removing the unfinished write {}", p);
    ::unlink(p.c_str());
  }
  if (!stale.empty()) durable::SyncDir(dir);
}

// Writes a Suspect coin (with its proposed numbers) over its own file.
Result<> RewriteSuspect(const Context& ctx, const wallets::Wallet& w, const Zelmark& c) {
  auto p = w.CoinOrigPath(ctx, c);
  if (!p) return Fail(p.error());
  auto data = c.GetDataWithPans();
  if (!data) return Fail(data.error());
  return durable::WriteFileAtomic(*p, *data, 0600);
}

}  // namespace

// ---- request --------------------------------------------------------------------------------

Result<> FromJson(ObjectReader& r, ImportItem& i) {
  if (auto e = r.Get("type", i.Type); !e) return e;
  return r.Get("data", i.Data);
}

Result<> FromJson(ObjectReader& r, ImportRequest& q) {
  if (auto e = r.Get("name", q.Name); !e) return e;
  if (auto e = r.Get("items", q.Items); !e) return e;
  return r.Get("tag", q.Tag);
}

namespace {

// The reading of an import request as events, with the outcome of DecodeJson<ImportRequest> (the
// same request, or the same error), without building the body's tree: a large import's body
// holds tens of thousands of items. Like the tree it follows: keys match without regard to case;
// a key given twice exactly keeps its last value at its first place; every member whose key
// matches is read in that order (the last wins, a null one is skipped, a wrong type is the error);
// other members are ignored whatever they hold.
class ImportRequestReader final : public RequestSax {
 public:
  Result<ImportRequest> Take() {
    if (topError_) return Fail(4110, *topError_);
    ImportRequest q;
    if (auto e = Resolve("name", q.Name); !e) return Fail(e.error());
    for (auto& sl : slots_) {
      if (sl.field != kItems || sl.v.null) continue;
      if (!sl.v.isArray) return Fail(4110, TypeErrorText(sl.v.kind, "", "items", "array"));
      if (sl.itemsError) return Fail(4110, *sl.itemsError);
      q.Items = std::move(sl.items);
    }
    if (auto e = Resolve("tag", q.Tag); !e) return Fail(e.error());
    return q;
  }

  bool null() override { return Scalar(Value::Null()); }
  bool boolean(bool) override { return Scalar(Value::Of("boolean")); }
  bool number_integer(number_integer_t v) override { return Scalar(Value::Of(Kind(Json(v)))); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(Value::Of(Kind(Json(v)))); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(Value::Of(Kind(Json(v)))); }
  bool string(string_t& v) override { return Scalar(Value::String(std::move(v))); }
  bool binary(binary_t&) override { return Scalar(Value::Of("binary")); }

  bool start_object(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    if (at_ == At::Top) return at_ = At::TopObject, true;
    if (at_ == At::Items) {
      item_.clear();
      return at_ = At::Item, true;
    }
    Scalar(Value::Of("object"));
    skip_ = 1;
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    if (at_ == At::TopValue && slots_[slot_].field == kItems) {
      auto& sl = slots_[slot_];
      sl.v = Value::Of("array");
      sl.v.isArray = true;
      sl.items.clear();
      sl.itemsError.reset();
      return at_ = At::Items, true;
    }
    Scalar(Value::Of("array"));
    skip_ = 1;
    return true;
  }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    auto& slots = at_ == At::TopObject ? slots_ : item_;
    const int field = FieldOf(k, at_ == At::TopObject);
    size_t i = 0;
    while (i < slots.size() && slots[i].key != k) i++;
    if (i == slots.size()) slots.push_back(Slot{std::move(k), field, {}, {}, {}});
    (at_ == At::TopObject ? slot_ : itemSlot_) = i;
    at_ = at_ == At::TopObject ? At::TopValue : At::ItemValue;
    return true;
  }
  bool end_object() override {
    if (skip_ > 0) return Close();
    if (at_ == At::Item) {
      auto& sl = slots_[slot_];
      ImportItem it;
      auto e = ResolveIn(item_, "type", "items", it.Type);
      if (e) e = ResolveIn(item_, "data", "items", it.Data);
      if (!e && !sl.itemsError) sl.itemsError = e.error().Message;
      if (e && !sl.itemsError) sl.items.push_back(std::move(it));
      return at_ = At::Items, true;
    }
    return at_ = At::Done, true;  // the request's object
  }
  bool end_array() override {
    if (skip_ > 0) return Close();
    return at_ = At::TopObject, true;  // an items list
  }

 private:
  enum class At { Top, TopObject, TopValue, Items, Item, ItemValue, Done };
  enum Field { kOther, kName, kItems, kTag, kType, kData };
  // A member's value as far as it is needed: null, a string, or the words of its kind for a type
  // error ("number 5", "array", ...).
  struct Value {
    bool null = false;
    bool isString = false;
    bool isArray = false;
    std::string kind;
    std::string text;
    static Value Of(std::string kind) {
      Value v;
      v.kind = std::move(kind);
      return v;
    }
    static Value Null() {
      Value v;
      v.null = true;
      return v;
    }
    static Value String(std::string s) {
      Value v = Of("string");
      v.isString = true;
      v.text = std::move(s);
      return v;
    }
  };
  struct Slot {
    std::string key;
    int field = kOther;
    Value v;
    std::vector<ImportItem> items;           // an items list's items, up to its first error
    std::optional<std::string> itemsError;  // the first item that cannot be read
  };

  static std::string Kind(const Json& v) { return v.is_number() ? "number " + v.dump() : v.type_name(); }
  static std::string TypeErrorText(std::string_view got, std::string_view record, std::string_view key,
                                   std::string_view want) {
    return fmt::format("json: cannot unmarshal {} into field {}{}{} of type {}", got, record,
                       record.empty() ? "" : ".", key, want);
  }
  static int FieldOf(std::string_view k, bool top) {
    if (top) {
      if (ObjectReader::EqualFold(k, "name")) return kName;
      if (ObjectReader::EqualFold(k, "items")) return kItems;
      if (ObjectReader::EqualFold(k, "tag")) return kTag;
    } else {
      if (ObjectReader::EqualFold(k, "type")) return kType;
      if (ObjectReader::EqualFold(k, "data")) return kData;
    }
    return kOther;
  }
  // Reads the string members of these slots whose key matches, in order (see the class).
  static Result<> ResolveIn(const std::vector<Slot>& slots, std::string_view key, std::string_view record,
                            std::string& out) {
    for (const auto& sl : slots) {
      if (!ObjectReader::EqualFold(sl.key, key) || sl.v.null) continue;
      if (!sl.v.isString) return Fail(4110, TypeErrorText(sl.v.kind, record, key, "string"));
      out = sl.v.text;
    }
    return {};
  }
  Result<> Resolve(std::string_view key, std::string& out) const { return ResolveIn(slots_, key, "", out); }

  // A value at the current place: a scalar, or a container that is not read (its kind only).
  bool Scalar(Value v) {
    if (skip_ > 0) return true;
    switch (at_) {
      case At::Top:
        // Null reads as an empty request; anything else but an object is refused.
        if (!v.null)
          topError_ = std::string("json: cannot unmarshal ") + (v.kind.starts_with("number") ? "number" : v.kind) +
                      " into a request record";
        at_ = At::Done;
        break;
      case At::TopValue:
        slots_[slot_].v = std::move(v);
        slots_[slot_].items.clear();
        at_ = At::TopObject;
        break;
      case At::ItemValue:
        item_[itemSlot_].v = std::move(v);
        at_ = At::Item;
        break;
      case At::Items: {
        // An item that is not an object; a null one is an empty item.
        auto& sl = slots_[slot_];
        if (v.null) {
          if (!sl.itemsError) sl.items.emplace_back();
        } else if (!sl.itemsError) {
          sl.itemsError = TypeErrorText(v.kind, "", "items", "object");
        }
        break;
      }
      default:
        break;
    }
    return true;
  }
  bool Close() {
    --skip_;
    return true;
  }

  At at_ = At::Top;
  size_t skip_ = 0;  // depth inside a container that is not read
  std::vector<Slot> slots_;
  size_t slot_ = 0;
  std::vector<Slot> item_;  // the members of the item being read
  size_t itemSlot_ = 0;
  std::optional<std::string> topError_;
};

}  // namespace

Result<ImportRequest> DecodeImportRequest(std::string_view body) {
  ImportRequestReader reader;
  if (auto r = SaxParseFirst(body, reader); !r) return Fail(r.error());
  return reader.Take();
}

bool IsBase64(std::string_view s) { return utils::IsStdBase64(s); }

void ValidateImportItem(const ImportItem& i, ValidationErrors& v) {
  v.Check("type", Required(i.Type));
  if (!v.Has("type") && i.Type != "file" && i.Type != "inline" && i.Type != "suspect")
    v.Add("type", "must be a valid value");
  if (i.Type == "inline") {
    v.Check("data", Required(i.Data));
    if (!v.Has("data") && !IsBase64(i.Data)) v.Add("data", "must be encoded in Base64");
  } else if (i.Type == "file") {
    v.Check("data", Required(i.Data));
    v.Check("data", Length(i.Data, 3, 256));
    // A path cut at a NUL would open another file than the one named, and leave the named one in
    // place with numbers the servers no longer hold.
    if (!v.Has("data")) v.Check("data", MatchRule(i.Data.find('\0') == std::string::npos));
  } else if (i.Type == "suspect") {
    if (!i.Data.empty()) v.Add("data", "must be blank");
  }
}

Result<> ImportRequest::Validate() const {
  ValidationErrors v;
  v.Check("name", ValidateWallet(Name));
  v.Check("items", RequiredList(Items.size()));
  v.Each("items", Items, [](const ImportItem& i, ValidationErrors& e) { ValidateImportItem(i, e); });
  v.Check("tag", ValidateTag(Tag));
  return v.ToResult();
}

// ---- answer ---------------------------------------------------------------------------------

namespace {
// The result's amounts, the first fields of its JSON form.
Json Totals(const ImportResult& r) {
  Json j = Json::object();
  j["total"] = r.Total;
  j["authentic"] = r.Authentic;
  j["fracked"] = r.Fracked;
  j["limbo"] = r.Limbo;
  j["counterfeit"] = r.Counterfeit;
  j["unknown"] = r.Unknown;
  j["wrong_type"] = r.WrongType;
  j["already_exists"] = r.AlreadyExists;
  return j;
}
}  // namespace

void to_json(Json& j, const ImportResult& r) {
  j = Totals(r);
  if (r.Coins) {
    Json a = Json::array();
    for (const auto& c : *r.Coins) a.push_back(c.ToJson());
    j["coins"] = std::move(a);
  } else {
    j["coins"] = nullptr;
  }
  if (!r.NotFiled.empty()) j["not_filed"] = r.NotFiled;
}

void to_json(Json& j, const ImportResponse& r) {
  j = Json::object();
  if (r.PownResults) j["pown_results"] = *r.PownResults;
  else j["pown_results"] = nullptr;
  j["receipt_id"] = r.ReceiptID;
}

namespace {
constexpr std::string_view kGradeWords[] = {"Unknown", "Authentic", "Fracked", "Counterfeit", "Limbo", "?"};

// The result's text with n coins (none: null), at(i) giving coin i.
template <class At>
std::string ResultText(const ImportResult& r, std::optional<size_t> n, At at) {
  // Dump writes an object's members in order with nothing between them but commas, so the text of
  // the amounts, less its closing brace, is the start of the whole result's.
  std::string out = Dump(Totals(r));
  out.pop_back();
  if (n) out.reserve(out.size() + *n * 100 + 64);
  out += ",\"coins\":";
  if (!n) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < *n; i++) {
      if (i > 0) out += ',';
      out += Dump(at(i).ToJson());
    }
    out += ']';
  }
  if (!r.NotFiled.empty()) {
    out += ",\"not_filed\":";
    out += Dump(Json(r.NotFiled));
  }
  out += '}';
  return out;
}
}  // namespace

void CoinResults::Add(novka::CoinOutput&& c) {
  Packed p;
  p.Sn = c.Sn;
  p.Denomination = c.Denomination;
  p.Result = kOther;
  for (uint8_t g = 0; g < std::size(kGradeWords); g++)
    if (c.Result == kGradeWords[g]) p.Result = g;
  if (c.PownString.size() != p.Pown.size()) p.Result = kOther;
  if (p.Result == kOther) other_.emplace(packed_.size(), std::move(c));
  else std::copy(c.PownString.begin(), c.PownString.end(), p.Pown.begin());
  packed_.push_back(p);
}

novka::CoinOutput CoinResults::At(size_t i) const {
  const Packed& p = packed_[i];
  if (p.Result == kOther) return other_.at(i);
  return novka::CoinOutput{p.Sn, p.Denomination, std::string(p.Pown.begin(), p.Pown.end()),
                           std::string(kGradeWords[p.Result])};
}

std::string ImportResultText(const ImportResult& r) {
  if (!r.Coins) return ResultText(r, std::nullopt, [](size_t) { return novka::CoinOutput{}; });
  return ResultText(r, r.Coins->size(), [&](size_t i) -> const novka::CoinOutput& { return (*r.Coins)[i]; });
}

std::string ImportResultText(const ImportResult& r, const CoinResults* coins) {
  if (!coins) return ResultText(r, std::nullopt, [](size_t) { return novka::CoinOutput{}; });
  return ResultText(r, coins->Size(), [&](size_t i) { return coins->At(i); });
}

namespace {
// The answer's text around its result's text ("null" for none).
std::string ResponseText(std::string result, const std::string& receipt) {
  result.insert(0, "{\"pown_results\":");
  result += ",\"receipt_id\":";
  result += Dump(Json(receipt));
  result += '}';
  return result;
}
}  // namespace

std::string ImportResponseText(const ImportResponse& r) {
  return ResponseText(r.PownResults ? ImportResultText(*r.PownResults) : std::string("null"), r.ReceiptID);
}

// ---- the wallet's coins -----------------------------------------------------------------------

Result<std::set<CoinKey>> HeldCoins(const Context& ctx, const wallets::Wallet& w,
                                    std::initializer_list<const char*> folders) {
  auto root = w.Root(ctx);
  if (!root) return Fail(root.error());
  std::set<CoinKey> held;
  for (const char* f : folders) {
    std::error_code ec;
    fs::directory_iterator it(*root + "/" + f, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) continue;
      return Fail(4113, "Failed to read folder " + *root + "/" + f + ": " + ec.message());
    }
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      auto c = wallets::ParseCoinName(ctx, it->path().filename().string());
      if (c) held.emplace(c->Denomination, c->Sn);
    }
    if (ec) return Fail(4113, "Failed to read folder " + *root + "/" + f + ": " + ec.message());
  }
  return held;
}

// ---- transactions ---------------------------------------------------------------------------

SuspectRef SuspectRef::Of(const Zelmark& c) {
  SuspectRef r;
  r.Sn = c.Sn;
  r.Denomination = c.Denomination;
  for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++) r.Statuses[i] = static_cast<uint8_t>(c.Statuses[i]);
  r.OwnPownString = c.PownString != c.GetPownString();
  r.Price = c.Price;
  if (r.OwnPownString || !c.GroupName.empty())
    r.texts = std::make_shared<const Texts>(Texts{c.GroupName, r.OwnPownString ? c.PownString : std::string()});
  return r;
}

void SuspectRef::Restore(Zelmark& c) const {
  c.Price = Price;
  c.GroupName = texts ? texts->GroupName : std::string();
  for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++) c.Statuses[i] = Statuses[i];
  c.PownString = OwnPownString ? texts->PownString : c.GetPownString();
  c.Grade();
  c.Folder = wallets::FOLDER_SUSPECT;
  c.OrigFilename = c.GetIntName();  // the name PutInSuspect gave the file
}

std::string SuspectRef::Name() const {
  Zelmark c;
  c.Denomination = Denomination;
  c.Sn = Sn;
  Restore(c);
  return c.OrigFilename;
}

RecordedCoin RecordedCoin::Of(const Zelmark& c) {
  return RecordedCoin{c.Denomination, c.Sn,       c.GetValue(), PassCount(c), c.GetGradeStatus(),
                      c.GetPownString(), c.GetGradeStatusString()};
}

RecordedCoin RecordedCoin::Of(novka::CoinOutput&& c) {
  int grade = zelmark::GradeUnknown;
  for (int g = 0; g < 5; g++)  // the grade words, not "?"
    if (c.Result == kGradeWords[g]) grade = g;
  const int passes = static_cast<int>(std::count(c.PownString.begin(), c.PownString.end(), 'p'));
  return RecordedCoin{c.Denomination, c.Sn, zelmark::GetBalancePartByDenominationCode(c.Denomination), passes, grade,
                      std::move(c.PownString), std::move(c.Result)};
}

namespace {

std::vector<RecordedCoin> Recorded(std::span<const Zelmark> coins) {
  std::vector<RecordedCoin> out;
  out.reserve(coins.size());
  for (const auto& c : coins) out.push_back(RecordedCoin::Of(c));
  return out;
}

// The transaction over n coins, line(i) giving coin i's line.
template <class Line>
transactions::Transaction MakeTransaction(const Context& ctx, const std::string& message, const std::string& type,
                                          const std::string& from, size_t n, Line line, bool count,
                                          const std::vector<convert::NotFiled>& notFiled, std::string& receipt) {
  std::set<CoinKey> unfiled;
  for (const auto& n : notFiled) unfiled.emplace(n.Denomination, n.Sn);
  auto rid = utils::GenerateHex(16);
  receipt = rid ? *rid : std::string();
  auto t = transactions::New(0, message, type, from, receipt);
  uint64_t amount = 0;
  t.Details->reserve(n);
  for (size_t i = 0; i < n; i++) {
    RecordedCoin c = line(i);
    if (count && c.Passes >= 14 && !unfiled.contains(CoinKey{c.Denomination, c.Sn})) amount += c.Value;
    logger::L(ctx).Debugf("zm status={} status(num)={}", c.GradeText, c.Grade);
    t.AddDetail(c.Denomination, c.Sn, std::move(c.PownString), std::move(c.GradeText));
  }
  t.Amount = amount;
  t.AmountFloat = utils::GetBalanceFloat(amount);
  return t;
}

// Rebuilds the records of a batch saved in Suspect from their files and the fields kept beside.
Result<std::vector<Zelmark>> ReadBackSuspects(const Context& ctx, const wallets::Wallet& w,
                                              std::span<const SuspectRef> refs) {
  auto root = w.Root(ctx);
  if (!root) return Fail(root.error());
  std::vector<std::string> paths;
  paths.reserve(refs.size());
  for (const auto& ref : refs) paths.push_back(*root + "/" + wallets::FOLDER_SUSPECT + "/" + ref.Name());
  // The files are read several at a time, then unpacked in order.
  std::vector<Result<zelmark::Bytes>> read(refs.size());
  durable::ForEachAtOnce(refs.size(), [&](size_t i) {
    read[i] = ReadRequestFile(paths[i], zelmark::HEADER_SIZE + zelmark::BODY_SIZE_WITH_PANS);
  });
  std::vector<Zelmark> out;
  out.reserve(refs.size());
  const Context quiet{std::make_shared<const logger::Ilogger>()};
  for (size_t i = 0; i < refs.size(); i++) {
    const auto& ref = refs[i];
    const std::string& path = paths[i];
    auto& data = read[i];
    if (!data) return Fail(4097, "Failed to read coin " + path + ": " + data.error().Message);
    auto coins = zelmark::NewFromBinary(quiet, *data);
    if (!coins || coins->size() != 1 || coins->front().Sn != ref.Sn)
      return Fail(4097, "Failed to read coin " + path + ": the file changed in Suspect");
    data = zelmark::Bytes{};  // read and unpacked: its bytes go at once
    Zelmark c = std::move(coins->front());
    ref.Restore(c);
    out.push_back(std::move(c));
  }
  return out;
}

// Adds one batch's pown output to the import's.
void AddPown(novka::PownOutput& to, novka::PownOutput& o) {
  to.TotalCoins += o.TotalCoins;
  to.TotalAuthentic += o.TotalAuthentic;
  to.TotalFracked += o.TotalFracked;
  to.TotalLimbo += o.TotalLimbo;
  to.TotalCounterfeit += o.TotalCounterfeit;
  to.TotalUnknown += o.TotalUnknown;
  to.TotalWrongType += o.TotalWrongType;
  to.TotalAlreadyExists += o.TotalAlreadyExists;
  if (o.Coins) {
    if (!to.Coins) to.Coins.emplace();
    for (auto& c : *o.Coins) to.Coins->push_back(std::move(c));
  }
  for (auto& d : o.Details) to.Details.push_back(std::move(d));
}

// The same with the batch's coins packed into results.
void AddPown(novka::PownOutput& to, novka::PownOutput& o, std::optional<CoinResults>& results) {
  if (o.Coins) {
    if (!results) results.emplace();
    for (auto& c : *o.Coins) results->Add(std::move(c));
    o.Coins.reset();
  }
  AddPown(to, o);
}

}  // namespace

namespace {
// Appends an import's transaction over n coins (see MakeTransaction); returns its receipt id.
template <class Line>
std::string AppendImportTransaction(const Context& ctx, const std::string& tag, wallets::Wallet& w, size_t n,
                                    Line line, const std::string& from,
                                    const std::vector<convert::NotFiled>& notFiled) {
  std::string receipt;
  auto t = MakeTransaction(ctx, tag, "Import", from, n, line, true, notFiled, receipt);
  if (receipt.empty()) {
    logger::L(ctx).Warnf("Failed to save transaction for wallet {}:{}", w.Name, "no receipt id");
    return receipt;
  }
  if (auto r = w.AppendTransaction(ctx, t); !r)
    logger::L(ctx).Warnf("Failed to save transaction for wallet {}:{}", w.Name, r.error().Message);
  return receipt;
}
}  // namespace

std::string AppendRecordedTransaction(const Context& ctx, const std::string& tag, wallets::Wallet& w,
                                      std::span<const RecordedCoin> coins, const std::string& from,
                                      const std::vector<convert::NotFiled>& notFiled) {
  return AppendImportTransaction(ctx, tag, w, coins.size(), [&](size_t i) { return coins[i]; }, from, notFiled);
}

std::string AppendRecordedTransaction(const Context& ctx, const std::string& tag, wallets::Wallet& w,
                                      const CoinResults& coins, const std::string& from,
                                      const std::vector<convert::NotFiled>& notFiled) {
  return AppendImportTransaction(
      ctx, tag, w, coins.Size(), [&](size_t i) { return RecordedCoin::Of(coins.At(i)); }, from, notFiled);
}

std::string AppendTransaction(const Context& ctx, const std::string& tag, wallets::Wallet& w,
                              std::span<const Zelmark> coins, const std::string& from,
                              const std::vector<convert::NotFiled>& notFiled) {
  return AppendRecordedTransaction(ctx, tag, w, Recorded(coins), from, notFiled);
}

void AppendConversionTransaction(const Context& ctx, const std::string& message, wallets::Wallet& w,
                                 std::span<const Zelmark> coins) {
  std::string receipt;
  const auto lines = Recorded(coins);
  auto t = MakeTransaction(ctx, message, "Conversion", "Files", lines.size(), [&](size_t i) { return lines[i]; },
                           false, {}, receipt);
  if (receipt.empty()) return;
  if (auto r = w.AppendTransaction(ctx, t); !r)
    logger::L(ctx).Warnf("Failed to save transaction for wallet {}:{}", w.Name, r.error().Message);
}

// ---- the call -------------------------------------------------------------------------------

void ImportCall::sendAnswer(const ImportResponse& r) const {
  if (r.PownResults && HasNonFinite(Totals(*r.PownResults))) return SendResult(r);
  SendResultText(ImportResponseText(r));
}

void ImportCall::setSteps(int64_t n) const {
  if (Task && n > 0) Task->SetTotalIterations(static_cast<int>(n));
}

Result<> ImportCall::BatchFunction(const Context& ctx, std::vector<Zelmark>& coins) {
  const auto& log = logger::L(ctx);
  log.Debugf("Import. Calling batch function for {} notes", coins.size());
  // A coin that cannot be filed stays in Suspect and is listed in the answer; the pown walk then
  // counts the batch as unknown rather than by grades its files do not show.
  if (auto r = convert::FileBatch(ctx, *Wallet, coins, notFiled_); !r) {
    log.Errorf("Failed to set status for coins len={}: {}", coins.size(), r.error().Message);
    return r;
  }
  return {};
}

void ImportCall::Run(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Debug("Importing Coins");
  auto w = wallets::Load(ctx, Args.Name, true);
  if (!w) return SendError(ctx, w.error());
  Wallet = std::move(*w);
  // The whole import, the resume of leftovers and a conversion included, runs alone on its wallet.
  const auto walletLock = wallets::LockWallet(*Wallet);
  SendProgress("Unpacking Coins", 0);

  size_t suspects = 0;
  for (const auto& i : Args.Items) suspects += i.Type == "suspect" ? 1 : 0;
  if (suspects > 0 && suspects < Args.Items.size())
    return SendError(ctx, perror::New(4208, "Suspect item can't be mixed with others"));
  if (suspects > 0) {
    log.Debug("Doing leftovers");
    return ImportLeftOvers(ctx, *Wallet);
  }

  // The items are read and checked whole before any coin moves. Coins of the current generation
  // are then imported one pown batch at a time from the bytes read, so that only one batch of coin
  // records is in memory; the older generation is converted in one piece, its records kept.
  std::vector<ImportSource> sources;
  std::vector<CoinId> ids;
  sources.reserve(Args.Items.size());
  ids.reserve(Args.Items.size());  // a coin a file, as a rule
  std::vector<Zelmark> coins;  // the older generation only
  int split = -1;
  for (auto& item : Args.Items) {
    zelmark::Bytes data;
    std::string path;
    if (item.Type == "inline") {
      auto d = utils::DecodeStdBase64(item.Data);
      if (!d) {
        log.Errorf("Failed to decode base64: {}", d.error().Message);
        return SendError(ctx, perror::New(4122, "Failed to decode base64: " + d.error().Message));
      }
      data = std::move(*d);
    } else {
      auto d = ReadRequestFile(item.Data, kMaxItemFileBytes);
      if (!d) {
        log.Errorf("Failed to read file {}: {}", item.Data, d.error().Message);
        return SendError(ctx, perror::New(4097, "Failed to read file: " + d.error().Message));
      }
      data = std::move(*d);
      path = item.Data;
    }
    log.Debugf("Decodes len {}", data.size());
    SendProgress("Unpacking Coins", 0);
    auto got = unpacker::MainUnpacker::New().Unpack(ctx, data);
    if (!got) return SendError(ctx, perror::New(4123, "Failed to unpack coin: " + got.error().Message));
    for (auto& c : *got) {
      if (split == -1) split = c.SplitNumber;
      if (c.SplitNumber != split)
        return SendError(ctx, perror::New(4123, "You can't import coins of a mixed shardID"));
      ids.push_back({c.Denomination, c.Sn, c.GetValue()});
      if (!IsCurrentGeneration(split)) coins.push_back(std::move(c));
    }
    sources.push_back({&item, !path.empty(), ids.size()});
  }
  log.Debugf("Unpacked {} coins. Shard {}", ids.size(), split);
  SendProgress("Placing Coins", 1);
  log.Debugf("Total coins before checking for duplicates and ID coins: {}", ids.size());

  const bool current = IsCurrentGeneration(split);
  if (current) return importStreamed(ctx, std::move(sources), std::move(ids));

  // Older coins never lie in the wallet under their own identity: only a file of the very same
  // name counts as held. A coin given twice in this request is imported once.
  std::vector<std::string> paths;
  for (const auto& src : sources)
    if (src.file) paths.push_back(src.item->Data);
  std::set<CoinKey> seen;
  uint64_t duplicates = 0;
  std::vector<Zelmark> kept;
  kept.reserve(coins.size());
  for (auto& c : coins) {
    const CoinKey k{c.Denomination, c.Sn};
    if (!seen.insert(k).second) {
      log.Warnf("Coin {} is given more than once. Importing it once", c.Sn);
      continue;
    }
    if (Wallet->CoinExistsInWallet(ctx, c)) {
      duplicates += convert::OldCoinValue(c);
      continue;
    }
    kept.push_back(std::move(c));
  }
  coins.clear();

  if (kept.size() > convert::MAX_CONVERT_COINS) {
    log.Errorf("Too many coins to convert {}", kept.size());
    return SendError(ctx, perror::New(4210, fmt::format("Too many coins. We can only convert {} notes at a time",
                                                        convert::MAX_CONVERT_COINS)));
  }
  log.Debugf("Total coins after checking for duplicates: {}", kept.size());
  SendProgress("Generating Pans", 0);
  for (auto& c : kept) {
    c.GenerateMyPans();
    log.Debugf("Ready to pown coin {}", c.Sn);
  }
  if (auto f = fault(ImportStep::SuspectSaved); !f) return SendError(ctx, f.error());
  for (const auto& p : paths) log.Debugf("Moving original file to the Imported: {}", p);
  auto moved = Wallet->PutAllInImported(ctx, paths);
  for (const auto& r : moved)
    if (!r) log.Warnf("Failed to move file to Imported: {}", r.error().Message);
  if (auto f = fault(ImportStep::SourcesMoved); !f) return SendError(ctx, f.error());
  SendProgress("Powning", 0);

  ImportResult result;
  log.Debugf("Switch Shard from {}", split);
  auto conv = convert::New(ProgressChannel);
  conv.servers = servers;
  conv.heldLock = &walletLock;
  // SwitchShard and PickupCoins (25 steps each), then the pown of the new coins, whose number
  // is known only once the servers offered them.
  setSteps(50 + PownSteps(kept));
  conv.onPownPlanned = [this](size_t batches) { setSteps(50 + static_cast<int64_t>(batches) * 25); };
  auto out = conv.Convert(ctx, Args.Name, kept);
  if (!out) {
    AppendConversionTransaction(ctx, "Failed conversion", *Wallet, kept);
    return SendErrorAddon(ctx, out.error(), "Your coin files were moved to the Imported folder");
  }
  AppendConversionTransaction(ctx, "Successful conversion", *Wallet, kept);
  // The value is the conversion's; the grades are those the renewed coins were filed by.
  result.Total = Coins(out->TotalCoins);
  result.Authentic = Coins(out->Pown.TotalAuthentic);
  result.Fracked = Coins(out->Pown.TotalFracked);
  result.Limbo = Coins(out->Pown.TotalLimbo);
  result.Counterfeit = Coins(out->Pown.TotalCounterfeit);
  result.Unknown = Coins(out->Pown.TotalUnknown);
  for (auto& n : out->NotFiledCoins) notFiled_.push_back(std::move(n));

  ImportResponse resp;
  resp.ReceiptID = AppendTransaction(ctx, Args.Tag, *Wallet, out->Coins, "Deposit Files", notFiled_);
  result.AlreadyExists = Coins(duplicates);
  result.NotFiled = convert::NotFiledLines(notFiled_);
  resp.PownResults = std::move(result);
  sendAnswer(resp);
}

void ImportCall::importStreamed(const Context& ctx, std::vector<ImportSource> sources, std::vector<CoinId> ids) {
  const auto& log = logger::L(ctx);
  // A coin given twice in this request is imported once; a coin the wallet holds in Suspect, Bank
  // or Fracked (under any file name) is dropped.
  auto held = HeldCoins(ctx, *Wallet, {wallets::FOLDER_SUSPECT, wallets::FOLDER_BANK, wallets::FOLDER_FRACKED});
  if (!held) return SendError(ctx, held.error());
  std::set<CoinKey> seen;
  uint64_t duplicates = 0;
  std::vector<bool> keep(ids.size(), false);
  size_t kept = 0;
  for (size_t i = 0; i < ids.size(); i++) {
    const CoinKey k{ids[i].Denomination, ids[i].Sn};
    if (!seen.insert(k).second) {
      log.Warnf("Coin {} is given more than once. Importing it once", ids[i].Sn);
      continue;
    }
    if (held->contains(k)) {
      log.Warnf("Coin {} already exists in the wallet", ids[i].Sn);
      duplicates += ids[i].Value;
      continue;
    }
    keep[i] = true;
    kept++;
  }
  seen.clear();
  held->clear();
  log.Debugf("Total coins after checking for duplicates: {}", kept);
  SendProgress("Generating Pans", 0);

  // Every coin is made durable in Suspect, one pown batch at a time, before any source file
  // leaves its place: a crash in between leaves both, and a later import drops the coins as held
  // while the suspect kind resumes them. The other way round a crash would leave the coins
  // nowhere but in Imported. Between the two only each coin's Suspect file name and the fields
  // its file does not hold are kept; the pown reads each batch back from its Suspect files.
  const size_t per = novka::NotesPerBatch(novka::MaxCoinsPerRequest(novka::kPownCoinBytes));
  std::vector<SuspectRef> saved;
  saved.reserve(kept);
  std::vector<std::string> paths;
  {
    std::vector<Zelmark> batch;
    batch.reserve(std::min(per, kept));
    auto save = [&]() -> Result<> {
      if (batch.empty()) return {};
      if (saved.empty()) log.Debug("New pown");
      if (auto r = Wallet->PutInSuspect(ctx, batch); !r) return r;
      for (const auto& c : batch) saved.push_back(SuspectRef::Of(c));
      batch.clear();
      return {};
    };
    // The second reading of bytes already checked: its log lines were written by the first.
    const Context quiet{std::make_shared<const logger::Ilogger>()};
    size_t consumed = 0;
    for (auto& src : sources) {
      if (consumed < src.end) {
        // The item is read again rather than kept: the request's bytes are not held twice.
        auto data = src.file ? ReadRequestFile(src.item->Data, kMaxItemFileBytes) : utils::DecodeStdBase64(src.item->Data);
        auto got = data ? unpacker::MainUnpacker::New().Unpack(quiet, *data) : Result<std::vector<Zelmark>>(Fail(data.error()));
        if (!got || got->size() != src.end - consumed)
          return SendError(ctx, perror::New(4123, "Failed to unpack coin: the item changed while it was read"));
        for (auto& c : *got) {
          if (!keep[consumed++]) continue;
          c.GenerateMyPans();
          log.Debugf("Ready to pown coin {}", c.Sn);
          batch.push_back(std::move(c));
          if (batch.size() == per)
            if (auto r = save(); !r) return SendError(ctx, r.error());
        }
      }
      // The item's path is taken, not copied: nothing reads the item after this.
      if (src.file) paths.push_back(std::move(src.item->Data));
    }
    if (auto r = save(); !r) return SendError(ctx, r.error());
  }
  // What the request held is read: only the coins' Suspect names and the sources' paths go on.
  sources = {};
  ids = {};
  keep = {};
  Args.Items = {};
  if (auto f = fault(ImportStep::SuspectSaved); !f) return SendError(ctx, f.error());
  for (const auto& p : paths) log.Debugf("Moving original file to the Imported: {}", p);
  for (const auto& r : Wallet->PutAllInImported(ctx, paths))
    if (!r) log.Warnf("Failed to move file to Imported: {}", r.error().Message);
  paths = {};
  // The request and the reading of its items freed much memory, most of it in the heap of the
  // thread that parsed the request, where this thread never takes it: it goes back to the system
  // before the pown and the answer need theirs.
  ::malloc_trim(0);
  if (auto f = fault(ImportStep::SourcesMoved); !f) return SendError(ctx, f.error());
  SendProgress("Powning", 0);

  novka::PownOutput total;
  std::optional<CoinResults> results;  // none until a batch gives its coins
  if (kept > 0) {
    const int64_t steps = static_cast<int64_t>((kept + per - 1) / per) * zelmark::TOTAL_NOVKAS;
    setSteps(steps);
    log.Debugf("Set iterfations for {} coins to {}", kept, steps);
  }
  for (size_t first = 0; first < saved.size(); first += per) {
    auto batch = ReadBackSuspects(ctx, *Wallet, std::span(saved).subspan(first, std::min(per, saved.size() - first)));
    if (!batch) return SendError(ctx, batch.error());
    auto o = servers.Pown(ctx, ProgressChannel, *batch,
                          [this](const Context& c, std::vector<Zelmark>& b) { return BatchFunction(c, b); });
    if (!o) return SendError(ctx, o.error());
    if (!results && o->Coins) results.emplace().Reserve(kept);
    AddPown(total, *o, results);
  }
  saved = {};
  // The batches' memory is free now; given back, the answer and the transaction do not come on
  // top of it.
  ::malloc_trim(0);

  // The coins' results are held once, packed: the transaction's lines (one per coin in order) are
  // written from them and let go, then the answer's text.
  const auto receipt =
      AppendRecordedTransaction(ctx, Args.Tag, *Wallet, results ? *results : CoinResults{}, "Deposit Files", notFiled_);
  ImportResult result;
  if (kept > 0) FillFromPown(result, total);
  result.AlreadyExists = Coins(duplicates);
  result.NotFiled = convert::NotFiledLines(notFiled_);
  std::string text = ImportResultText(result, kept > 0 && results ? &*results : nullptr);
  results.reset();
  SendResultText(ResponseText(std::move(text), receipt));
}

void ImportCall::ImportLeftOvers(const Context& ctx, wallets::Wallet& w) {
  const auto& log = logger::L(ctx);
  log.Debug("import leftovers");
  auto read = w.ReadCoinsInFolder(ctx, wallets::FOLDER_SUSPECT);
  if (!read) return SendError(ctx, read.error());
  auto graded = GradedCopies(ctx, w);
  if (!graded) return SendError(ctx, graded.error());
  std::vector<Zelmark> kept;
  std::set<CoinKey> seen;
  for (auto& c : read->first) {
    const CoinKey k{c.Denomination, c.Sn};
    if (auto g = graded->find(k); g != graded->end()) {
      // A crash between the filing of a batch and the removal of its Suspect copies leaves the
      // coin in both places; the filed copy is the newer one when it holds, server by server,
      // the old or the proposed number of the Suspect copy. The Suspect copy then goes.
      log.Warnf("Coin {} already exists in the wallet", c.Sn);
      SettleFiledCopy(ctx, w, c, g->second);
      continue;
    }
    if (!seen.insert(k).second) continue;
    kept.push_back(std::move(c));
  }
  if (kept.empty()) {
    log.Debug("No lefover coins");
    // The sweep touches only what this operation read and settled: the Suspect copies of coins
    // filed already went above, copies that do not match their filed coin stay for the user,
    // and files that are not readable coins are not this operation's to move.
    RemoveWriteLeftovers(ctx, w, wallets::FOLDER_SUSPECT);
    ImportResponse resp;
    return sendAnswer(resp);
  }
  log.Debugf("Ready to pown {} coins", kept.size());
  for (auto& c : kept) {
    log.Debugf("Ready to pown coin {} ", c.Sn);
    bool changed = false;
    for (auto& p : c.Pans)
      if (EmptyNumber(p)) {
        p = zelmark::GeneratePan();
        changed = true;
      }
    // A new proposed number is written into the coin's file (replaced by rename) before any
    // server sees it.
    if (changed)
      if (auto r = RewriteSuspect(ctx, w, c); !r) return SendError(ctx, r.error());
  }
  SendProgress("Powning leftovers", 0);

  // The servers that took the proposed numbers before the interruption hold them now: Find makes
  // those the coins' numbers, so the pown below passes at every server that holds either.
  const int64_t steps = static_cast<int64_t>(novka::FindBatches(kept).size()) * zelmark::TOTAL_NOVKAS + PownSteps(kept);
  setSteps(steps);
  log.Debugf("Iterfations for {} coins to {}", kept.size(), steps);
  if (auto f = servers.Find(ctx, ProgressChannel, kept); !f) return SendError(ctx, f.error());
  auto o = servers.Pown(ctx, ProgressChannel, kept,
                        [this](const Context& c, std::vector<Zelmark>& b) { return BatchFunction(c, b); });
  if (!o) return SendError(ctx, o.error());

  ImportResponse resp;
  resp.ReceiptID = AppendTransaction(ctx, "Leftovers in Suspect", w, kept, "Leftovers", notFiled_);
  std::set<CoinKey> unfiled;
  for (const auto& n : notFiled_) unfiled.emplace(n.Denomination, n.Sn);
  uint64_t amount = 0;
  for (const auto& c : kept)
    if (PassCount(c) >= 14 && !unfiled.contains(CoinKey{c.Denomination, c.Sn})) amount += c.GetValue();
  log.Debugf("amount {}", amount);
  ImportResult result;
  FillFromPown(result, *o);
  result.Unknown = 0;
  result.WrongType = 0;
  result.NotFiled = convert::NotFiledLines(notFiled_);
  resp.PownResults = std::move(result);
  sendAnswer(resp);
}

// ---- the handler ----------------------------------------------------------------------------

void ImportReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto req = DecodeImportRequest(r.body);
  // The reading of a large request leaves its freed memory in this thread's heap, where the task's
  // own thread never takes it: it goes back to the system before the import starts.
  if (r.body.size() >= kTrimAfterBodyBytes) ::malloc_trim(0);
  if (!req) {
    logger::L(ctx).Debugf("err={}", req.error().Message);
    return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON"));
  }
  if (auto v = req->Validate(); !v) return ErrorResponse(ctx, w, v.error());
  auto task = tasks::CreateTask(ctx);
  if (!task) return ErrorResponse(ctx, w, task.error());
  req->Tag = utils::FixTag(req->Tag);
  auto call = std::make_shared<ImportCall>();
  call->ProgressChannel = (*task)->ProgressChannel;
  call->Args = std::move(*req);
  call->Task = *task;
  (*task)->Run(ctx, std::static_pointer_cast<tasks::Runnable>(call));
  SuccessResponseJson(ctx, w, (*task)->ToJson());
}

}  // namespace zm::api
