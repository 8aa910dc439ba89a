// The client of the servers' file store: folders and objects under slash-separated paths. No
// server holds an object whole: it is cut into 25 parity stripes and server i keeps stripe i.
// Every failure of a store command is 4216 with the operation's prefix.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "novka/filestore.hpp"
#include "tasks/tasks.hpp"
#include "worker/worker.hpp"

namespace zm::fs {

using novka::FolderItem;
using novka::LsFolderResult;

class NOVKAFS : public worker::Worker {
 public:
  NOVKAFS() = default;
  // The task's queue and the task, or neither.
  NOVKAFS(tasks::ProgressChan ch, tasks::TaskPtr task) : Worker(ch), Task(std::move(task)) {}

  tasks::TaskPtr Task;

  Result<> MkDir(const Context& ctx, const std::string& path) const;
  Result<> RmDir(const Context& ctx, const std::string& path) const;
  // Items sorted by type, then name.
  Result<LsFolderResult> LsDir(const Context& ctx, const std::string& path) const;
  Result<LsFolderResult> LsDirAll(const Context& ctx, uint32_t user, const std::string& path) const;
  // Stores the local file at localPath; refused before sending when its stripes could not bring
  // it back whole (a last byte 0x00) or do not fit one request.
  Result<> PutObject(const Context& ctx, const std::string& path, const std::string& localPath) const;
  Result<std::vector<uint8_t>> GetObject(const Context& ctx, const std::string& path) const;
  Result<> RmObject(const Context& ctx, const std::string& path) const;
};

// The stripes as the servers sent them, with those whose length differs from the one most
// servers sent emptied (taken as missing): one stale server must not make the object unreadable.
void DropOddStripes(const Context& ctx, std::vector<std::vector<uint8_t>>& stripes);

}  // namespace zm::fs
