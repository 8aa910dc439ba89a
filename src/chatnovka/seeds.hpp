// The chat-server directory: the 25 servers' TCP addresses and websocket ports, taken from the
// cache file ".chat.cache" while it is younger than 7 days, else from the TXT records of the
// three seed names (one record "index ip:port wsport" per server), adopted when at least three
// seeds give a complete list and two of them agree, and then written to the cache.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "chatnovka/lists.hpp"
#include "perror/perror.hpp"
#include "tasks/channel.hpp"

namespace zm::chatnovka {

// A cache file older than this is deleted and the seeds are asked.
inline constexpr int64_t kCacheValiditySeconds = 7 * 24 * 3600;

struct Seed {
  std::string Name;
  bool Success = false;
  std::array<std::string, TOTAL_NOVKAS> PrimaryNovkas;
  std::array<int, TOTAL_NOVKAS> WSPorts{};
  std::string Hash;

  // The look-up of the name's TXT records and their parse.
  Result<> Init();
  // The parse alone: the records set the entries (the last valid one for an index wins), then
  // every index must have an address (4166) and the hash is computed.
  Result<> ParseRecords(const std::vector<std::string>& records);
};

// SHA-1 (hex) of the 25 entries, each "address:wsport" and a line break.
std::string SeedHash(const std::array<std::string, TOTAL_NOVKAS>& primary, const std::array<int, TOTAL_NOVKAS>& ports);

// The seeds of the last look-up, in SEEDS order.
std::vector<Seed> SeedsSnapshot();

Result<> InitSeeds();
Result<> CheckCache();
void SaveCache(const std::array<std::string, TOTAL_NOVKAS>& primary, const std::array<int, TOTAL_NOVKAS>& ports);
// Runs Init of the seed and answers its name on success, "" on failure.
void InitSeed(Seed& seed, tasks::Channel<std::string>& answers);
// ROOT_PATH "/.chat.cache".
std::string CachePath();

// ---- Seams ----
// How TXT records of a name are looked up (each record's strings joined); the resolver by default.
using TxtLookup = std::function<Result<std::vector<std::string>>(const std::string& name)>;
void SetTxtLookup(TxtLookup f);
// The seed names (SEEDS unless set; empty restores).
void SetSeedNames(std::vector<std::string> names);

}  // namespace zm::chatnovka
