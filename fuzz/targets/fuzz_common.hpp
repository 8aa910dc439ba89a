// What every fuzz target shares: the invariant check that ends the run with a message, the
// splitting of one input into parts, the silent logger context, a scratch folder of the run and
// a loopback listener for the targets that play a server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "logger/logger.hpp"

namespace zm::fuzz {

// A broken invariant is a finding: abort so the driver keeps the input.
#define ZM_FUZZ_CHECK(cond)                                                                  \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #cond);    \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

// The input read front to back: a few control bytes, then the rest as the outside bytes.
class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d, n) {}
  uint8_t Byte() {
    if (pos_ >= d_.size()) return 0;
    return d_[pos_++];
  }
  std::span<const uint8_t> Rest() const { return d_.subspan(pos_); }
  std::string_view RestText() const {
    auto r = Rest();
    return {reinterpret_cast<const char*>(r.data()), r.size()};
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

inline std::string_view Text(const uint8_t* d, size_t n) { return {reinterpret_cast<const char*>(d), n}; }

// The logger before Init writes nothing: lines are still built, never written.
inline const Context& Ctx() {
  static Context c{};
  return c;
}

// A fresh folder of this run, in memory where /dev/shm exists, removed at exit.
inline std::filesystem::path ScratchFolder(std::string_view tag) {
  namespace fs = std::filesystem;
  static fs::path dir;  // one per target program
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  dir = base / ("zm-fuzz-" + std::string(tag) + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::atexit([] { fs::remove_all(dir); });
  return dir;
}

// A listening TCP socket on a free loopback port: its descriptor and the port.
inline std::pair<int, int> LoopbackListener();

// A server on a free loopback port: serve(listener) runs on a thread of its own for the whole
// run. Returns the port.
inline int ServeOnLoopback(void (*serve)(int listener)) {
  const auto [l, port] = LoopbackListener();
  std::thread(serve, l).detach();
  return port;
}

inline std::pair<int, int> LoopbackListener() {
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 8) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  return {l, ntohs(a.sin_port)};
}

}  // namespace zm::fuzz
