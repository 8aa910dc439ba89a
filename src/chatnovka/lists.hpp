// The process-wide chat-server lists: each server's TCP address (the primary list), its
// websocket port, and its active entry, which refers to the primary address while the server is
// available and is empty while it is marked unavailable. One mutex guards all three. Every
// edition starts with 25 empty entries in each; an active entry never refers to an empty address.
#pragma once

#include <array>
#include <mutex>
#include <string>

namespace zm::chatnovka {

inline constexpr int TOTAL_NOVKAS = 25;

struct ChatLists {
  std::array<std::string, TOTAL_NOVKAS> Primary;  // "" = no address
  std::array<int, TOTAL_NOVKAS> WSPorts{};
  std::array<bool, TOTAL_NOVKAS> Active{};
};

// A copy of the three lists, taken under the lock.
ChatLists Snapshot();
// Server i's active address ("" when unavailable, without an address, or i outside 0..24).
std::string ActiveAddress(int i);
// Server i's websocket port (0 when none).
int WSPort(int i);
// The primary list and the websocket ports replaced; the active entries are left alone, except
// that an entry whose address became empty is emptied.
void SetPrimary(const std::array<std::string, TOTAL_NOVKAS>& primary, const std::array<int, TOTAL_NOVKAS>& ports);
// Entry i made to refer to its primary address (stays empty without one), or emptied.
void SetActive(int i, bool active);
// Every entry made to refer to its primary address (empty ones stay empty).
void ActivateAll();
// Every active entry emptied.
void ClearActive();
// 25 empty active entries, 25 empty addresses, 25 zero websocket ports.
void InitNOVKAList();

}  // namespace zm::chatnovka
