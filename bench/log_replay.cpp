// The logging cost of an operation, replayed: writes LINES lines of BYTES bytes in all (as main.log
// counts them) through the wallet's own logger into a fresh main.log and simple.log in DIR, of which
// INFO lines are at info level (they reach simple.log too), the rest at debug. Each debug line is
// shaped like a server's per-coin line, padded so that the lines average the given size. Waits
// until every line is in its file and the rotated files are packed, then prints the process's CPU
// seconds (user + system, every thread: the writer and the packing included) and the wall seconds.
//
//   zm-log-replay DIR LINES BYTES [INFO=0]
//   prints: "cpu 1.234 s wall 2.345 s lines N bytes M"
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "logger/logger.hpp"

namespace {

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The bytes of a line around its message: "2024-11-19 14:03:07.045 DEBUG novka/detect.cpp:36  " and
// the line end, as this program's own call writes them.
size_t Overhead(const char* level) {
  return std::string("2024-11-19 14:03:07.045 ").size() + std::string(level).size() + 1 +
         std::string("bench/log_replay.cpp:NN").size() + 2 + 1;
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
  if (auto r = zm::logger::Init(dir, false); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message.c_str());
    return 1;
  }
  const auto& L = zm::logger::L();
  // Each line's message: "R{} coin {:x}:{} an" and padding up to the average size.
  const long long average = bytes / lines;
  const long long base = static_cast<long long>(Overhead("DEBUG") + std::string("R12 coin 0:1234567 an").size());
  const std::string pad(static_cast<size_t>(average > base ? average - base : 0), '.');
  const long long every = info > 0 ? lines / info : 0;
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = CpuSeconds();
  long long infos = 0;
  for (long long i = 0; i < lines; i++) {
    if (every > 0 && infos < info && i % every == 0) {
      L.Infof("Coin {}:{} moved to Fracked{}", i % 25, 1000000 + i, pad);
      infos++;
    } else {
      L.Debugf("R{} coin {:x}:{} an{}", i % 25, 0, 1000000 + i % 9000000, pad);
    }
  }
  zm::logger::WaitForLogCleanup();
  const double cpu = CpuSeconds() - c0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("cpu %.3f s wall %.3f s lines %lld bytes %lld\n", cpu, wall, lines, lines * (base + static_cast<long long>(pad.size())));
  return 0;
}
