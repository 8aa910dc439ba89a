// Payout files left under their temporary names: an export writes its file as
// ".<name>.tmp-<12 hex digits>" beside the final name, moves the coins to Sent, and only then
// names the file. Killed in between, the temporary is settled by what became of its coins.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_set>

#include "config/config.hpp"
#include "exporter/exporter.hpp"
#include "locations/durable.hpp"
#include "unpacker/unpacker.hpp"
#include "utils/readfile.hpp"

namespace zm::exporter {

namespace {

namespace fs = std::filesystem;

std::mutex liveMu;
std::set<std::string> livePaths;  // final paths of the payout files being written now

bool IsLive(const std::string& finalPath) {
  std::lock_guard g(liveMu);
  return livePaths.count(finalPath) > 0;
}

// The final name of a payout file's temporary, or empty when the name is none.
std::string FinalNameOf(const std::string& name) {
  static constexpr std::string_view tmp = ".tmp-";
  const size_t hex = 12;
  if (name.size() < 2 + tmp.size() + hex || name[0] != '.') return {};
  const size_t at = name.size() - hex - tmp.size();
  if (name.compare(at, tmp.size(), tmp) != 0) return {};
  if (name.find_first_not_of("0123456789abcdef", at + tmp.size()) != std::string::npos) return {};
  std::string final = name.substr(1, at - 1);
  if (final.find(".Zelmark.") == std::string::npos) return {};
  for (const char* ext : {".bin", ".zip", ".png"})
    if (final.ends_with(ext)) return final;
  return {};
}

struct Holder {
  wallets::Wallet* wallet = nullptr;
  std::vector<Zelmark> inWallet;  // the temporary's coins still in Bank or Fracked, with their files
  size_t inSent = 0;
};

// The wallet that the temporary's coins came from: the first whose Bank, Fracked or Sent holds
// one of them (a coin in Bank or Fracked counts there, even with an older copy in Sent).
Holder FindHolder(const Context& ctx, const std::vector<Zelmark>& coins, std::span<wallets::Wallet> ws) {
  std::unordered_set<uint64_t> keys;
  for (const auto& c : coins) keys.insert(wallets::CoinName::CoinKeyOf(c.Denomination, c.Sn));
  for (auto& w : ws) {
    Holder h{&w, {}, 0};
    std::unordered_map<uint64_t, std::pair<std::string, std::string>> held;  // key -> folder, name
    for (const char* f : {wallets::FOLDER_BANK, wallets::FOLDER_FRACKED}) {
      auto names = w.ListCoinNames(ctx, f);
      if (!names) continue;
      for (const auto& n : *names)
        if (keys.count(n.Key())) held.emplace(n.Key(), std::pair{std::string(f), n.Name});
    }
    std::unordered_set<uint64_t> sent;
    if (auto names = w.ListCoinNames(ctx, wallets::FOLDER_SENT))
      for (const auto& n : *names)
        if (keys.count(n.Key()) && !held.count(n.Key())) sent.insert(n.Key());
    for (const auto& c : coins) {
      auto it = held.find(wallets::CoinName::CoinKeyOf(c.Denomination, c.Sn));
      if (it == held.end()) continue;
      Zelmark r = c;
      r.Folder = it->second.first;
      r.OrigFilename = it->second.second;
      h.inWallet.push_back(std::move(r));
    }
    h.inSent = sent.size();
    if (!h.inWallet.empty() || h.inSent > 0) return h;
  }
  return {};
}

// Settles one temporary; true when it was removed or named.
bool SettleOne(const Context& ctx, const std::string& tmp, const std::string& final, std::span<wallets::Wallet> ws,
               bool any) {
  const auto& log = logger::L(ctx);
  auto data = utils::ReadRequestFile(tmp, 1ull << 30);
  if (!data) {
    log.Errorf("Failed to read the unfinished export {}: {}", tmp, data.error().Message);
    return false;
  }
  unpacker::Limits lim;
  lim.MaxCoins = MAX_EXPORT_COINS;
  lim.MaxDecompressedBytes = 1ull << 30;
  auto coins = unpacker::MainUnpacker::New(lim).Unpack(ctx, *data);
  if (!coins || coins->empty()) {
    // Cut short while it was written: no coin leaves before the file is whole and durable.
    log.Infof("Removing the unfinished export {}: it holds no whole coin file", tmp);
    if (::unlink(tmp.c_str()) != 0) return false;
    durable::SyncDir(durable::DirOf(tmp));
    return true;
  }
  Holder h = FindHolder(ctx, *coins, ws);
  if (h.wallet == nullptr && !any) return false;
  if (h.wallet != nullptr && h.inWallet.size() == coins->size()) {
    log.Infof("Removing the unfinished export {}: its coins are still in wallet {}", tmp, h.wallet->Name);
    if (::unlink(tmp.c_str()) != 0) return false;
    durable::SyncDir(durable::DirOf(tmp));
    return true;
  }
  if (h.wallet != nullptr && !h.inWallet.empty()) {
    // Killed while its coins moved to Sent: the rest follow.
    log.Infof("Moving the other {} coins of the unfinished export {} to Sent", h.inWallet.size(), tmp);
    if (auto r = worker::MoveToSent(ctx, *h.wallet, h.inWallet); !r) {
      log.Errorf("Failed to move coin to Sent: {}", r.error().Message);
      return false;
    }
  }
  const std::string dst = durable::DirOf(tmp) + "/" + final;
  if (int e = durable::RenameNoReplace(tmp, dst); e != 0) {
    log.Errorf("Failed to name the unfinished export {} {}: {}", tmp, dst, std::strerror(e));
    return false;
  }
  durable::SyncDir(durable::DirOf(dst));
  log.Infof("The unfinished export {} is now {}: its coins had left the wallet", tmp, dst);
  return true;
}

}  // namespace

LivePayout::LivePayout(std::string path) : path_(std::move(path)) {
  std::lock_guard g(liveMu);
  livePaths.insert(path_);
}

LivePayout::~LivePayout() {
  std::lock_guard g(liveMu);
  livePaths.erase(path_);
}

size_t SettleFolder(const Context& ctx, const std::string& folder, std::span<wallets::Wallet> ws, bool any) {
  std::vector<std::pair<std::string, std::string>> found;  // temporary, final name
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (std::string final = FinalNameOf(n); !final.empty()) found.emplace_back(folder + "/" + n, final);
  }
  std::sort(found.begin(), found.end());
  size_t settled = 0;
  for (const auto& [tmp, final] : found) {
    if (IsLive(folder + "/" + final)) continue;
    struct stat st{};
    if (::lstat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    settled += SettleOne(ctx, tmp, final, ws, any) ? 1 : 0;
  }
  return settled;
}

void SettleExportFolder(const Context& ctx) {
  auto folder = utils::ReadRequestFile(config::ROOT_PATH.load() + "/" + EXPORT_FOLDER_FILE, 1 << 16);
  if (!folder || folder->empty()) return;
  auto ws = wallets::GetWallets(ctx);
  if (!ws) return;
  SettleFolder(ctx, std::string(folder->begin(), folder->end()), *ws, true);
}

}  // namespace zm::exporter
