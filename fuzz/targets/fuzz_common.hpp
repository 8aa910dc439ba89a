// What every fuzz target shares: the invariant check that ends the run with a message, the
// splitting of one input into parts, and the silent logger context.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace zm::fuzz
