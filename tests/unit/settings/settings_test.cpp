/*
 * Exercises loading and saving settings against a configuration file in a temporary directory. The
 * fixture resets the process-wide configuration and points its root path at a new directory, so
 * tests do not see each other's files or values. Load and Save are then judged by the returned
 * value or error, the global config variables and the bytes on disk.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.hpp"

namespace fs = std::filesystem;
using namespace zm;
using settings::Settings;
using settings::SettingsManager;

namespace {

// Binary mode keeps the bytes exact for comparisons. A file that cannot be opened yields an empty
// string, not an error.
std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> Addresses(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("127.0.0.1:" + std::to_string(30000 + i));
  return v;
}

class SettingsTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the X characters in place, so the template has to be a writable array. The
  // root path is stored after the reset so that the reset cannot undo it.
  void SetUp() override {
    config::ResetToBuiltIn();
    char tmpl[] = "/tmp/zm-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config::ROOT_PATH.store(dir_);
  }
  // Saved values live in globals, so they are reset here or they would leak into the next test.
  void TearDown() override {
    fs::remove_all(dir_);
    config::ResetToBuiltIn();
  }
  std::string dir_;
  SettingsManager m_;
};

}  // namespace

TEST_F(SettingsTest, LoadGivesTheValuesInEffect) {
  auto s = m_.Load({});
  ASSERT_TRUE(s) << s.error().Message;
  EXPECT_EQ(*s, (Settings{100, 100, 1000, 2, false, std::nullopt}));
  // An absent list is nullopt in the struct but prints as [] in both the JSON and the text form.
  EXPECT_EQ(settings::ToJson(*s).dump(),
            R"({"default_timeout_mult":100,"echo_timeout_mult":100,"max_notes":1000,"change_server_sn":2,"use_local_novkas":false,"local_novkas":[]})");
  EXPECT_EQ(settings::ToText(*s), "{100 100 1000 2 false []}");
}

TEST_F(SettingsTest, SavingASmallerValueLeavesNoRemainderOfTheLongerText) {
  ASSERT_TRUE(m_.Load({}));
  auto before = ReadAll(config::GetConfigPath());
  ASSERT_TRUE(m_.Save({}, Settings{0, 0, 10, 0, false, std::nullopt}));
  auto after = ReadAll(config::GetConfigPath());
  EXPECT_LT(after.size(), before.size() + 40);  // the domain line grows; nothing else remains
  // Save has already changed the globals. Resetting them first proves that the 10 read below comes
  // from the file.
  config::ResetToBuiltIn();
  config::ROOT_PATH.store(dir_);
  auto s = m_.Load({});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->MaxNotes, 10);
  EXPECT_EQ(s->DefaultTimeoutMult, 100);  // 0 kept the value in effect
  EXPECT_EQ(s->ChangeServerSN, 2);
  EXPECT_EQ(config::MAX_NOTES_TO_SEND.load(), 10);
  EXPECT_NE(after.find("  domain = \"127.0.0.1\"\n"), std::string::npos);
  EXPECT_EQ(after.find("private_novkas"), std::string::npos);
}

TEST_F(SettingsTest, LocalServersOnNeedExactly25Addresses) {
  ASSERT_TRUE(m_.Load({}));
  auto before = ReadAll(config::GetConfigPath());
  // 24 and 26 sit on either side of the required 25, and 0 is a list that is present but empty. A
  // refused save must leave both the file and the flag untouched.
  for (int n : {0, 24, 26}) {
    SCOPED_TRACE(n);
    auto r = m_.Save({}, Settings{0, 0, 0, 0, true, Addresses(n)});
    ASSERT_FALSE(r);
    EXPECT_TRUE(config::IsPlainError(r.error()));
    EXPECT_EQ(r.error().Message, "Invalid number of LocalNovka servers. Must be equal to 25");
    EXPECT_EQ(ReadAll(config::GetConfigPath()), before);
    EXPECT_FALSE(config::USE_LOCAL_NOVKAS.load());
  }
  auto none = m_.Save({}, Settings{0, 0, 0, 0, true, std::nullopt});
  ASSERT_FALSE(none);
  ASSERT_TRUE(m_.Save({}, Settings{0, 0, 0, 0, true, Addresses(25)}));
  EXPECT_TRUE(config::USE_LOCAL_NOVKAS.load());
  EXPECT_EQ(config::LocalNovkas.load(), Addresses(25));
}

TEST_F(SettingsTest, AnAbsentListKeepsTheListAndAnEmptyOneClearsIt) {
  // Three addresses are accepted because the count of 25 is enforced only when the local servers
  // are switched on.
  ASSERT_TRUE(m_.Save({}, Settings{0, 0, 0, 0, false, Addresses(3)}));
  ASSERT_TRUE(m_.Save({}, Settings{0, 0, 0, 0, false, std::nullopt}));
  EXPECT_EQ(config::LocalNovkas.load(), Addresses(3));
  ASSERT_TRUE(m_.Save({}, Settings{0, 0, 0, 0, false, std::vector<std::string>{}}));
  ASSERT_TRUE(config::LocalNovkas.load());
  EXPECT_TRUE(config::LocalNovkas.load()->empty());
  EXPECT_NE(ReadAll(config::GetConfigPath()).find("  private_novkas = []\n"), std::string::npos);
}

TEST_F(SettingsTest, ABrokenFileFailsLoadAndSaveWith4103AndStaysAsItWas) {
  {
    std::ofstream f(config::GetConfigPath());
    f << "[main\n";
  }
  auto l = m_.Load({});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Code, 4103);
  // Save fails on the same unreadable text instead of replacing it, so the user's file survives
  // for repair.
  auto s = m_.Save({}, Settings{0, 0, 5, 0, false, std::nullopt});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code, 4103);
  EXPECT_EQ(ReadAll(config::GetConfigPath()), "[main\n");
}
