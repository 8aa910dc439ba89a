/*
 * Drives the reading, merging and saving of a TOML config file and then looks at the process-wide
 * values it feeds, such as MAX_NOTES_TO_SEND and Guardians. Some tests go through the file at
 * GetConfigPath with ReadApplyConfig and ApplySave, others hand text straight to ApplyString.
 * Because the values are globals, the fixture sets them back before and after each of its tests
 * and gives each one its own temporary folder as ROOT_PATH. The last test runs without that
 * fixture and resets the values itself.
 */
#include "config/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace zm::config;

namespace {

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The stream closes when the function returns, so the text is on file before the caller's next
// step reads it.
void WriteAll(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetToBuiltIn();
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/zm-config-XXXXXX";
    // If this fails, gtest skips the test body but still runs TearDown; dir_ is then empty and
    // remove_all finds nothing to delete.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ROOT_PATH.store(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ResetToBuiltIn();
  }
  std::string dir_;
};

std::vector<std::string> Addresses(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("127.0.0.1:" + std::to_string(20000 + i));
  return v;
}

}  // namespace

TEST_F(ConfigTest, FirstStartWritesTheDefaultFileWhichReadsBackUnchanged) {
  // Differs from the built-in 4, so the coin_id = 6 expected below shows that the default file is
  // written from the value in effect.
  COIN_ID.store(6);
  auto c = ReadApplyConfig();
  ASSERT_TRUE(c) << c.error().Message;
  struct stat st{};
  ASSERT_EQ(::stat(GetConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = ReadAll(GetConfigPath());
  std::string want =
      "title = \"Zelmark Desktop\"\n"
      "help = \"support@zelmark.invalid\"\n"
      "\n"
      "[main]\n"
      "  http_timeout = 3\n"
      "  domain = \"\"\n"
      "  max_notes_to_send = 1000\n"
      "  export_background = \"#02203D\"\n"
      "  brand_color = \"#7FA8FF\"\n"
      "  guardians = [";
  // Two-digit padding gives guardian01 to guardian26, with a comma before each name but the first.
  for (int i = 1; i <= 26; ++i) want += fmt::format("{}\"guardian{:02}.zelmark.invalid\"", i > 1 ? ", " : "", i);
  want +=
      "]\n"
      "  protocol = \"auto\"\n"
      "  serial_mode = false\n"
      "  http_mode = false\n"
      "  default_timeout_mult = 100\n"
      "  echo_timeout_mult = 100\n"
      "  change_server_sn = 2\n"
      "  encryption_disabled = false\n"
      "  use_local_novkas = false\n"
      "  admin_key = \"\"\n"
      "  coin_id = 6\n";
  EXPECT_EQ(text, want);
  // The applied record holds the values in effect; the empty domain kept the built-in one.
  EXPECT_EQ(c->Main.Domain, "127.0.0.1");
  EXPECT_EQ(DEFAULT_DOMAIN.load(), "127.0.0.1");
  // No value is distinct from an empty list here: an absent private_novkas key leaves the optional
  // unset, while an empty list in the file sets it.
  EXPECT_FALSE(c->Main.LocalNovkas.has_value());
  EXPECT_FALSE(LocalNovkas.load().has_value());
  EXPECT_EQ(Guardians.load().size(), 26u);
  EXPECT_EQ(COIN_ID.load(), 6);
  // Reading it again changes nothing, neither the values nor the file.
  auto again = ReadApplyConfig();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
  EXPECT_EQ(ReadAll(GetConfigPath()), want);
}

// For numbers and strings, zero or an empty string counts as not set and keeps the built-in value:
// change_server_sn = 0 leaves 2, while 7 replaces it. Lists differ, since an empty list is a real
// value: guardians = [] clears the 26 built-in names that an absent key would keep.
TEST_F(ConfigTest, MergeRulePerKeyAbsentZeroOrSet) {
  struct Case {
    const char* line;  // the table main's only line ("" for none)
    std::function<void()> check;
  };
  const Case cases[] = {
      {"", [] { EXPECT_EQ(MAX_NOTES_TO_SEND.load(), 1000); EXPECT_EQ(Guardians.load().size(), 26u); }},
      {"max_notes_to_send = 0", [] { EXPECT_EQ(MAX_NOTES_TO_SEND.load(), 1000); }},
      {"max_notes_to_send = 250", [] { EXPECT_EQ(MAX_NOTES_TO_SEND.load(), 250); }},
      {"http_timeout = 0", [] { EXPECT_EQ(HTTP_TIMEOUT.load(), 3); }},
      {"http_timeout = 9", [] { EXPECT_EQ(HTTP_TIMEOUT.load(), 9); }},
      {"default_timeout_mult = 250", [] { EXPECT_EQ(DEFAULT_TIMEOUT_MULT.load(), 250); }},
      {"echo_timeout_mult = 50", [] { EXPECT_EQ(ECHO_TIMEOUT_MULT.load(), 50); }},
      {"change_server_sn = 0", [] { EXPECT_EQ(PUBLIC_CHANGE_SN.load(), 2); }},
      {"change_server_sn = 7", [] { EXPECT_EQ(PUBLIC_CHANGE_SN.load(), 7); }},
      {"coin_id = 0", [] { EXPECT_EQ(COIN_ID.load(), 4); }},
      {"coin_id = 5", [] { EXPECT_EQ(COIN_ID.load(), 5); }},
      {"domain = \"\"", [] { EXPECT_EQ(DEFAULT_DOMAIN.load(), "127.0.0.1"); }},
      {"domain = \"10.0.0.1\"", [] { EXPECT_EQ(DEFAULT_DOMAIN.load(), "10.0.0.1"); }},
      {"export_background = \"#000000\"", [] { EXPECT_EQ(EXPORT_BACKGROUND.load(), "#000000"); }},
      {"brand_color = \"\"", [] { EXPECT_EQ(BRAND_COLOR.load(), "#7FA8FF"); }},
      {"protocol = \"tcp\"", [] { EXPECT_EQ(PROTOCOL_MODE.load(), "tcp"); }},
      {"admin_key = \"k\"", [] { EXPECT_EQ(ADMIN_KEY.load(), "k"); }},
      {"guardians = []", [] { EXPECT_TRUE(Guardians.load().empty()); }},
      {"guardians = [\"g1\", \"g2\"]", [] { EXPECT_EQ(Guardians.load(), (std::vector<std::string>{"g1", "g2"})); }},
      {"private_novkas = []", [] { ASSERT_TRUE(LocalNovkas.load()); EXPECT_TRUE(LocalNovkas.load()->empty()); }},
      {"private_novkas = [\"a:1\"]", [] { EXPECT_EQ(LocalNovkas.load(), (std::vector<std::string>{"a:1"})); }},
      {"serial_mode = true", [] { EXPECT_TRUE(SERIAL_MODE.load()); }},
      {"http_mode = true", [] { EXPECT_TRUE(HTTP_MODE.load()); }},
      {"encryption_disabled = true", [] { EXPECT_TRUE(ENCRYPTION_DISABLED.load()); }},
      {"use_local_novkas = true", [] { EXPECT_TRUE(USE_LOCAL_NOVKAS.load()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Without a reset in each round, a value such as the 250 of one case would still be in effect
    // when the next case expects 1000.
    ResetToBuiltIn();
    auto r = ApplyString(std::string("[main]\n") + c.line + "\n");
    ASSERT_TRUE(r) << r.error().Message;
    // An ASSERT inside a check returns from that lambda only, so the remaining cases still run.
    c.check();
  }
}

// Booleans have no "not set" state in the merge: a missing key is applied as false. A switch
// turned on in memory is therefore turned off by applying a file that does not name it.
TEST_F(ConfigTest, BooleansAbsentFromTheFileResetTheMonitorSwitches) {
  SERIAL_MODE.store(true);
  HTTP_MODE.store(true);
  auto r = ApplyString("[main]\nmax_notes_to_send = 3\n");
  ASSERT_TRUE(r);
  EXPECT_FALSE(SERIAL_MODE.load());
  EXPECT_FALSE(HTTP_MODE.load());
}

// Covers numbers out of range, wrong types, broken syntax and a key given twice. Applying is all
// or nothing: the last text holds 5 and 6 for max_notes_to_send, yet the value stays 1000.
TEST_F(ConfigTest, BadFilesFailWith4103AndChangeNoValue) {
  const char* bad[] = {
      "[main]\ncoin_id = 70000\n",
      "[main]\ncoin_id = -1\n",
      "[main]\nmax_notes_to_send = \"many\"\n",
      "[main]\nguardians = \"g\"\n",
      "[main]\nguardians = [1, 2]\n",
      "[main]\nserial_mode = 1\n",
      "main = 5\n",
      "title = 3\n",
      "[main\n",
      "[main]\nmax_notes_to_send = 5\nmax_notes_to_send = 6\n",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    ResetToBuiltIn();
    ROOT_PATH.store(dir_);
    // The valid help line has to come first, because a key placed after the [main] header would
    // belong to that table.
    WriteAll(GetConfigPath(), std::string("help = \"h\"\n") + text);
    // A successful apply would set this absent boolean to false, so finding it still true shows
    // that nothing was applied.
    HTTP_MODE.store(true);
    auto r = ReadApplyConfig();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, 4103);
    EXPECT_TRUE(r.error().Message.starts_with("Failed to parse config: ")) << r.error().Message;
    EXPECT_EQ(MAX_NOTES_TO_SEND.load(), 1000);
    EXPECT_EQ(COIN_ID.load(), 4);
    EXPECT_TRUE(HTTP_MODE.load());
  }
}

// Tries an unknown key at the top level, one inside main and a whole unknown table; the known key
// between them still takes effect.
TEST_F(ConfigTest, UnknownKeysAreIgnored) {
  auto r = ApplyString("unknown = 1\n[main]\nmax_notes_to_send = 5\nsomething_else = \"x\"\n[extra]\na = [1]\n");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(MAX_NOTES_TO_SEND.load(), 5);
}

TEST_F(ConfigTest, PurchaseAddressOnlyAsAnHttpsAddress) {
  struct Case {
    const char* value;  // nullptr: no key
    const char* used;
    bool refused;
  };
  const Case cases[] = {
      {nullptr, kDefaultPurchaseAddress, false},
      {"https://tokens.example/buy?x=1", "https://tokens.example/buy?x=1", false},
      {"http://tokens.example/buy", kDefaultPurchaseAddress, true},
      {"javascript:alert(1)", kDefaultPurchaseAddress, true},
      {"https://", kDefaultPurchaseAddress, true},
      {"https:///path", kDefaultPurchaseAddress, true},
      {"https://a.example/\" onclick=\"x", kDefaultPurchaseAddress, true},
      {"https://a.example/ b", kDefaultPurchaseAddress, true},
      {"HTTPS://a.example/", kDefaultPurchaseAddress, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    // Neither the default nor any case's value, so the check can tell a value that was kept from
    // one that was replaced.
    PURCHASE_ADDRESS.store("https://earlier.example/");
    std::string text = "[main]\nmax_notes_to_send = 5\n";
    // A TOML literal string takes the double quotes of one case as they are, without escapes.
    if (c.value) text += "purchase_address = '" + std::string(c.value) + "'\n";  // a literal string
    auto r = ApplyString(text);
    ASSERT_TRUE(r) << r.error().Message;
    // The rest of the file is applied either way.
    EXPECT_EQ(MAX_NOTES_TO_SEND.load(), 5);
    // With no key the earlier address stays, so the used column does not count for the first case.
    // The default comes in only when a value was given and refused.
    EXPECT_EQ(PURCHASE_ADDRESS.load(), c.value ? c.used : "https://earlier.example/");
    EXPECT_EQ(r->Refused.size(), c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_NE(r->Refused[0].find("purchase_address"), std::string::npos) << r->Refused[0];
      EXPECT_NE(r->Refused[0].find("https://"), std::string::npos) << r->Refused[0];
    }
    // A rewrite keeps what the file said, and writes no key the file did not have.
    const std::string encoded = Encode(*r);
    EXPECT_EQ(encoded.find("purchase_address") != std::string::npos, c.value != nullptr) << encoded;
    auto again = DecodeString(encoded);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Main.PurchaseAddress, c.value ? c.value : "");
  }
}

TEST_F(ConfigTest, UnreadableFileFailsWith4101) {
  // Reading a folder as a file fails for every user, root included, which permission bits would
  // not ensure. The path exists, so this is not taken for a first start.
  ASSERT_EQ(::mkdir(GetConfigPath().c_str(), 0700), 0);  // a folder in place of the file
  auto r = ReadApplyConfig();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4101);
}

// With no file there, the read turns to writing the default one, and that open fails because the
// folder is missing. Reading the config does not create the root.
TEST_F(ConfigTest, MissingRootFailsWith4102) {
  ROOT_PATH.store(dir_ + "/missing");
  auto r = ReadApplyConfig();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4102);
  EXPECT_TRUE(r.error().Message.starts_with("Failed to save default config: open ")) << r.error().Message;
}

// Saving replaces an existing file and never creates the first one. The failure comes before
// anything is applied, so the value stays 1000 and not 10.
TEST_F(ConfigTest, ApplySaveNeedsTheFileAndWritesNothingWithoutIt) {
  RConfig c;
  c.Main.MaxNotesToSend = 10;
  auto r = ApplySave(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsPlainError(r.error()));
  EXPECT_NE(r.error().Message.find("No such file"), std::string::npos) << r.error().Message;
  EXPECT_FALSE(fs::exists(GetConfigPath()));
  EXPECT_EQ(MAX_NOTES_TO_SEND.load(), 1000);
  // The iterator leaves out the dot entries, so a distance of 0 means an empty folder, with no
  // temporary file left either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

TEST_F(ConfigTest, ApplySaveRewritesWholeFileWithMode0600AndNoTemporaryLeft) {
  auto c = ReadApplyConfig();
  ASSERT_TRUE(c);
  ::chmod(GetConfigPath().c_str(), 0644);
  c->Main.MaxNotesToSend = 10;
  // An empty list that is set, as opposed to no value, so it has to be written out and must clear
  // the guardians when read back.
  c->Main.Guardians = std::vector<std::string>{};
  // The quote, the backslash and the line break each need an escape in a TOML basic string; losing
  // one would change the key or break the file.
  c->Main.AdminKey = "a \"quoted\" \\ key\nwith a break";
  ASSERT_TRUE(ApplySave(*c));
  struct stat st{};
  ASSERT_EQ(::stat(GetConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // Clears the values that the save left in memory, so what is checked below can only come from
  // the file.
  ResetToBuiltIn();
  ROOT_PATH.store(dir_);
  auto back = ReadApplyConfig();
  ASSERT_TRUE(back) << back.error().Message;
  EXPECT_EQ(MAX_NOTES_TO_SEND.load(), 10);
  EXPECT_TRUE(Guardians.load().empty());
  EXPECT_EQ(ADMIN_KEY.load(), "a \"quoted\" \\ key\nwith a break");
  // The saved file holds the values in effect, the built-in domain included.
  EXPECT_EQ(back->Main.Domain, "127.0.0.1");
  EXPECT_NE(ReadAll(GetConfigPath()).find("  guardians = []\n"), std::string::npos);
}

// Four threads save and read the same path at once. Their address lists hold one to four entries,
// so the files differ in length and a partly replaced file could show the tail of a longer one.
TEST_F(ConfigTest, ConcurrentSavesAndReadsNeverLeaveAMixedFile) {
  ASSERT_TRUE(ReadApplyConfig());
  std::atomic<bool> bad{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        RConfig c;
        // Gives each save its own number: thread 2 in round 5 writes 1 + 200 + 5 = 206.
        c.Main.MaxNotesToSend = 1 + t * 100 + i;
        c.Main.LocalNovkas = Addresses(t + 1);
        if (!ApplySave(c)) bad = true;
        // Another thread may have saved in between, so the text need not be this thread's own; it
        // is only required to decode.
        auto text = ReadAll(GetConfigPath());
        if (!DecodeString(text)) bad = true;
      }
    });
  }
  // The threads use bad by reference, and destroying a thread that was not joined would end the
  // process.
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad.load());
}

// SetRootPath appends the folder named by TOPDIR, SetExactRootPath the name it is given, and a
// trailing slash on the home folder is not doubled. The error names the home folder itself, so
// that is the path that must exist.
TEST_F(ConfigTest, SetRootPathJoinsHomeAndDataFolder) {
  TOPDIR.store("zelmark_desktop");
  ASSERT_TRUE(SetRootPath(dir_));
  EXPECT_EQ(ROOT_PATH.load(), dir_ + "/zelmark_desktop");
  EXPECT_EQ(GetConfigPath(), dir_ + "/zelmark_desktop/config.toml");
  ASSERT_TRUE(SetExactRootPath(dir_ + "/", "hushline_chat"));
  EXPECT_EQ(ROOT_PATH.load(), dir_ + "/hushline_chat");
  auto r = SetRootPath(dir_ + "/nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsPlainError(r.error()));
  EXPECT_EQ(r.error().Message, "stat " + dir_ + "/nope: No such file or directory");
}

// Notes are held between 1 and 1770, so -5 gives 1 and 5000 gives 1770. A multiplier of zero or
// below falls back to 100 and not to the nearest bound, while 1 and 300 pass unchanged.
TEST(ConfigValues, ClampedAccessorsBoundWhatTheFileHolds) {
  struct Case {
    int64_t notes, wantNotes, mult, wantMult;
  };
  const Case cases[] = {{1000, 1000, 100, 100}, {0, 1, 0, 100}, {-5, 1, -1, 100}, {1770, 1770, 1, 1},
                        {5000, 1770, 300, 300}};
  for (const auto& c : cases) {
    MAX_NOTES_TO_SEND.store(c.notes);
    DEFAULT_TIMEOUT_MULT.store(c.mult);
    ECHO_TIMEOUT_MULT.store(c.mult);
    EXPECT_EQ(MaxNotesToSendClamped(), c.wantNotes);
    EXPECT_EQ(DefaultTimeoutMultClamped(), c.wantMult);
    EXPECT_EQ(EchoTimeoutMultClamped(), c.wantMult);
  }
  // Needed because no fixture cleans up here. The checks above are all EXPECT, so a failing one
  // does not skip this line.
  ResetToBuiltIn();
}
