#include "packet/encryption.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

#include "config/config.hpp"
#include "locations/locations.hpp"
#include "utils/readfile.hpp"
#include "wallets/wallets.hpp"

namespace zm::packet {

namespace {

// A fresh record for a listed coin: its identity and pown string, a copy of the listed numbers
// (placeholders until its file is read), its folder and internal file name.
zelmark::Zelmark CopyListed(const zelmark::Zelmark& c) {
  auto coin = zelmark::NewFromData(c.CoinID, c.Denomination, c.Sn, c.PownString);
  coin.Ans = c.Ans;
  coin.Folder = c.Folder;
  coin.OrigFilename = c.GetIntName();
  return coin;
}

// The coin last chosen, with the path and bytes of the file it was read from. While that file
// still holds the same bytes the choice stands and the wallet is not listed again; once the coin
// leaves its folder (or its file changes) the next call chooses afresh.
struct Chosen {
  std::string path;
  zelmark::Bytes data;
  zelmark::Zelmark coin;
};
std::mutex chosenMu;
std::optional<Chosen> chosen;
// The coins that came after the last walk's choice, in the walk's order, and the wallet folder
// they lie in. Operations that file a wallet's coins (a health check, a store) take them in that
// same order, so each batch takes the chosen coin out of Bank: the next choice takes the first of
// these that still lies there instead of walking Bank again, and walks only when none is left.
std::deque<wallets::CoinName> following;
std::string followingRoot;
// The last coin chosen, held or not.
std::optional<std::pair<uint8_t, uint32_t>> lastChoice;
constexpr size_t kFollowing = 50000;

constexpr size_t kCoinFileLimit = zelmark::HEADER_SIZE + zelmark::BODY_SIZE_WITH_PANS;
// How many walks of Bank one choice makes at most when the coin it finds leaves meanwhile.
constexpr int kWalksForACoinThatLeft = 4;

std::string CoinFilePath(const std::string& walletRoot, const zelmark::Zelmark& c) {
  return walletRoot + "/" + c.Folder + "/" + c.GetIntName();
}

// One walk of a wallet's Bank: the coin the choice takes (the lowest denomination code, within
// it the first name in ascending order) and the name of the coin (dn, sn) when it lies there. Only
// a coin in Bank enciphers: a fracked coin may be one whose number some server no longer holds,
// and that server could then read no request at all. A coin under two names is taken by the
// first of them.
struct BankScan {
  std::optional<wallets::CoinName> first;
  std::optional<std::string> wanted;
  std::vector<wallets::CoinName> order;  // the first `keep` coins in the choice's order
};
bool ComesFirst(const wallets::CoinName& a, const wallets::CoinName& b) {
  return a.Denomination != b.Denomination ? a.Denomination < b.Denomination : a.Name < b.Name;
}
// The folders a wallet's listing needs.
Result<> CheckFolders(const std::string& root) {
  for (const char* dir : {wallets::FOLDER_BANK, wallets::FOLDER_FRACKED, wallets::FOLDER_LIMBO}) {
    const std::string path = root + "/" + dir;
    if (::access(path.c_str(), F_OK) != 0) return Fail(4096, "Directory " + path + " not found");
  }
  return {};
}

Result<BankScan> ScanBank(const Context& ctx, const wallets::Wallet& w, const std::string& root,
                          std::optional<std::pair<uint8_t, uint32_t>> want = std::nullopt, size_t keep = 0) {
  if (auto r = CheckFolders(root); !r) return Fail(r.error());
  BankScan out;
  auto walked = w.EachCoinName(ctx, wallets::FOLDER_BANK, [&](uint8_t dn, uint32_t sn, std::string_view name) {
    auto& f = out.first;
    if (!f || dn < f->Denomination || (dn == f->Denomination && name < f->Name))
      f = wallets::CoinName{dn, sn, std::string(name)};
    if (want && want->first == dn && want->second == sn && (!out.wanted || name < *out.wanted))
      out.wanted = std::string(name);
    // The `keep` first coins, gathered as a heap whose top is the last of them.
    if (keep == 0) return;
    auto& h = out.order;
    if (h.size() == keep) {
      if (dn > h.front().Denomination || (dn == h.front().Denomination && name >= h.front().Name)) return;
      std::pop_heap(h.begin(), h.end(), ComesFirst);
      h.pop_back();
    }
    h.push_back(wallets::CoinName{dn, sn, std::string(name)});
    std::push_heap(h.begin(), h.end(), ComesFirst);
  });
  if (!walked) return Fail(walked.error());
  std::sort_heap(out.order.begin(), out.order.end(), ComesFirst);
  return out;
}

// The index of the first coin of `following` that still lies in Bank. Coins mostly leave Bank
// in the order of the list (a health check and a store take them in it), so when the first has
// left, the boundary between those that left and those still there is found by doubling steps
// and then halving them: a few lookups, where one per coin that left would each wait for the
// folder while the filing renames in it.
size_t FirstStillInBank(const std::string& bank) {
  auto there = [&](size_t i) { return ::access((bank + following[i].Name).c_str(), F_OK) == 0; };
  const size_t n = following.size();
  if (n == 0 || there(0)) return 0;
  size_t gone = 0, step = 1;
  for (;;) {
    const size_t probe = std::min(n - 1, gone + step);
    if (there(probe)) {
      size_t in = probe;
      while (in - gone > 1) {
        const size_t mid = gone + (in - gone) / 2;
        (there(mid) ? in : gone) = mid;
      }
      return in;
    }
    if (probe == n - 1) return n;
    gone = probe;
    step *= 2;
  }
}

// The next choice among the coins that followed the last one: the first still in Bank whose
// file reads, read at once and only then remembered (these coins are often the very ones another
// operation is filing, and one that leaves meanwhile is passed over). None when none is left.
Result<std::optional<zelmark::Zelmark>> TakeFollowing(const Context& ctx, const wallets::Wallet& w,
                                                      const std::string& root) {
  const auto& L = logger::L(ctx);
  const std::string bank = root + "/" + wallets::FOLDER_BANK + "/";
  while (!following.empty()) {
    following.erase(following.begin(), following.begin() + static_cast<std::ptrdiff_t>(FirstStillInBank(bank)));
    if (following.empty()) break;
    const wallets::CoinName next = std::move(following.front());
    following.pop_front();
    auto listed = wallets::CoinFromIntName(ctx, next.Name, wallets::FOLDER_BANK);
    if (!listed) continue;
    zelmark::Zelmark coin = CopyListed(*listed);
    const std::string path = CoinFilePath(root, coin);
    auto before = utils::ReadSmallFile(path, kCoinFileLimit);
    if (!before) continue;  // filed elsewhere meanwhile
    if (auto r = w.ReadCoin(ctx, coin); !r) {
      if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) continue;
      return Fail(r.error());
    }
    L.Debug("No cached ZM. Picking one");
    L.Debugf("Got encryption coin {:x}:{}", coin.Denomination, coin.Sn);
    if (auto r = w.SaveCachedEncryption(ctx, coin.Denomination, coin.Sn); !r) {
      L.Errorf("Failed to save encryption coin: {:x}:{}: {}", coin.Denomination, coin.Sn, r.error().Message);
      return Fail(r.error());
    }
    lastChoice = std::pair{coin.Denomination, coin.Sn};
    if (auto after = utils::ReadSmallFile(path, kCoinFileLimit); after && *before == *after)
      chosen = Chosen{path, std::move(*after), coin};
    return std::optional<zelmark::Zelmark>{std::move(coin)};
  }
  return std::optional<zelmark::Zelmark>{};
}

// The first coin of the wallet's Bank in the walk's order, its file read; none when Bank is empty.
Result<std::optional<zelmark::Zelmark>> FirstBankCoin(const Context& ctx, const std::string& name) {
  auto w = wallets::Load(ctx, name, false);
  if (!w) return Fail(w.error());
  auto root = w->Root(ctx);
  if (!root) return Fail(root.error());
  auto scan = ScanBank(ctx, *w, *root);
  if (!scan) return Fail(scan.error());
  if (!scan->first) return std::optional<zelmark::Zelmark>{};
  auto listed = wallets::CoinFromIntName(ctx, scan->first->Name, wallets::FOLDER_BANK);
  if (!listed) return std::optional<zelmark::Zelmark>{};
  auto coin = CopyListed(*listed);
  if (auto r = w->ReadCoin(ctx, coin); !r) return Fail(r.error());
  return std::optional<zelmark::Zelmark>{std::move(coin)};
}

}  // namespace

Result<std::optional<zelmark::Zelmark>> GetEncryptionCoin(const Context& ctx) {
  const auto& L = logger::L(ctx);
  L.Debug("Getting Encryption Coin");
  if (config::ENCRYPTION_DISABLED.load()) return std::optional<zelmark::Zelmark>{};

  auto loc = locations::GetRootPath(ctx);
  std::lock_guard g(chosenMu);
  if (loc && chosen) {
    const std::string root = *loc + "/" + wallets::DEFAULT_WALLET;
    if (chosen->path == CoinFilePath(root, chosen->coin))
      if (auto d = utils::ReadSmallFile(chosen->path, kCoinFileLimit); d && *d == chosen->data)
        return std::optional<zelmark::Zelmark>{chosen->coin};
  }
  chosen.reset();
  // The coin chosen last, also when its file changed while it was read and the choice could not
  // be held: the coins that followed it are the next candidates.
  const std::optional<std::pair<uint8_t, uint32_t>> lost = lastChoice;

  auto w = wallets::Load(ctx, wallets::DEFAULT_WALLET, false);
  if (!w) {
    L.Debugf("Failed to load default wallet: {}", w.error().Message);
    return Fail(w.error());
  }
  auto root = w->Root(ctx);
  if (!root) return Fail(root.error());
  if (followingRoot != *root) following.clear();
  followingRoot = *root;
  // The chosen coin left, and the remembered choice is still that coin: the first of the coins
  // that followed it that still lies in Bank.
  if (const auto cached = w->GetCachedEncryption(ctx); lost && cached && *cached == *lost) {
    auto next = TakeFollowing(ctx, *w, *root);
    if (!next) return Fail(next.error());
    if (*next) return next;
  }
  // A coin that leaves Bank between the walk and the read of its file (filed by another
  // operation meanwhile) is passed over for the coins that followed it in the walk, and Bank is
  // walked again once those are gone too.
  for (int attempt = 1;; attempt++) {
    // The remembered coin, while it still lies in Bank, is looked for in the same walk.
    const auto cached = w->GetCachedEncryption(ctx);
    // The coins that follow the choice are gathered once a choice was made: the first choice of
    // a process (made before the local API answers) walks for the choice alone.
    const bool gather = lost || attempt > 1;
    // Without coins to gather, the remembered coin is looked for by its serial number alone, and
    // Bank is walked in full only when it does not lie there.
    std::optional<std::string> wanted;
    if (cached && !gather) {
      if (auto r = CheckFolders(*root); !r) return Fail(r.error());
      auto f = w->FindCoinName(ctx, wallets::FOLDER_BANK, cached->first, cached->second);
      if (!f) return Fail(f.error());
      wanted = std::move(*f);
    }
    BankScan scan;
    if (!wanted) {
      auto s = ScanBank(ctx, *w, *root, cached ? std::optional(*cached) : std::nullopt, gather ? kFollowing : 0);
      if (!s) return Fail(s.error());
      scan = std::move(*s);
      wanted = scan.wanted;
    }
    std::optional<zelmark::Zelmark> coin;
    if (cached && wanted)
      if (auto c = wallets::CoinFromIntName(ctx, *wanted, wallets::FOLDER_BANK)) {
        coin = CopyListed(*c);
        L.Debugf("ZME found {:x}:{} in cache", cached->first, cached->second);
      }
    auto firstListed = coin || !scan.first ? std::nullopt
                                           : wallets::CoinFromIntName(ctx, scan.first->Name, wallets::FOLDER_BANK);
    if (!coin && !firstListed) {
      L.Debug("Default wallet is empty");
      return std::optional<zelmark::Zelmark>{};
    }

    if (!coin) {
      L.Debug("No cached ZM. Picking one");
      // The lowest denomination code, its first coin: a fixed order, so runs repeat.
      coin = CopyListed(*firstListed);
      L.Debugf("Got encryption coin {:x}:{}", coin->Denomination, coin->Sn);
      if (auto r = w->SaveCachedEncryption(ctx, coin->Denomination, coin->Sn); !r) {
        L.Errorf("Failed to save encryption coin: {:x}:{}: {}", coin->Denomination, coin->Sn, r.error().Message);
        return Fail(r.error());
      }
    }
    lastChoice = std::pair{coin->Denomination, coin->Sn};

    const std::string path = CoinFilePath(*root, *coin);
    following.clear();
    const std::string_view chosenName = std::string_view(path).substr(path.rfind('/') + 1);
    for (auto& c : scan.order)
      if (c.Name != chosenName) following.push_back(std::move(c));
    // A coin that left since the walk is passed over before its record is read, so its absence
    // logs no error.
    auto before = utils::ReadSmallFile(path, kCoinFileLimit);
    const bool left = !before && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT;
    auto r = left ? Result<>{} : w->ReadCoin(ctx, *coin);
    if (left || (!r && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT)) {
      if (attempt < kWalksForACoinThatLeft) {
        auto next = TakeFollowing(ctx, *w, *root);
        if (!next) return Fail(next.error());
        if (*next) return next;
        continue;
      }
      if (left) r = w->ReadCoin(ctx, *coin);  // names the file that is gone
    }
    if (!r) return Fail(r.error());
    // The file's bytes before and after the record is read: the choice is held only when both
    // agree, so the held bytes are those the record came from.
    if (auto after = utils::ReadSmallFile(path, kCoinFileLimit); before && after && *before == *after)
      chosen = Chosen{path, std::move(*after), *coin};
    return coin;
  }
}

Result<std::optional<zelmark::Zelmark>> GetRequiredEncryptionCoin(const Context& ctx) {
  auto coin = GetEncryptionCoin(ctx);
  if (!coin) return coin;
  if (!*coin && !config::ENCRYPTION_DISABLED.load()) {
    logger::L(ctx).Errorf("No encryption coin in the Default wallet");
    return Fail(4100, kNoEncryptionCoinText);
  }
  return coin;
}

Result<std::optional<zelmark::Zelmark>> GetEncryptionCoinOrFrom(const Context& ctx, const std::string& wallet) {
  const auto& L = logger::L(ctx);
  auto coin = GetEncryptionCoin(ctx);
  if (coin && *coin) return coin;
  if (config::ENCRYPTION_DISABLED.load()) return std::optional<zelmark::Zelmark>{};
  if (!coin) L.Debugf("No encryption coin from the Default wallet: {}", coin.error().Message);
  if (!wallet.empty() && wallet != wallets::DEFAULT_WALLET) {
    auto own = FirstBankCoin(ctx, wallet);
    if (!own) {
      L.Debugf("No encryption coin from wallet {}: {}", wallet, own.error().Message);
    } else if (*own) {
      L.Debugf("Got encryption coin {:x}:{} from wallet {}", (*own)->Denomination, (*own)->Sn, wallet);
      return own;
    }
  }
  L.Errorf("No encryption coin in the Default wallet or in wallet {}", wallet);
  return Fail(4100, kNoEncryptionCoinText);
}

}  // namespace zm::packet
