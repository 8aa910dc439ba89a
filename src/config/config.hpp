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
#include <string_view>
#include <vector>

#include "config/plain_error.hpp"
#include "perror/perror.hpp"

namespace zm::config {

template <class T, bool Atomic = std::is_trivially_copyable_v<T>>
class Setting;

template <class T>
class Setting<T, true> {
 public:
  constexpr explicit Setting(T v) : v_(v) {}
  T load() const { return v_.load(std::memory_order_acquire); }
  void store(T v) { v_.store(v, std::memory_order_release); }
  T exchange(T v) { return v_.exchange(v, std::memory_order_acq_rel); }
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
// The chat editions' page where tokens are bought, named in the "Not enough coins" answer (the
// page may show it as a link): config.toml's purchase_address when that is an https:// address.
inline constexpr const char* kDefaultPurchaseAddress = "https://zelmark.com/chat/tokens";
extern Setting<std::string> PURCHASE_ADDRESS;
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

// Holds IS_DOING_ASYNC for one fix or health check: taken in one atomic step, so two such tasks
// never run together, and released on every way out.
class AsyncLease {
 public:
  AsyncLease() = default;
  AsyncLease(AsyncLease&& o) noexcept : held_(o.held_) { o.held_ = false; }
  AsyncLease& operator=(AsyncLease&& o) noexcept {
    if (this != &o) {
      Release();
      held_ = o.held_;
      o.held_ = false;
    }
    return *this;
  }
  AsyncLease(const AsyncLease&) = delete;
  AsyncLease& operator=(const AsyncLease&) = delete;
  ~AsyncLease() { Release(); }
  bool Held() const { return held_; }
  void Release() {
    if (held_) {
      held_ = false;
      IS_DOING_ASYNC.store(false);
    }
  }
  // Takes the flag, or answers an empty lease when another task holds it.
  static AsyncLease TryTake() {
    AsyncLease l;
    l.held_ = !IS_DOING_ASYNC.exchange(true);
    return l;
  }

 private:
  bool held_ = false;
};

// The 15 denomination codes (exponents -8 to 6), smallest first.
inline constexpr uint8_t AllDenominations[15] = {248, 249, 250, 251, 252, 253, 254, 255, 0, 1, 2, 3, 4, 5, 6};

// Command-line values, written before any other task exists.
extern Setting<bool> CmdDebug;
extern Setting<bool> CmdCli;
extern Setting<std::string> CmdCliPort;
extern Setting<bool> CmdHelp;
extern Setting<std::string> CmdUIPath;
extern Setting<bool> CmdVersion;

// Puts every value above back to its built-in value (tests).
void ResetToBuiltIn();

// The built-in texts of a new config.toml.
inline constexpr const char* kDefaultTitle = "Zelmark Desktop";
extern const char* const kHelpContact;
// The 26 built-in guardian hosts.
std::vector<std::string> DefaultGuardians();

// Values as their users must read them. The file keeps what the user wrote; these bound it.
// A batch is at most 1770 coins (the largest that a 16-bit body length carries for Pown and Find),
// at least 1.
inline constexpr int64_t kMaxNotesLimit = 1770;
int64_t MaxNotesToSendClamped();
// A timeout multiplier of 0 or less means the built-in 100 percent.
int64_t DefaultTimeoutMultClamped();
int64_t EchoTimeoutMultClamped();

// ---- The data root ----

// ROOT_PATH = home (or the user's home folder when home is empty), "/" and TOPDIR. A home that
// cannot be examined, or an unknown user, is returned as a plain error.
Result<> SetRootPath(const std::string& home);
// The same with folder in place of TOPDIR (the chat editions).
Result<> SetExactRootPath(const std::string& home, const std::string& folder);
// The current user's home folder (the user database, else $HOME); a plain error when neither
// gives one.
Result<std::string> UserHome();
// ROOT_PATH, "/" and "config.toml".
std::string GetConfigPath();

// ---- config.toml ----

// The table main, fields in the order they are written. Lists keep "absent" apart from "empty".
struct MainSection {
  int64_t HTTPTimeout = 0;
  std::string Domain;
  int64_t MaxNotesToSend = 0;
  std::string ExportBackground;
  std::string BrandColor;
  std::optional<std::vector<std::string>> Guardians;
  std::optional<std::vector<std::string>> LocalNovkas;
  std::string ProtocolMode;
  bool SerialMode = false;
  bool HTTPMode = false;
  int64_t DefaultTimeoutMult = 0;
  int64_t EchoTimeoutMult = 0;
  int64_t ChangeServerSN = 0;
  bool EncryptionDisabled = false;
  bool UseLocalNovkas = false;
  std::string AdminKey;
  uint16_t CoinID = 0;
  std::string PurchaseAddress;  // written only when set
  bool operator==(const MainSection&) const = default;
};

struct RConfig {
  std::string Title;
  std::string Help;
  MainSection Main;
  // Values the file holds but that were not applied, each with the reason (filled when applied).
  std::vector<std::string> Refused;
  bool operator==(const RConfig&) const = default;
};

// Reads config.toml in the data root (writing the defaults first when it is missing) and merges
// it into the process values: 4102 when the default file cannot be written, 4101 when the file
// cannot be read, 4103 when it is not valid; on 4103 no value changes.
Result<RConfig> ReadApplyConfig();
// Writes a new config.toml from the current process values (domain left empty); the error of
// the write is returned as it is.
Result<> SaveDefaultConfig();
// Decodes text into a new record and applies it; the decoding error is returned as a plain
// error and then no value changes.
Result<RConfig> ApplyString(std::string_view text);
// Whether a text may stand as the purchase address: "https://", a host, no blank, control
// character, quote or angle bracket.
bool ValidPurchaseAddress(std::string_view s);
// Decodes text into a new record without applying it.
Result<RConfig> DecodeString(std::string_view text);
// Merges the 17 keys of main with their process values; afterwards the record holds the values
// in effect.
void Apply(RConfig& c);
// The merge rule of one key: a whole number other than 0, a text other than empty, a list that
// is present become the process value, otherwise the record takes the process value; a boolean
// always becomes the process value.
void SetMainVar(int64_t& field, Setting<int64_t>& value);
void SetMainVar(uint16_t& field, Setting<uint16_t>& value);
void SetMainVar(std::string& field, Setting<std::string>& value);
void SetMainVar(std::optional<std::vector<std::string>>& field, Setting<std::vector<std::string>>& value);
void SetMainVar(std::optional<std::vector<std::string>>& field,
                Setting<std::optional<std::vector<std::string>>>& value);
void SetMainVar(bool& field, Setting<bool>& value);
// Applies the record and rewrites the existing config.toml from it. A missing file gives the open
// error and nothing is written.
Result<> ApplySave(RConfig& c);
// The file's text in its fixed layout.
std::string Encode(const RConfig& c);

// The lock under which config.toml is read, merged and rewritten. A read-modify-write (a settings
// save) holds it across its steps; the routines above take it themselves (it is recursive).
std::unique_lock<std::recursive_mutex> LockConfigFile();

}  // namespace zm::config
