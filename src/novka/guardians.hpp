// The coin-server directory from the guardian hosts: independent web hosts that each publish the
// addresses of the 25 servers for a coin id at "/coin<id>.txt". They are asked in parallel over
// HTTPS (the certificate is always verified; CURL_CA_BUNDLE names another CA file, as for curl),
// three must publish the same directory, and the agreed directory is kept for 72 hours in the
// cache file "._id<coin id>.guardians" in the data root.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"
#include "novka/serverlist.hpp"
#include "perror/perror.hpp"
#include "tasks/channel.hpp"

namespace zm::novka {

// A cache file older than this is dropped.
inline constexpr std::chrono::hours kGuardianCacheLife{72};
// The time limit of one guardian's whole HTTPS request.
inline constexpr std::chrono::milliseconds kGuardianRequestLimit{3000};
// A guardian's answer longer than this is refused; a directory is a few kilobytes.
inline constexpr size_t kMaxGuardianBody = 1 << 20;
// Lines of a directory or of the cache longer than this end the reading.
inline constexpr size_t kMaxDirectoryLine = 64 * 1024;
// Lines of the cache file: 25 primaries, the separator, 25 mirrors.
inline constexpr int kCacheLines = 51;

struct Guardian {
  std::string Name;
  bool Success = false;
  std::vector<std::string> PrimaryNovkas;  // 25, by server index
  std::vector<std::string> BackupNovkas;   // 25, by server index; "" for no mirror
  std::string Hash;

  // Fetches "/coin<id>.txt" and parses it.
  zm::Result<> Init(const Context& ctx, uint16_t coinId);
  // The body of an HTTPS GET of https://<Name><path>.
  zm::Result<std::string> ReadURL(const Context& ctx, std::string_view path);
  // Fills the 25 primaries, the 25 mirrors and the digest from a directory text.
  zm::Result<> SetNovkas(const Context& ctx, std::string_view body);

  void MarkSuccess() { Success = true; }
  bool IsSuccess() const { return Success; }
};

Guardian NewGuardian(std::string name);

// The guardian records of the last InitGuardians, in the configured order.
extern std::vector<Guardian> Guardians;

// One look-up task's message: the guardian's position in Guardians, or none when it failed.
using GuardianQueue = tasks::Channel<std::optional<size_t>>;

// The look-up task's body: Init, then exactly one message on the queue.
void InitGuardian(const Context& ctx, Guardian& g, size_t position, GuardianQueue& queue, uint16_t coinId);

// Fills NovkaList from the cache or from the configured guardians (config::Guardians). The 25
// active slots are emptied first; they stay empty until the monitor's first pass.
zm::Result<> InitGuardians(uint16_t coinId);
zm::Result<> InitGuardians(const Context& ctx, uint16_t coinId);

// ROOT_PATH "/." stem ".guardians".
std::string CachePath(std::string_view stem);
// Loads the cache (at most 72 hours old, exactly 51 valid lines) into NovkaList.
zm::Result<> CheckCache(const Context& ctx, std::string_view stem);
// Writes the cache: a new file in the data root, made durable, then renamed over the old one.
// A failure is logged and returned; InitGuardians goes on without a cache.
zm::Result<> SaveCache(const Context& ctx, std::string_view stem, const std::vector<std::string>& primary,
                   const std::vector<std::string>& backup);

// "IPv4:port" or "[IPv6]:port", port 1 to 65535 in decimal: the form the directory's addresses
// take once resolved, and the only form a cache line may hold.
bool IsValidAddress(std::string_view address);

// The digest two guardians must share: SHA-1 of the 25 primaries and the 25 mirrors, each
// followed by a line feed, so that the same addresses under other servers differ.
std::string DirectoryHash(const std::vector<std::string>& primary, const std::vector<std::string>& backup);

// ---- Seams for tests ----

// The clock the cache's age is measured against (the system clock unless set; nullptr restores).
void SetGuardianClock(std::function<std::chrono::system_clock::time_point()> now);
// The limit of one guardian request (3 seconds unless set; 0 restores).
void SetGuardianRequestLimit(std::chrono::milliseconds limit);

}  // namespace zm::novka
