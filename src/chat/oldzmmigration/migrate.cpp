// The migration itself: collect, check and read every kind's files, then pay each kind to chat
// server 3 and move its files out of the old wallet; the ledger is credited once all is paid.
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include "chat/billing/billing.hpp"
#include "chat/oldzmmigration/oldzmmigration.hpp"
#include "chatnovka/ai.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"

namespace zm::chat::oldzmmigration {

namespace {

using loftravaults::FileError;
using loftravaults::IdCoinError;
using loftravaults::IdResult;

// The chat server that takes the older wallets' coins.
constexpr int kPayServer = 3;

// One migration at a time: a second one waits, so two cannot collect and pay the same files.
std::mutex migrationMu;

IdResult<> MakeSentFolder(const Context& ctx) {
  const auto& L = logger::L(ctx);
  const std::string dir = SentFolder();
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // Paid files that cannot be moved out of the old wallet would be paid again.
    FileError fe{"mkdir", dir, ENOTDIR};
    L.Errorf("Failed to check dir {}: {}", dir, fe.Message());
    return std::unexpected(IdCoinError{fe});
  }
  if (errno != ENOENT) {
    FileError fe{"stat", dir, errno};
    L.Errorf("Failed to check dir {}: {}", dir, fe.Message());
    return std::unexpected(IdCoinError{fe});
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    FileError fe{"mkdir", dir, errno};
    L.Errorf("Failed to create dir {}: {}", dir, fe.Message());
    return std::unexpected(IdCoinError{fe});
  }
  return {};
}

// Bank first, then Fracked for what is missing.
Collected CollectBoth(const Context& ctx, Kind kind, uint64_t requested) {
  Collected c = CollectKind(ctx, kind, "Bank", requested);
  if (c.Amount < requested) {
    Collected more = CollectKind(ctx, kind, "Fracked", requested - c.Amount);
    c.Amount += more.Amount;
    for (auto& f : more.Files) c.Files.push_back(std::move(f));
  }
  return c;
}

struct Batch {
  Kind kind;
  const char* prefix;
  const char* paying;
  uint8_t coinType;
  Collected files;
  std::vector<uint8_t> data;
};

}  // namespace

IdResult<std::vector<std::string>> Migrate(const Context& ctx, uint32_t zmCount, uint32_t zm2Count,
                                           double lockerValue) {
  const auto& L = logger::L(ctx);
  std::lock_guard one(migrationMu);
  L.Debugf("Migrating {}, {}, {}", zmCount, zm2Count, lockerValue);
  auto units = LockerUnits(lockerValue);
  if (!units) return std::unexpected(IdCoinError{units.error()});
  if (auto d = MakeSentFolder(ctx); !d) return std::unexpected(d.error());

  Batch batches[] = {
      {Kind::ZM, "ZM", "Paying ZM", 1, CollectBoth(ctx, Kind::ZM, zmCount), {}},
      {Kind::ZM2, "ZM2", "Paying ZM2", 2, {}, {}},
      {Kind::ZMLocker, "ZMLocker", "Paying ZM Locker", 3, {}, {}},
  };
  if (batches[0].files.Amount < zmCount) {
    L.Errorf("Failed to collect {} zelmarks", zmCount);
    return std::unexpected(IdCoinError{
        perror::New(4192, "Failed to get the required amount of Zelmarks from Bank and Fracked. Try making change")});
  }
  batches[1].files = CollectBoth(ctx, Kind::ZM2, zm2Count);
  if (batches[1].files.Amount < zm2Count) {
    L.Errorf("Failed to collect {} zelmarks", zm2Count);
    return std::unexpected(
        IdCoinError{perror::New(4192, "Failed to get the required amount of Zelmarks 2.0 from Bank and Fracked")});
  }
  batches[2].files = CollectBoth(ctx, Kind::ZMLocker, *units);
  if (batches[2].files.Amount < *units) {
    L.Errorf("Failed to collect {} coins", lockerValue);
    return std::unexpected(IdCoinError{perror::New(
        4192, "Failed to get the required amount of Locker Coins from Bank and Fracked. Try making change")});
  }
  // Every kind's size is checked before any file is read, and every file is read before any
  // kind is paid.
  for (const auto& b : batches)
    if (auto s = CheckSize(ctx, b.files.Files); !s) return std::unexpected(IdCoinError{s.error()});
  if (batches[2].files.Amount > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    L.Debugf("Too many coins: {}", batches[2].files.Amount);
    return std::unexpected(IdCoinError{perror::New(4210, "Too many coins. Try to select less of them")});
  }
  for (auto& b : batches) {
    auto data = GetData(ctx, b.files.Files);
    if (!data) return std::unexpected(data.error());
    b.data = std::move(*data);
  }

  L.Debug("Updating balance");
  if (auto u = billing::Update(ctx); !u) {
    L.Debug("Failed to update balance");
    return std::unexpected(IdCoinError{u.error()});
  }
  auto coin = loftravaults::GetMyIDCoin(ctx);
  if (!coin) {
    L.Errorf("Failed to get my ID coin: {}", coin.error().Message());
    return std::unexpected(coin.error());
  }
  std::vector<std::string> notMoved;
  for (const auto& b : batches) {
    L.Debug(b.paying);
    // The files are on record as paid before the request goes out: a failed move or a crash
    // after the payment never lets them be paid again.
    if (!b.files.Files.empty())
      if (auto r = RecordPaid(ctx, b.files.Files); !r) return std::unexpected(r.error());
    std::vector<std::string> paths;
    for (const auto& f : b.files.Files) paths.push_back(f.Path);
    if (auto p = chatnovka::AIPayRaw(ctx, kPayServer, *coin, b.data, b.coinType); !p) {
      L.Errorf("Failed to pay: {}", p.error().Message);
      // Not paid: the files stay in the old wallet for a later migration.
      (void)ForgetPaid(ctx, paths);
      return std::unexpected(IdCoinError{p.error()});
    }
    std::vector<std::string> moved;
    for (const auto& path : paths) {
      if (MoveToSent(ctx, b.prefix, path)) {
        moved.push_back(path);
      } else {
        notMoved.push_back(path);
      }
    }
    (void)ForgetPaid(ctx, moved);
  }
  // The credit follows the payments: the value of the locker files that went out.
  if (auto s = billing::SaveBalance(ctx, static_cast<int64_t>(batches[2].files.Amount)); !s) {
    L.Errorf("Failed to save balance: {}", s.error().Message);
    return std::unexpected(IdCoinError{s.error()});
  }
  if (!notMoved.empty()) L.Errorf("Paid but not moved: {} files", notMoved.size());
  L.Debug("Migrated");
  return notMoved;
}

}  // namespace zm::chat::oldzmmigration
