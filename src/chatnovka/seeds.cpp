#include "chatnovka/seeds.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "chat/config/config.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"
#include "utils/dns.hpp"
#include "utils/utils.hpp"

namespace zm::chatnovka {

namespace {

std::mutex mu;
std::vector<Seed> seeds;  // guarded by mu
// A seed's look-up is bounded so that a silent resolver holds start-up a few seconds at most.
constexpr auto kTxtTimeout = std::chrono::milliseconds(3000);

Result<std::vector<std::string>> ResolverTxt(const std::string& name) {
  utils::DnsOptions o;
  o.timeout = kTxtTimeout;
  return utils::LookupTXT(name, o);
}

TxtLookup lookup = ResolverTxt;  // guarded by mu
std::vector<std::string> names;  // guarded by mu; empty: SEEDS

// How long start-up waits for the seeds' answers at most.
constexpr auto kSeedWait = std::chrono::seconds(5);

std::vector<std::string> SplitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// A whole decimal integer, an optional sign before it.
bool ToInt(std::string_view s, int64_t& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

std::string Trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(a, b - a + 1));
}

bool IsIp(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Result<std::vector<std::string>> Lookup(const std::string& name) {
  TxtLookup f;
  {
    std::lock_guard g(mu);
    f = lookup;
  }
  if (!f) return Fail(4100, "No resolver");
  return f(name);
}

std::vector<std::string> SeedNames() {
  std::lock_guard g(mu);
  if (!names.empty()) return names;
  return {chat::config::SEEDS.begin(), chat::config::SEEDS.end()};
}

}  // namespace

std::string CachePath() { return ::zm::config::ROOT_PATH.load() + "/.chat.cache"; }

void SetTxtLookup(TxtLookup f) {
  std::lock_guard g(mu);
  lookup = f ? std::move(f) : TxtLookup(ResolverTxt);
}

void SetSeedNames(std::vector<std::string> n) {
  std::lock_guard g(mu);
  names = std::move(n);
}

std::vector<Seed> SeedsSnapshot() {
  std::lock_guard g(mu);
  return seeds;
}

std::string SeedHash(const std::array<std::string, TOTAL_NOVKAS>& primary, const std::array<int, TOTAL_NOVKAS>& ports) {
  // Each entry ends with a line break, so that "...:655" + "35.0.0.2:..." and "...:6553" +
  // "5.0.0.2:..." never hash alike.
  std::string text;
  for (size_t i = 0; i < primary.size(); i++) text += fmt::format("{}:{}\n", primary[i], ports[i]);
  return utils::GetHash(text);
}

Result<> Seed::ParseRecords(const std::vector<std::string>& records) {
  const auto& L = logger::L();
  for (const auto& raw : records) {
    std::string rec = Trim(raw);
    L.Debugf("txt {} ({})", rec, Name);
    auto parts = SplitOn(rec, ' ');
    if (parts.size() != 3) {
      L.Warnf("Skipping corrupted entry {} (0)", rec);
      continue;
    }
    int64_t idx = 0;
    if (!ToInt(parts[0], idx)) {
      L.Warnf("Skipping corrupted entry {} (1)", rec);
      continue;
    }
    if (idx < 0 || idx >= TOTAL_NOVKAS) {
      L.Warnf("Skipping corrupted entry {} (ridx1)", rec);
      continue;
    }
    auto hp = SplitOn(parts[1], ':');
    if (hp.size() != 2) {
      L.Warnf("Skipping corrupted entry {} (2)", rec);
      continue;
    }
    int64_t port = 0;
    if (!ToInt(hp[1], port)) {
      L.Warnf("Skipping corrupted entry {} (3)", rec);
      continue;
    }
    if (hp[0].empty() || !IsIp(hp[0]) || port < 1 || port > 65535) {
      L.Warnf("Skipping corrupted entry {} (4)", rec);
      continue;
    }
    int64_t ws = 0;
    if (!ToInt(parts[2], ws) || ws < INT32_MIN || ws > INT32_MAX) {
      L.Warnf("Skipping corrupted entry {} (5)", rec);
      continue;
    }
    PrimaryNovkas[static_cast<size_t>(idx)] = fmt::format("{}:{}", hp[0], port);
    WSPorts[static_cast<size_t>(idx)] = static_cast<int>(ws);
  }
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    if (PrimaryNovkas[static_cast<size_t>(i)].empty()) {
      L.Debugf("Primary novka {} not found", i);
      return Fail(4166, fmt::format("Primary Novka {} not found", i));
    }
  }
  Hash = SeedHash(PrimaryNovkas, WSPorts);
  L.Debugf("{} initialized", Name);
  return {};
}

Result<> Seed::Init() {
  const auto& L = logger::L();
  L.Debugf("Requesting TXT from {}", Name);
  std::vector<std::string> records;
  if (auto r = Lookup(Name)) {
    records = std::move(*r);
  } else {
    L.Errorf("Failed to query TXT of {}", Name);
  }
  return ParseRecords(records);
}

void InitSeed(Seed& seed, tasks::Channel<std::string>& answers) {
  answers.Send(seed.Init() ? seed.Name : std::string{});
}

Result<> CheckCache() {
  const auto& L = logger::L();
  const std::string path = CachePath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) L.Debug("Cache file does not exist");
    return Fail(4097, "Failed to stat cache file");
  }
  L.Debug("Found Seed Cache File");
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now > st.st_mtime + kCacheValiditySeconds) {
    L.Debug("Cache expired");
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return Fail(4097, "Cache expired");
  }
  L.Debug("Using Cache File");
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    L.Errorf("Failed to open cache file {}: {}", path, std::strerror(errno));
    return Fail(4100, fmt::format("Failed to open cache file {}", path));
  }
  std::array<std::string, TOTAL_NOVKAS> primary;
  std::array<int, TOTAL_NOVKAS> ports{};
  std::string line;
  for (int k = 0; k < TOTAL_NOVKAS && std::getline(f, line); k++) {
    auto parts = SplitOn(line, ' ');
    if (parts.size() != 2) return Fail(4100, "Failed to parse cache file");
    int64_t ws = 0;
    if (!ToInt(parts[1], ws) || ws < INT32_MIN || ws > INT32_MAX)
      return Fail(4100, "Failed to parse cache file and websocket ports");
    primary[static_cast<size_t>(k)] = parts[0];
    ports[static_cast<size_t>(k)] = static_cast<int>(ws);
  }
  if (f.bad()) {
    L.Errorf("Failed to read cache file {}: {}", path, std::strerror(errno));
    return Fail(4100, fmt::format("Failed to read cache file {}", path));
  }
  SetPrimary(primary, ports);
  return {};
}

void SaveCache(const std::array<std::string, TOTAL_NOVKAS>& primary, const std::array<int, TOTAL_NOVKAS>& ports) {
  const auto& L = logger::L();
  const std::string path = CachePath();
  std::string text;
  for (size_t i = 0; i < primary.size(); i++) text += fmt::format("{} {}\n", primary[i], ports[i]);
  // Written whole to a temporary file and renamed over, so a torn write never leaves a short cache.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) {
      L.Errorf("Failed to open cache file {}: {}", tmp, std::strerror(errno));
      return;
    }
    f << text;
    f.flush();
    if (!f) {
      L.Errorf("Failed to write cache file {}", tmp);
      std::filesystem::remove(tmp);
      return;
    }
  }
  ::chmod(tmp.c_str(), 0644);
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    L.Errorf("Failed to open cache file {}: {}", path, ec.message());
    std::filesystem::remove(tmp, ec);
  }
}

Result<> InitSeeds() {
  const auto& L = logger::L();
  {
    std::lock_guard g(mu);
    seeds.clear();
  }
  ClearActive();
  if (CheckCache()) {
    L.Debug("NOVKA initialized from the Cache File");
    return {};
  }

  auto seedNames = SeedNames();
  auto answers = std::make_shared<tasks::Channel<std::string>>(seedNames.size() + 1);
  std::vector<std::shared_ptr<Seed>> mine;
  for (const auto& n : seedNames) {
    auto s = std::make_shared<Seed>();
    s->Name = n;
    mine.push_back(s);
    // Each look-up writes only its own seed; a look-up still running when start-up stops
    // waiting keeps its seed and queue alive until it ends.
    std::thread([s, answers] { InitSeed(*s, *answers); }).detach();
  }
  std::vector<std::string> succeeded;
  auto deadline = std::chrono::steady_clock::now() + kSeedWait;
  for (size_t k = 0; k < seedNames.size(); k++) {
    std::string name;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() ||
        answers->ReceiveFor(name, left) != tasks::RecvStatus::Value)
      break;
    if (name.empty()) continue;
    L.Debugf("Seed {} Added", name);
    succeeded.push_back(name);
  }
  std::vector<Seed> done;
  for (const auto& s : mine) {
    Seed copy;
    copy.Name = s->Name;
    if (std::find(succeeded.begin(), succeeded.end(), s->Name) != succeeded.end()) {
      copy = *s;  // its task has finished: it answered
      copy.Success = true;
    }
    done.push_back(std::move(copy));
  }
  {
    std::lock_guard g(mu);
    seeds = done;
  }
  if (succeeded.size() < 3) {
    L.Errorf("Too few Seeds initialized. It is not enough to continue");
    return Fail(4165, "Too few Seeds initialized");
  }
  std::map<std::string, int> counts;
  for (const auto& s : done) {
    if (!s.Success) continue;
    if (++counts[s.Hash] < 2) continue;
    L.Debug("At least two valid Seeds Found");
    L.Debugf("Initialized {} Seeds", succeeded.size());
    SetPrimary(s.PrimaryNovkas, s.WSPorts);
    SaveCache(s.PrimaryNovkas, s.WSPorts);
    return {};
  }
  return Fail(4165, "Failed to find at least three same config host.txt files on the Seeds");
}

}  // namespace zm::chatnovka
