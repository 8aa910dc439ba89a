#include "backup/backup.hpp"

#include "exporter/exporter.hpp"
#include "locations/durable.hpp"
#include "utils/clock.hpp"
#include "utils/utils.hpp"

namespace zm::backup {

void to_json(nlohmann::ordered_json& j, const BackupResult& r) { j = {{"TotalCoins", r.TotalCoins}, {"FileName", r.FileName}}; }

std::string ArchiveName(uint64_t total, const std::string& wallet, const std::string& tag) {
  const std::tm t = utils::LocalNow();
  return fmt::format("{}.{}.Backup.{}.{:04}-{:02}-{:02}-{:02}-{:02}-{:02}.zip", total, wallet,
                     tag.empty() ? std::string("ZM") : utils::FixTag(tag), t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec);
}

Backup New(tasks::ProgressChan progress, tasks::TaskPtr task) {
  Backup b;
  b.Worker = worker::Worker(progress);
  b.progressChannel = std::move(progress);
  b.Task = std::move(task);
  return b;
}

Result<BackupResult> Backup::BackupWallet(const Context& ctx, const wallets::Wallet& wallet, const std::string& folder,
                                          const std::string& rawTag) {
  const auto& log = logger::L(ctx);
  log.Debugf("Backup coins from {}", wallet.Name);
  if (auto r = Worker.ValidateFolder(ctx, folder); !r) return std::unexpected(r.error());
  const std::string tag = utils::FixTag(rawTag);
  std::vector<std::pair<std::string, zelmark::Bytes>> entries;
  uint64_t total = 0;
  for (const auto& [den, list] : wallet.CoinsByDenomination) {
    for (const auto& listed : list) {
      Worker.SendProgress("Coin #" + std::to_string(listed.Sn));
      zelmark::Zelmark c = listed;
      if (auto r = wallet.ReadCoin(ctx, c); !r) {
        log.Debugf("Failed to read coin {}: {}", c.Sn, r.error().Message);
        continue;
      }
      auto d = c.GetData();
      if (!d) return std::unexpected(d.error());
      entries.emplace_back(c.GetExportName("backup"), std::move(*d));
      total += c.GetValue();
    }
  }
  auto zip = exporter::MakeZip(entries);
  if (!zip) {
    log.Debugf("Failed to close zip: {}", zip.error().Message);
    return std::unexpected(zip.error());
  }
  const std::string path = folder + "/" + ArchiveName(total, wallet.Name, tag);
  log.Debugf("Backupping to {}", path);
  // The archive carries authenticity numbers: readable by its owner only.
  if (auto r = durable::WriteFileAtomic(path, *zip, 0600); !r) {
    log.Errorf("Failed to write zip file: {}", r.error().Message);
    return Fail(4195, "Failed to write zip file: " + r.error().Message);
  }
  return BackupResult{total, path};
}

}  // namespace zm::backup
