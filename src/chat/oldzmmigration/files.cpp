// The older wallets' folders: listing, counting, collecting, reading and moving their files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "chat/oldzmmigration/oldzmmigration.hpp"
#include "config/config.hpp"
#include "locations/durable.hpp"
#include "logger/logger.hpp"
#include "utils/utils.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::chat::oldzmmigration {

namespace {

using loftravaults::FileError;
using loftravaults::IdCoinError;

struct Layout {
  const char* Home;    // first folder, below the home folder
  const char* Wallet;  // the folders down to the wallet Default
};

Layout LayoutOf(Kind k) {
  switch (k) {
    case Kind::ZM: return {"ZelmarkWallet", "Accounts/Default"};
    case Kind::ZM2: return {"zelmark_manager", "Wallets/Default"};
    case Kind::ZMLocker: break;
  }
  return {"toyvane_manager", "Wallets/Default"};
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// The decimal number before the name's first "."; none when it is not one.
std::optional<uint64_t> LeadingNumber(std::string_view name) {
  const std::string_view head = name.substr(0, name.find('.'));
  if (head.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : head) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// What the file counts for its kind; none when it does not count.
std::optional<uint64_t> AmountOf(const Context& ctx, Kind kind, std::string_view name) {
  switch (kind) {
    case Kind::ZM: {
      auto n = LeadingNumber(name);
      if (!n) logger::L(ctx).Debugf("Failed to parse Zelmark name: {}", name);
      return n;
    }
    case Kind::ZM2:
      if (EndsWith(name, ".bin")) return 1;
      return std::nullopt;
    case Kind::ZMLocker: {
      if (!EndsWith(name, ".bin")) return std::nullopt;
      auto dn = zelmark::GetDenominationFromIntName(name);
      if (!dn) return std::nullopt;
      return zelmark::GetBalancePartByDenominationCode(*dn);
    }
  }
  return std::nullopt;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint32_t Clamp32(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const MigrationResponse& r) {
  j = nlohmann::ordered_json{
      {"zelmark_count", r.ZelmarkCount}, {"brellik_count", r.BrellikCount}, {"locker_coin_count", r.LockerCoinCount}};
}

std::string GetHome(std::string_view folder) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return "";
  std::string h(home);
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (h == "/") h.clear();
  return h + "/" + std::string(folder);
}

std::string KindFolder(Kind kind, std::string_view subfolder) {
  const Layout l = LayoutOf(kind);
  const std::string home = GetHome(l.Home);
  if (home.empty()) return "";
  return fmt::format("{}/{}/{}", home, l.Wallet, subfolder);
}

std::vector<OldFile> ListKind(const Context& ctx, Kind kind, std::string_view subfolder) {
  const auto& L = logger::L(ctx);
  std::vector<OldFile> out;
  const std::string dir = KindFolder(kind, subfolder);
  if (dir.empty()) {
    L.Debugf("Failed to read {}: {}", subfolder, "no home folder");
    return out;
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    L.Debugf("Failed to read {}: {}", dir, std::strerror(errno));
    return out;
  }
  const int dfd = ::dirfd(d);
  const std::set<std::string> paid = PaidFiles();
  std::vector<OldFile> all;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (name.find('\n') != std::string_view::npos) continue;
    if (paid.contains(dir + "/" + std::string(name))) {
      L.Debugf("Skipping {}: paid already", name);
      continue;
    }
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    all.push_back(OldFile{dir + "/" + std::string(name), std::string(name), static_cast<uint64_t>(st.st_size), 0});
  }
  ::closedir(d);
  std::sort(all.begin(), all.end(), [](const OldFile& a, const OldFile& b) { return a.Name < b.Name; });
  for (auto& f : all) {
    auto amount = AmountOf(ctx, kind, f.Name);
    if (!amount) continue;
    f.Amount = *amount;
    out.push_back(std::move(f));
  }
  return out;
}

Collected CollectKind(const Context& ctx, Kind kind, std::string_view subfolder, uint64_t requested) {
  Collected c;
  if (requested == 0) return c;
  for (auto& f : ListKind(ctx, kind, subfolder)) {
    if (c.Amount >= requested) break;
    c.Amount = SaturatingAdd(c.Amount, f.Amount);
    c.Files.push_back(std::move(f));
  }
  return c;
}

uint64_t CheckKind(const Context& ctx, Kind kind, std::string_view subfolder) {
  uint64_t n = 0;
  for (const auto& f : ListKind(ctx, kind, subfolder)) n = SaturatingAdd(n, f.Amount);
  return n;
}

MigrationResponse CheckMigration(const Context& ctx) {
  logger::L(ctx).Debug("Migration check");
  MigrationResponse r;
  r.ZelmarkCount = Clamp32(SaturatingAdd(CheckKind(ctx, Kind::ZM, "Bank"), CheckKind(ctx, Kind::ZM, "Fracked")));
  r.BrellikCount = Clamp32(SaturatingAdd(CheckKind(ctx, Kind::ZM2, "Bank"), CheckKind(ctx, Kind::ZM2, "Fracked")));
  const double bank = utils::RoundFloat(static_cast<double>(CheckKind(ctx, Kind::ZMLocker, "Bank")) / 1e8, 8);
  const double fracked = utils::RoundFloat(static_cast<double>(CheckKind(ctx, Kind::ZMLocker, "Fracked")) / 1e8, 8);
  r.LockerCoinCount = utils::RoundFloat(bank + fracked, 8);
  return r;
}

Result<uint64_t> LockerUnits(double value) {
  // 2^64 base units and more have no 64-bit form.
  constexpr double kLimit = 18446744073709551616.0;
  if (!std::isfinite(value) || value < 0) return Fail(4110, "Failed to parse Input JSON");
  const double units = std::trunc(value * 1e8);
  if (!(units < kLimit)) return Fail(4110, "Failed to parse Input JSON");
  return static_cast<uint64_t>(units);
}

Result<> CheckSize(const Context& ctx, const std::vector<OldFile>& files) {
  uint64_t total = 0;
  for (const auto& f : files) total = SaturatingAdd(total, f.Size);
  if (total <= kMaxKindBytes) return {};
  logger::L(ctx).Debugf("Too many coins: {}", total);
  return Fail(4210, "Too many coins. Try to select less of them");
}

loftravaults::IdResult<std::vector<uint8_t>> GetData(const Context& ctx, const std::vector<OldFile>& files) {
  const auto& L = logger::L(ctx);
  std::vector<uint8_t> out;
  for (const auto& f : files) {
    auto fail = [&](const char* op, int err) -> loftravaults::IdResult<std::vector<uint8_t>> {
      FileError fe{op, f.Path, err};
      L.Errorf("Failed to read {}: {}", f.Path, fe.Message());
      return std::unexpected(IdCoinError{fe});
    };
    // Non-blocking, so that a file replaced by a FIFO since the listing cannot hold the request.
    const int fd = ::open(f.Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail("open", errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return fail("stat", e);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail("read", EINVAL);
    }
    // Read at most one byte past the limit: a file grown since the listing is refused below.
    const uint64_t room = kMaxKindBytes + 1 - std::min<uint64_t>(out.size(), kMaxKindBytes + 1);
    const size_t start = out.size();
    out.resize(start + room);
    size_t got = 0;
    while (got < room) {
      const ssize_t n = ::read(fd, out.data() + start + got, room - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        ::close(fd);
        return fail("read", e);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(start + got);
    if (out.size() > kMaxKindBytes) {
      L.Debugf("Too many coins: {}", out.size());
      return std::unexpected(IdCoinError{perror::New(4210, "Too many coins. Try to select less of them")});
    }
  }
  return out;
}

std::string SentFolder() { return config::ROOT_PATH.load() + "/AlienCoinsSent"; }

std::string PaidRecordPath() { return config::ROOT_PATH.load() + "/.alien.paid"; }

std::set<std::string> PaidFiles() {
  std::set<std::string> out;
  std::ifstream f(PaidRecordPath(), std::ios::binary);
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) out.insert(std::move(line));
  return out;
}

namespace {

loftravaults::IdResult<> WritePaid(const Context& ctx, const std::set<std::string>& paths) {
  std::string text;
  for (const auto& p : paths) text += p + "\n";
  if (auto w = durable::WriteFileAtomic(PaidRecordPath(), text, 0600); !w) {
    logger::L(ctx).Errorf("Failed to record paid files: {}", w.error().Message);
    return std::unexpected(IdCoinError{w.error()});
  }
  return {};
}

}  // namespace

loftravaults::IdResult<> RecordPaid(const Context& ctx, const std::vector<OldFile>& files) {
  auto paths = PaidFiles();
  for (const auto& f : files) paths.insert(f.Path);
  return WritePaid(ctx, paths);
}

loftravaults::IdResult<> ForgetPaid(const Context& ctx, const std::vector<std::string>& gone) {
  if (gone.empty()) return {};
  auto paths = PaidFiles();
  for (const auto& p : gone) paths.erase(p);
  return WritePaid(ctx, paths);
}

namespace {

// A copy of the open file as dest, written to a temporary file in dest's folder, made durable and
// renamed over; errno of the first failure, 0 on success.
int CopyInto(int src, const std::string& dest, mode_t mode) {
  const std::string tmp = dest + ".tmp" + utils::ToHex(utils::GenerateRandomBytes(4));
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) return errno;
  auto fail = [&](int e) {
    ::close(out);
    ::unlink(tmp.c_str());
    return e;
  };
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errno);
      off += w;
    }
  }
  if (::fsync(out) != 0) return fail(errno);
  if (::close(out) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return e;
  }
  durable::SyncDir(durable::DirOf(dest));
  return 0;
}

// rename, or across file systems a durable copy and then the removal of the original.
int MoveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  if (errno != EXDEV) return errno;
  const int src = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (src < 0) return errno;
  struct stat st{};
  if (::fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = errno ? errno : EINVAL;
    ::close(src);
    return e;
  }
  const int e = CopyInto(src, to, st.st_mode & 0777);
  ::close(src);
  if (e != 0) return e;
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

Result<> MoveToSent(const Context& ctx, std::string_view prefix, const std::string& path) {
  const auto& L = logger::L(ctx);
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string dest = fmt::format("{}/{}_{}", SentFolder(), prefix, name);
  L.Debugf("Moving {} to {}", path, dest);
  if (const int e = MoveFile(path, dest); e != 0) {
    L.Debugf("Failed to move {} to {}: {}", path, dest, std::strerror(e));
    return Fail(4100, fmt::format("Failed to move {}: {}", name, std::strerror(e)));
  }
  return {};
}

}  // namespace zm::chat::oldzmmigration
