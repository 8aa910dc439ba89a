// The key-manager commands over stand-in services: argument checks, texts and outputs.
#include "cmd/cmd.hpp"

#include <gtest/gtest.h>

namespace zm::cmd {
namespace {

struct Calls {
  int mint = 0;
  int64_t count = 0;
  uint8_t den = 0;
  std::string written;
};

// The recorder is static, so the lambdas use it without a capture and the returned reference
// outlives the call. A second Install resets that same object, so counts read through an earlier
// reference start again from zero.
Calls& Install(std::vector<FolderEntry> listing = {}, std::vector<uint8_t> object = {}) {
  static Calls calls;
  calls = Calls{};
  Services s;
  s.Mint = [](const Context&, const std::string&, uint8_t den, int64_t count) -> Result<std::string> {
    calls.mint++;
    calls.den = den;
    calls.count = count;
    return std::string("abc");
  };
  // Captured by copy, because the parameter is gone by the time a command runs.
  s.LsDirAll = [listing](const Context&, uint32_t, const std::string&) -> Result<std::vector<FolderEntry>> { return listing; };
  s.GetObject = [object](const Context&, const std::string&) -> Result<std::vector<uint8_t>> { return object; };
  s.PutObject = [](const Context&, const std::string&, const std::string&) -> Result<> { return {}; };
  s.RmObject = [](const Context&, const std::string&) -> Result<> { return {}; };
  s.WriteOut = [](std::span<const uint8_t> d) -> Result<> {
    calls.written.append(d.begin(), d.end());
    return {};
  };
  SetServices(std::move(s));
  return calls;
}

TEST(KeyManager, ArgumentErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string text;
  };
  // Two cases sit just past a type's range: 4294967296 is 2^32, one too many for a uint32_t user
  // ID, and 99999999999999999999 exceeds the int64_t maximum of about 9.2 * 10^18.
  const Case cases[] = {
      {"status", {}, "Invalid command"},
      {"mintcoins", {"Default", "1"}, "Invalid number of arguments for Mint command. We need wallet name, denomination and number of coins"},
      {"mintcoins", {"Default", "0.5", "5"}, "Invalid denomination"},
      {"mintcoins", {"Default", "1", "0"}, "Invalid Count Value"},
      {"mintcoins", {"Default", "0.5", "x"}, "Invalid Count Value"},  // the count is tested first
      {"mintcoins", {"Default", "1", "-3"}, "Invalid Count Value"},
      {"mintcoins", {"Default", "1", "99999999999999999999"}, "Invalid Count Value"},
      {"listfolder", {"abc", "/"}, "Invalid User ID"},
      {"listfolder", {"4294967296", "/"}, "Invalid User ID"},
      {"listfolder", {"1"}, "Invalid number of arguments for ListFolder command. We need user_id and path"},
      {"getfile", {}, "Invalid number of arguments for GetFile command. We need path"},
      {"putfile", {"a"}, "Invalid number of arguments for PutFile command. We need local and remote paths"},
      {"rmfile", {"a", "b"}, "Invalid number of arguments for RmFile command. We need a remote path"},
  };
  auto& calls = Install();
  for (const auto& c : cases) {
    auto r = HandleCommand({}, c.name, c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Code, 4121) << c.name;
    EXPECT_EQ(r.error().Message, c.text) << c.name;
  }
  // One Install serves the whole table, so this zero covers every refused mintcoins case.
  EXPECT_EQ(calls.mint, 0);
}

TEST(KeyManager, Outputs) {
  auto& calls = Install({{0, 1, "docs"}, {12, 2, "a.bin"}, {5, 9, "odd"}}, {'h', 'i'});
  auto m = HandleCommand({}, "mintcoins", {"Default", "0.00000001", "300"});
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, R"({"code":0,"message":"Coins minted"})");
  // The denomination is a power of ten kept in one byte: 0.00000001 is 10^-8, and -8 wraps to 256
  // - 8 = 248.
  EXPECT_EQ(calls.den, 248);
  EXPECT_EQ(calls.count, 300);  // above 255 it reaches the mint, whose server command refuses it
  auto l = HandleCommand({}, "listfolder", {"4294967295", "/"});
  ASSERT_TRUE(l);
  // Type 9 is neither folder (1) nor file (2), so its entry keeps its name but loses its type and
  // its size of 5.
  EXPECT_EQ(*l, R"({"code":0,"message":"Success","items":[{"type":"folder","size":0,"name":"docs"},{"type":"file","size":12,"name":"a.bin"},{"type":"","size":0,"name":"odd"}]})");
  auto g = HandleCommand({}, "getfile", {"/docs/a.bin"});
  ASSERT_TRUE(g);
  // The file's bytes go out through WriteOut, so the returned text stays empty.
  EXPECT_EQ(*g, "");
  EXPECT_EQ(calls.written, "hi");
  EXPECT_EQ(*HandleCommand({}, "putfile", {"a", "/b"}), "");
  EXPECT_EQ(*HandleCommand({}, "rmfile", {"/b"}), "");
  Install();
  EXPECT_EQ(*HandleCommand({}, "listfolder", {"7", "/"}), R"({"code":0,"message":"Success","items":[]})");
}

// The words are matched as text, not as numbers: "1.0" is refused although it equals "1", and 10^7
// lies above the largest accepted power, 6.
TEST(KeyManager, DenominationWords) {
  EXPECT_EQ(*GetDenomination("1"), 0);
  EXPECT_EQ(*GetDenomination("1000000"), 6);
  EXPECT_EQ(*GetDenomination("0.1"), 255);
  EXPECT_EQ(*GetDenomination("0.00000001"), 248);
  EXPECT_FALSE(GetDenomination("1.0"));
  EXPECT_FALSE(GetDenomination("10000000"));
}

}  // namespace
}  // namespace zm::cmd
