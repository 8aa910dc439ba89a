#include "exporter/exporter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "config/config.hpp"
#include "core/core.hpp"
#include "locations/durable.hpp"
#include "transactions/transactions.hpp"
#include "utils/readfile.hpp"
#include "utils/utils.hpp"

namespace zm::exporter {

namespace {

constexpr unsigned FILE_MODE = 0600;  // exported coins carry their authenticity numbers

// The value in whole coins, rounded to 8 places, with `decimals` decimals (decimals <= 8).
std::string WholeCoins(uint64_t amount, int decimals) {
  uint64_t whole = amount / 100000000, frac = amount % 100000000;
  for (int i = decimals; i < 8; i++) frac /= 10;  // shown to fewer places: cut like a printf
  if (decimals < 8) {
    // rounding half away from zero at the last shown place, as printf of the rounded value
    uint64_t div = 1;
    for (int i = decimals; i < 8; i++) div *= 10;
    const uint64_t rest = amount % 100000000 % div;
    if (rest * 2 >= div) frac++;
    uint64_t lim = 1;
    for (int i = 0; i < decimals; i++) lim *= 10;
    if (frac >= lim) {
      frac -= lim;
      whole++;
    }
  }
  if (decimals == 0) return std::to_string(whole);
  return fmt::format("{}.{:0{}}", whole, frac, decimals);
}

}  // namespace

std::string NumberFormat(int64_t n) {
  std::string s = std::to_string(n);
  const size_t start = s[0] == '-' ? 1 : 0;
  for (int64_t i = static_cast<int64_t>(s.size()) - 3; i > static_cast<int64_t>(start); i -= 3)
    s.insert(static_cast<size_t>(i), ",");
  return s;
}

std::string AmountText(uint64_t amount) {
  std::string t = WholeCoins(amount, 6);
  const size_t dot = t.find('.');
  return NumberFormat(std::stoll(t.substr(0, dot))) + t.substr(dot);
}

std::string ExportFileName(uint64_t amount, const std::string& tag, const std::string& type) {
  return WholeCoins(amount, 8) + ".Zelmark." + tag + "." + type;
}

Result<Bytes> MultiCoinFile(const Context& ctx, std::span<const Zelmark> coins) {
  const auto& log = logger::L(ctx);
  Bytes out;
  if (coins.empty()) return Fail(4100, "No coins to export");
  auto h = coins[0].GetHeader();
  if (!h) {
    log.Debugf("Failed to get header for coin {}", coins[0].Sn);
    return std::unexpected(h.error());
  }
  out.reserve(zelmark::HEADER_SIZE + zelmark::BODY_SIZE * coins.size());
  out = std::move(*h);
  out[6] = static_cast<uint8_t>(coins.size() >> 8);
  out[7] = static_cast<uint8_t>(coins.size());
  for (const auto& c : coins) {
    auto b = c.GetContentData();
    if (!b) {
      log.Debugf("Failed to get data for coin {}", c.Sn);
      return std::unexpected(b.error());
    }
    out.insert(out.end(), b->begin(), b->end());
  }
  return out;
}

Result<Exporter> New(tasks::ProgressChan progress) {
  const std::string dir = core::GetTemplateDirPath();
  auto bold = LoadFont(dir + "/Barlow-Bold.ttf");
  if (!bold) return std::unexpected(bold.error());
  auto regular = LoadFont(dir + "/Barlow-Regular.ttf");
  if (!regular) return std::unexpected(regular.error());
  Exporter e;
  e.Worker = worker::Worker(progress);
  e.font = *bold;
  e.rfont = *regular;
  e.progressChannel = std::move(progress);
  return e;
}

Result<Bytes> Exporter::Export(const Context& ctx, wallets::Wallet& wallet, uint64_t amount, const std::string& tag,
                               const std::string& folder, const std::string& type) {
  const auto& log = logger::L(ctx);
  log.Debugf("Exporting {} coins from {}", amount, wallet.Name);
  // A payout file that an earlier run of this wallet's export left unnamed in the folder is
  // settled before any coin is picked: settling may move coins of the wallet to Sent.
  if (SettleFolder(ctx, folder, std::span(&wallet, 1), false) > 0) {
    if (auto r = wallet.UpdateContents(ctx); !r) return std::unexpected(r.error());
  }
  if (wallet.Balance < amount) {
    log.Debug("Not enough coins");
    return Fail(4135, "Not enough coins");
  }
  auto coins = Worker.GetCoinsToDealWith(ctx, wallet, amount);
  if (!coins) {
    log.Errorf("Failed to pick coins to export: {}", coins.error().Message);
    return std::unexpected(coins.error());
  }
  return ExportCommon(ctx, wallet, *coins, tag, folder, type);
}

Result<Bytes> Exporter::ExportCommon(const Context& ctx, wallets::Wallet& wallet, std::vector<Zelmark>& coins,
                                     const std::string& tag, const std::string& folder, const std::string& type) {
  const auto& log = logger::L(ctx);
  log.Debugf("Export picked {} coins", coins.size());
  const uint64_t amount = zelmark::GetTotalAmount(coins);
  if (wallet.Balance < amount) return Fail(4135, "Not enough coins");
  if (auto r = Worker.ValidateFolder(ctx, folder); !r) return std::unexpected(r.error());
  if (coins.size() > MAX_EXPORT_COINS) {
    log.Errorf("Can't export so many coins: {}", coins.size());
    return Fail(4210, "Can't export so many coins. Try exporting less");
  }
  auto bin = MultiCoinFile(ctx, coins);
  if (!bin) return bin;

  Bytes data;
  if (type == TYPE_BIN) {
    data = std::move(*bin);
  } else if (type == TYPE_ZIP) {
    log.Debug("Zipping it");
    auto z = GetZip(ctx, coins);
    if (!z) {
      log.Debugf("Failed to zip stack: {}", z.error().Message);
      return Fail(4163, "Failed to zip file: " + z.error().Message);
    }
    data = std::move(*z);
  } else if (type == TYPE_PNG) {
    log.Debug("Export type is PNG");
    const std::string text = AmountText(amount);
    const std::string tpl = core::GetCoinTemplatePath();
    log.Debugf("Check if user template exists {}", tpl);
    struct stat st{};
    if (::stat(tpl.c_str(), &st) != 0 && errno != ENOENT) {
      const std::string err = "stat " + tpl + ": " + std::strerror(errno);
      log.Errorf("Failed to stat user template: {}", err);
      return Fail(4097, "Failed to get user template file: " + err);
    }
    if (::stat(tpl.c_str(), &st) != 0) {
      auto img = DrawData(ctx, text, "", *bin);
      if (!img) {
        log.Debugf("Failed to draw stack: {}", img.error().Message);
        return Fail(4146, "Failed to draw file: " + img.error().Message);
      }
      data = std::move(*img);
    } else {
      log.Debug("Using user template");
      auto t = utils::ReadRequestFile(tpl);
      if (!t) {
        log.Debugf("Failed to read {}: {}", tpl, t.error().Message);
        return Fail(4097, "Failed to read file: " + t.error().Message);
      }
      auto img = Worker.InsertPNGData(ctx, *t, *bin);
      if (!img) {
        log.Debugf("Failed to insert PNG: {}", img.error().Message);
        return std::unexpected(img.error());
      }
      data = std::move(*img);
    }
  } else {
    log.Errorf("Export type {} is not recognized", type);
    return Fail(4162, "Invalid export type");
  }

  const std::string name = ExportFileName(amount, tag, type);
  const std::string path = folder + "/" + name;
  log.Debugf("Writing to file {}", path);
  // Nothing is ever overwritten or written through a link: the file is a temporary put in place
  // only where nothing lies.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    log.Errorf("File {} already exists", path);
    return Fail(4097, "Exporting file already exists");
  }
  // The file gets its final name only once its coins are in Sent: a kill before leaves a
  // temporary beside it, which the start-up (from .exportfolder) or the next export settles.
  const LivePayout live(path);
  WriteExportFolder(ctx, folder);
  durable::Batch b;
  {
    auto staged = b.Stage(path, data, FILE_MODE, false);
    if (staged) {
      if (auto s = b.Sync(); !s) staged = std::unexpected(s.error());
    }
    if (!staged) {
      log.Errorf("Failed to save file {}: {}", path, staged.error().Message);
      return Fail(4129, "Failed to save file " + name + ": " + staged.error().Message);
    }
  }
  Stop(ExportStep::FileWritten);

  if (auto r = moveToSent(ctx, wallet, coins); !r) {
    if (keepStaged_) b.Keep(0);
    return std::unexpected(r.error());
  }
  Stop(ExportStep::CoinsInSent);

  if (int e = b.Place(0); e != 0) {
    const bool taken = e == EEXIST;
    if (taken) log.Errorf("File {} already exists", path);
    else log.Errorf("Failed to save file {}: {}", path, std::strerror(e));
    if (auto back = moveBack(ctx, wallet, coins); !back) {
      b.Keep(0);
      return std::unexpected(back.error());
    }
    if (taken) return Fail(4097, "Exporting file already exists");
    return Fail(4129, "Failed to save file " + name + ": " + std::strerror(e));
  }
  b.SyncDirs();
  FilePath = path;
  Stop(ExportStep::Placed);

  if (auto root = wallet.Root(ctx); root) {
    const std::string copy = *root + "/" + wallets::FOLDER_EXPORT + "/" + name;
    log.Debugf("Saving copy to {}", copy);
    if (auto r = durable::WriteFileAtomic(copy, data, FILE_MODE); !r)
      log.Warnf("Failed to save copy to {}: {}", copy, r.error().Message);
  }

  // The coins have left and the file is in place: a log that cannot be written no longer fails
  // the export, it is reported beside its result.
  auto rid = utils::GenerateHex(16);
  auto tx = transactions::New(amount, tag, "Export", folder, rid ? *rid : std::string());
  tx.Negative = true;
  for (auto& c : coins) {
    c.Grade();
    tx.AddDetail(c.Denomination, c.Sn, c.GetPownString(), c.GetGradeStatusString());
  }
  if (auto r = wallet.AppendTransaction(ctx, tx); !r) {
    log.Warnf("Failed to save transaction for wallet {}:{}", wallet.Name, r.error().Message);
    Warning = "Failed to save transaction: " + r.error().Message;
  }
  return data;
}

// .exportfolder names the folder before any coin leaves for it, so that a start-up after a
// kill finds the payout file's temporary there.
void Exporter::WriteExportFolder(const Context& ctx, const std::string& folder) const {
  const std::string cache = config::ROOT_PATH.load() + "/" + EXPORT_FOLDER_FILE;
  logger::L(ctx).Debugf("Writing path {} to the export cache  {}", folder, cache);
  if (auto r = durable::WriteFileAtomic(cache, folder, durable::Masked(0666)); !r)
    logger::L(ctx).Errorf("Failed to write export cache: {}", r.error().Message);
}

// The coins go to Sent. When that fails, the coins moved are renamed back.
Result<> Exporter::moveToSent(const Context& ctx, wallets::Wallet& wallet, std::vector<Zelmark>& coins) {
  const auto& log = logger::L(ctx);
  origin_.clear();
  origin_.reserve(coins.size());
  for (const auto& c : coins) origin_.push_back(c.Folder);
  auto r = worker::MoveToSent(ctx, wallet, coins);
  if (r) return {};
  log.Errorf("Failed to move coin to Sent: {}", r.error().Message);
  auto back = moveBack(ctx, wallet, coins);
  if (!back) return Fail(4155, "Failed to update coin status: " + r.error().Message + "; " + back.error().Message);
  return Fail(4155, "Failed to update coin status: " + r.error().Message);
}

// The coins in Sent go back to the folders they came from. A coin that cannot go back stays in
// Sent and the staged file is kept, so that its coins are settled with it at the next start.
Result<> Exporter::moveBack(const Context& ctx, wallets::Wallet& wallet, std::vector<Zelmark>& coins) {
  std::vector<std::string> from(coins.size()), targets(coins.size());
  for (size_t i = 0; i < coins.size(); i++) {
    if (coins[i].Folder != wallets::FOLDER_SENT) continue;
    auto p = wallet.CoinOrigPath(ctx, coins[i]);
    if (!p) continue;
    from[i] = *p;
    targets[i] = origin_[i];
  }
  auto back = wallet.MoveCoinFiles(ctx, coins, from, targets);
  std::string stuck;
  for (size_t i = 0; i < coins.size() && stuck.empty(); i++)
    if (coins[i].Folder == wallets::FOLDER_SENT) stuck = std::to_string(coins[i].Sn);
  if (back && stuck.empty()) return {};
  logger::L(ctx).Errorf("Coin {} stays in Sent; the exported file is kept", stuck);
  keepStaged_ = true;
  return Fail(4155, "coin " + stuck + " is in Sent and the exported file is kept");
}

}  // namespace zm::exporter
