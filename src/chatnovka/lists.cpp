#include "chatnovka/lists.hpp"

namespace zm::chatnovka {

namespace {

std::mutex mu;
ChatLists lists;  // guarded by mu

bool InRange(int i) { return i >= 0 && i < TOTAL_NOVKAS; }

}  // namespace

ChatLists Snapshot() {
  std::lock_guard g(mu);
  return lists;
}

std::string ActiveAddress(int i) {
  if (!InRange(i)) return {};
  std::lock_guard g(mu);
  return lists.Active[static_cast<size_t>(i)] ? lists.Primary[static_cast<size_t>(i)] : std::string{};
}

int WSPort(int i) {
  if (!InRange(i)) return 0;
  std::lock_guard g(mu);
  return lists.WSPorts[static_cast<size_t>(i)];
}

void SetPrimary(const std::array<std::string, TOTAL_NOVKAS>& primary, const std::array<int, TOTAL_NOVKAS>& ports) {
  std::lock_guard g(mu);
  lists.Primary = primary;
  lists.WSPorts = ports;
  for (size_t i = 0; i < lists.Active.size(); i++)
    if (lists.Primary[i].empty()) lists.Active[i] = false;
}

void SetActive(int i, bool active) {
  if (!InRange(i)) return;
  std::lock_guard g(mu);
  auto k = static_cast<size_t>(i);
  lists.Active[k] = active && !lists.Primary[k].empty();
}

void ActivateAll() {
  std::lock_guard g(mu);
  for (size_t i = 0; i < lists.Active.size(); i++) lists.Active[i] = !lists.Primary[i].empty();
}

void ClearActive() {
  std::lock_guard g(mu);
  lists.Active.fill(false);
}

void InitNOVKAList() {
  std::lock_guard g(mu);
  lists = ChatLists{};
}

}  // namespace zm::chatnovka
