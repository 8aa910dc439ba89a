/*
 * Builds a wallet's state from the folders and files on disk, and creates, lists, renames and
 * deletes wallet folders. A coin is known here by its file name alone: ParseNameParts takes the
 * name apart, listDir counts it through a KeySet so that a repeated coin adds its value once, and
 * the balance is then worked out afresh from the lists or the counts. LoadIn ties this together:
 * New fills the record from the config, UpdateContents adds coins, transactions and lockers, and
 * the cached encryption coin comes last. Paths inside a wallet go through Wallet::Root, which
 * checks the name first. No method here calls LockWallet itself, so a caller that needs the
 * folders to hold still must take the lock beforehand.
 */
#include "wallets/wallets.hpp"
#include "wallets/walletjson.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_set>

#include <toml++/toml.h>

#include "config/config.hpp"
#include "locations/durable.hpp"
#include "locations/locations.hpp"
#include "wallets/keptnames.hpp"
#include "utils/utils.hpp"

namespace zm::wallets {

namespace fs = std::filesystem;

namespace {

// Looks at the entry itself, not at what a link points to, so a dangling link exists. An lstat
// that fails for any reason, such as a folder that may not be searched, reads as absent.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Entry names of a folder in ascending order; a listing (listing) takes them from the start-up's
// walk while the folder is as that walk saw it.
Result<std::vector<std::string>> ReadDirNames(const std::string& path, bool listing = false) {
  // The names are sorted on both paths, so the result does not depend on the order in which the
  // folder gives them. In listDir this settles which name of a repeated coin is kept: the first in
  // text order.
  std::vector<std::string> names;
  auto each = [&](std::string_view name) { names.emplace_back(name); };
  if (listing && kept::EachKeptName(path, each, true)) {
    std::sort(names.begin(), names.end());
    return names;
  }
  if (int err = durable::EachName(path, each); err != 0)
    return Fail(4113, "Failed to read folder " + path + ": " + std::strerror(err));
  std::sort(names.begin(), names.end());
  return names;
}

// The whole text must be one number that fits T: "12x", " 12" and "+12" all fail. A failed parse
// may still have written to v ("12x" leaves 12 there), so callers that go on after a failure set
// the value again.
template <class T>
bool ParseNum(std::string_view s, T& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

// The name becomes one component of a path. A slash or ".." would let Root point outside the
// location, and a zero byte would cut the path short once it is passed on as a C string.
bool IsValidWalletName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Result<> ValidateWalletName(std::string_view name) {
  if (!IsValidWalletName(name)) return Fail(4100, "Invalid wallet name");
  return {};
}

namespace {

// The parts are views and own no text, so a NameParts must not outlive the name it was parsed
// from. The code below uses part 3 as the pown string, 4 as the serial number, 6 as the price and
// 7 as the group name.
struct NameParts {
  uint8_t dn = 0;
  uint32_t sn = 0;
  std::array<std::string_view, 9> parts;
};

// The one test of whether a file name is a coin, shared by the listing, the search and the record
// builders, so they agree on what counts. A stray file is no error: it is logged at debug level
// and gives nullopt.
std::optional<NameParts> ParseNameParts(const Context& ctx, std::string_view name) {
  const auto& log = logger::L(ctx);
  const auto split = zelmark::SplitIntName(name);
  auto dn = zelmark::GetDenominationFromIntName(name, split);
  if (!dn) {
    log.Debugf("Failed to convert denomination. Skipping coin: {}", name);
    return std::nullopt;
  }
  NameParts p{*dn, 0, split.parts};
  if (!ParseNum(p.parts[4], p.sn)) {
    log.Debugf("Failed to convert Serial Number. Skipping coin {}", name);
    return std::nullopt;
  }
  if (p.parts[3].size() != zelmark::TOTAL_NOVKAS) {
    log.Debugf("Failed to parse pownstring, Skipping coin {}", name);
    return std::nullopt;
  }
  return p;
}

}  // namespace

// Copies the name into the result, which therefore stays valid after the caller's text is gone.
std::optional<CoinName> ParseCoinName(const Context& ctx, std::string_view name) {
  auto p = ParseNameParts(ctx, name);
  if (!p) return std::nullopt;
  return CoinName{p->dn, p->sn, std::string(name)};
}

// The folder is taken as the caller gives it and is not checked against WALLET_FOLDERS, unlike in
// ListCoin.
std::optional<Zelmark> CoinFromIntName(const Context& ctx, std::string_view name, std::string_view folder) {
  const auto& log = logger::L(ctx);
  auto p = ParseNameParts(ctx, name);
  if (!p) return std::nullopt;
  const auto& parts = p->parts;
  // What the name says, and no more: the authenticity and proposed numbers stay empty until an
  // operation reads the coin's file (nothing is drawn for them).
  Zelmark c;
  c.CoinID = config::COIN_ID.load();
  c.Denomination = p->dn;
  c.Sn = p->sn;
  // The statuses start as untried and are then set from the pown string, whose length
  // ParseNameParts has already checked. Grade is called once both are in place.
  c.Statuses.fill(zelmark::StatusUntried);
  c.PownString = std::string(parts[3]);
  (void)c.SetStatusesFromPownString();
  c.Grade();
  c.ReceiptID = std::string(zelmark::DEFAULT_RECEIPT_ID);
  c.PasswordHash = std::string(zelmark::DEFAULT_PASSWORD_HASH);
  c.Folder = std::string(folder);
  c.OrigFilename = std::string(name);
  int64_t price = 0;
  // A bad price does not cost the coin its record. The price is set back to 0 because the failed
  // parse may have left the leading digits in it.
  if (!ParseNum(parts[6], price)) {
    log.Warnf("Failed to parse coin price: {}", name);
    price = 0;
  }
  c.Price = price;
  c.GroupName = std::string(parts[7]);
  return c;
}

namespace {

// The grade a pown string gives, by the rules of Zelmark::Grade.
uint8_t GradeOfPown(std::string_view pown) {
  // Only p, f and e are counted; other letters add to no count. So 14 p with the rest untried is
  // authentic, 14 p and one f is fracked, 13 p and 12 f is counterfeit, and 13 p and 11 f is
  // limbo.
  int passed = 0, failed = 0, errors = 0;
  for (char ch : pown) {
    if (ch == 'p') passed++;
    else if (ch == 'f') failed++;
    else if (ch == 'e') errors++;
  }
  // Passes are tested first, so a coin with 14 of them is never counterfeit, however many votes
  // failed.
  if (passed >= 14) return (failed > 0 || errors > 0) ? zelmark::GradeFracked : zelmark::GradeAuthentic;
  return failed >= 12 ? zelmark::GradeCounterfeit : zelmark::GradeLimbo;
}

// A ListedCoin holds its folder as this one-byte index instead of a string. Callers also use the
// empty answer to refuse a folder that is not one of the wallet's own.
std::optional<uint8_t> FolderIndexOf(std::string_view folder) {
  for (size_t i = 0; i < std::size(WALLET_FOLDERS); i++)
    if (folder == WALLET_FOLDERS[i]) return static_cast<uint8_t>(i);
  return std::nullopt;
}

}  // namespace

// The small form of a coin for long lists: the grade is worked out from the pown string without
// building a Zelmark. Gives nullopt for an unknown folder as well as for a name that is no coin.
std::optional<ListedCoin> ListCoin(const Context& ctx, std::string_view name, std::string_view folder) {
  auto idx = FolderIndexOf(folder);
  if (!idx) return std::nullopt;
  auto p = ParseNameParts(ctx, name);
  if (!p) return std::nullopt;
  return ListedCoin{p->sn, p->dn, *idx, GradeOfPown(p->parts[3]), std::string(name)};
}

uint64_t ListedCoin::GetValue() const { return zelmark::GetBalancePartByDenominationCode(Denomination); }

// Parses the stored name again to build the full record, so a listing need not carry one for each
// coin.
Zelmark ListedCoin::Record(const Context& ctx) const {
  if (auto c = CoinFromIntName(ctx, Name, Folder())) return std::move(*c);
  // Not reached for a name the listing parsed; a record that reads no file then.
  Zelmark c;
  c.Denomination = Denomination;
  c.Sn = Sn;
  c.Folder = Folder();
  c.OrigFilename = Name;
  return c;
}

// Coin keys in one table of a power of two slots, open addressing, grown at half full: a
// listing of many coins inserts each key without allocating a node for it.
class KeySet {
 public:
  // n is the total number of keys expected, not the number to be added, so callers pass Size()
  // plus the new ones. With that room, inserting up to n keys causes no rehash.
  void Reserve(size_t n) {
    if (2 * n > slots_.size()) rehash(n);
  }
  size_t Size() const { return size_ + deferred_.size(); }
  // From now on Insert only gathers the keys and answers true; Repeated tells the repeats once
  // every key is in. A listing of many coins gathers faster than it looks each key up at once:
  // its keys come in the folder's order, and each lookup of a large set misses the cache.
  void Defer() { defer_ = true; }
  // True when the key was not in the set yet.
  bool Insert(uint64_t key) {
    if (defer_) {
      deferred_.push_back(key);
      return true;
    }
    // Growing before the search keeps at least half of the slots empty, so the probe below always
    // meets either the key or an empty slot and ends. It also gives a new set its first table,
    // which slot() needs.
    if (2 * (size_ + 1) > slots_.size()) rehash(size_ + 1);
    // Linear probing: a taken slot sends the search to the next one, and the mask wraps it from
    // the last slot to the first. This works only because the table's size is a power of two.
    for (size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == key) return false;
      if (slots_[i] == kEmpty) {
        slots_[i] = key;
        size_++;
        return true;
      }
    }
  }

  // The gathered keys that repeat an earlier one, each as often as it repeats (sorted by a radix
  // sort of the keys' 40 bits, eight at a time).
  std::vector<uint64_t> Repeated() {
    // Takes the gathered keys out, so a second call finds none. The passes run from the lowest
    // byte to the highest, and each keeps the order of equal bytes, which is why the keys are
    // fully sorted after the fifth.
    std::vector<uint64_t> a = std::move(deferred_), b(a.size());
    deferred_.clear();
    for (int shift = 0; shift < 40; shift += 8) {
      size_t at[257] = {};
      // Counts are stored one place up, so that after the running sum at[v] is the first position
      // for byte v. For bytes 5, 3, 5: at[4] is 1 and at[6] is 2; summed, at[3] is 0 and at[5] is
      // 1, so 3 goes to position 0 and the fives to 1 and 2.
      for (uint64_t k : a) at[((k >> shift) & 0xff) + 1]++;
      // When one byte value holds all the keys, the pass would not change their order and is
      // skipped. An empty set matches at once too, since every count equals its size of 0.
      if (std::find(std::begin(at) + 1, std::end(at), a.size()) != std::end(at)) continue;  // one value
      for (int i = 0; i < 256; i++) at[i + 1] += at[i];
      for (uint64_t k : a) b[at[(k >> shift) & 0xff]++] = k;
      a.swap(b);
    }
    std::vector<uint64_t> out;
    // Equal keys now lie side by side. A key gathered three times comes out twice, which is just
    // what must be taken off to leave it counted once.
    for (size_t i = 1; i < a.size(); i++)
      if (a[i] == a[i - 1]) out.push_back(a[i]);
    return out;
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};  // never a key: those have 40 bits
  bool defer_ = false;
  std::vector<uint64_t> deferred_;
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
  int bits_ = 0;

  // Multiplies by a large odd constant and keeps the top bits_ bits, so that keys with
  // neighbouring serial numbers spread over the table. Must not run before the first rehash: with
  // bits_ at 0 the shift would be by 64, which is undefined.
  size_t slot(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits_)); }
  // Picks the smallest power of two, from 16 up, that holds n keys at half full: the ninth key
  // finds 18 > 16 and moves the table to 32 slots. The old keys go back through Insert, which
  // counts size_ up again from 0 and cannot call for another rehash, as the new table has room for
  // them all.
  void rehash(size_t n) {
    n = std::max(n, size_);
    int bits = 4;
    while ((size_t{1} << bits) < 2 * n) bits++;
    std::vector<uint64_t> old(size_t{1} << bits, kEmpty);
    old.swap(slots_);
    bits_ = bits;
    size_ = 0;
    for (uint64_t k : old)
      if (k != kEmpty) Insert(k);
  }
};

// ---- the record ----

Wallet New(const Context& ctx, const std::string& name) {
  // A root path that cannot be found is not reported here: the location stays empty, and
  // Wallet::Root asks for the path again when it is needed.
  auto loc = locations::GetRootPath(ctx);
  return New(ctx, name, loc ? *loc : std::string());
}

Wallet New(const Context& ctx, const std::string& name, const std::string& location) {
  Wallet w;
  w.Name = name;
  w.Location = location;
  // Each denomination gets an entry even without coins, so the JSON shows it as 0 instead of
  // leaving it out.
  for (uint8_t dn : config::AllDenominations) {
    w.Denominations[dn] = 0;
    w.CoinsByDenomination[dn] = {};
  }
  // A config that is missing or cannot be read is not an error: the email and password hash stay
  // empty. CreateWallet relies on this, as it calls New before any config file exists.
  if (auto c = w.ReadConfig(ctx)) {
    w.Email = c->Email;
    w.PasswordHash = c->PasswordHash;
  }
  return w;
}

// A location set on the wallet wins over the program's current root path, so a wallet opened in a
// given location keeps working on that folder. The name is checked on each call because Name is an
// open field that may have been changed.
Result<std::string> Wallet::Root(const Context& ctx) const {
  if (auto v = ValidateWalletName(Name); !v) return std::unexpected(v.error());
  if (!Location.empty()) return Location + "/" + Name;
  auto root = locations::GetRootPath(ctx);
  if (!root) return root;
  return *root + "/" + Name;
}

// WriteJson must give the same bytes, so a field added, moved or renamed here needs the same
// change there. Null and an empty array differ: null means the transactions or lockers are not
// set, an empty array that there are none.
nlohmann::ordered_json Wallet::ToJson() const {
  nlohmann::ordered_json j;
  j["name"] = Name;
  j["email"] = Email;
  j["password_hash"] = PasswordHash;
  j["balance"] = BalanceFloat;
  nlohmann::json dens = nlohmann::json::object();  // keys sorted as texts
  for (auto [dn, n] : Denominations) dens[std::to_string(dn)] = n;
  j["denominations"] = dens;
  if (Transactions) {
    j["transactions"] = nlohmann::ordered_json::array();
    for (const auto& t : *Transactions) j["transactions"].push_back(t.ToJson());
  } else {
    j["transactions"] = nullptr;
  }
  nlohmann::json stats = nlohmann::json::object();
  for (const auto& [k, v] : AmountStatsFloat) stats[k] = v;
  j["amount_stats"] = stats;
  j["encryption_coin"] = EncryptionCoin ? EncryptionCoin->ToJson() : nlohmann::ordered_json(nullptr);
  j["unopened_lockers"] = UnopenedLockers ? nlohmann::ordered_json(*UnopenedLockers) : nlohmann::ordered_json(nullptr);
  return j;
}

void WriteJson(utils::JsonWriter& w, const Wallet& wallet) {
  w.BeginObject();
  w.Key("name").Str(wallet.Name);
  w.Key("email").Str(wallet.Email);
  w.Key("password_hash").Str(wallet.PasswordHash);
  w.Key("balance").Double(wallet.BalanceFloat);
  // The keys in the order of their texts, as a JSON object of the library keeps them.
  std::vector<std::pair<std::string, int>> dens;
  // Sorting as text is not sorting by number: "10" comes before "2". The map's own numeric order
  // would therefore give other bytes than ToJson.
  for (auto [dn, n] : wallet.Denominations) dens.emplace_back(std::to_string(dn), n);
  std::sort(dens.begin(), dens.end());
  w.Key("denominations").BeginObject();
  for (const auto& [k, n] : dens) w.Key(k).Int(n);
  w.EndObject();
  w.Key("transactions");
  if (wallet.Transactions) {
    w.BeginArray();
    for (const auto& t : *wallet.Transactions) w.Value(t.ToJson());
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("amount_stats").BeginObject();
  // Written in the container's own order, while ToJson passes the same entries through an object
  // sorted by key. The two agree as long as AmountStatsFloat iterates in key order.
  for (const auto& [k, v] : wallet.AmountStatsFloat) w.Key(k).Double(v);
  w.EndObject();
  w.Key("encryption_coin");
  if (wallet.EncryptionCoin) w.Value(wallet.EncryptionCoin->ToJson());
  else w.Null();
  w.Key("unopened_lockers");
  if (wallet.UnopenedLockers) {
    w.BeginArray();
    for (const auto& c : *wallet.UnopenedLockers) w.Str(c);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

// Stops at the first step that fails and undoes nothing: if the transactions cannot be loaded, the
// new balance already stands in the wallet.
Result<> Wallet::UpdateContents(const Context& ctx, Listing what) {
  const auto& log = logger::L(ctx);
  if (auto r = UpdateBalance(ctx, what); !r) {
    log.Errorf("Failed to update wallet balance: {}", r.error().Message);
    return r;
  }
  if (auto r = LoadTransactions(ctx); !r) {
    log.Errorf("Failed to load wallet transactions: {}", r.error().Message);
    return r;
  }
  if (auto r = LoadUnopenedLockers(ctx); !r) {
    log.Errorf("Failed to load wallet lockers: {}", r.error().Message);
    return r;
  }
  return {};
}

// Starts from zero each time, so it may be called again on a loaded wallet. BalanceFromFolders
// turns true only after all three folders are read; a failure half-way leaves it false, with
// figures for part of the wallet.
Result<> Wallet::UpdateBalance(const Context& ctx, Listing what) {
  Balance = 0;
  BalanceFloat = 0;
  AmountStats.clear();
  AmountStatsFloat.clear();
  for (uint8_t dn : config::AllDenominations) {
    Denominations[dn] = 0;
    CoinsByDenomination[dn].clear();
  }
  BalanceFromFolders = false;
  KeySet listed;  // one set for the whole listing
  // Figures count each name at once and take the repeats off once every folder is walked.
  if (what == Listing::Figures) listed.Defer();
  // Bank comes before Fracked, so with Listing::Coins a coin found in both is listed under Bank.
  // Limbo is walked with loadLimbo false: its value goes into the folder amounts but not into the
  // lists, the counts or the balance.
  for (const char* dir : {FOLDER_BANK, FOLDER_FRACKED, FOLDER_LIMBO})
    if (auto r = listDir(ctx, dir, false, listed, what); !r) return r;
  if (what == Listing::Figures) {
    const auto repeated = listed.Repeated();
    for (uint64_t key : repeated) {
      // The key holds the denomination above the 32 bits of the serial number: 0x010000002A is
      // denomination 1, serial number 42.
      const auto dn = static_cast<uint8_t>(key >> 32);
      logger::L(ctx).Warnf("Coin {} is listed twice, counting it once", static_cast<uint32_t>(key));
      Denominations[dn]--;
    }
    // listDir has already set a balance from the counts with the repeats in them, so it is worked
    // out again only if some were taken off. The amounts for each folder keep the repeats, as they
    // add up every coin name.
    if (!repeated.empty()) BalanceFromCounts();
  }
  BalanceFromFolders = true;
  return {};
}

// Adds the coins in Limbo to the lists, the counts and the balance. The balance then covers more
// than Bank and Fracked, so BalanceFromFolders is turned off first.
Result<> Wallet::LoadLimbo(const Context& ctx) {
  logger::L(ctx).Debug("Loading limbo");
  BalanceFromFolders = false;
  return UpdateContentsInDir(ctx, FOLDER_LIMBO, true);
}

Result<> Wallet::UpdateContentsInDir(const Context& ctx, const std::string& dir, bool loadLimbo) {
  // The coins listed so far (by earlier folders too), for the duplicate check.
  KeySet have;
  // The lists are the only record of earlier coins used here, and Listing::Figures leaves them
  // empty. This therefore suits a wallet listed with Listing::Coins, where a coin already held
  // under another folder is not added again.
  size_t n = 0;
  for (const auto& [dn, list] : CoinsByDenomination) n += list.size();
  have.Reserve(n);
  for (const auto& [dn, list] : CoinsByDenomination)
    for (const auto& c : list) have.Insert(c.Key());
  return listDir(ctx, dir, loadLimbo, have);
}

// Adds one folder to what the wallet holds and resets nothing, so the caller clears the figures
// first. The set is passed in because repeats must be noticed across folders too. A folder that
// does not exist is an error here, unlike in EachCoinName.
Result<> Wallet::listDir(const Context& ctx, const std::string& dir, bool loadLimbo, KeySet& have,
                         Listing what) {
  const auto& log = logger::L(ctx);
  auto root = Root(ctx);
  if (!root) return std::unexpected(root.error());
  const std::string path = *root + "/" + dir;
  if (!Exists(path)) return Fail(4096, "Directory " + path + " not found");
  uint64_t amount = 0;
  const bool listed = loadLimbo || dir == FOLDER_BANK || dir == FOLDER_FRACKED;
  const auto folder = FolderIndexOf(dir);
  // One name: its value counts in the folder's amount; a listed coin counts once, however many
  // names it has. The parts of a coin that counts, none otherwise.
  auto count = [&](std::string_view name) -> std::optional<NameParts> {
    auto p = ParseNameParts(ctx, name);
    if (!p) return std::nullopt;
    amount += zelmark::GetBalancePartByDenominationCode(p->dn);
    if (!listed || !folder) return std::nullopt;
    // A filing cut short can leave one coin in two folders (or under two names): it counts once.
    if (!have.Insert(CoinName::CoinKeyOf(p->dn, p->sn))) {
      log.Warnf("Coin {} is listed twice, counting it once", p->sn);
      return std::nullopt;
    }
    Denominations[p->dn]++;
    return p;
  };
  if (what == Listing::Figures) {
    auto each = [&](std::string_view name) { (void)count(name); };
    // The walk of the disk runs only if the kept names cannot serve this folder; no names are
    // stored or sorted, since the figures need neither.
    if (int err = kept::EachKeptName(path, each, true) ? 0 : durable::EachName(path, each); err != 0) {
      auto e = perror::New(4113, "Failed to read folder " + path + ": " + std::strerror(err));
      log.Errorf("Failed to read folder {}: {}", path, e.Message);
      return std::unexpected(e);
    }
  } else {
    auto names = ReadDirNames(path, true);
    if (!names) {
      log.Errorf("Failed to read folder {}: {}", path, names.error().Message);
      return std::unexpected(names.error());
    }
    // Makes room once for the whole folder instead of growing step by step. The number of names is
    // an upper bound, as some may be no coins or repeats.
    if (listed) have.Reserve(have.Size() + names->size());
    // The grade is read from a view into the name that is then moved away. This holds because a
    // braced list is evaluated from left to right, so the name must stay the last member given.
    for (auto& name : *names)
      if (auto p = count(name))
        CoinsByDenomination[p->dn].push_back(ListedCoin{p->sn, p->dn, *folder, GradeOfPown(p->parts[3]), std::move(name)});
  }
  AmountStats[dir] += amount;
  AmountStatsFloat[dir] = utils::GetBalanceFloat(AmountStats[dir]);
  // The total is worked out anew after each folder, not added to, so it covers all folders listed
  // so far.
  if (what == Listing::Coins) {
    CalcBalance();
  } else {
    BalanceFromCounts();  // no lists: the counts say the same
  }
  return {};
}

// Hands over names as they come: unsorted, and with a coin that has two names given twice. A
// folder that does not exist counts as empty. The callback gets a view and should copy a name it
// wants to keep.
Result<> Wallet::EachCoinName(const Context& ctx, const std::string& folder,
                              const std::function<void(uint8_t dn, uint32_t sn, std::string_view name)>& fn) const {
  if (!FolderIndexOf(folder)) return Fail(4100, "Invalid folder name");
  auto root = Root(ctx);
  if (!root) return std::unexpected(root.error());
  const std::string path = *root + "/" + folder;
  auto each = [&](std::string_view name) {
    if (auto p = ParseNameParts(ctx, name)) fn(p->dn, p->sn, name);
  };
  const int err = kept::EachKeptName(path, each, false) ? 0 : durable::EachName(path, each);
  if (err != 0 && err != ENOENT) return Fail(4113, "Failed to read folder " + path + ": " + std::strerror(err));
  return {};
}

Result<std::optional<std::string>> Wallet::FindCoinName(const Context& ctx, const std::string& folder, uint8_t dn,
                                                        uint32_t sn) const {
  if (!FolderIndexOf(folder)) return Fail(4100, "Invalid folder name");
  auto root = Root(ctx);
  if (!root) return std::unexpected(root.error());
  const std::string path = *root + "/" + folder;
  // An internal name carries the serial number between "." and ".extra.".
  const std::string mark = "." + std::to_string(sn) + ".extra.";
  std::optional<std::string> found;
  auto each = [&](std::string_view name) {
    // Of several names for the same coin the lowest in text order wins, so the answer does not
    // depend on the order of the folder. A name that cannot beat the one found is dropped before
    // parsing.
    if (name.find(mark) == std::string_view::npos || (found && name >= *found)) return;
    // The mark alone proves nothing about the denomination, nor that it stood in the right place,
    // so the parsed parts decide. No match at all is a success with an empty value.
    if (auto p = ParseNameParts(ctx, name); p && p->dn == dn && p->sn == sn) found = std::string(name);
  };
  const int err = kept::EachKeptName(path, each, false) ? 0 : durable::EachName(path, each);
  if (err != 0 && err != ENOENT) return Fail(4113, "Failed to read folder " + path + ": " + std::strerror(err));
  return found;
}

void Wallet::BalanceFromCounts() {
  uint64_t total = 0;
  // The count must not be negative, as the cast would turn -1 into a huge number. UpdateBalance
  // keeps to this by taking off only repeats that listDir had counted.
  for (auto [dn, n] : Denominations) total += zelmark::GetBalancePartByDenominationCode(dn) * static_cast<uint64_t>(n);
  Balance = total;
  BalanceFloat = utils::GetBalanceFloat(total);
}

// Needs the lists to be filled. After Listing::Figures they are empty and the total would be 0,
// which is why listDir uses BalanceFromCounts there.
void Wallet::CalcBalance() {
  uint64_t total = 0;
  for (const auto& [dn, list] : CoinsByDenomination)
    total += zelmark::GetBalancePartByDenominationCode(dn) * list.size();
  Balance = total;
  BalanceFloat = utils::GetBalanceFloat(total);
}

// Renames the folder only. This object keeps its old Name, so Root still gives the old path
// afterwards, and the wallet has to be loaded under its new name.
Result<> Wallet::RenameWallet(const Context& ctx, const std::string& newName) {
  const auto& log = logger::L(ctx);
  log.Debugf("Renaming Wallet {} to {}", Name, newName);
  if (auto v = ValidateWalletName(newName); !v) return v;
  auto root = Root(ctx);
  if (!root) return std::unexpected(root.error());
  if (!Exists(*root)) return Fail(4115, "Wallet not found");
  // The new name lies beside the old one, in the location the wallet was opened in.
  const std::string loc = durable::DirOf(*root);
  const std::string dst = loc + "/" + newName;
  // Never onto an existing folder, empty or not.
  if (int e = durable::RenameNoReplace(*root, dst); e != 0) {
    std::string err = std::strerror(e);
    log.Errorf("Failed to rename wallet: (new path {}) {}", dst, err);
    return Fail(4200, "Failed to rename wallet: " + err);
  }
  // A rename changes the entries of the location folder, not those of the wallet, so the location
  // is what gets synced.
  durable::SyncDir(loc);
  return {};
}

Result<> Wallet::DeleteWallet(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Debugf("Deleting Wallet {}", Name);
  auto root = Root(ctx);
  if (!root) return std::unexpected(root.error());
  if (!Exists(*root)) return Fail(4115, "Wallet not found");
  // Suspect (an interrupted import) and Limbo (an exchange whose answers were lost) hold coins
  // that count in no balance yet can still be recovered: a wallet with any of them stays.
  for (const char* dir : {FOLDER_BANK, FOLDER_FRACKED, FOLDER_SUSPECT, FOLDER_LIMBO}) {
    const std::string p = *root + "/" + dir;
    // Reads the disk itself and not the names kept from start-up, as the answer decides a
    // deletion. Any entry blocks it, even one that is no coin, and so does a folder that cannot be
    // read.
    auto names = ReadDirNames(p);
    if (!names) {
      log.Errorf("Failed to read folder {}: {}", p, names.error().Message);
      return std::unexpected(names.error());
    }
    if (!names->empty()) {
      log.Errorf("Folder is not empty {}", p);
      return Fail(4116, "Wallet not empty");
    }
  }
  std::error_code ec;
  // Takes everything else in the wallet with it, including the config, the transactions and
  // whatever lies in the folders not checked above. If it fails part-way, what was already removed
  // stays removed.
  fs::remove_all(*root, ec);
  if (ec) {
    log.Errorf("Failed to delete {}: {}", *root, ec.message());
    return Fail(4117, "Failed to delete wallet: " + ec.message());
  }
  return {};
}

Result<WConfig> Wallet::ReadConfig(const Context& ctx) const {
  auto root = Root(ctx);
  if (!root) return std::unexpected(root.error());
  const std::string path = *root + "/" + CONFIG_FILE;
  try {
    // toml++ throws on a file that is missing or malformed, and the catch turns that into an error
    // result. A key that is absent or not a text gives an empty string instead.
    auto tbl = toml::parse_file(path);
    WConfig c;
    c.Email = tbl["email"].value_or(std::string());
    c.PasswordHash = tbl["passwordhash"].value_or(std::string());
    logger::L(ctx).Debug("Wallet Config Read");
    return c;
  } catch (const std::exception& e) {
    return Fail(4100, std::string("Failed to read wallet config: ") + e.what());
  }
}

Result<> Wallet::SaveConfig(const Context& ctx) const {
  auto root = Root(ctx);
  if (!root) return std::unexpected(root.error());
  // The file is written anew from these two values, so any other key that was added to it by hand
  // is lost.
  toml::table tbl{{"email", Email}, {"passwordhash", PasswordHash}};
  std::ostringstream os;
  os << tbl << "\n";
  if (auto r = durable::WriteFileAtomic(*root + "/" + CONFIG_FILE, os.str(), 0600); !r) return r;
  logger::L(ctx).Debug("Wallet Config Saved");
  return {};
}

// Each failure after the path is known gives the same code and message, and LoadIn takes any of
// them to mean that no coin is chosen. A damaged cache file thus never keeps a wallet from
// loading.
Result<std::pair<uint8_t, uint32_t>> Wallet::GetCachedEncryption(const Context& ctx) const {
  const auto& log = logger::L(ctx);
  log.Debug("Checking ecnryption coin cache");
  auto root = Root(ctx);
  if (!root) return std::unexpected(root.error());
  const std::string path = *root + "/" + ENCRYPTION_FILE;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string err = std::strerror(errno);
    log.Infof("No cached ecryption {}: {}", path, err);
    return Fail(4100, "No cached encryption coin");
  }
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.size() > 64) {
    log.Warnf("{}", "Corrupted enc file");
    return Fail(4100, "No cached encryption coin");
  }
  // The text must be two decimal numbers with exactly one colon, such as "1:42", and no newline
  // after them. SaveCachedEncryption writes this form; the log shows the denomination in
  // hexadecimal, the file does not.
  auto colon = text.find(':');
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
    log.Warnf("{}", "Corrupted enc file");
    return Fail(4100, "No cached encryption coin");
  }
  int64_t a = 0, b = 0;
  if (!ParseNum(std::string_view(text).substr(0, colon), a)) a = 0;
  if (!ParseNum(std::string_view(text).substr(colon + 1), b)) b = 0;
  const uint8_t dn = static_cast<uint8_t>(a);
  if (!zelmark::IsValidDenomination(dn)) {
    log.Warnf("{}", "Corrupted enc file. Denomination size");
    return Fail(4100, "No cached encryption coin");
  }
  const uint32_t sn = static_cast<uint32_t>(b);
  log.Debugf("Denomination in cache {:x}:{}", dn, sn);
  return std::pair{dn, sn};
}

// Writes the file only: EncryptionCoin in this object stays as it was until the wallet is loaded
// again.
Result<> Wallet::SaveCachedEncryption(const Context& ctx, uint8_t dn, uint32_t sn) const {
  const auto& log = logger::L(ctx);
  log.Debugf("Saving encryption for {:x}:{}", dn, sn);
  auto root = Root(ctx);
  if (!root) return std::unexpected(root.error());
  const std::string path = *root + "/" + ENCRYPTION_FILE;
  // The choice is made again when the file is lost in a crash: it is replaced whole, unsynced.
  if (auto r = durable::ReplaceFile(path, fmt::format("{}:{}", dn, sn), 0644); !r) {
    log.Errorf("Failed to save file {}: {}", path, r.error().Message);
    return r;
  }
  return {};
}

// ---- operations of the package ----

Result<> MkDir(const Context& ctx, const std::string& path) {
  // Anything already at the path counts as success, even a plain file. Only the last component is
  // created, so the parent must exist.
  if (Exists(path)) return {};
  logger::L(ctx).Debugf("Creating Folder {}", path);
  if (::mkdir(path.c_str(), 0700) != 0) return Fail(4099, std::string("Failed to create folder: ") + std::strerror(errno));
  return {};
}

Result<> Init(const Context& ctx) {
  const auto& log = logger::L(ctx);
  auto loc = locations::GetRootPath(ctx);
  if (!loc) return std::unexpected(loc.error());
  // The location must exist before GetWallets reads it, or a first start would fail on the missing
  // folder.
  if (auto r = MkDir(ctx, *loc); !r) return r;
  auto list = GetWallets(ctx);
  if (!list) return std::unexpected(list.error());
  // The default wallet is made only when no folder in the location loads as a wallet, so later
  // starts leave the existing ones alone.
  if (list->empty()) {
    log.Debug("Creating default Wallet");
    if (auto r = CreateWallet(ctx, DEFAULT_WALLET, "", ""); !r) {
      log.Errorf("Failed to create Default Wallet: {}", r.error().Message);
      return Fail(4118, "Failed to create default wallet");
    }
  }
  return {};
}

// One bad entry does not spoil the list: it is logged and skipped, and only a location that cannot
// be found or read is an error. The wallets come in ascending order of name.
Result<std::vector<Wallet>> GetWallets(const Context& ctx) {
  const auto& log = logger::L(ctx);
  auto loc = locations::GetRootPath(ctx);
  if (!loc) return std::unexpected(loc.error());
  auto names = ReadDirNames(*loc);
  if (!names) {
    log.Errorf("Failed to read folder {}: {}", *loc, names.error().Message);
    return std::unexpected(names.error());
  }
  std::vector<Wallet> out;
  for (const auto& n : *names) {
    struct stat st{};
    const std::string p = *loc + "/" + n;
    // Follows links, so a link to a folder is accepted as a wallet.
    if (::stat(p.c_str(), &st) != 0) {
      log.Warnf("Failed to stat wallet {} at {}: {}", n, *loc, std::strerror(errno));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      log.Warnf("Wallet {} is not a folder", n);
      continue;
    }
    // Loaded without contents: the wallets in this list carry config and encryption coin but zero
    // balances and no coins.
    auto w = LoadIn(ctx, *loc, n, false);
    if (!w) {
      log.Debugf("Failed to read and parse {} config file: {}", n, w.error().Message);
      continue;
    }
    out.push_back(std::move(*w));
  }
  return out;
}

Result<Wallet> Load(const Context& ctx, const std::string& name, bool full, Listing what) {
  logger::L(ctx).Debugf("Loading Wallet {}", name);
  if (auto v = ValidateWalletName(name); !v) return std::unexpected(v.error());
  auto loc = locations::GetRootPath(ctx);
  if (!loc) return std::unexpected(loc.error());
  return LoadIn(ctx, *loc, name, full, what);
}

Result<Wallet> LoadIn(const Context& ctx, const std::string& location, const std::string& name, bool full,
                      Listing what) {
  const auto& log = logger::L(ctx);
  // Checked here as well as in Load, because GetWallets and other callers come in directly and the
  // name goes straight into a path.
  if (auto v = ValidateWalletName(name); !v) return std::unexpected(v.error());
  struct stat st{};
  if (::stat((location + "/" + name).c_str(), &st) != 0 && errno == ENOENT) return Fail(4115, "Wallet not found");
  Wallet w = New(ctx, name, location);
  if (full)
    if (auto r = w.UpdateContents(ctx, what); !r) return std::unexpected(r.error());
  if (auto enc = w.GetCachedEncryption(ctx)) {
    log.Debugf("Wallet encryption zme {:x}:{} defined for wallet", enc->first, enc->second);
    w.EncryptionCoin = zelmark::NewFromData(config::COIN_ID.load(), enc->first, enc->second, "");
  } else {
    log.Debug("No encryption zme defined for wallet");
  }
  return w;
}

Result<> CreateWallet(const Context& ctx, const std::string& name, const std::string& email,
                      const std::string& password) {
  const auto& log = logger::L(ctx);
  if (auto v = ValidateWalletName(name); !v) return v;
  auto loc = locations::GetRootPath(ctx);
  if (!loc) return std::unexpected(loc.error());
  const std::string root = *loc + "/" + name;
  struct stat st{};
  // Only a clear "no such entry" lets the creation go on. Any other lstat error also refuses,
  // since something may be there.
  if (::lstat(root.c_str(), &st) == 0 || errno != ENOENT) return Fail(4114, "Wallet already exists");
  // A creation that fails part-way removes the folder it made.
  if (::mkdir(root.c_str(), 0700) != 0) {
    std::string err = std::strerror(errno);
    log.Errorf("Failed to create wallet folder: {}", err);
    if (errno == EEXIST) return Fail(4114, "Wallet already exists");
    return Fail(4099, "Failed to create folder: " + err);
  }
  // Deletes the whole folder, so it may be used only after the mkdir above has succeeded; before
  // that it could remove a wallet that was already there. An error while removing is dropped and
  // the first error is returned.
  auto undo = [&](ProgramError e) -> Result<> {
    std::error_code ec;
    fs::remove_all(root, ec);
    return std::unexpected(std::move(e));
  };
  Wallet w = New(ctx, name, *loc);
  w.Email = email;
  w.PasswordHash = utils::GetHash(password);
  if (auto r = w.SaveConfig(ctx); !r) {
    log.Errorf("Failed to save wallet config: {}", r.error().Message);
    return undo(r.error());
  }
  for (const char* dir : WALLET_FOLDERS)
    if (auto r = MkDir(ctx, root + "/" + dir); !r) return undo(r.error());
  if (auto r = w.InitTransactionsFile(ctx); !r) return undo(r.error());
  // The wallet's own folder is synced before the location that holds its name, so the contents are
  // pushed to disk ahead of the entry that leads to them.
  durable::SyncDir(root);
  durable::SyncDir(*loc);
  return {};
}

Result<> WIIMPL::CreateWallet(const Context& ctx, const std::string& name) {
  // The namespace is needed: inside the member, a plain CreateWallet would find the member itself
  // and hide the function meant here.
  return wallets::CreateWallet(ctx, name, "", "");
}

}  // namespace zm::wallets
