// The process-wide list of the 25 coin servers: their primary and mirror addresses, and the
// active slots that say which servers commands may use. The slots start empty (every server
// unavailable) and are changed only under the list's mutex.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zm::novka {

inline constexpr int TOTAL_NOVKAS = 25;

struct ServerList {
  // Slot i holds server i's primary or mirror address, or nothing when it is unavailable.
  // Guarded by Mutex.
  std::array<std::optional<std::string>, TOTAL_NOVKAS> ActiveNovkaList;
  // Written once at start-up (under Mutex as well), then only read.
  std::vector<std::string> PrimaryNovkaList;
  std::vector<std::string> BackupNovkaList;
  mutable std::mutex Mutex;

  // The address of slot i under the lock; empty for an unavailable slot or an index outside.
  std::string ActiveAddress(int i) const;
  // Slot i onto primary entry i (stays empty when there is none); slot i emptied.
  void SetActivePrimary(int i);
  void ClearActive(int i);
};

extern ServerList NovkaList;

// Fills NovkaList from the configured local addresses: they serve as both the primary and the
// mirror list; all 25 active slots start empty.
void InitNOVKAList();

}  // namespace zm::novka
