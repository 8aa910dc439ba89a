#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "locations/durable.hpp"
#include "wallets/keptnames.hpp"
#include "utils/readfile.hpp"
#include "wallets/wallets.hpp"

namespace zm::wallets {

namespace {

struct Temp {
  std::string dir, name, final;
  std::optional<CoinName> coin;  // the coin its final name names
};

// The final name of a temporary ".<name>.tmp-<hex>", or empty when the name is none.
std::string FinalOf(std::string_view name) {
  const size_t at = name.rfind(".tmp-");
  if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at < 2) return {};
  if (at + 5 == name.size() || name.find_first_not_of("0123456789abcdef", at + 5) != std::string::npos) return {};
  return std::string(name.substr(1, at - 1));
}

// Whether the file holds one whole coin file of exactly that coin.
bool HoldsCoin(const Context& ctx, const std::string& path, const CoinName& c) {
  auto data = utils::ReadRequestFile(path, zelmark::HEADER_SIZE + zelmark::BODY_SIZE_WITH_PANS);
  if (!data) return false;
  auto coins = zelmark::NewFromBinary(ctx, *data);
  return coins && coins->size() == 1 && coins->front().Sn == c.Sn && coins->front().Denomination == c.Denomination;
}

// Whether the file is a minted coin's Limbo copy written before the servers answered: every
// number all zeros.
bool AwaitsNumbers(const Context& ctx, const std::string& path) {
  auto data = utils::ReadRequestFile(path, zelmark::HEADER_SIZE + zelmark::BODY_SIZE_WITH_PANS);
  if (!data) return false;
  auto coins = zelmark::NewFromBinary(ctx, *data);
  if (!coins || coins->size() != 1) return false;
  const auto& c = coins->front();
  for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++)
    if (!zelmark::IsZeroNumber(c.Ans[i]) || !zelmark::IsZeroNumber(c.Pans[i])) return false;
  return true;
}

}  // namespace

std::pair<size_t, size_t> SettleTemporaries(const Context& ctx, bool keepNames) {
  const auto& log = logger::L(ctx);
  auto ws = GetWallets(ctx);
  if (!ws) return {0, 0};
  std::vector<std::string> dirs;
  std::vector<bool> listed;  // a folder the listings walk next: its names may be kept for them
  for (const auto& w : *ws) {
    auto root = w.Root(ctx);
    if (!root) continue;
    for (const char* f : WALLET_FOLDERS) {
      dirs.push_back(*root + "/" + f);
      const std::string_view n(f);
      listed.push_back(keepNames && (n == FOLDER_BANK || n == FOLDER_FRACKED || n == FOLDER_LIMBO));
    }
  }
  // The names alone first, one walk of each folder: a temporary's name begins with a dot, so
  // no other name is parsed, and without a temporary nothing more is done.
  std::vector<Temp> temps;
  for (size_t i = 0; i < dirs.size(); i++) {
    const std::string& dir = dirs[i];
    std::optional<kept::Recorder> rec;
    if (listed[i]) rec.emplace(dir);
    const int err = durable::EachName(dir, [&](std::string_view n) {
      if (rec) rec->Add(n);
      if (n[0] != '.') return;
      if (std::string final = FinalOf(n); !final.empty())
        temps.push_back({dir, std::string(n), final, ParseCoinName(ctx, final)});
    });
    if (rec && err == 0) rec->Keep();
  }
  if (temps.empty()) return {0, 0};  // the kept names serve the walks that follow
  kept::DropAll();  // the settling changes the folders
  std::unordered_set<uint64_t> placed;  // coins with a file under a final name somewhere
  std::unordered_set<std::string> waiting;  // Limbo copies of minted coins without numbers
  for (const auto& dir : dirs) {
    const bool limbo = dir.ends_with(std::string("/") + FOLDER_LIMBO);
    durable::EachName(dir, [&](std::string_view n) {
      if (n[0] == '.' && !FinalOf(n).empty()) return;
      // A copy that waits for its numbers does not count: an unfinished write of the same
      // name holds them.
      if (auto c = ParseCoinName(ctx, n)) {
        const std::string path = dir + "/" + std::string(n);
        if (limbo && AwaitsNumbers(ctx, path))
          waiting.insert(path);
        else
          placed.insert(c->Key());
      }
    });
  }
  std::sort(temps.begin(), temps.end(), [](const Temp& a, const Temp& b) { return a.dir + a.name < b.dir + b.name; });
  std::vector<bool> done(temps.size(), false);
  std::unordered_set<std::string> synced;
  size_t renamed = 0, removed = 0;
  for (size_t i = 0; i < temps.size(); i++) {
    const Temp& t = temps[i];
    if (!t.coin || placed.count(t.coin->Key())) continue;
    const std::string tmp = t.dir + "/" + t.name;
    if (!HoldsCoin(ctx, tmp, *t.coin)) continue;
    const std::string final = t.dir + "/" + t.final;
    const bool over = waiting.count(final) > 0;
    if (over && AwaitsNumbers(ctx, tmp)) continue;
    if (int e = over ? (::rename(tmp.c_str(), final.c_str()) == 0 ? 0 : errno) : durable::RenameNoReplace(tmp, final);
        e != 0) {
      log.Errorf("Failed to put the unfinished write {} in place: {}", tmp, std::strerror(e));
      done[i] = true;  // kept: it may be the coin's only copy
      continue;
    }
    log.Infof("Coin {} had no other file: its unfinished write {} is put in place", t.coin->Sn, tmp);
    placed.insert(t.coin->Key());
    done[i] = true;
    renamed++;
    synced.insert(t.dir);
  }
  for (const auto& d : synced) durable::SyncDir(d);
  synced.clear();
  for (size_t i = 0; i < temps.size(); i++) {
    if (done[i]) continue;
    const std::string tmp = temps[i].dir + "/" + temps[i].name;
    log.Debugf("Removing the unfinished write {}", tmp);
    if (::unlink(tmp.c_str()) == 0) {
      removed++;
      synced.insert(temps[i].dir);
    }
  }
  for (const auto& d : synced) durable::SyncDir(d);
  return {renamed, removed};
}

}  // namespace zm::wallets
