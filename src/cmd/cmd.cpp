/*
 * Runs one named administrative command and turns its result into text. HandleCommand looks the
 * name up in the table and calls the command, which checks its arguments, takes a copy of the
 * installed services and calls the one it needs. A command returns a JSON value, nothing, or an
 * error; HandleCommand encodes the first, gives empty text for the second and passes the third on.
 * SetServices must run before a command can do its work, as a service that is not installed gives
 * 4100.
 */
#include "cmd/cmd.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace zm::cmd {

namespace {

// Guards g_services, which SetServices replaces and Current copies.
std::mutex g_mu;
Services g_services;

// Returns a copy, so the lock is not held while a service runs, however long that takes, and a
// SetServices meanwhile does not affect the command under way.
Services Current() {
  std::lock_guard g(g_mu);
  return g_services;
}

Result<> Missing() { return Fail(4100, "The key-manager services are not installed"); }

// Digits only, and within max.
std::optional<uint64_t> Decimal(const std::string& s, uint64_t max) {
  // from_chars would accept a leading minus for signed types and stop quietly at the first other
  // character; this check refuses signs, blanks and empty text at the start. Leading zeros pass:
  // "007" gives 7.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number beyond 64 bits sets ec, one that fits but exceeds the caller's bound fails the last
  // test: with max 0xFFFFFFFF, "4294967295" passes and "4294967296" does not.
  if (ec != std::errc{} || p != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

// Success is an empty Output, so a caller tests the result and returns it as its own only when it
// holds the error.
Result<Output> ArgCount(const Context& ctx, const std::vector<std::string>& args, size_t n, const char* text) {
  if (args.size() == n) return Output{};
  logger::L(ctx).Errorf("Invalid number of arguments");
  return Fail(4121, text);
}

// Logs the error of any service call, not only a mint, and hands the result on unchanged; the
// caller still has to test it.
template <class T>
Result<T> Issued(const Context& ctx, Result<T> r) {
  if (!r) logger::L(ctx).Errorf("Failed to issue a key: {}", r.error().Message);
  return r;
}

}  // namespace

void SetServices(Services s) {
  std::lock_guard g(g_mu);
  g_services = std::move(s);
}

void to_json(nlohmann::ordered_json& j, const CommonOutput& o) {
  j = nlohmann::ordered_json{{"code", o.Code}, {"message", o.Message}};
}

// Found by argument-dependent lookup when ListFolder converts its output. The ordered type keeps
// the keys in the order written here.
void to_json(nlohmann::ordered_json& j, const ListFolderOutput& o) {
  j = nlohmann::ordered_json{{"code", o.Code}, {"message", o.Message}};
  // Made an array explicitly: a default JSON value would print as null when there are no items.
  auto items = nlohmann::ordered_json::array();
  for (const auto& i : o.Items) items.push_back({{"type", i.Type}, {"size", i.Size}, {"name", i.Name}});
  j["items"] = std::move(items);
}

const std::map<std::string, Command>& Commands() {
  // Built on the first call and shared afterwards; names match exactly, case included.
  static const std::map<std::string, Command> table = {
      {"mintcoins", MintCoins}, {"listfolder", ListFolder}, {"getfile", GetFile},
      {"putfile", PutFile},     {"rmfile", RmFile},
  };
  return table;
}

Result<std::string> HandleCommand(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  const auto& L = logger::L(ctx);
  L.Debugf("Handling Command {}: [{}]", name, fmt::join(args, " "));
  auto it = Commands().find(name);
  if (it == Commands().end()) {
    L.Errorf("Invalid command {}", name);
    return Fail(4121, "Invalid command");
  }
  auto out = it->second(ctx, args);
  if (!out) {
    L.Errorf("Command failed: {}", out.error().Message);
    return Fail(out.error());
  }
  // The outer result held no error; this tests the optional inside it. GetFile, for one, has
  // already written its bytes and returns nothing, so no JSON is mixed into them.
  if (!*out) {
    L.Debug("Command Finished. No output from command");
    return std::string();
  }
  std::string text;
  try {
    // An indent of -1 keeps the text on one line. The replace handler puts U+FFFD in place of
    // invalid UTF-8, which would otherwise throw, for instance from a listed name.
    text = (*out)->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    L.Errorf("Failed to encode output: {}", e.what());
    return Fail(4109, "Failed to encode output");
  }
  L.Debug("Command Finished");
  return text;
}

// The code is the power of ten as a signed byte: "1000" is 10^3, so 3; "0.01" is 10^-2, so 256 - 2
// = 254. Words match as text, so "1.0" or "010" is refused.
Result<uint8_t> GetDenomination(const std::string& word) {
  static const std::map<std::string, uint8_t> words = {
      {"1", 0},         {"10", 1},         {"100", 2},         {"1000", 3},         {"10000", 4},
      {"100000", 5},    {"1000000", 6},    {"0.1", 255},       {"0.01", 254},       {"0.001", 253},
      {"0.0001", 252},  {"0.00001", 251},  {"0.000001", 250},  {"0.0000001", 249},  {"0.00000001", 248},
  };
  auto it = words.find(word);
  if (it == words.end()) return Fail(4121, "Invalid denomination");
  return it->second;
}

Result<Output> MintCoins(const Context& ctx, const std::vector<std::string>& args) {
  const auto& L = logger::L(ctx);
  L.Debug("Minting Coins");
  if (auto a = ArgCount(ctx, args, 3,
                        "Invalid number of arguments for Mint command. We need wallet name, denomination and number of coins");
      !a)
    return a;
  // Bounded by the signed maximum because the count is cast to int64_t for the service; a larger
  // one would turn negative.
  auto count = Decimal(args[2], static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (!count || *count == 0) {
    L.Errorf("Invalid Count Value");
    return Fail(4121, "Invalid Count Value");
  }
  auto den = GetDenomination(args[1]);
  if (!den) {
    L.Errorf("Invalid denomination");
    return Fail(den.error());
  }
  L.Debugf("Minting {} coins of denomination 0x{:x} to wallet {}", *count, *den, args[0]);
  auto s = Current();
  if (!s.Mint) return Fail(Missing().error());
  auto rid = Issued(ctx, s.Mint(ctx, args[0], *den, static_cast<int64_t>(*count)));
  if (!rid) return Fail(rid.error());
  L.Debugf("Minted coins. Receipt {}", *rid);
  // The receipt id goes to the debug log only; the output holds just the code and message.
  return Output(nlohmann::ordered_json(CommonOutput{0, "Coins minted"}));
}

Result<Output> ListFolder(const Context& ctx, const std::vector<std::string>& args) {
  const auto& L = logger::L(ctx);
  L.Debug("Listing folder");
  if (auto a = ArgCount(ctx, args, 2, "Invalid number of arguments for ListFolder command. We need user_id and path"); !a)
    return a;
  // The service takes a 32-bit user id, so the bound makes the later cast lossless. Unlike a mint
  // count, 0 is accepted.
  auto user = Decimal(args[0], 0xFFFFFFFFull);
  if (!user) {
    L.Errorf("Invalid User ID");
    return Fail(4121, "Invalid User ID");
  }
  L.Debugf("Listing folder for user ID {}: {}", *user, args[1]);
  auto s = Current();
  if (!s.LsDirAll) return Fail(Missing().error());
  auto items = Issued(ctx, s.LsDirAll(ctx, static_cast<uint32_t>(*user), args[1]));
  if (!items) return Fail(items.error());
  L.Debugf("Items {}", items->size());
  ListFolderOutput out{0, "Success", {}};
  for (const auto& e : *items) {
    // An entry of another type is still listed, with an empty type and size 0. Only files carry a
    // size: a folder entry with Size 4096 is listed with 0.
    ListFolderItem i{"", 0, e.Name};
    if (e.Type == 1) i.Type = "folder";
    if (e.Type == 2) {
      i.Type = "file";
      i.Size = e.Size;
    }
    out.Items.push_back(std::move(i));
  }
  return Output(nlohmann::ordered_json(out));
}

Result<Output> GetFile(const Context& ctx, const std::vector<std::string>& args) {
  const auto& L = logger::L(ctx);
  L.Debug("Downloading file");
  if (auto a = ArgCount(ctx, args, 1, "Invalid number of arguments for GetFile command. We need path"); !a) return a;
  L.Debugf("Downloading file : {}", args[0]);
  auto s = Current();
  if (!s.GetObject) return Fail(Missing().error());
  auto data = Issued(ctx, s.GetObject(ctx, args[0]));
  if (!data) return Fail(data.error());
  L.Debugf("Downloaded {} bytes", data->size());
  // An installed WriteOut takes the bytes in place of the process's standard output.
  auto w = s.WriteOut ? s.WriteOut(*data) : WriteStdout(*data);
  if (!w) return Fail(w.error());
  return Output{};
}

Result<Output> PutFile(const Context& ctx, const std::vector<std::string>& args) {
  const auto& L = logger::L(ctx);
  L.Debug("Uploading file");
  if (auto a = ArgCount(ctx, args, 2, "Invalid number of arguments for PutFile command. We need local and remote paths"); !a)
    return a;
  auto s = Current();
  if (!s.PutObject) return Fail(Missing().error());
  // The command line gives local then remote, while the service takes the remote path first, hence
  // the swapped indexes.
  if (auto r = Issued(ctx, s.PutObject(ctx, args[1], args[0])); !r) return Fail(r.error());
  L.Debug("Uploaded");
  return Output{};
}

Result<Output> RmFile(const Context& ctx, const std::vector<std::string>& args) {
  const auto& L = logger::L(ctx);
  L.Debug("Removing file");
  if (auto a = ArgCount(ctx, args, 1, "Invalid number of arguments for RmFile command. We need a remote path"); !a) return a;
  auto s = Current();
  if (!s.RmObject) return Fail(Missing().error());
  if (auto r = Issued(ctx, s.RmObject(ctx, args[0])); !r) return Fail(r.error());
  L.Debug("Removed");
  return Output{};
}

Result<> WriteStdout(std::span<const uint8_t> data) {
  std::fflush(stdout);  // nothing buffered may land after the bytes
  // write may take only part of the data: of 10 bytes with 4 taken, the span shrinks to the last 6
  // and the loop goes on. Empty data writes nothing and succeeds.
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same span is tried
      // again.
      if (errno == EINTR) continue;
      return Fail(4100, fmt::format("Failed to write the output: {}", std::strerror(errno)));
    }
    // Treated as a failure, since retrying a write that makes no progress could loop forever.
    if (n == 0) return Fail(4100, "Failed to write the output: short write");
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace zm::cmd
