// The program's process-wide settings as named values, the data root, and config.toml.
// Values are read and written from several threads: each is a Setting, whose load and store
// are atomic (a reader sees the old or the new value, never a torn one).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace zm::config {

template <class T, bool Atomic = std::is_trivially_copyable_v<T>>
class Setting;

template <class T>
class Setting<T, true> {
 public:
  constexpr explicit Setting(T v) : v_(v) {}
  T load() const { return v_.load(std::memory_order_acquire); }
  void store(T v) { v_.store(v, std::memory_order_release); }
  operator T() const { return load(); }

 private:
  std::atomic<T> v_;
};

template <class T>
class Setting<T, false> {
 public:
  explicit Setting(T v) : v_(std::move(v)) {}
  T load() const {
    std::lock_guard g(m_);
    return v_;
  }
  void store(T v) {
    std::lock_guard g(m_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex m_;
  T v_;
};

inline constexpr const char* VERSION = "24.11.19";

extern Setting<uint16_t> COIN_ID;
extern Setting<std::string> TOPDIR;
extern Setting<std::string> ROOT_PATH;
extern Setting<bool> IS_CHAT;
extern Setting<bool> IS_SPECTREL_CHAT;
extern Setting<int> HTTP_PORT;
extern Setting<int64_t> HTTP_TIMEOUT;
extern Setting<std::string> DEFAULT_DOMAIN;
extern Setting<int64_t> MAX_NOTES_TO_SEND;
extern Setting<std::string> EXPORT_BACKGROUND;
extern Setting<std::string> BRAND_COLOR;
extern Setting<std::vector<std::string>> Guardians;
// Absent (never set) is kept apart from an empty list that was set.
extern Setting<std::optional<std::vector<std::string>>> LocalNovkas;
extern Setting<std::string> PROTOCOL_MODE;
extern Setting<bool> SERIAL_MODE;
extern Setting<bool> HTTP_MODE;
extern Setting<int64_t> DEFAULT_TIMEOUT_MULT;
extern Setting<int64_t> ECHO_TIMEOUT_MULT;
extern Setting<int64_t> PUBLIC_CHANGE_SN;
extern Setting<bool> ENCRYPTION_DISABLED;
extern Setting<bool> USE_LOCAL_NOVKAS;
extern Setting<std::string> ADMIN_KEY;
extern Setting<bool> IS_DOING_ASYNC;

// The 15 denomination codes (exponents -8 to 6), smallest first.
inline constexpr uint8_t AllDenominations[15] = {248, 249, 250, 251, 252, 253, 254, 255, 0, 1, 2, 3, 4, 5, 6};

// Command-line values, written before any other task exists.
extern Setting<bool> CmdDebug;
extern Setting<bool> CmdCli;
extern Setting<std::string> CmdCliPort;
extern Setting<bool> CmdHelp;
extern Setting<std::string> CmdUIPath;
extern Setting<bool> CmdVersion;

}  // namespace zm::config
