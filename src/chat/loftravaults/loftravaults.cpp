/*
 * Looks after the program's own identity coin: it is read from disk once and cached, downloaded
 * when no file exists, checked against the servers and repaired when some of them fail it.
 * CheckIDCoin drives this sequence and publishes its progress for CheckingStatus. Checks and
 * repairs work on copies of the coin, and their results return to the cache through WriteBack. The
 * lock on the cache is held only for short copies, not during file or network work. Repairs, and
 * the first check of a downloaded coin, run on detached threads that are counted so that
 * WaitBackground can wait for them.
 */
#include "chat/loftravaults/loftravaults.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "chat/fix/fix.hpp"
#include "chatnovka/idcoin.hpp"
#include "config/config.hpp"
#include "utils/utils.hpp"

namespace zm::chat::loftravaults {

namespace {

using chatcoin::Zelmark;

std::mutex mu;
std::optional<Zelmark> myIDCoin;  // guarded by mu
Checking checking;                // guarded by mu

// Kept apart from mu because background tasks take mu themselves while they run.
std::mutex bgMu;
std::condition_variable bgCv;
int background = 0;  // guarded by bgMu

void SetChecking(std::string status, std::string details = {}) {
  std::lock_guard g(mu);
  checking.Status = std::move(status);
  // The status tested is the new one. An "error" without details keeps the earlier text, while
  // "checking" or "done" without details clears it.
  if (!details.empty() || checking.Status != "error") checking.Details = std::move(details);
}

// Statuses, pown string and grade of the check or repair written back into the cached coin.
void WriteBack(const Zelmark& c) {
  std::lock_guard g(mu);
  // The cache may have been reset or hold another coin by the time a check ends; its results are
  // then dropped. The authenticity numbers are not touched here.
  if (!myIDCoin || myIDCoin->Sn != c.Sn) return;
  myIDCoin->Statuses = c.Statuses;
  myIDCoin->PownString = c.PownString;
  myIDCoin->passed = c.passed;
  myIDCoin->failed = c.failed;
  myIDCoin->gradeStatus = c.gradeStatus;
}

void InBackground(std::function<void()> fn) {
  {
    std::lock_guard g(bgMu);
    // Counted before the thread starts, so a WaitBackground called right after this function
    // cannot miss the task.
    background++;
  }
  std::thread([fn = std::move(fn)] {
    fn();
    // The task itself runs without this lock. Notifying while it is held keeps a waiter from
    // returning before this thread is done with the condition variable.
    std::lock_guard g(bgMu);
    background--;
    bgCv.notify_all();
  }).detach();
}

// Writes the new identity file: mode 0600, made durable, moved in only where no file is. An
// identity that appeared meanwhile is kept: true when this one was written.
Result<bool> WriteNewIdFile(const std::string& path, const std::vector<uint8_t>& data) {
  // The temporary file lies in the target's folder because a rename cannot cross file systems; the
  // process id keeps two processes from sharing the name.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(4100, fmt::format("open {}: {}", tmp, std::strerror(errno)));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // Saved first, since close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(4100, fmt::format("write {}: {}", tmp, std::strerror(e)));
    }
    // A write may take only part of the data: if 100 of 448 bytes were accepted, the next round
    // continues at offset 100.
    off += static_cast<size_t>(w);
  }
  // The content must be on disk before the rename, or a crash could leave the final name pointing
  // at an incomplete file.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(4100, fmt::format("sync {}: {}", tmp, std::strerror(e)));
  }
  ::close(fd);
  // The kernel tests for an existing file and renames in one step, so no other process can slip a
  // file in between. An existing target gives EEXIST, which is answered with false below.
  long r = ::syscall(SYS_renameat2, AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  int e = errno;
  ::unlink(tmp.c_str());  // gone already after a rename
  if (r == 0) {
    // The folder's entry made durable too.
    int dfd = ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return true;
  }
  if (e == EEXIST) return false;
  return Fail(4100, fmt::format("rename {}: {}", path, std::strerror(e)));
}

}  // namespace

std::string FileError::Message() const { return fmt::format("{} {}: {}", Op, Path, std::strerror(Err)); }

// Only a file error can answer true. CheckIDCoin downloads a new coin on this answer alone, so a
// coin file that cannot be read or parsed is not taken for an absent one.
bool IdCoinError::NotExist() const {
  auto* f = std::get_if<FileError>(&e);
  return f && f->Err == ENOENT;
}

std::string IdCoinError::Message() const {
  if (auto* f = std::get_if<FileError>(&e)) return f->Message();
  return std::get<ProgramError>(e).Message;
}

// The two kinds of error have different keys: Op, Path and Err for a file error, and code, message
// and details for a program error, where empty details become null.
nlohmann::ordered_json IdCoinError::ToJson() const {
  if (auto* f = std::get_if<FileError>(&e)) return {{"Op", f->Op}, {"Path", f->Path}, {"Err", f->Err}};
  const auto& p = std::get<ProgramError>(e);
  return {{"code", p.Code}, {"message", p.Message}, {"details", p.Details.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(p.Details)}};
}

ProgramError IdCoinError::AsProgramError() const {
  if (auto* p = std::get_if<ProgramError>(&e)) return *p;
  return perror::New(4100, Message());
}

std::string IdCoinPath() { return ::zm::config::ROOT_PATH.load() + "/.chat.id.bin"; }

Checking CheckingStatus() {
  std::lock_guard g(mu);
  return checking;
}

void ResetForTests() {
  // Must come before the lock: a running task may need mu for WriteBack, and waiting with it held
  // would never end.
  WaitBackground();
  std::lock_guard g(mu);
  myIDCoin.reset();
  checking = {};
}

void WaitBackground() {
  std::unique_lock g(bgMu);
  // The condition is tested before sleeping and after each wake-up, so this returns at once when
  // no task is running.
  bgCv.wait(g, [] { return background == 0; });
}

// Callers get a copy; changing it leaves the cached coin as it is.
IdResult<Zelmark> GetMyIDCoin(const Context& ctx) {
  const auto& L = logger::L(ctx);
  L.Debug("Getting My ID Coin");
  {
    std::lock_guard g(mu);
    if (myIDCoin) {
      L.Debugf("Returning cached ID coin: {} {}", myIDCoin->Sn, myIDCoin->PownString);
      return *myIDCoin;
    }
  }
  const std::string path = IdCoinPath();
  std::vector<uint8_t> data;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      FileError fe{"open", path, errno};
      L.Errorf("Failed to read coin {}: {}", path, fe.Message());
      return std::unexpected(IdCoinError{fe});
    }
    // At most one byte more than the largest coin file: a longer file is refused by its size.
    data.resize(chatcoin::kMaxFileSize + 1);
    size_t got = 0;
    while (got < data.size()) {
      ssize_t r = ::read(fd, data.data() + got, data.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        FileError fe{"read", path, errno};
        ::close(fd);
        L.Errorf("Failed to read coin {}: {}", path, fe.Message());
        return std::unexpected(IdCoinError{fe});
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    ::close(fd);
    // Cuts the buffer to what was read, so the parser sees the file's true length; a full buffer
    // of 849 bytes means the file exceeds the 848 allowed.
    data.resize(got);
  }
  auto z = chatcoin::NewFromFileData(ctx, data);
  if (!z) {
    L.Errorf("Failed to parse coin {}: {}", path, z.error().Message);
    // The caller gets this general error; the parser's own message goes only to the log.
    return std::unexpected(IdCoinError{perror::New(4145, "Failed to parse ID coin")});
  }
  L.Debugf("My ID Coin {}", z->Sn);
  std::lock_guard g(mu);
  myIDCoin = *z;
  return *z;
}

uint32_t GetRandomSN(const Context& ctx) {
  // Uniform below 73000 from the cryptographic source: draws at or above the largest multiple of
  // 73000 that fits are drawn again.
  constexpr uint32_t span = 73000;
  // This is 4294955000, or 58835 times 73000. Without the cut, the lowest remainders would come up
  // slightly more often.
  constexpr uint32_t limit = UINT32_MAX - (UINT32_MAX % span);
  uint32_t v = 0;
  do {
    auto b = utils::GenerateRandomBytes(4);
    v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  } while (v >= limit);
  // The range is 27000 to 99999: a draw of 73001 leaves remainder 1 and gives 27001.
  uint32_t sn = 27000 + v % span;
  logger::L(ctx).Debugf("Generated SN for Freecoin {}", sn);
  return sn;
}

// Only the file is written; the cache stays empty until GetMyIDCoin reads the coin back.
Result<> DownloadFreeID(const Context& ctx) {
  const auto& L = logger::L(ctx);
  L.Debug("Downloading Free ID Coin");
  uint32_t sn = GetRandomSN(ctx);
  auto cmd = chatnovka::NewChatCommand<chatnovka::Freecoin>(nullptr);
  auto out = cmd.Get(ctx, sn, chatcoin::kIdCoinID2);
  if (!out) {
    L.Errorf("Failed to get a freecoin: {}", out.error().Message);
    return Fail(out.error());
  }
  Zelmark z = chatcoin::NewFromData(sn);
  z.coinID1 = 0;
  z.coinID2 = chatcoin::kIdCoinID2;
  z.Ans = out->Ans;
  L.Debugf("Downloaded coin ID {}", sn);
  auto data = z.GetData();
  if (!data) {
    L.Errorf("Failed to get coin data sn {}: {}", sn, data.error().Message);
    return Fail(data.error());
  }
  const std::string path = IdCoinPath();
  L.Debugf("Saving coin to {}", path);
  auto written = WriteNewIdFile(path, *data);
  if (!written) {
    L.Errorf("Failed to save file {}: {}", path, written.error().Message);
    return Fail(written.error());
  }
  // The downloaded numbers are discarded in this case. It still counts as success because a coin
  // is now in place, and CheckIDCoin loads that one.
  if (!*written) {
    L.Infof("An identity coin appeared at {} meanwhile: it is kept", path);
    return {};
  }
  L.Debug("Coin downloaded and saved");
  return {};
}

// Turns the servers' verdict into a result: authentic and fracked coins pass, the others become
// errors. A fracked coin passes before its repair has ended, so success does not mean that all
// servers accept it.
Result<> DoHealth(const Context& ctx, Zelmark coin) {
  const auto& L = logger::L(ctx);
  L.Debugf("Health Check on {} isChatCoin -> {}", coin.Sn, coin.coinID2 == chatcoin::kIdCoinID2);
  auto cmd = chatnovka::NewChatCommand<chatnovka::Detect>(nullptr);
  std::vector<Zelmark> coins{coin};
  auto out = cmd.Run(ctx, coins);
  // The detect set the statuses, also when it failed: the server choice reads them. The pown
  // string and counts stay as they were until judged.
  coin.Statuses = coins[0].Statuses;
  {
    Zelmark statusesOnly = coin;
    WriteBack(statusesOnly);
  }
  if (!out) {
    L.Errorf("Failed to do Health Check");
    return Fail(out.error());
  }
  if (out->Coins.size() != 1) {
    L.Errorf("Number of coins returned: {}", out->Coins.size());
    return Fail(4100, "Internal inconsistency. NOVKA returned incorrect number of coins");
  }
  const auto& c = out->Coins[0];
  if (c.Result == "Authentic") {
    L.Debugf("ID coin is authentic: {}", coin.PownString);
    return {};
  }
  if (c.Result == "Counterfeit") {
    L.Errorf("ID coin is counterfeit");
    return Fail(4181, "ID Coin is counterfeit");
  }
  // Too few servers gave a usable answer to judge the coin, so the error invites another try
  // instead of calling it counterfeit.
  if (c.Result == "Limbo") {
    L.Errorf("Failed to verify coin");
    return Fail(4104, "Too many network errors (" + c.PownString + ") We can't ensure the ID coin is valid. Try again later");
  }
  if (c.Result == "Fracked") {
    L.Debugf("ID coin is fracked: ({})", c.PownString);
    // The order matters: the statuses come from the string, the grade from the statuses, and the
    // cache gets the finished set before the repair starts with its own copy.
    coin.PownString = c.PownString;
    (void)coin.SetStatusesFromPownString();
    coin.Grade();
    WriteBack(coin);
    InBackground([coin] {
      logger::L().Debug("Starting fixing function");
      if (auto r = DoFix({}, coin); !r) logger::L().Warnf("Failed to fix coin: {}", r.error().Message);
    });
    return {};
  }
  L.Debugf("Unknown Coin Status returned by the NOVKA: {}", c.PownString);
  return Fail(4104, "Unknown errors (" + c.PownString + ") We can't ensure the ID coin is valid. Try again later");
}

Result<> DoFix(const Context& ctx, Zelmark coin) {
  const auto& L = logger::L(ctx);
  L.Debugf("Fixing ID coin: {} {}", coin.Sn, coin.PownString);
  // The servers are chosen before the repair starts, because the ticket exchange replaces the
  // statuses. Only a clear failure counts: for a coin that begins "ppfen", server 2 is listed,
  // while 3 (error) and 4 (no reply) are not.
  std::vector<int> servers;
  for (int i = 0; i < chatcoin::kServers; i++) {
    if (coin.Statuses[static_cast<size_t>(i)] != chatcoin::StatusFail) continue;
    L.Debugf("sn {} failed on novka {}", coin.Sn, i);
    servers.push_back(i);
  }
  L.Debugf("novkas to fix {}", fmt::join(servers, " "));
  (void)coin.SetStatusesFromPownString();
  fix::Fixer fixer;
  auto res = fixer.LoftraFix(ctx, coin, servers, chatcoin::kIdCoinID2);
  // Done before the error check, so the cache also shows the outcome of a repair that broke off.
  WriteBack(coin);
  if (!res) {
    L.Errorf("Failed to fix: {}", res.error().Message);
    return Fail(res.error());
  }
  if (res->AllFixed) {
    L.Debug("The ID coin is fixed");
    return {};
  }
  L.Debugf("ID coin is not fully fixed: {}", coin.PownString);
  return Fail(4191, "Coin is not fixed");
}

IdResult<> CheckIDCoin(const Context& ctx) {
  const auto& L = logger::L(ctx);
  L.Debug("Checking if ID coins exists and it is healthy");
  SetChecking("checking");
  auto coin = GetMyIDCoin(ctx);
  if (!coin && coin.error().NotExist()) {
    L.Debug("No ID coin found. Requesting FreeID");
    if (auto d = DownloadFreeID(ctx); !d) {
      SetChecking("error", "Failed to download free ID coin");
      L.Errorf("Download failed. {}", d.error().Message);
      return std::unexpected(IdCoinError{d.error()});
    }
    auto again = GetMyIDCoin(ctx);
    if (!again) {
      SetChecking("error", "Failed to load ID Coin");
      L.Errorf("Failed to load just downloaded coin: {}", again.error().Message());
      return std::unexpected(again.error());
    }
    // A new coin is checked in the background, so the caller does not wait and a bad verdict
    // appears only in the log. A coin that was already there is checked before this function
    // returns.
    Zelmark fresh = *again;
    InBackground([fresh] {
      if (auto r = DoHealth({}, fresh); !r) logger::L().Errorf("Health check failed: {}", r.error().Message);
    });
    L.Debugf("My ID coin is {}", fresh.Sn);
  } else if (!coin) {
    L.Errorf("Failed to get My ID coin");
    SetChecking("error", "Failed to load My ID coin");
    return std::unexpected(coin.error());
  } else {
    L.Debugf("My ID coin is {}", coin->Sn);
    if (auto h = DoHealth(ctx, *coin); !h) {
      L.Errorf("Health check failed: {}", h.error().Message);
      // The check did run to its end, so the status is "done"; the verdict reaches the caller
      // through the returned error.
      SetChecking("done");
      return std::unexpected(IdCoinError{h.error()});
    }
  }
  SetChecking("done");
  return {};
}

}  // namespace zm::chat::loftravaults
