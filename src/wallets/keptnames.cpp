#include "wallets/keptnames.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

namespace zm::wallets::kept {

namespace {

// A folder's last change must lie this long before the walk: a change of its entries in the
// same tick of the file system's clock as that last one could leave its times as they were.
constexpr int64_t kSettledNs = 2'000'000'000;
// All kept names together stay below this; a walk past it keeps nothing.
constexpr size_t kMaxBytes = size_t{32} << 20;
// Kept for the walks that follow the start-up at once, not for the process's life.
constexpr std::chrono::seconds kKeptFor{60};

}  // namespace

// File systems that set a folder's modification and change times on every change of its
// entries, with a fine clock, and that no other machine changes behind this one's back.
bool KeepsFolderTimes(const std::string& path) {
  struct statfs fs{};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
      return true;
    default:
      return false;
  }
}

namespace {

struct Entry {
  FolderState state;
  std::shared_ptr<const std::string> names;
  std::chrono::steady_clock::time_point kept;
};

std::mutex mu;
std::map<std::string, Entry> folders;
size_t bytes = 0;

void EraseLocked(std::map<std::string, Entry>::iterator it) {
  bytes -= it->second.names->size();
  folders.erase(it);
}

}  // namespace

std::optional<FolderState> StateOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderState{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                     st.st_ctim.tv_nsec};
}

Recorder::Recorder(std::string path) : path_(std::move(path)) {
  auto st = StateOf(path_);
  if (!st || !KeepsFolderTimes(path_)) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t nowNs = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  const int64_t changedNs = st->MtimeSec * 1'000'000'000 + st->MtimeNsec;
  if (nowNs - changedNs < kSettledNs) return;
  before_ = *st;
  usable_ = true;
  // A folder's size is about the bytes of its entries on most of these file systems.
  names_.reserve(static_cast<size_t>(std::clamp<int64_t>(st->Size, 0, kMaxBytes)));
}

void Recorder::Add(std::string_view name) {
  if (!usable_) return;
  if (names_.size() + name.size() + 1 > kMaxBytes) {
    usable_ = false;
    std::string().swap(names_);
    return;
  }
  names_.append(name);
  names_.push_back('\0');
}

void Recorder::Keep() {
  if (!usable_ || StateOf(path_) != before_) return;
  std::lock_guard g(mu);
  if (auto it = folders.find(path_); it != folders.end()) EraseLocked(it);
  if (bytes + names_.size() > kMaxBytes) return;
  bytes += names_.size();
  folders[path_] = Entry{before_, std::make_shared<const std::string>(std::move(names_)),
                         std::chrono::steady_clock::now()};
  usable_ = false;
}

bool EachKeptName(const std::string& path, const std::function<void(std::string_view)>& fn, bool consume) {
  std::shared_ptr<const std::string> names;
  {
    std::lock_guard g(mu);
    auto it = folders.find(path);
    if (it == folders.end()) return false;
    if (std::chrono::steady_clock::now() - it->second.kept > kKeptFor || StateOf(path) != it->second.state) {
      EraseLocked(it);
      return false;
    }
    names = it->second.names;
    if (consume) EraseLocked(it);
  }
  const std::string_view all(*names);
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    fn(all.substr(at, end - at));
    at = end + 1;
  }
  return true;
}

void DropAll() {
  std::lock_guard g(mu);
  folders.clear();
  bytes = 0;
}

size_t KeptCount() {
  std::lock_guard g(mu);
  return folders.size();
}

}  // namespace zm::wallets::kept
