// Coin files in wallet folders: where a coin's file lies, saving, reading, filing by grade and
// the staging of imports. A coin is always in at least one folder: a new file is written and
// made durable before the old one is removed, and a name already taken is never replaced
// (except where the coin itself is rewritten, or a duplicate in Counterfeit or Sent).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include "locations/durable.hpp"
#include "wallets/wallets.hpp"

namespace zm::wallets {

namespace fs = std::filesystem;

namespace {

// Owner read and write only; this mode is given to each file staged below, so coin secrets are not
// readable by other users of the machine.
constexpr unsigned COIN_MODE = 0600;

// A folder name inside a wallet: a single, plain name.
bool ValidFolder(const std::string& f) { return IsValidWalletName(f); }

// Seconds since the epoch as decimal text. Two calls within one second give the same text, so
// names prefixed with it can still collide; MoveUnique and the numbered names in PutAllInImported
// deal with that.
std::string Now() { return std::to_string(static_cast<long long>(std::time(nullptr))); }

// Renames src into dir under name, or, when that name is taken, under "<k>_<name>": an older
// file there is never replaced. Returns errno (0 on success).
int MoveUnique(const std::string& src, const std::string& dir, const std::string& name) {
  // The plain name is tried first, then "1_name", "2_name" and so on up to "9999_name". An error
  // other than EEXIST ends the loop at once and is returned; if all the names are taken, the
  // result is EEXIST.
  int e = durable::RenameNoReplace(src, dir + "/" + name);
  for (int k = 1; e == EEXIST && k < 10000; k++) e = durable::RenameNoReplace(src, dir + "/" + std::to_string(k) + "_" + name);
  return e;
}

// Reads at most limit bytes; sets *more when the file holds more. With keep, the file is left open
// and its descriptor put there.
Result<zelmark::Bytes> ReadBounded(const std::string& path, size_t limit, bool* more, int* keep = nullptr) {
  // The buffer is one byte longer than limit, and that extra byte is how a longer file is noticed
  // without reading it whole. With limit 10 and a 12-byte file, 11 bytes are read, off is 11,
  // *more becomes true and the first 10 bytes are returned.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(4100, "open " + path + ": " + std::strerror(errno));
  zelmark::Bytes buf(limit + 1);
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + off, buf.size() - off);
    if (n < 0) {
      // A signal can interrupt the read before any byte arrives; the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(4100, "read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    off += static_cast<size_t>(n);
  }
  // keep is written on success alone. On a failed open or read it is left untouched, so a caller
  // that set it to -1 beforehand can tell that nothing is held.
  if (keep != nullptr) *keep = fd;
  else ::close(fd);
  *more = off > limit;
  buf.resize(std::min(off, limit));
  return buf;
}

// The path of a coin's file in a folder of the wallet whose folder is root (CoinPath's checks):
// a walk over many coins resolves the wallet's folder once.
Result<std::string> PathIn(const std::string& root, const Zelmark& coin, const std::string& folder) {
  // Both parts are checked before they enter the path, so a folder or group name cannot lead
  // outside the wallet's folder.
  if (!ValidFolder(folder)) return Fail(4100, "Invalid folder name");
  if (!zelmark::IsSafeNamePart(coin.GroupName)) return Fail(4100, "Invalid coin group name");
  return root + "/" + folder + "/" + coin.GetIntName();
}

// The path of the file a coin's record was read from (CoinOrigPath's checks).
Result<std::string> OrigPathIn(const std::string& root, const Zelmark& coin) {
  // Uses the name the file had when it was listed, not the one the record would get now; the two
  // can differ after the record has changed.
  if (!ValidFolder(coin.Folder)) return Fail(4100, "Invalid folder name");
  if (!IsValidWalletName(coin.OrigFilename)) return Fail(4100, "Invalid coin file name");
  return root + "/" + coin.Folder + "/" + coin.OrigFilename;
}

// CoinExists for a path made by PathIn.
bool ExistsAt(const Context& ctx, const Result<std::string>& p) {
  // A path that could not be built counts as not existing. Callers that go on to write build the
  // path again and report the bad name there.
  if (!p) return false;
  logger::L(ctx).Debugf("Checking path {}", *p);
  struct stat st{};
  // lstat does not follow links, so a symbolic link under this name counts as taken even when it
  // points nowhere.
  if (::lstat(p->c_str(), &st) == 0) return true;
  if (errno != ENOENT) logger::L(ctx).Debugf("Weird error {}", std::strerror(errno));
  return false;
}

// Guards moveFault. Users copy the hook while holding the lock and call the copy after releasing
// it, so a hook may run for long, or set another one, without blocking on this mutex.
std::mutex moveFaultMu;
MoveFault moveFault;

}  // namespace

// Sets the hook for the whole process; an empty function removes it. Moves that have already taken
// their copy keep using the old one.
void SetMoveFaultForTesting(MoveFault fault) {
  std::lock_guard lk(moveFaultMu);
  moveFault = std::move(fault);
}

// The name checks come before Root() so that a bad name is reported as such even when the wallet's
// folder cannot be resolved. PathIn makes the same checks for callers that already hold the root.
Result<std::string> Wallet::CoinPath(const Zelmark& coin, const std::string& folder) const {
  if (!ValidFolder(folder)) return Fail(4100, "Invalid folder name");
  if (!zelmark::IsSafeNamePart(coin.GroupName)) return Fail(4100, "Invalid coin group name");
  auto root = Root();
  if (!root) return root;
  return PathIn(*root, coin, folder);
}

// The name is computed from the record as it is now. To remove or move the file a record was read
// from, use CoinOrigPath instead, since a changed record may compute to another name.
Result<std::string> Wallet::CoinCurrentPath(const Context&, const Zelmark& coin) const {
  return CoinPath(coin, coin.Folder);
}

// The path of the file that is on disk for this record, from Folder and OrigFilename. It stays
// right only while both fields are updated after a move, as fileCoins and MoveCoinFiles do.
Result<std::string> Wallet::CoinOrigPath(const Context& ctx, const Zelmark& coin) const {
  if (!ValidFolder(coin.Folder)) return Fail(4100, "Invalid folder name");
  if (!IsValidWalletName(coin.OrigFilename)) return Fail(4100, "Invalid coin file name");
  auto root = Root(ctx);
  if (!root) return root;
  return *root + "/" + coin.Folder + "/" + coin.OrigFilename;
}

std::string Wallet::GetTargetDir(const Context& ctx, const Zelmark& coin) const {
  logger::L(ctx).Debugf("Getting folder for #{}, {}", coin.Sn, coin.GetGradeStatusString());
  // A grade status outside the four named ones sends the coin to Trash.
  switch (coin.GetGradeStatus()) {
    case zelmark::GradeAuthentic: return FOLDER_BANK;
    case zelmark::GradeFracked: return FOLDER_FRACKED;
    case zelmark::GradeCounterfeit: return FOLDER_COUNTERFEIT;
    case zelmark::GradeLimbo: return FOLDER_LIMBO;
    default: return FOLDER_TRASH;
  }
}

bool Wallet::CoinExists(const Context& ctx, const Zelmark& coin, const std::string& folder) const {
  return ExistsAt(ctx, CoinPath(coin, folder));
}

// Compares names, not contents, and stops at the first hit. Limbo, Counterfeit, Sent and Trash are
// not looked at, so a coin lying there does not count as being in the wallet.
bool Wallet::CoinExistsInWallet(const Context& ctx, const Zelmark& coin) const {
  for (const char* f : {FOLDER_SUSPECT, FOLDER_BANK, FOLDER_FRACKED})
    if (CoinExists(ctx, coin, f)) {
      logger::L(ctx).Warnf("Coin {} already exists in {}", coin.Sn, f);
      return true;
    }
  return false;
}

// Like CoinExistsInWallet but without Suspect: a coin that lies there alone gives false.
bool Wallet::CoinExistsInTheWalletAndAuthentic(const Context& ctx, const Zelmark& coin) const {
  for (const char* f : {FOLDER_BANK, FOLDER_FRACKED})
    if (CoinExists(ctx, coin, f)) {
      logger::L(ctx).Warnf("Coin {} already exists in {}", coin.Sn, f);
      return true;
    }
  return false;
}

namespace {

Result<> SaveOne(const Context& ctx, const Wallet& w, const Zelmark& coin, const std::string& folder, bool withPans) {
  const auto& log = logger::L(ctx);
  auto path = w.CoinPath(coin, folder);
  if (!path) return std::unexpected(path.error());
  log.Debugf("Saving coin {}: {}", coin.Sn, *path);
  struct stat st{};
  // This early look refuses a duplicate before anything is written. It does not settle the matter,
  // since the name may be taken afterwards; Place below refuses to replace a file and gives the
  // same 4128.
  if (::lstat(path->c_str(), &st) == 0) {
    log.Errorf("Coin exists: {}", coin.Sn);
    return Fail(4128, fmt::format("Coin {} already exists", coin.Sn));
  }
  // errno still belongs to the lstat above, because the branch in between returns. ENOENT is the
  // normal case here: the name is free.
  if (errno != ENOENT) {
    // The text is taken before logging, which may change errno.
    std::string err = std::strerror(errno);
    log.Errorf("Failed to stat {}: {}", *path, err);
    return Fail(4100, "Failed to stat " + *path + ": " + err);
  }
  auto data = withPans ? coin.GetDataWithPans() : coin.GetData();
  if (!data) {
    log.Errorf("Failed to get coin data sn {}: {}", coin.Sn, data.error().Message);
    return std::unexpected(data.error());
  }
  // The order matters: Stage writes the data beside the target, Sync makes it durable, and Place
  // then gives it its final name. Placed before the sync, a crash could leave the coin's name on
  // an empty or partial file.
  durable::Batch b;
  Result<> r = {};
  if (auto st = b.Stage(*path, *data, COIN_MODE, false); !st) r = std::unexpected(st.error());
  else r = b.Sync();
  if (!r) {
    log.Errorf("Failed to save file {}: {}", *path, r.error().Message);
    return r;
  }
  // Entry 0 is the one file staged in this batch. Place returns an errno value, 0 on success.
  if (int e = b.Place(0); e != 0) {
    if (e == EEXIST) return Fail(4128, fmt::format("Coin {} already exists", coin.Sn));
    log.Errorf("Failed to save file {}: {}", *path, std::strerror(e));
    return Fail(4100, "Failed to save file " + *path + ": " + std::strerror(e));
  }
  // The data is already durable; this makes the new name in the folder durable too.
  b.SyncDirs();
  return {};
}

}  // namespace

// Refuses with 4128 when the folder already holds a file of this name; the record itself is not
// changed, so Folder and OrigFilename still say what they said before.
Result<> Wallet::SaveCoin(const Context& ctx, const Zelmark& coin, const std::string& folder) const {
  return SaveOne(ctx, *this, coin, folder, false);
}

Result<> Wallet::SaveCoinWithPans(const Context& ctx, const Zelmark& coin, const std::string& folder) const {
  return SaveOne(ctx, *this, coin, folder, true);
}

// The grade picks the folder, but the data is written through SaveCoin, so a coin that goes to
// Limbo this way is saved without its proposed numbers.
Result<> Wallet::SaveGradedCoin(const Context& ctx, const Zelmark& coin) const {
  return SaveCoin(ctx, coin, GetTargetDir(ctx, coin));
}

// Removes the file the record was read from, even if the record would now compute to another name.
// A file that is already gone is a failure here, whereas fileCoins takes that as done.
Result<> Wallet::RemoveCoin(const Context& ctx, const Zelmark& coin) const {
  auto p = CoinOrigPath(ctx, coin);
  if (!p) return Fail(4130, fmt::format("Failed to remove coin {}: {}", coin.Sn, p.error().Message));
  logger::L(ctx).Debugf("Removing coin {} {}", coin.Sn, *p);
  if (::unlink(p->c_str()) != 0)
    return Fail(4130, fmt::format("Failed to remove coin {}: {}", coin.Sn, std::strerror(errno)));
  return {};
}

// Removes the file with the coin's computed name in the given folder; the record's own Folder and
// OrigFilename play no part.
Result<> Wallet::RemoveDupCoin(const Context& ctx, const Zelmark& coin, const std::string& folder) const {
  auto p = CoinPath(coin, folder);
  if (!p) return std::unexpected(p.error());
  logger::L(ctx).Debugf("Removing duplicated path {}", *p);
  if (::unlink(p->c_str()) != 0) return Fail(4100, "Failed to remove " + *p + ": " + std::strerror(errno));
  return {};
}

// Expects Sn, Denomination and Folder to be set already, usually from the file name, and fills in
// what the file holds. The record is assigned only after all checks have passed, so a failed read
// leaves it as it was.
Result<> Wallet::ReadCoin(const Context& ctx, Zelmark& coin) const {
  const auto& log = logger::L(ctx);
  auto path = CoinPath(coin, coin.Folder);
  if (!path) return std::unexpected(path.error());
  log.Debugf("Reading Coin {}: {}", coin.Sn, *path);
  bool more = false;
  // The limit is the size of the largest one-coin file, so a huge file in a coin folder costs no
  // more memory than a coin.
  auto data = ReadBounded(*path, zelmark::HEADER_SIZE + zelmark::BODY_SIZE_WITH_PANS, &more);
  if (!data) {
    log.Errorf("Failed to read coin {}: {}", *path, data.error().Message);
    return std::unexpected(data.error());
  }
  if (more) {
    // Larger than any one-coin file: name the count the header gives.
    uint64_t count = data->size() >= 8 ? ((uint64_t((*data)[6]) << 8) | (*data)[7]) : 0;
    // The count is bytes 6 and 7 of the header, high byte first: 0x01 and 0x02 give 1 * 256 + 2 =
    // 258. A header that says one coin while the file is too long gets the body-size error
    // instead.
    if (count != 1) return Fail(4100, fmt::format("The number of coins is not equal to one. It is {}", count));
    return Fail(4139, "Coin body must be 407 or 807 bytes");
  }
  auto coins = zelmark::NewFromBinary(ctx, *data);
  if (!coins) return std::unexpected(coins.error());
  if (coins->size() != 1)
    return Fail(4100, fmt::format("The number of coins is not equal to one. It is {}", coins->size()));
  const Zelmark& f = coins->front();
  // The name and the contents must speak of the same coin. Without this check a renamed file would
  // give one coin the authenticity numbers of another.
  if (f.Sn != coin.Sn)
    return Fail(4148, fmt::format("Coin serial number in the filename {} differs from the one in the file {}", coin.Sn, f.Sn));
  if (f.Denomination != coin.Denomination)
    return Fail(4148, fmt::format("Coin denomination in the filename {} differs from the one in the file {}",
                                  coin.Denomination, f.Denomination));
  // Folder and OrigFilename are not touched, since they describe where the file lies rather than
  // what is in it.
  coin.Ans = f.Ans;
  coin.Pans = f.Pans;
  coin.Flags = f.Flags;
  coin.EncryptionType = f.EncryptionType;
  coin.ReceiptID = f.ReceiptID;
  coin.PasswordHash = f.PasswordHash;
  log.Debugf("Read coin dn {:x} {}: {}, {}", coin.Denomination, coin.Sn, coin.GetPownString(), coin.GetGradeStatusString());
  return {};
}

// Stops at the first failure, with the coins before it already filled in. The cause's code is
// replaced by 4097; its message is kept.
Result<> Wallet::ReadCoins(const Context& ctx, std::span<Zelmark> coins) const {
  for (auto& c : coins)
    if (auto r = ReadCoin(ctx, c); !r) {
      logger::L(ctx).Warnf("Failed to read coin den {:x}, sn {}: {}", c.Denomination, c.Sn, r.error().Message);
      return Fail(4097, "Failed to read coin: " + r.error().Message);
    }
  return {};
}

// All or nothing: one unreadable coin fails the whole call. The result keeps the order of the
// list.
Result<std::vector<Zelmark>> Wallet::ReadListed(const Context& ctx, std::span<const ListedCoin> coins) const {
  std::vector<Zelmark> out;
  out.reserve(coins.size());
  for (const auto& l : coins) out.push_back(l.Record(ctx));
  if (auto r = ReadCoins(ctx, out); !r) return std::unexpected(r.error());
  return out;
}

// Checks that every listed coin can be read, without keeping anything: each record lives for one
// turn of the loop, so memory stays at one coin however large the wallet is.
Result<> Wallet::ReadAllCoinContents(const Context& ctx) const {
  for (const auto& [dn, list] : CoinsByDenomination) {
    logger::L(ctx).Debugf("dn {:x}, total notes {}", dn, list.size());
    for (const auto& l : list) {
      Zelmark c = l.Record(ctx);
      if (auto r = ReadCoins(ctx, std::span(&c, 1)); !r) return r;
    }
  }
  return {};
}

// Returns the readable coins and the total value of those that could not be read. One damaged file
// thus does not hide the rest, and the caller can still tell how much is missing. Unlike in
// ListCoinNames, a folder that does not exist is an error.
Result<std::pair<std::vector<Zelmark>, uint64_t>> Wallet::ReadCoinsInFolder(const Context& ctx,
                                                                            const std::string& folder) const {
  const auto& log = logger::L(ctx);
  if (!ValidFolder(folder)) return Fail(4100, "Invalid folder name");
  auto root = Root(ctx);
  if (!root) return std::unexpected(root.error());
  const std::string path = *root + "/" + folder;
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(path, ec);
  // increment with ec reports an error instead of throwing; the loop then ends and the check below
  // turns it into 4113, so a partial listing is never passed off as complete.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) {
    log.Errorf("Failed to read folder {}: {}", path, ec.message());
    return Fail(4113, "Failed to read folder " + path + ": " + ec.message());
  }
  // Directory order is unspecified; sorting makes the result the same from call to call.
  std::sort(names.begin(), names.end());
  std::vector<Zelmark> out;
  uint64_t unread = 0;
  for (const auto& n : names) {
    log.Debugf("name {}", n);
    auto c = CoinFromIntName(ctx, n, folder);
    // Files whose names are not coin names are skipped and add nothing to the unread value.
    if (!c) continue;
    if (auto r = ReadCoin(ctx, *c); !r) {
      log.Errorf("Failed to read coin {}: {}", c->Sn, r.error().Message);
      // The contents are not available, but the record made from the file name is enough for the
      // value.
      unread += c->GetValue();
      continue;
    }
    out.push_back(std::move(*c));
  }
  return std::pair{std::move(out), unread};
}

// Works from file names alone and opens no coin file, so a listed coin may still fail to read
// later.
Result<std::vector<CoinName>> Wallet::ListCoinNames(const Context& ctx, const std::string& folder) const {
  if (!ValidFolder(folder)) return Fail(4100, "Invalid folder name");
  auto root = Root(ctx);
  if (!root) return std::unexpected(root.error());
  const std::string path = *root + "/" + folder;
  std::vector<CoinName> out;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  // Has to come before the loop, because after it any error left in ec is reported as 4113. A
  // folder that does not exist simply holds no coins.
  if (ec == std::errc::no_such_file_or_directory) return out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (auto c = ParseCoinName(ctx, it->path().filename().string())) out.push_back(std::move(*c));
  if (ec) return Fail(4113, "Failed to read folder " + path + ": " + ec.message());
  std::sort(out.begin(), out.end(), [](const CoinName& a, const CoinName& b) { return a.Name < b.Name; });
  return out;
}

// The second pass of every filing: each coin's new file is staged beside its target, all are
// made durable together, put in place, and only then are the old files removed. A write that
// fails leaves every coin where it was.
Result<> Wallet::fileCoins(const Context& ctx, std::span<Zelmark> coins, const std::vector<std::string>& targets,
                           bool needRemove, bool replace) const {
  const auto& log = logger::L(ctx);
  // coin is the index into coins and targets, entry the file's number in the batch, set once it is
  // staged. oldPath stays empty when the old file is to be kept.
  struct Item {
    size_t coin;
    size_t entry;
    std::string oldPath;
    std::string newName;
  };
  // A failure is not returned here but in the loop, where the message can name the first coin it
  // stops.
  auto root = Root(ctx);
  durable::Batch batch;
  std::vector<Item> items;
  std::vector<zelmark::Bytes> datas;
  std::vector<durable::Batch::File> files;
  std::optional<ProgramError> unnamed;  // a coin whose current file cannot be named: the last staged
  for (size_t i = 0; i < coins.size() && !unnamed; i++) {
    if (targets[i].empty()) continue;  // left in place
    Zelmark& c = coins[i];
    auto fail = [&](const std::string& err) {
      log.Debugf("Failed to save coin {}", c.Sn);
      return Fail(4129, fmt::format("Failed to save coin {}: {}", c.Sn, err));
    };
    if (!root) return fail(root.error().Message);
    auto path = PathIn(*root, c, targets[i]);
    if (!path) return fail(path.error().Message);
    // Coins in Limbo and Suspect keep their proposed numbers in the file; elsewhere they are
    // dropped.
    const bool withPans = targets[i] == FOLDER_LIMBO || targets[i] == FOLDER_SUSPECT;
    auto data = withPans ? c.GetDataWithPans() : c.GetData();
    if (!data) return fail(data.error().Message);
    // Counterfeit and Sent may replace a file of the same name whatever the caller asked; the
    // other folders only with replace set.
    const bool rep = replace || targets[i] == FOLDER_COUNTERFEIT || targets[i] == FOLDER_SENT;
    datas.push_back(std::move(*data));
    // The data is filled in below, once datas has stopped growing. datas, files and items are
    // pushed together, so index k means the same coin in all three.
    files.push_back({*path, {}, COIN_MODE, rep});
    std::string oldPath;
    if (needRemove) {
      auto op = OrigPathIn(*root, c);
      // The loop ends after this coin, but the coins gathered so far are still staged. A write
      // error among them is therefore reported before this one, and nothing has been placed when
      // the function returns.
      if (!op) unnamed = perror::New(4130, fmt::format("Failed to remove coin {}: {}", c.Sn, op.error().Message));
      else oldPath = *op;
    }
    items.push_back({i, 0, oldPath, c.GetIntName()});
  }
  // The files are written several at a time; the first that fails is the answer.
  for (size_t k = 0; k < files.size(); k++) files[k].data = datas[k];
  const auto stagedAs = batch.StageAll(files);
  for (size_t k = 0; k < items.size(); k++) {
    if (!stagedAs[k]) {
      log.Debugf("Failed to save coin {}", coins[items[k].coin].Sn);
      return Fail(4129, fmt::format("Failed to save coin {}: {}", coins[items[k].coin].Sn, stagedAs[k].error().Message));
    }
    items[k].entry = *stagedAs[k];
  }
  if (unnamed) return std::unexpected(*unnamed);
  // The contents must be durable before any target name points at them. A sync failure belongs to
  // no single coin, so the message names the first one.
  if (auto r = batch.Sync(); !r) return Fail(4129, fmt::format("Failed to save coin {}: {}", items.empty() ? 0 : coins[items[0].coin].Sn, r.error().Message));

  std::optional<ProgramError> failure;
  std::vector<size_t> entries;
  entries.reserve(items.size());
  for (const auto& it : items) {
    log.Debugf("Moving coin {} targetDir {}", coins[it.coin].Sn, targets[it.coin]);
    entries.push_back(it.entry);
  }
  // Gives one errno value per entry, in the order of entries, so errors can be matched to items by
  // index.
  const auto placeErrs = batch.PlaceAll(entries);
  // Has to precede the removals below: a crash could otherwise keep the removal of an old file
  // while losing the new file's name.
  batch.SyncDirs();
  // The placed coins now lie in their targets: the records name their new files, then the
  // old files go. A coin not placed stays where it was; the first such is the answer.
  std::vector<size_t> placed;
  placed.reserve(items.size());
  for (size_t k = 0; k < items.size(); k++) {
    Zelmark& c = coins[items[k].coin];
    if (int e = placeErrs[k]; e != 0) {
      log.Debugf("Failed to save coin {}", c.Sn);
      // Only the first failure is kept, but the loop goes on, because the records of the other
      // coins must still follow their files.
      if (!failure) {
        if (e == EEXIST)
          failure = perror::New(4128, fmt::format("Coin {} already exists in {}", c.Sn, targets[items[k].coin]));
        else
          failure = perror::New(4129, fmt::format("Failed to save coin {}: {}", c.Sn, std::strerror(e)));
      }
      continue;
    }
    c.Folder = targets[items[k].coin];
    c.OrigFilename = items[k].newName;
    placed.push_back(k);
  }
  // Every placed coin's old file is tried: a coin left behind lies in two folders.
  std::vector<size_t> removing;
  std::vector<std::string> oldPaths;
  for (size_t k : placed) {
    if (!needRemove) break;
    const Zelmark& c = coins[items[k].coin];
    // When a coin is rewritten under its own name, as UpdateCoins does, the old path now holds the
    // new file. Removing it would delete the coin.
    if (items[k].oldPath == batch.FinalPath(items[k].entry)) continue;
    log.Debugf("Removing coin {} {}", c.Sn, items[k].oldPath);
    removing.push_back(k);
    oldPaths.push_back(items[k].oldPath);
  }
  const auto errs = durable::RemoveFiles(oldPaths);
  for (size_t j = 0; j < removing.size(); j++) {
    // An old file that is already gone is as good as removed.
    if (errs[j] == 0 || errs[j] == ENOENT) continue;
    const Zelmark& c = coins[items[removing[j]].coin];
    log.Debugf("Failed to remove coin {}", c.Sn);
    if (!failure) failure = perror::New(4130, fmt::format("Failed to remove coin {}: {}", c.Sn, std::strerror(errs[j])));
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

namespace {

// The files of coins about to move (those with a target): their current paths.
Result<std::vector<std::string>> OrigPathsOf(const Context& ctx, const Wallet& w, std::span<const Zelmark> coins,
                                             const std::vector<std::string>& targets) {
  // Same length and order as coins; a coin without a target keeps an empty path. A bad name is
  // reported here, before any file has been touched.
  std::vector<std::string> out(coins.size());
  for (size_t i = 0; i < coins.size(); i++) {
    if (targets[i].empty()) continue;
    auto p = w.CoinOrigPath(ctx, coins[i]);
    if (!p) return Fail(4130, fmt::format("Failed to remove coin {}: {}", coins[i].Sn, p.error().Message));
    out[i] = std::move(*p);
  }
  return out;
}

}  // namespace

Result<> Wallet::UpdateStatusCommon(const Context& ctx, std::span<Zelmark> coins, bool needRemove,
                                    bool keepLimbo) const {
  const auto& log = logger::L(ctx);
  log.Debugf("Updating status of {} coins in wallet {}, needRemove {}", coins.size(), Name, needRemove);
  auto root = Root(ctx);  // when it fails, so does the filing below, naming the coin
  std::vector<std::string> targets;
  targets.reserve(coins.size());
  for (const auto& c : coins) {
    std::string t = GetTargetDir(ctx, c);
    // The coin's own file counts as well: outside Counterfeit, a coin that already lies in its
    // target folder under its computed name is refused with 4128. FileRegraded leaves such coins
    // out for this reason.
    const bool exists = root && ExistsAt(ctx, PathIn(*root, c, t));
    if (t == FOLDER_COUNTERFEIT && exists) {
      // Replaced by the rename of the coin's file, so the coin is never without a file.
      log.Debug("Removing dest coin, because it is duplicated");
    } else if (exists) {
      log.Errorf("Coin {} already exists in {}", c.Sn, t);
      return Fail(4128, fmt::format("Coin {} already exists in {}", c.Sn, t));
    }
    // An empty target means "leave this coin alone" to OrigPathsOf, fileCoins and MoveCoinFiles
    // alike, so the lists keep matching coins by index.
    if (t == FOLDER_LIMBO && keepLimbo) {
      log.Debug("Not moving it. Keep limbo in place");
      t.clear();
    }
    targets.push_back(std::move(t));
  }
  // Without removal there is no file to move and new ones are written. With it, the existing files
  // are rewritten where needed and renamed.
  if (!needRemove) return fileCoins(ctx, coins, targets, false, false);
  auto from = OrigPathsOf(ctx, *this, coins, targets);
  if (!from) return std::unexpected(from.error());
  return MoveCoinFiles(ctx, coins, *from, targets);
}

Result<> Wallet::UpdateStatus(const Context& ctx, std::span<Zelmark> coins) const {
  return UpdateStatusCommon(ctx, coins, true, false);
}
// Coins graded Limbo get no target and are neither written nor moved.
Result<> Wallet::UpdateStatusKeepLimbo(const Context& ctx, std::span<Zelmark> coins) const {
  return UpdateStatusCommon(ctx, coins, true, true);
}
// For coins that have no file in the wallet yet: their files are written and nothing is removed.
Result<> Wallet::UpdateStatusForNewCoin(const Context& ctx, std::span<Zelmark> coins) const {
  return UpdateStatusCommon(ctx, coins, false, false);
}

// The grade plays no part here. A coin already lying in the folder under its computed name is not
// moved, only rewritten there if its data has changed.
Result<> Wallet::SetCoinsFolder(const Context& ctx, std::span<Zelmark> coins, const std::string& folder) const {
  const auto& log = logger::L(ctx);
  log.Debugf("Setting folder of {} coins in wallet {} to {}", coins.size(), Name, folder);
  std::vector<std::string> targets(coins.size(), folder);
  auto from = OrigPathsOf(ctx, *this, coins, targets);
  if (!from) return std::unexpected(from.error());
  for (const auto& c : coins) log.Debugf("Moving coin {} to {}", c.Sn, folder);
  return MoveCoinFiles(ctx, coins, *from, targets);
}

void Wallet::FileRegraded(const Context& ctx, std::span<Zelmark> coins) const {
  const auto& log = logger::L(ctx);
  // The coins that move are taken out of the list for the filing and put back after it.
  std::vector<Zelmark> moving;
  std::vector<size_t> at;
  for (size_t i = 0; i < coins.size(); i++) {
    const Zelmark& c = coins[i];
    // Right folder and right name: nothing to do. Passed on, such a coin would be taken for its
    // own duplicate and fail the whole group.
    if (GetTargetDir(ctx, c) == c.Folder && c.GetIntName() == c.OrigFilename) continue;
    at.push_back(i);
  }
  if (at.empty()) return;
  moving.reserve(at.size());
  for (size_t i : at) moving.push_back(std::move(coins[i]));
  // One attempt for the whole group is the cheap way. If it fails, the coins are tried singly
  // below, so one bad coin does not hold up the others.
  const bool together = UpdateStatusKeepLimbo(ctx, moving).has_value();
  for (size_t k = 0; k < moving.size(); k++) {
    Zelmark& c = moving[k];
    if (!together) {
      auto r = UpdateStatusKeepLimbo(ctx, std::span<Zelmark>(&c, 1));
      // After a group attempt that moved some coins, those find their own file at the target now
      // and answer 4128; that is expected and only worth a debug line.
      if (!r && r.error().Code == 4128) log.Debugf("coin {} is not moved", c.Sn);
      else if (!r) log.Errorf("Failed to move coin {}: {}", c.Sn, r.error().Message);
    }
    // Done whatever the outcome, or the caller's list would keep emptied records. With at = {1,
    // 3}, moving[0] returns to coins[1] and moving[1] to coins[3].
    coins[at[k]] = std::move(c);
  }
}

// Tries the group first, then each coin alone, so that as many as possible get there. The first
// single failure is returned, while the coins that did move stay moved.
Result<> Wallet::SetCoinsFolderEach(const Context& ctx, std::span<Zelmark> coins, const std::string& folder) const {
  if (coins.empty() || SetCoinsFolder(ctx, coins, folder)) return {};
  Result<> first = {};
  for (auto& c : coins) {
    // The group attempt may have moved some coins before it failed; their records already name the
    // new folder.
    if (c.Folder == folder) continue;
    if (auto r = SetCoinsFolder(ctx, std::span<Zelmark>(&c, 1), folder); !r && first) first = r;
  }
  return first;
}

Result<> Wallet::MoveCoinFiles(const Context& ctx, std::span<Zelmark> coins, const std::vector<std::string>& from,
                               const std::vector<std::string>& targets, const MoveFault& fault) const {
  const auto& log = logger::L(ctx);
  // A hook passed by the caller wins over the process-wide one. With neither, stop() always lets
  // the move go on.
  MoveFault hook = fault;
  if (!hook) {
    std::lock_guard lk(moveFaultMu);
    hook = moveFault;
  }
  auto stop = [&](MoveStep s) { return hook ? hook(s) : Result<>{}; };
  struct Item {
    size_t coin;
    std::string dst;
    bool replace;
    bool present;  // the coin's own file is there to be moved
  };
  std::vector<Item> items;
  items.reserve(coins.size());
  // Nothing is written when a target name is taken.
  for (size_t i = 0; i < coins.size(); i++) {
    if (targets[i].empty()) continue;
    const Zelmark& c = coins[i];
    auto dst = CoinPath(c, targets[i]);
    if (!dst) return Fail(4129, fmt::format("Failed to save coin {}: {}", c.Sn, dst.error().Message));
    const bool replace = targets[i] == FOLDER_SENT || targets[i] == FOLDER_COUNTERFEIT;
    // A coin whose target is its present path is not a duplicate of itself.
    if (*dst != from[i]) {
      struct stat st{};
      if (::lstat(dst->c_str(), &st) == 0) {
        // Refusing here leaves all coins untouched, since no file has been written or renamed yet.
        // RenameNoReplace still guards against a name that is taken later on.
        if (!replace) {
          log.Errorf("Coin {} already exists in {}", c.Sn, targets[i]);
          return Fail(4128, fmt::format("Coin {} already exists in {}", c.Sn, targets[i]));
        }
        log.Debug("removing dest coin, because it is duplicated");
      }
    }
    items.push_back({i, std::move(*dst), replace, true});
  }

  // Step 1: rewrite changed coins where they lie, durable together. The coins' files are read,
  // and the changed ones written, several at a time.
  std::vector<zelmark::Bytes> datas(items.size());
  for (size_t k = 0; k < items.size(); k++) {
    const Zelmark& c = coins[items[k].coin];
    const std::string& t = targets[items[k].coin];
    // Proposed numbers are kept in Limbo and Suspect; a coin with none set is written without
    // them (it reads back the same), so a move there does not rewrite it twice.
    const bool withPans = (t == FOLDER_LIMBO || t == FOLDER_SUSPECT) && c.HasProposedNumbers();
    auto data = withPans ? c.GetDataWithPans() : c.GetData();
    if (!data) {
      log.Debugf("Failed to save coin {}", c.Sn);
      return Fail(4129, fmt::format("Failed to save coin {}: {}", c.Sn, data.error().Message));
    }
    datas[k] = std::move(*data);
  }
  std::vector<std::string> readErrs(items.size());
  // char rather than bool: vector<bool> packs its elements into shared bytes, and the parallel
  // calls below, each writing its own element, would then race.
  std::vector<char> changed(items.size(), 0);
  // A file about to be rewritten is kept open until its replacement is in place, and closed
  // later: the old file is freed then, off this path.
  // The process's budget of held files is shared by every filing at once; past it a file is
  // closed at once.
  std::vector<int> held(items.size(), -1);
  // Each call writes only to the elements with its own index k, so no lock is needed. Errors are
  // stored rather than returned, and looked at in item order afterwards.
  durable::ForEachAtOnce(items.size(), [&](size_t k) {
    Item& it = items[k];
    bool more = false;
    const bool hold = durable::TakeHeldSlot();
    // The limit is the size of the new data: with 100 new bytes and a 150-byte file, 101 bytes are
    // read, more is set and the file counts as changed without being read to its end.
    auto cur = ReadBounded(from[it.coin], datas[k].size(), &more, hold ? &held[k] : nullptr);
    // The slot was taken but the read failed, so no descriptor fills it. Not given back, it would
    // shrink the budget for the whole process.
    if (hold && held[k] < 0) durable::GiveBackHeldSlot();
    if (!cur) {
      struct stat st{};
      // A file that is there but cannot be read, or whose state is unknown, is an error. Only a
      // certain ENOENT lets the coin be written as new; otherwise a second copy could appear
      // beside an unreadable one.
      if (::lstat(from[it.coin].c_str(), &st) == 0 || errno != ENOENT) {
        readErrs[k] = cur.error().Message;
        return;
      }
      it.present = false;  // no old file: a new one at the target
      changed[k] = 1;
      return;
    }
    // Equal contents need no rewrite, and the coin is then moved by the rename alone.
    changed[k] = more || *cur != datas[k];
    if (!changed[k] && held[k] >= 0) {
      durable::CloseHeld(held[k]);
      // Marks the descriptor as gone, so the clean-up below does not close it a second time.
      held[k] = -1;
    }
  });
  // The destructor runs on every return below, so the held descriptors are handed over for closing
  // after a failure too.
  struct HeldFiles {
    std::vector<int>& fds;
    ~HeldFiles() { durable::CloseLater(std::move(fds)); }
  } heldFiles{held};
  std::vector<size_t> staged;  // item index per batch entry
  std::vector<durable::Batch::File> files;
  for (size_t k = 0; k < items.size(); k++) {
    const Item& it = items[k];
    if (!readErrs[k].empty()) {
      log.Debugf("Failed to save coin {}", coins[it.coin].Sn);
      return Fail(4129, fmt::format("Failed to save coin {}: {}", coins[it.coin].Sn, readErrs[k]));
    }
    if (!changed[k]) continue;
    // An existing file is rewritten at its present path and must replace itself. A missing one is
    // written straight at the target, where it may replace a file only in Sent or Counterfeit.
    files.push_back({it.present ? from[it.coin] : it.dst, datas[k], COIN_MODE, it.present || it.replace});
    // Batch entries cover the changed coins alone, so this maps them back: if items 1 and 4
    // changed, staged is {1, 4} and entry 1 belongs to item 4.
    staged.push_back(k);
  }
  durable::Batch batch;
  const auto stagedAs = batch.StageAll(files);
  for (size_t e = 0; e < stagedAs.size(); e++)
    if (!stagedAs[e]) {
      const Zelmark& c = coins[items[staged[e]].coin];
      log.Debugf("Failed to save coin {}", c.Sn);
      return Fail(4129, fmt::format("Failed to save coin {}: {}", c.Sn, stagedAs[e].error().Message));
    }
  if (!staged.empty()) {
    if (auto r = batch.Sync(); !r)
      return Fail(4129, fmt::format("Failed to save coin {}: {}", coins[items[staged[0]].coin].Sn, r.error().Message));
    std::vector<size_t> entries(staged.size());
    for (size_t e = 0; e < staged.size(); e++) entries[e] = *stagedAs[e];
    const auto errs = batch.PlaceAll(entries);
    batch.SyncDirs();
    // A failure returns before any rename. Files already rewritten keep their old folder and name
    // with the new contents, and the records still point at them.
    for (size_t e = 0; e < staged.size(); e++) {
      if (int err = errs[e]; err != 0) {
        const Zelmark& c = coins[items[staged[e]].coin];
        log.Debugf("Failed to save coin {}", c.Sn);
        if (err == EEXIST) return Fail(4128, fmt::format("Coin {} already exists in {}", c.Sn, targets[items[staged[e]].coin]));
        return Fail(4129, fmt::format("Failed to save coin {}: {}", c.Sn, std::strerror(err)));
      }
    }
  }
  if (auto f = stop(MoveStep::Rewritten); !f) return f;

  // Step 2: each file renamed into its target; after the first, the others several at a time.
  auto moveOne = [&](const Item& it) -> int {
    // Nothing to rename: either step 1 has written the coin at its target, or the target is where
    // the file already lies.
    if (!it.present || it.dst == from[it.coin]) return 0;
    // Plain rename replaces the duplicate in one step, so the name is never without a file. The
    // other folders use the form that fails with EEXIST.
    return it.replace ? (::rename(from[it.coin].c_str(), it.dst.c_str()) == 0 ? 0 : errno)
                      : durable::RenameNoReplace(from[it.coin], it.dst);
  };
  std::vector<int> errs(items.size(), 0);
  std::optional<ProgramError> failure;
  if (!items.empty()) {
    log.Debugf("Moving coin {} targetDir {}", coins[items[0].coin].Sn, targets[items[0].coin]);
    // The first coin goes alone: if its rename fails or the hook stops the move, the others are
    // not tried. With three coins and a taken first name, errs is {EEXIST, -1, -1}.
    errs[0] = moveOne(items[0]);
    if (errs[0] == 0 && items.size() > 1)
      if (auto f = stop(MoveStep::FirstMoved); !f) failure = f.error();
  }
  if (items.size() > 1 && errs[0] == 0 && !failure) {
    for (size_t k = 1; k < items.size(); k++)
      log.Debugf("Moving coin {} targetDir {}", coins[items[k].coin].Sn, targets[items[k].coin]);
    // From here on a failure does not stop the rest; each coin's result is kept in errs.
    for (size_t k = 1; k < items.size(); k++) errs[k] = moveOne(items[k]);
  } else {
    for (size_t k = 1; k < items.size(); k++) errs[k] = -1;  // not tried
  }
  // The records follow the files that moved; the first failure is the answer.
  std::set<std::string> dirs;
  for (size_t k = 0; k < items.size(); k++) {
    const Item& it = items[k];
    Zelmark& c = coins[it.coin];
    // Not tried, so the file has not moved and the record must keep its old folder and name.
    if (errs[k] < 0) continue;
    if (int e = errs[k]; e != 0) {
      log.Debugf("Failed to save coin {}", c.Sn);
      if (!failure)
        failure = e == EEXIST ? perror::New(4128, fmt::format("Coin {} already exists in {}", c.Sn, targets[it.coin]))
                              : perror::New(4129, fmt::format("Failed to save coin {}: {}", c.Sn, std::strerror(e)));
      continue;
    }
    if (it.present && it.dst != from[it.coin]) {
      // A rename changes two folders, and both must be synced for it to last. The set makes each
      // folder sync once, however many coins it had.
      dirs.insert(durable::DirOf(it.dst));
      dirs.insert(durable::DirOf(from[it.coin]));
    }
    c.Folder = targets[it.coin];
    c.OrigFilename = c.GetIntName();
  }
  for (const auto& d : dirs) durable::SyncDir(d);
  // Returned only after the syncs, so the coins that did move are durable even when the call
  // fails.
  if (failure) return std::unexpected(*failure);
  return {};
}

// Rewrites coins that already lie in the folder their grade calls for. All are checked before
// anything is written, so one missing file changes none of them.
Result<> Wallet::UpdateCoins(const Context& ctx, std::span<Zelmark> coins) const {
  const auto& log = logger::L(ctx);
  std::vector<std::string> targets;
  for (const auto& c : coins) {
    std::string t = GetTargetDir(ctx, c);
    if (!CoinExists(ctx, c, t)) return Fail(4130, fmt::format("Coin {} doesn't exist in {}", c.Sn, t));
    log.Debugf("Updating coin {} targetDir {}", c.Sn, t);
    targets.push_back(std::move(t));
  }
  // The records are not changed: work on copies.
  std::vector<Zelmark> copies(coins.begin(), coins.end());
  return fileCoins(ctx, copies, targets, true, true);
}

Result<> Wallet::PutInSuspect(const Context& ctx, std::span<Zelmark> coins) const {
  const auto& log = logger::L(ctx);
  auto root = Root(ctx);
  if (!root) return std::unexpected(root.error());
  for (const auto& c : coins) {
    // A name free in Suspect needs no clearing. A path that cannot be built also passes here and
    // is reported by fileCoins.
    if (!ExistsAt(ctx, PathIn(*root, c, FOLDER_SUSPECT))) continue;
    log.Warnf("Coin {} already exists in Suspect. Writing it over", c.Sn);
    auto p = PathIn(*root, c, FOLDER_SUSPECT);
    if (!p) return std::unexpected(p.error());
    // The older file goes to Trash instead of being overwritten, so its numbers can still be
    // recovered. It must be out of the way first, because the filing below does not replace files
    // in Suspect.
    if (int e = MoveUnique(*p, *root + "/" + FOLDER_TRASH, c.GetIntName()); e != 0) {
      log.Errorf("Failed to move duplicated coin from the Suspect folder. This operation is fatal since there is no defined behavior for it: {}",
                 std::strerror(e));
      return Fail(4129, fmt::format("Failed to move duplicated coin {}. This operation is fatal", c.Sn));
    }
  }
  // New files only: the records' current files (if any) stay where they are.
  return fileCoins(ctx, coins, std::vector<std::string>(coins.size(), FOLDER_SUSPECT), false, false);
}

// One path in, so the list of results has exactly one element and front() is valid.
Result<> Wallet::PutInImported(const Context& ctx, const std::string& path) const {
  return PutAllInImported(ctx, {path}).front();
}

std::vector<Result<>> Wallet::PutAllInImported(const Context& ctx, const std::vector<std::string>& paths) const {
  const auto& log = logger::L(ctx);
  // One result per path, in the same order, each starting as success; the steps below overwrite
  // those that fail. A bad file does not stop the others.
  std::vector<Result<>> out(paths.size(), Result<>{});
  auto root = Root(ctx);
  if (!root) {
    for (auto& r : out) r = std::unexpected(root.error());
    return out;
  }
  const std::string dir = *root + "/" + FOLDER_IMPORTED;
  // Taken once, so all files of one call carry the same prefix.
  const std::string now = Now();
  std::set<std::string> dirsToSync;
  // A source that is one of this wallet's own coin files (picked from Bank, say) stays where it
  // is: moved into Imported, the coin would leave the wallet's folders.
  std::set<std::string> coinDirs;
  for (const char* f : {FOLDER_BANK, FOLDER_FRACKED, FOLDER_LIMBO, FOLDER_SUSPECT}) {
    std::error_code ec;
    // Resolved paths are compared, so a source named through a symbolic link or a relative path is
    // still recognised as lying in a coin folder. Folders that do not resolve are left out.
    auto c = fs::canonical(*root + "/" + f, ec);
    if (!ec) coinDirs.insert(c.string());
  }
  // Files that cannot be renamed (another file system, or not a plain file) are copied.
  struct Copy {
    size_t index;
    size_t entry;
  };
  durable::Batch batch;
  std::vector<Copy> copies;
  std::set<std::string> taken;  // names given to copies of this step
  std::map<std::string, bool> parentIsCoinDir;
  for (size_t i = 0; i < paths.size(); i++) {
    const std::string& src = paths[i];
    const std::string base = durable::BaseOf(src);
    // The base name becomes part of the name in Imported, so it has to be a plain, single name.
    if (!IsValidWalletName(base)) {
      out[i] = Fail(4100, "Invalid file name");
      continue;
    }
    {
      // Sources come from a few folders: each is resolved once.
      const std::string from = durable::DirOf(src);
      auto known = parentIsCoinDir.find(from);
      if (known == parentIsCoinDir.end()) {
        std::error_code ec;
        auto parent = fs::canonical(from, ec);
        // A parent that cannot be resolved is not taken for a coin folder; the file then goes on
        // to the lstat below, which reports its own error.
        known = parentIsCoinDir.emplace(from, !ec && coinDirs.contains(parent.string())).first;
      }
      if (known->second) {
        log.Errorf("Not moving {} to Imported: it is a coin file of wallet {}", src, Name);
        out[i] = Fail(4100, "Failed to move " + src + ": the file is a coin of this wallet");
        continue;
      }
    }
    // At time 1000, "a.bin" becomes "1000.a.bin", and "1_1000.a.bin" if that name is taken.
    const std::string name = now + "." + base;
    log.Debugf("Moving {} to {}/{}", src, dir, name);
    struct stat st{};
    // lstat looks at the link itself, so a symbolic link is not a plain file here and is copied by
    // its contents rather than renamed.
    if (::lstat(src.c_str(), &st) != 0) {
      std::string err = std::strerror(errno);
      log.Errorf("Failed to open {}: {}", src, err);
      out[i] = Fail(4100, "Failed to open " + src + ": " + err);
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      int e = MoveUnique(src, dir, name);
      if (e == 0) {
        dirsToSync.insert(durable::DirOf(src));
        continue;
      }
      // EXDEV means the source lies on another file system, where a rename cannot work; that case
      // alone falls through to the copy.
      if (e != EXDEV) {
        log.Errorf("Failed to move {} to Imported: {}", src, std::strerror(e));
        out[i] = Fail(4100, "Failed to move " + src + ": " + std::strerror(e));
        continue;
      }
    }
    // A copy under a name that is free now (the copy is never put over another file).
    std::string dst = dir + "/" + name;
    for (int k = 1; k < 10000; k++) {
      struct stat dt{};
      // Staged copies do not have their final names on disk yet, so the names given out in this
      // call must be checked as well. Two sources called "a.bin" from different folders would
      // otherwise get the same target.
      if (!taken.contains(dst) && ::lstat(dst.c_str(), &dt) != 0 && errno == ENOENT) break;
      dst = dir + "/" + std::to_string(k) + "_" + name;
    }
    std::error_code ec;
    auto size = fs::file_size(src, ec);
    bool more = false;
    // The size read just before is the limit. If the file has grown since, more is set and the
    // copy is refused: the source is deleted at the end, and the new tail would be lost with it.
    auto data = ec ? Result<zelmark::Bytes>(Fail(4100, ec.message())) : ReadBounded(src, size, &more);
    if (!data || more) {
      std::string err = data ? "the file grew while it was read" : data.error().Message;
      log.Errorf("Failed to copy {} to {}: {}", src, dst, err);
      out[i] = Fail(4100, "Failed to copy " + src + ": " + err);
      continue;
    }
    auto e = batch.Stage(dst, *data, COIN_MODE, false);
    if (!e) {
      log.Errorf("Failed to copy {} to {}: {}", src, dst, e.error().Message);
      out[i] = std::unexpected(e.error());
      continue;
    }
    taken.insert(dst);
    // Remembers which path the entry came from, since entries exist for copied files alone.
    copies.push_back({i, *e});
  }
  // The renames are durable with their two folders; the copies with their own data.
  if (!dirsToSync.empty()) {
    // The target folder first, so the new names are durable before the old ones are gone for good.
    durable::SyncDir(dir);
    for (const auto& d : dirsToSync) durable::SyncDir(d);
  }
  if (copies.empty()) return out;
  // Nothing has been placed yet, so all copies fail together and their sources stay.
  if (auto r = batch.Sync(); !r) {
    log.Errorf("Failed to copy files to Imported: {}", r.error().Message);
    for (const auto& c : copies) out[c.index] = std::unexpected(r.error());
    return out;
  }
  std::vector<size_t> placed;
  for (const auto& c : copies) {
    // A copy that cannot be placed keeps its source, because only placed ones reach the removal
    // below.
    if (int e = batch.Place(c.entry); e != 0) {
      log.Errorf("Failed to copy {}: {}", paths[c.index], std::strerror(e));
      out[c.index] = e == EEXIST ? Fail(4128, "File in Imported already exists")
                                 : Fail(4100, "Failed to copy " + paths[c.index] + ": " + std::strerror(e));
      continue;
    }
    placed.push_back(c.index);
  }
  batch.SyncDirs();
  // Only now that every copy is durable do the sources go.
  std::set<std::string> removedFrom;
  for (size_t i : placed) {
    // The copy is already in Imported at this point, so a failure here means the file exists in
    // both places.
    if (::unlink(paths[i].c_str()) != 0) {
      std::string err = std::strerror(errno);
      log.Errorf("Failed to remove {}: {}", paths[i], err);
      out[i] = Fail(4100, "Failed to remove " + paths[i] + ": " + err);
      continue;
    }
    removedFrom.insert(durable::DirOf(paths[i]));
  }
  for (const auto& d : removedFrom) durable::SyncDir(d);
  return out;
}

// Always copies, so it also works between file systems. The source goes last, once the copy is
// durable: a failure on the way leaves the source in place, and a failed removal leaves both
// files.
Result<> Wallet::MoveFile(const Context& ctx, const std::string& src, const std::string& dst) const {
  const auto& log = logger::L(ctx);
  std::error_code ec;
  auto size = fs::file_size(src, ec);
  if (ec) {
    log.Errorf("Failed to open {}: {}", src, ec.message());
    return Fail(4100, "Failed to open " + src + ": " + ec.message());
  }
  bool more = false;
  auto data = ReadBounded(src, size, &more);
  if (!data || more) {
    std::string err = data ? "the file grew while it was read" : data.error().Message;
    log.Errorf("Failed to copy {} to {}: {}", src, dst, err);
    return Fail(4100, "Failed to copy " + src + ": " + err);
  }
  durable::Batch b;
  Result<> r = {};
  if (auto st = b.Stage(dst, *data, COIN_MODE, false); !st) r = std::unexpected(st.error());
  else r = b.Sync();
  if (!r) {
    log.Errorf("Failed to copy {} to {}: {}", src, dst, r.error().Message);
    return r;
  }
  // An existing dst is never replaced; the source is left where it was.
  if (int e = b.Place(0); e != 0) {
    if (e == EEXIST) return Fail(4128, "File in Imported already exists");
    log.Errorf("Failed to copy {} to {}: {}", src, dst, std::strerror(e));
    return Fail(4100, "Failed to copy " + src + ": " + std::strerror(e));
  }
  b.SyncDirs();
  if (::unlink(src.c_str()) != 0) {
    std::string err = std::strerror(errno);
    log.Errorf("Failed to remove {}: {}", src, err);
    return Fail(4100, "Failed to remove " + src + ": " + err);
  }
  return {};
}

Result<> Wallet::EmptyFolder(const Context& ctx, const std::string& folder) const {
  const auto& log = logger::L(ctx);
  if (!ValidFolder(folder)) return Fail(4100, "Invalid folder name");
  auto root = Root(ctx);
  if (!root) return std::unexpected(root.error());
  const std::string trash = *root + "/" + FOLDER_TRASH;
  (void)MkDir(ctx, trash);
  const std::string dir = *root + "/" + folder;
  std::error_code ec;
  // The names are gathered before anything moves, as renaming entries while the folder is being
  // read could make the iteration skip some.
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return Fail(4113, "Failed to read suspect folder: " + ec.message());
  std::sort(names.begin(), names.end());
  const std::string now = Now();
  for (const auto& n : names) {
    // Every entry is moved, coin file or not. The first failure ends the call, with the files
    // before it already in Trash.
    if (int e = MoveUnique(dir + "/" + n, trash, now + "_" + n); e != 0) {
      log.Errorf("Failed to move file to Trash: {}", std::strerror(e));
      return Fail(4100, std::string("Failed to move file to Trash: ") + std::strerror(e));
    }
  }
  durable::SyncDir(trash);
  return {};
}

// Each entry is built when moveToWallet asks for it. An unusable group name travels as the entry's
// error, so it fails that one coin and not the call. The records are not changed; moved tells
// which files now lie in dst.
Result<uint64_t> Wallet::MoveCoins(const Context& ctx, const Wallet& dst, std::span<const Zelmark> coins,
                                   std::vector<bool>* moved, std::string* firstCause) const {
  return moveToWallet(ctx, dst, coins.size(), [&](size_t i) {
    const Zelmark& c = coins[i];
    Result<std::string> name = zelmark::IsSafeNamePart(c.GroupName) ? Result<std::string>(c.GetIntName())
                                                                    : Fail(4100, "Invalid coin group name");
    return MoveEntry{c.Sn, c.GetValue(), c.Folder, std::move(name)};
  }, moved, firstCause);
}

// As above, but with the file name from the listing, so no coin contents are needed.
Result<uint64_t> Wallet::MoveCoins(const Context& ctx, const Wallet& dst, std::span<const ListedCoin> coins,
                                   std::vector<bool>* moved, std::string* firstCause) const {
  return moveToWallet(ctx, dst, coins.size(), [&](size_t i) {
    const ListedCoin& c = coins[i];
    return MoveEntry{c.Sn, c.GetValue(), c.Folder(), Result<std::string>(c.Name)};
  }, moved, firstCause);
}

Result<uint64_t> Wallet::moveToWallet(const Context& ctx, const Wallet& dst, size_t count,
                                      const std::function<MoveEntry(size_t)>& entry, std::vector<bool>* moved,
                                      std::string* firstCause) const {
  // Returns the total value of the coins that moved. A coin that could not be renamed does not
  // make the call fail, so callers must look at moved or firstCause to learn of it.
  const auto& log = logger::L(ctx);
  log.Debugf("Moving {} notes from {} to {}", count, Name, dst.Name);
  auto srcRoot = Root(ctx);
  if (!srcRoot) return std::unexpected(srcRoot.error());
  auto dstRoot = dst.Root(ctx);
  if (!dstRoot) return std::unexpected(dstRoot.error());
  auto pathIn = [](const std::string& root, const MoveEntry& e, const char* folder) -> Result<std::string> {
    if (!e.Name) return std::unexpected(e.Name.error());
    return root + "/" + folder + "/" + *e.Name;
  };
  // A coin whose file name the target wallet's Bank or Fracked holds is refused before anything
  // moves. Many coins look the names up in one listing of each folder, a few each on its own.
  constexpr size_t kListFrom = 256;
  std::map<std::string, std::unordered_set<std::string>> there;
  // At 255 coins there are up to 510 single look-ups; from 256 on, two folder listings answer them
  // all.
  if (count >= kListFrom)
    for (const char* f : {FOLDER_BANK, FOLDER_FRACKED}) {
      auto& names = there[f];
      std::error_code ec;
      for (fs::directory_iterator it(*dstRoot + "/" + f, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.insert(it->path().filename().string());
      // A missing folder holds no coins. Any other error refuses the whole move, because
      // duplicates could not be ruled out.
      if (ec && ec != std::errc::no_such_file_or_directory)
        return Fail(4113, "Failed to read folder " + *dstRoot + "/" + f + ": " + ec.message());
    }
  for (size_t i = 0; i < count; i++) {
    const MoveEntry e = entry(i);
    if (e.Folder.empty()) return Fail(4133, fmt::format("Invalid Coin Folder for Coin #{}", e.Sn));
    if (e.Folder != FOLDER_BANK && e.Folder != FOLDER_FRACKED)
      return Fail(4133, fmt::format("Invalid Coin Folder for Coin #{}. Only Bank and Fracked required", e.Sn));
    for (const char* f : {FOLDER_BANK, FOLDER_FRACKED}) {
      // A coin with an unusable name counts as not taken in both branches; it fails by itself in
      // the loop below.
      const bool taken = count >= kListFrom ? e.Name && there[f].contains(*e.Name) : ExistsAt(ctx, pathIn(*dstRoot, e, f));
      if (taken) return Fail(4128, fmt::format("Coin {} already exists in wallet {}/{}", e.Sn, dst.Name, f));
    }
  }
  MoveFault hook;
  {
    std::lock_guard lk(moveFaultMu);
    hook = moveFault;
  }
  // Each coin is renamed on its own (a rename puts it in exactly one folder at every instant);
  // the folders are synced once for the whole batch, the targets first.
  uint64_t value = 0;
  // Reached only when all checks have passed; on the returns above, moved is left as the caller
  // gave it.
  if (moved) moved->assign(count, false);
  std::set<std::string> toDirs, fromDirs;
  std::optional<ProgramError> stopped;
  size_t renamed = 0;
  for (size_t i = 0; i < count && !stopped; i++) {
    // entry is called a second time for the same i, so it must give the same answer as in the
    // check above.
    const MoveEntry e = entry(i);
    auto from = pathIn(*srcRoot, e, e.Folder.c_str());
    // The coin keeps its folder: from Bank to Bank, from Fracked to Fracked. When from has failed,
    // to takes over its error, which is why the cause below is read from to alone.
    auto to = from ? pathIn(*dstRoot, e, e.Folder.c_str()) : from;
    int err = from && to ? durable::RenameNoReplace(*from, *to) : 0;
    if (!from || !to || err != 0) {
      const std::string cause = !to ? to.error().Message : std::string("Failed to rename: ") + std::strerror(err);
      log.Errorf("Failed to move coin #{}: {}", e.Sn, cause);
      // Only an empty text is filled, so the first cause survives later failures, and earlier
      // calls made with the same string.
      if (firstCause && firstCause->empty()) *firstCause = cause;
      continue;
    }
    toDirs.insert(durable::DirOf(*to));
    fromDirs.insert(durable::DirOf(*from));
    if (moved) (*moved)[i] = true;
    value += e.Value;
    if (++renamed == 1 && hook && count > 1)
      if (auto f = hook(MoveStep::FirstMoved); !f) stopped = f.error();
  }
  // New names are made durable before the old folders record the loss. This also runs when the
  // hook has stopped the move, so the coins renamed so far are settled.
  for (const auto& d : toDirs) durable::SyncDir(d);
  for (const auto& d : fromDirs) durable::SyncDir(d);
  if (stopped) return std::unexpected(*stopped);
  return value;
}

// Moves one file between the same folder of two wallets under its computed name. Only that name in
// the target folder is checked, by the rename itself, and the record is not changed.
Result<> Wallet::MoveCoin(const Context& ctx, const Zelmark& coin, const Wallet& dst, const std::string& folder) const {
  auto from = CoinPath(coin, folder);
  if (!from) return std::unexpected(from.error());
  auto to = dst.CoinPath(coin, folder);
  if (!to) return std::unexpected(to.error());
  logger::L(ctx).Debugf("Moving {} to {}", *from, *to);
  if (int e = durable::RenameNoReplace(*from, *to); e != 0) {
    logger::L(ctx).Errorf("{}", "Failed to rename");
    return Fail(4100, std::string("Failed to rename: ") + std::strerror(e));
  }
  durable::SyncDir(durable::DirOf(*to));
  durable::SyncDir(durable::DirOf(*from));
  return {};
}

}  // namespace zm::wallets
