// The names the start-up's walk of the folders read, kept for the walks that follow it at once.
// The start-up settles unfinished writes in one walk of every folder; the first choice of the
// encryption coin and the first wallet list then walk Bank, Fracked and Limbo again. A kept
// folder serves those walks instead, for as long as the folder's own state (its inode, size,
// modification and change times) is the one the start-up walk saw. A folder is kept only when
// that state held still across the walk and its last change lay a while before it, so that any
// later change of its entries shows in its times; and only on local file systems that keep such
// times for folders.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zm::wallets::kept {

struct FolderState {
  uint64_t Dev = 0, Ino = 0;
  int64_t Size = 0, MtimeSec = 0, MtimeNsec = 0, CtimeSec = 0, CtimeNsec = 0;
  bool operator==(const FolderState&) const = default;
};
// Whether the file system of path is one whose folders may be kept (local, folder times kept).
bool KeepsFolderTimes(const std::string& path);
// The folder's state now; none when it cannot be read.
std::optional<FolderState> StateOf(const std::string& path);

// A walk of the folder at path whose names may be kept: each name is handed to Add, then Keep
// keeps them when the folder held still and may be kept at all.
class Recorder {
 public:
  explicit Recorder(std::string path);
  void Add(std::string_view name);
  void Keep();

 private:
  std::string path_;
  std::string names_;  // each name followed by a NUL
  bool usable_ = false;
  FolderState before_;
};

// Calls fn with each kept name of the folder at path and answers true, when it is kept and
// unchanged; a kept folder that changed, or was kept over a minute ago, is dropped unused. With
// consume it is dropped after the walk too.
bool EachKeptName(const std::string& path, const std::function<void(std::string_view)>& fn, bool consume);

// Drops every kept folder.
void DropAll();
// How many folders are kept (for tests).
size_t KeptCount();

}  // namespace zm::wallets::kept
