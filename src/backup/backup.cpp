#include "backup/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backup/zipstream.hpp"
#include "locations/durable.hpp"
#include "utils/clock.hpp"
#include "utils/utils.hpp"

namespace zm::backup {

namespace {
// Progress goes to the task once per this many coins (with their steps), not once per coin.
constexpr uint64_t kProgressEvery = 256;

// The archive's file while it is written: a hidden temporary in the target folder, removed unless
// it was renamed into place.
class ArchiveFile {
 public:
  explicit ArchiveFile(const std::string& folder)
      : tmp_(folder + "/.backup.tmp-" + utils::ToHex(utils::GenerateRandomBytes(6))) {
    // The archive carries authenticity numbers: readable by its owner only.
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) error_ = errno;
  }
  ~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(tmp_.c_str());
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  int Fd() const { return fd_; }
  Result<> Opened() const {
    if (fd_ >= 0) return {};
    return Fail(4195, "open " + tmp_ + ": " + std::strerror(error_));
  }
  // Durable, then renamed over any file of the final name.
  Result<> Place(const std::string& path) {
    if (::fsync(fd_) != 0) return Fail(4195, "sync " + tmp_ + ": " + std::strerror(errno));
    const int c = ::close(fd_);
    fd_ = -1;
    if (c != 0) return Fail(4195, "close " + tmp_ + ": " + std::strerror(errno));
    if (::rename(tmp_.c_str(), path.c_str()) != 0) return Fail(4195, "rename " + path + ": " + std::strerror(errno));
    placed_ = true;
    durable::SyncDir(durable::DirOf(path));
    return {};
  }

 private:
  const std::string tmp_;
  int fd_ = -1;
  int error_ = 0;
  bool placed_ = false;
};
}  // namespace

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
  auto writeFailed = [&](const ProgramError& e) -> Result<BackupResult> {
    log.Errorf("Failed to write zip file: {}", e.Message);
    return Fail(4195, "Failed to write zip file: " + e.Message);
  };
  ArchiveFile file(folder);
  if (auto r = file.Opened(); !r) return writeFailed(r.error());
  ZipStream zip(file.Fd(), folder);
  uint64_t total = 0;
  uint64_t unsent = 0;  // coins whose progress step is not yet sent
  std::string last;
  auto sendProgress = [&] {
    if (unsent == 0) return;
    tasks::SendProgress(progressChannel, tasks::ProgressBatch{"running", last, 0, nullptr, static_cast<int>(unsent)});
    unsent = 0;
  };
  for (const auto& [den, list] : wallet.CoinsByDenomination) {
    for (const auto& listed : list) {
      last = "Coin #" + std::to_string(listed.Sn);
      if (++unsent == kProgressEvery) sendProgress();
      zelmark::Zelmark c = listed.Record(ctx);
      if (auto r = wallet.ReadCoin(ctx, c); !r) {
        log.Debugf("Failed to read coin {}: {}", c.Sn, r.error().Message);
        continue;
      }
      auto d = c.GetData();
      if (!d) return std::unexpected(d.error());
      const std::string name = c.GetExportName("backup");
      if (auto r = zip.Add(name, *d); !r) {
        if (r.error().Code == 4195) return writeFailed(r.error());
        log.Debugf("Failed to write zip subfile {}", name);
        return std::unexpected(r.error());
      }
      total += c.GetValue();
    }
  }
  sendProgress();
  if (auto r = zip.Finish(); !r) {
    // The last entries are deflated and written here too: a failure to write is the archive's.
    if (r.error().Code == 4195) return writeFailed(r.error());
    log.Debugf("Failed to close zip: {}", r.error().Message);
    return std::unexpected(r.error());
  }
  const std::string path = folder + "/" + ArchiveName(total, wallet.Name, tag);
  log.Debugf("Backupping to {}", path);
  if (auto r = file.Place(path); !r) return writeFailed(r.error());
  return BackupResult{total, path};
}

}  // namespace zm::backup
