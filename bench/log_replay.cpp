// The logging cost of an operation, replayed: writes LINES lines of about BYTES bytes in all (as
// main.log counts them) through the wallet's own logger, with a request id as an API request's
// lines carry, into a fresh main.log and simple.log in DIR. INFO of them are at info level (they
// reach simple.log too), the rest at debug, shaped like a health check's lines: per coin, one line
// for each of the 25 servers, and the lines of reading, grading and moving its file. When the lines
// counted are longer on average, each is padded to their size. Waits until every line is in its
// file and the rotated files are packed, then prints the process's CPU seconds (user + system,
// every thread: the writer and the packing included) and the wall seconds.
//
// With "raw" the lines are not logged but made beforehand, 8 MiB of them shaped as main.log's, and
// the same bytes are handed to main.log's file writer (same size limit, backups and packing) in
// the logger's writes of up to 256 KiB: the cost of putting those bytes into files, which no
// logger can go below.
//
//   zm-log-replay DIR LINES BYTES [INFO=0] [raw]
//   prints: "cpu 1.234 s wall 2.345 s lines N"
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string_view>
#include <string>

#include "logger/logger.hpp"
#include "lumber/lumber.hpp"

namespace {

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

constexpr int kServers = 25;
constexpr int kPerCoin = kServers + 7;

// The raw floor: BYTES of main.log-shaped lines written and packed by main.log's file writer.
int Raw(const std::string& dir, long long lines, long long bytes) {
  const long long average = bytes / lines;
  std::string block;
  const size_t kBlock = 8u << 20;
  for (long long i = 0; block.size() < kBlock; i++) {
    std::string line = "2027-01-04 17:00:00." + std::to_string(100 + i % 900) +
                       " DEBUG novka/detect.cpp:36 health-0123456789ab  R" + std::to_string(i % kServers) +
                       " coin 0:" + std::to_string(1000000 + i / kPerCoin) + " an";
    if (static_cast<long long>(line.size()) + 1 < average) line.append(static_cast<size_t>(average) - line.size() - 1, ' ');
    block += line;
    block += '\n';
  }
  zm::lumber::Logger out;
  out.Filename = dir + "/main.log";
  out.MaxSize = 25;
  out.MaxAge = 30;
  out.MaxBackups = 5;
  out.Compress = true;
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = CpuSeconds();
  constexpr size_t kWrite = 256u << 10;
  long long left = bytes;
  size_t at = 0;
  while (left > 0) {
    size_t n = std::min<size_t>({kWrite, static_cast<size_t>(left), block.size() - at});
    const size_t cut = std::string_view(block).substr(at, n).rfind('\n');
    if (cut != std::string_view::npos && at + n < block.size()) n = cut + 1;
    if (auto r = out.Write(std::string_view(block).substr(at, n)); !r) {
      std::fprintf(stderr, "%s\n", r.error().Message.c_str());
      return 1;
    }
    left -= static_cast<long long>(n);
    at = at + n >= block.size() ? 0 : at + n;
  }
  out.WaitForCleanup();
  const double cpu = CpuSeconds() - c0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("cpu %.3f s wall %.3f s lines %lld\n", cpu, wall, lines);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DIR LINES BYTES [INFO]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const long long lines = std::atoll(argv[2]), bytes = std::atoll(argv[3]);
  const long long info = argc > 4 ? std::atoll(argv[4]) : 0;
  if (lines <= 0 || bytes <= 0 || info < 0 || info > lines) {
    std::fprintf(stderr, "LINES and BYTES must be positive, INFO at most LINES\n");
    return 2;
  }
  if (argc > 5 && std::string(argv[5]) == "raw") return Raw(dir, lines, bytes);
  if (auto r = zm::logger::Init(dir, false); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message.c_str());
    return 1;
  }
  zm::Context ctx = zm::logger::SetContext({}, "health");
  const auto& L = zm::logger::L(ctx);
  const std::string wallet = dir + "/Wallets/Default";
  const std::string pown(kServers, 'p');
  // The lines' own average: about 95 bytes with this folder's path; the rest is padding.
  const long long average = bytes / lines;
  const long long own = 95 + static_cast<long long>(wallet.size()) / 4;
  const std::string pad(static_cast<size_t>(average > own ? average - own : 0), ' ');
  const long long every = info > 0 ? lines / info : 0;
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = CpuSeconds();
  long long infos = 0;
  for (long long i = 0; i < lines; i++) {
    const long long sn = 1000000 + i / kPerCoin;
    const int k = static_cast<int>(i % kPerCoin);
    if (every > 0 && infos < info && i % every == 0) {
      L.Infof("Coin {} moved to Fracked{}", sn, pad);
      infos++;
    } else if (k < kServers) {
      L.Debugf("R{} coin {:x}:{} an{}", k, 0, sn, pad);
    } else if (k == kServers) {
      L.Debugf("Getting folder for #{}, {}{}", sn, "Authentic", pad);
    } else if (k == kServers + 1) {
      L.Debugf("Reading Coin {}: {}/Bank/0.{}.bin{}", sn, wallet, sn, pad);
    } else if (k == kServers + 2) {
      L.Debugf("Read coin dn {:x} {}: {}, {}{}", 0, sn, pown, "Authentic", pad);
    } else if (k == kServers + 3) {
      L.Debugf("Checking path {}/Fracked/0.{}.bin{}", wallet, sn, pad);
    } else if (k == kServers + 4) {
      L.Debugf("Coin d{:x} #{}: {} ({}){}", 0, sn, "Fracked", pown, pad);
    } else if (k == kServers + 5) {
      L.Debugf("Getting folder for #{}, {}{}", sn, "Fracked", pad);
    } else {
      L.Debugf("Moving coin {} targetDir {}/Fracked{}", sn, wallet, pad);
    }
  }
  zm::logger::WaitForLogCleanup();
  const double cpu = CpuSeconds() - c0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("cpu %.3f s wall %.3f s lines %lld\n", cpu, wall, lines);
  return 0;
}
