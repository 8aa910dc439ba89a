/*
 * Keeps one mutex-guarded table of servers: start-up copies the configured addresses into it, and
 * later calls fill, empty or copy out one active slot under the same lock.
 */
#include "novka/serverlist.hpp"

#include "config/config.hpp"

namespace zm::novka {

ServerList NovkaList;

std::string ServerList::ActiveAddress(int i) const {
  std::lock_guard g(Mutex);
  if (i < 0 || i >= TOTAL_NOVKAS || !ActiveNovkaList[i]) return {};
  return *ActiveNovkaList[i];
}

void ServerList::SetActivePrimary(int i) {
  if (i < 0 || i >= TOTAL_NOVKAS) return;
  std::lock_guard g(Mutex);
  // The configured list may hold fewer than 25 addresses: with 20 entries, slot 24 is emptied
  // instead of reading past the end.
  if (static_cast<size_t>(i) < PrimaryNovkaList.size()) {
    ActiveNovkaList[i] = PrimaryNovkaList[i];
  } else {
    ActiveNovkaList[i].reset();
  }
}

void ServerList::ClearActive(int i) {
  if (i < 0 || i >= TOTAL_NOVKAS) return;
  std::lock_guard g(Mutex);
  ActiveNovkaList[i].reset();
}

void InitNOVKAList() {
  auto local = config::LocalNovkas.load().value_or(std::vector<std::string>{});
  std::lock_guard g(NovkaList.Mutex);
  NovkaList.PrimaryNovkaList = local;
  NovkaList.BackupNovkaList = local;
  for (auto& s : NovkaList.ActiveNovkaList) s.reset();
}

}  // namespace zm::novka
