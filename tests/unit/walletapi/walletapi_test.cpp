// The wallet, location, settings and info routes called in process, against a data root of their
// own, the test network's DNS server (e-mail domains) and its latest-version service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "../wallets/fixture.hpp"
#include "api/cointemplate.hpp"
#include "api/locations.hpp"
#include "api/settings.hpp"
#include "api/wallets.hpp"
#include "config/config.hpp"
#include "core/core.hpp"
#include "testnet/dns.hpp"
#include "testnet/latestversion.hpp"
#include "utils/utils.hpp"
#include "wallets/walletlock.hpp"

namespace zm::api {
namespace {

using namespace std::chrono_literals;
using wallets::testing::Names;
using wallets::testing::ReadFile;
using wallets::testing::WriteFile;
namespace fs = std::filesystem;
using J = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Twenty-five characters, placed in the coin file names and passed as the last argument of
// NewFromData.
const std::string kP25(25, 'p');

// Runs a handler directly, with no server or routing in between, so vars must supply what the
// route would take from the address. A body that is not JSON is recorded as a test failure and
// comes back as a discarded value, since parsing runs with exceptions off.
J Call(const Handler& h, std::string body = "", std::map<std::string, std::string> vars = {}) {
  Request r;
  r.body = std::move(body);
  r.vars = std::move(vars);
  Reply w;
  h(r, w);
  auto j = J::parse(w.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << w.body;
  return j;
}

bool Ok(const J& j) { return j.value("status", "") == "success"; }
// A payload object without a code reads as 0. A payload of another kind, such as an array, makes
// value() throw, so this suits error replies.
int Code(const J& j) { return j["payload"].value("code", 0); }
std::string Message(const J& j) { return j["payload"].value("message", ""); }

// Standard base64 with padding, written out here so that the location tests do not depend on the
// encoder of the program. The three bytes of /L1 become L0wx.
std::string B64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended, which would spoil the
    // neighbouring bits.
    uint32_t n = uint8_t(s[i]) << 16 | uint8_t(s[i + 1]) << 8 | uint8_t(s[i + 2]);
    out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], t[n & 63]};
  }
  // One leftover byte fills two characters and two padding signs; two leftover bytes fill three
  // and one.
  if (s.size() - i == 1) {
    uint32_t n = uint8_t(s[i]) << 16;
    out += {t[n >> 18], t[(n >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    uint32_t n = uint8_t(s[i]) << 16 | uint8_t(s[i + 1]) << 8;
    out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], '='};
  }
  return out;
}

class WalletAPITest : public wallets::testing::WalletTest {
 protected:
  // Port 0 lets the system choose a free port, so the server has to be started before its address
  // can go into the environment. The base class comes first because it prepares the data root.
  void SetUp() override {
    WalletTest::SetUp();
    ASSERT_TRUE(dns_.Start(0));
    ::setenv("ZM_DNS_SERVER", ("127.0.0.1:" + std::to_string(dns_.Port())).c_str(), 1);
    // Two special domains: one has an address but no mail record, the other exists with no record
    // at all.
    dns_.SetRecords("a-only.test", testnet::DnsRecords{.a = {"127.0.0.9"}, .aaaa = {}, .mx = {}, .txt = {}});
    dns_.SetRecords("bare.test", {});
  }
  // The variable is removed before the server stops, and the base class goes last, the reverse of
  // SetUp.
  void TearDown() override {
    ::unsetenv("ZM_DNS_SERVER");
    dns_.Stop();
    WalletTest::TearDown();
  }
  std::string Location() { return locations::DefaultLocation(); }
  // The file is empty: all that the routes report about such a coin, for example a balance of 1.0,
  // comes from its name and folder. The file goes to the default location even when a test has
  // selected another one.
  void Coin(const std::string& wallet, const std::string& folder, uint32_t sn) {
    WriteFile(Location() + "/" + wallet + "/" + folder + "/1.00_000_000.BTC." + kP25 + "." + std::to_string(sn) +
                  ".extra.0..bin",
              "");
  }
  fs::path NewDir(const std::string& name) {
    fs::path p = root_ / name;
    fs::create_directories(p);
    return p;
  }
  testnet::DnsServer dns_;
};

// ---- wallets ----

TEST_F(WalletAPITest, NamesOverEveryRecord) {
  // The longest accepted name and the first one that is too long.
  const std::string n64(64, 'n'), n65(65, 'n');
  struct Case {
    std::string name;
    std::string text;  // "" = accepted
  } cases[] = {
      {"", "cannot be blank"},
      {n64, ""},
      {n65, "the length must be between 1 and 64"},
      {"../other", "Invalid wallet name"},
      {"a/b", "Invalid wallet name"},
      {"..", "Invalid wallet name"},
  };
  const auto before = Names(Location());
  // Each name passes through three routes: as a new wallet, as the target of a rename, and as a
  // look-up. The order matters for the accepted name, since the rename has to meet the wallet
  // created just before it. It is deleted again so that the folder listing can be compared after
  // the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    J create = Call(CreateWalletReq, J{{"name", c.name}}.dump());
    J rename = Call(UpdateWalletReq, J{{"new_name", c.name}}.dump(), {{"name", "Default"}});
    J show = Call(WalletReq, "", {{"name", c.name}});
    if (c.text.empty()) {
      EXPECT_TRUE(Ok(create)) << create;
      EXPECT_EQ(Code(rename), 4200) << rename;  // onto the wallet just made
      EXPECT_TRUE(Ok(show)) << show;
      EXPECT_TRUE(Ok(Call(DeleteWalletReq, "", {{"name", c.name}})));
      continue;
    }
    // The three routes label the field differently, as name, NewName and Name, and the exact text
    // is part of the check.
    EXPECT_EQ(Message(create), "Validation error. name: " + c.text + ".");
    EXPECT_EQ(Message(rename), "Validation error. NewName: " + c.text + ".");
    // The blank name is left out for the look-up; a request without a name has its own answer,
    // checked after the loop.
    if (!c.name.empty()) {
      EXPECT_EQ(Message(show), "Validation error. Name: " + c.text + ".");
    }
  }
  // Neither the refused names nor the created and deleted one may leave a trace in the location.
  EXPECT_EQ(Names(Location()), before);
  EXPECT_TRUE(fs::exists(Location() + "/Default"));
  EXPECT_FALSE(fs::exists(root_ / "other"));
  EXPECT_EQ(Message(Call(WalletReq)), "Wallet Name Missing");
  EXPECT_EQ(Message(Call(DeleteWalletReq, "", {{"name", n65}})), "Validation error. name: the length must be between 1 and 64.");
  EXPECT_EQ(Code(Call(UpdateWalletReq, "not json", {{"name", "Default"}})), 4110);
}

TEST_F(WalletAPITest, EmailsAndPasswords) {
  // An address passes if its domain has a mail record or, failing that, an address record. The
  // last three rows are wrong in form: a second @, two dots in the local part and two dots in the
  // domain.
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"name":"W1"})", true},
      {R"({"name":"W2","email":""})", true},
      {R"({"name":"W3","email":"me@zelmark.test","password":"abcd"})", true},  // MX only
      {R"({"name":"W4","email":"me@a-only.test"})", true},
      {R"({"name":"W5","email":"me@bare.test"})", false},  // neither record
      {R"({"name":"W6","email":"me@nowhere.test"})", false},
      {R"({"name":"W7","email":"a@b@zelmark.test"})", false},
      {R"({"name":"W8","email":"me..x@zelmark.test"})", false},
      {R"({"name":"W9","email":"me@zelmark..test"})", false},
  };
  for (const auto& c : cases) {
    J r = Call(CreateWalletReq, c.json);
    const std::string name = J::parse(c.json)["name"];
    if (c.ok) {
      EXPECT_TRUE(Ok(r)) << c.json << r;
    } else {
      EXPECT_EQ(Message(r), "Validation error. email: must be a valid email address.") << c.json;
    }
    // A refused request must leave no folder, and an accepted one must have made it.
    EXPECT_EQ(fs::exists(Location() + "/" + name), c.ok) << c.json;
  }
  // The wallet is read back from disk, which shows that the address was saved and that the
  // password is kept as its hash.
  auto w3 = wallets::Load({}, "W3", false);
  ASSERT_TRUE(w3);
  EXPECT_EQ(w3->Email, "me@zelmark.test");
  EXPECT_EQ(w3->PasswordHash, utils::GetHash("abcd"));
  EXPECT_EQ(Message(Call(CreateWalletReq, R"({"name":"W10","password":"abc"})")),
            "Validation error. password: the length must be between 4 and 64.");
  EXPECT_EQ(Message(Call(CreateWalletReq, R"({"name":"Default"})")), "Wallet already exists");
  // Every failing field is named, the looked-up address too.
  for (const char* json : {R"({"name":"","email":"me@nowhere.test","password":"ab"})",
                           R"({"name":"a/b","email":"me@bare.test"})"}) {
    // Just the start of the message and the parts for each field are compared, so the order of the
    // fields stays open.
    const std::string m = Message(Call(CreateWalletReq, json));
    EXPECT_TRUE(m.starts_with("Validation error. ")) << m;
    EXPECT_NE(m.find("email: must be a valid email address"), std::string::npos) << json << ": " << m;
    EXPECT_NE(m.find("name: "), std::string::npos) << json << ": " << m;
  }

  // A silent DNS server refuses the address within the bound of the look-up.
  dns_.SetMode(testnet::DnsMode::Silent);
  // The clock starts after the switch to silent mode and covers the whole request, wallet checks
  // included.
  const auto t0 = Clock::now();
  EXPECT_EQ(Code(Call(CreateWalletReq, R"({"name":"W11","email":"me@zelmark.test"})")), 4121);
  EXPECT_LT(Clock::now() - t0, 7s);
  EXPECT_FALSE(fs::exists(Location() + "/W11"));
}

TEST_F(WalletAPITest, DeletionTakesOnlyWalletsWithoutCoinsThatCanStillBeUsed) {
  // Bank and Fracked hold the balance; Suspect and Limbo coins can still be recovered.
  uint32_t sn = 10;
  // A wallet is made per folder, so each refusal can be traced to the one coin in that folder.
  // Serial numbers run from 11 to 14.
  for (const char* f : {"Bank", "Fracked", "Suspect", "Limbo"}) {
    const std::string name = std::string("Full") + f;
    ASSERT_TRUE(Ok(Call(CreateWalletReq, R"({"name":")" + name + R"("})")));
    Coin(name, f, ++sn);
    J r = Call(DeleteWalletReq, "", {{"name", name}});
    EXPECT_EQ(Code(r), 4116) << f;
    EXPECT_EQ(Message(r), "Wallet not empty") << f;
    // The refusal must also leave the coin file where it was.
    EXPECT_EQ(Names(Location() + "/" + name + "/" + f).size(), 1u) << f;
  }
  ASSERT_TRUE(Ok(Call(CreateWalletReq, R"({"name":"Leftover"})")));
  // Coins in Counterfeit and Trash do not block the deletion; they are removed together with the
  // wallet.
  Coin("Leftover", "Counterfeit", 20);
  Coin("Leftover", "Trash", 21);
  EXPECT_TRUE(Ok(Call(DeleteWalletReq, "", {{"name", "Leftover"}})));
  EXPECT_FALSE(fs::exists(Location() + "/Leftover"));
  EXPECT_EQ(Code(Call(DeleteWalletReq, "", {{"name", "Gone"}})), 4115);
}

TEST_F(WalletAPITest, DeleteAndRenameWaitForARunningOperation) {
  ASSERT_TRUE(Ok(Call(CreateWalletReq, R"({"name":"Busy"})")));
  auto busy = wallets::Load({}, "Busy", false);
  ASSERT_TRUE(busy);
  // Round 0 renames Busy to Moved and round 1 deletes Moved, each while the test holds the
  // wallet's lock.
  for (int i = 0; i < 2; i++) {
    auto lock = wallets::LockWallet(*busy);
    // The call blocks on the lock, so it needs a thread of its own. The explicit async policy
    // matters: a deferred task would start only in get(), and wait_for would not report a timeout.
    auto done = std::async(std::launch::async, [i] {
      return i == 0 ? Call(UpdateWalletReq, R"({"new_name":"Moved"})", {{"name", "Busy"}})
                    : Call(DeleteWalletReq, "", {{"name", "Moved"}});
    });
    // Still waiting after 300 ms, and the folder is untouched: the operation takes the lock before
    // it changes anything on disk.
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(fs::exists(Location() + (i == 0 ? "/Busy" : "/Moved")));
    // The release must come before get(); the other way round the two would wait for each other
    // for good.
    lock.Release();
    EXPECT_TRUE(Ok(done.get()));
    busy->Name = "Moved";  // the second round holds the renamed wallet
  }
  EXPECT_FALSE(fs::exists(Location() + "/Busy"));
  EXPECT_FALSE(fs::exists(Location() + "/Moved"));
}

TEST_F(WalletAPITest, RenameMovesTheFolder) {
  ASSERT_TRUE(Ok(Call(CreateWalletReq, R"({"name":"Savings"})")));
  // A coin in Limbo forbids deletion but not a rename, and it has to arrive with the folder.
  Coin("Savings", "Limbo", 20);
  EXPECT_TRUE(Ok(Call(UpdateWalletReq, R"({"new_name":"Holiday"})", {{"name", "Savings"}})));
  EXPECT_FALSE(fs::exists(Location() + "/Savings"));
  EXPECT_EQ(Names(Location() + "/Holiday/Limbo").size(), 1u);
  EXPECT_EQ(Message(Call(UpdateWalletReq, R"({"new_name":""})", {{"name", "Holiday"}})),
            "Validation error. NewName: cannot be blank.");
  // The old name is gone after the rename and gives the code for an unknown wallet.
  EXPECT_EQ(Code(Call(UpdateWalletReq, R"({"new_name":"X"})", {{"name", "Savings"}})), 4115);
}

TEST_F(WalletAPITest, ListHidesCollectionsAndKeepsBrokenLogs) {
  ASSERT_TRUE(Ok(Call(CreateWalletReq, R"({"name":"@shop-1"})")));
  ASSERT_TRUE(Ok(Call(CreateWalletReq, R"({"name":"Broken"})")));
  Coin("Broken", "Bank", 30);
  // A folder takes the place of the log file, so opening the log as a file cannot succeed.
  fs::remove(Location() + "/Broken/transactions.csv");
  fs::create_directory(Location() + "/Broken/transactions.csv");  // cannot be read as a log

  J list = Call(WalletsReq);
  ASSERT_TRUE(Ok(list)) << list;
  std::vector<std::string> names;
  for (const auto& w : list["payload"]) names.push_back(w["name"]);
  // The names come sorted and without @shop-1, so index 0 below is Broken and index 1 is Default.
  EXPECT_EQ(names, (std::vector<std::string>{"Broken", "Default"}));
  const J& broken = list["payload"][0];
  // The unreadable log costs the wallet only its transactions: coins are still counted. null marks
  // the broken log, while the readable one of Default gives an array.
  EXPECT_EQ(broken["balance"], 1.0);
  EXPECT_EQ(broken["denominations"]["0"], 1);
  EXPECT_TRUE(broken["transactions"].is_null());
  EXPECT_TRUE(list["payload"][1]["transactions"].is_array());

  // Asked for by itself, the same wallet answers with an error, because there is no list left to
  // rescue.
  J alone = Call(WalletReq, "", {{"name", "Broken"}});
  EXPECT_EQ(Code(alone), 4158);
  // A collection is hidden in the list but can still be fetched by its name.
  J shop = Call(WalletReq, "", {{"name", "@shop-1"}});
  ASSERT_TRUE(Ok(shop));
  EXPECT_EQ(shop["payload"]["name"], "@shop-1");
  EXPECT_TRUE(shop["payload"]["transactions"].is_array());

  // A location without wallets lists [].
  fs::path empty = NewDir("empty-location");
  // With no wallet creator passed, the location is added without a Default wallet. Adding also
  // selects it, so the next request looks there.
  ASSERT_TRUE(locations::AddLocation({}, empty.string(), *locations::GetLocations({}), nullptr));
  J none = Call(WalletsReq);
  ASSERT_TRUE(Ok(none));
  // Clients get an empty array here and not null.
  EXPECT_TRUE(none["payload"].is_array());
  EXPECT_TRUE(none["payload"].empty());
}

TEST_F(WalletAPITest, ReceiptClearingAndLeftovers) {
  auto w = wallets::Load({}, "Default", true);
  ASSERT_TRUE(w);
  auto coin = zelmark::NewFromData(6, 0, 40, kP25);
  // 100000000 units are 1.0, the value of the single coin handed over as a span of length one. The
  // returned id names the receipt used in the rest of the test.
  auto id = w->AppendNewTransaction({}, 100000000, "Import", "Imported", "test", std::span(&coin, 1), false);
  ASSERT_TRUE(id) << id.error().Message;

  J receipt = Call(GetTransactionsReq, "", {{"name", "Default"}, {"guid", *id}});
  ASSERT_TRUE(Ok(receipt)) << receipt;
  EXPECT_EQ(receipt["payload"]["total_coins"], 1);
  EXPECT_EQ(receipt["payload"]["total_authentic"], 1);
  EXPECT_EQ(receipt["payload"]["transactions"][0]["sn"], 40);
  // Dropping one character leaves 31, which fails the format check before any look-up. The 32
  // letters a below pass that check and fail the look-up instead.
  EXPECT_EQ(Message(Call(GetTransactionsReq, "", {{"name", "Default"}, {"guid", id->substr(1)}})),
            "Validation error. guid: must be in a valid format.");
  const std::string other(32, 'a');
  EXPECT_EQ(Message(Call(GetTransactionsReq, "", {{"name", "Default"}, {"guid", other}})),
            "Transaction not found for receipt " + other + " in wallet Default");
  EXPECT_EQ(Message(Call(GetTransactionsReq, "", {{"name", "Default"}})), "GUID Missing");

  EXPECT_TRUE(Ok(Call(DeleteTransactionsReq, "", {{"name", "Default"}})));
  J shown = Call(WalletReq, "", {{"name", "Default"}});
  ASSERT_TRUE(Ok(shown));
  EXPECT_TRUE(shown["payload"]["transactions"].empty());
  // Clearing the transactions removes the receipt files as well as the log entries.
  EXPECT_FALSE(fs::exists(Location() + "/Default/Receipts/" + *id + ".txt"));

  J left = Call(LeftOverReq, "", {{"name", "Default"}});
  ASSERT_TRUE(Ok(left)) << left;
  // An empty folder is reported with 0, and Suspect is the only folder in the statistics.
  EXPECT_EQ(left["payload"]["amount_stats"], (J{{"Suspect", 0}}));
  Coin("Default", "Suspect", 41);
  Coin("Default", "Bank", 42);
  left = Call(LeftOverReq, "", {{"name", "Default"}});
  // The Suspect coin counts and the Bank coin does not: this reply covers leftovers, so balance
  // and denominations stay 0.
  EXPECT_EQ(left["payload"]["amount_stats"], (J{{"Suspect", 1.0}}));
  EXPECT_EQ(left["payload"]["balance"], 0);
  EXPECT_EQ(left["payload"]["denominations"]["0"], 0);
  EXPECT_TRUE(left["payload"]["transactions"].is_null());
  EXPECT_TRUE(left["payload"]["unopened_lockers"].is_null());
  // A missing folder is an error, not an amount of 0.
  fs::remove_all(Location() + "/Default/Suspect");
  EXPECT_EQ(Code(Call(LeftOverReq, "", {{"name", "Default"}})), 4096);
}

// ---- locations ----

TEST_F(WalletAPITest, Locations) {
  J list = Call(ListLocationsReq);
  ASSERT_TRUE(Ok(list));
  // J::array is spelled out so that the nested braces become an array with one object in it.
  EXPECT_EQ(list["payload"], (J::array({{{"path", Location()}, {"is_selected", true}}})));

  fs::path l = NewDir("L1");
  // The path carries a trailing "//." on purpose; the list below must show it without.
  EXPECT_TRUE(Ok(Call(CreateLocationReq, J{{"path", l.string() + "//."}}.dump())));
  EXPECT_TRUE(fs::is_directory(l / "Default" / "Bank"));
  list = Call(ListLocationsReq);
  ASSERT_EQ(list["payload"].size(), 2u);
  // A new location goes to the end of the list and becomes the selected one, which unselects the
  // first.
  EXPECT_EQ(list["payload"][1], (J{{"path", l.string()}, {"is_selected", true}}));
  EXPECT_EQ(list["payload"][0]["is_selected"], false);
  // The comparison runs on the normalised path, so a trailing slash does not hide a duplicate.
  EXPECT_EQ(Message(Call(CreateLocationReq, J{{"path", l.string() + "/"}}.dump())), "Location already exists");

  // Taken before a run of refused requests and compared after them: none may change the stored
  // list.
  const std::string file = ReadFile(locations::LocationsFilePath());
  fs::path withFile = NewDir("L2");
  WriteFile((withFile / "note.txt").string(), "x");
  J refused = Call(CreateLocationReq, J{{"path", withFile.string()}}.dump());
  EXPECT_EQ(Code(refused), 4097);
  EXPECT_EQ(Message(refused), "The folder should not contain regular files");
  fs::path broken = NewDir("L3");
  // The folder holds Bank but lacks the rest of a wallet, so it is reported as corrupted.
  fs::create_directories(broken / "NotAWallet" / "Bank");
  EXPECT_EQ(Message(Call(CreateLocationReq, J{{"path", broken.string()}}.dump())),
            "The folder contains corrupted wallet NotAWallet");
  // A folder that cannot be opened answers the operating system's error itself.
  const std::string missing = (root_ / "missing").string();
  J os = Call(CreateLocationReq, J{{"path", missing}}.dump());
  EXPECT_EQ(os["status"], "error");
  // This payload has three fields of its own and no code or message, so Code() and Message() would
  // return their defaults.
  EXPECT_EQ(os["payload"], (J{{"Op", "open"}, {"Path", missing}, {"Err", ENOENT}}));
  J notDir = Call(CreateLocationReq, J{{"path", (withFile / "note.txt").string()}}.dump());
  EXPECT_EQ(notDir["payload"]["Err"], ENOTDIR);
  EXPECT_EQ(ReadFile(locations::LocationsFilePath()), file);
  EXPECT_EQ(Message(Call(CreateLocationReq, R"({"path":""})")), "Validation error. path: cannot be blank.");
  EXPECT_EQ(Code(Call(CreateLocationReq, R"({"path":7})")), 4110);

  // Select and remove name the path in base64.
  EXPECT_TRUE(Ok(Call(SelectLocationReq, "", {{"path", B64(Location())}})));
  EXPECT_EQ(Call(ListLocationsReq)["payload"][0]["is_selected"], true);
  EXPECT_TRUE(Ok(Call(SelectLocationReq, "", {{"path", B64(l.string() + "/")}})));
  EXPECT_EQ(Call(ListLocationsReq)["payload"][1]["is_selected"], true);
  EXPECT_EQ(Message(Call(SelectLocationReq, "", {{"path", B64("/nowhere")}})), "Location not found");
  // The first text has a character outside the alphabet; the second has five characters, which is
  // no complete group.
  for (const char* bad : {"L3Rt!A==", "L3Rtc"}) {
    const std::string m = Message(Call(SelectLocationReq, "", {{"path", bad}}));
    // rfind with position 0 tests for a prefix. The remainder of the message is left open, but
    // select and delete must give the same one.
    EXPECT_EQ(m.rfind("Path validation error. ", 0), 0u) << m;
    EXPECT_EQ(Message(Call(DeleteLocationReq, "", {{"path", bad}})), m);
  }
  EXPECT_EQ(Message(Call(SelectLocationReq)), "Path is missing");

  // Removing the selected one of two selects the other; the last one stays.
  EXPECT_TRUE(Ok(Call(DeleteLocationReq, "", {{"path", B64(l.string())}})));
  list = Call(ListLocationsReq);
  EXPECT_EQ(list["payload"], (J::array({{{"path", Location()}, {"is_selected", true}}})));
  // Removing a location only takes it off the list; its wallets stay on disk.
  EXPECT_TRUE(fs::is_directory(l / "Default"));
  J last = Call(DeleteLocationReq, "", {{"path", B64(Location())}});
  EXPECT_EQ(Code(last), 4100);
  EXPECT_EQ(Message(last), "Can not delete last location");
}

// A wallet creator that fails each time, to make adding a location break down after the folder
// itself was accepted.
class FailingCreator : public walletinterface::WI {
 public:
  Result<> CreateWallet(const Context&, const std::string&) override { return Fail(4099, "Failed to create folder: full"); }
};

TEST_F(WalletAPITest, AddWhoseDefaultFailsLeavesTheListAsItWas) {
  const std::string before = ReadFile(locations::LocationsFilePath());
  fs::path l = NewDir("L4");
  FailingCreator wi;
  auto r = locations::AddLocation({}, l.string(), *locations::GetLocations({}), &wi);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4099);
  // The list file must match its old content exactly, so a failed Default wallet leaves no
  // half-added location.
  EXPECT_EQ(ReadFile(locations::LocationsFilePath()), before);
}

// Follows one wallet object across a change of the selected location. The path is fixed when the
// wallet is loaded, so an operation under way does not scatter its coins over two places.
TEST_F(WalletAPITest, AWalletKeepsTheLocationItWasLoadedFrom) {
  auto w = wallets::Load({}, "Default", false);
  ASSERT_TRUE(w);
  const std::string first = *w->Root({});
  fs::path l = NewDir("L5");
  ASSERT_TRUE(Ok(Call(CreateLocationReq, J{{"path", l.string()}}.dump())));  // selects L5
  // The running operation still files into the wallet it opened.
  EXPECT_EQ(*w->Root({}), first);
  auto coin = zelmark::NewFromData(6, 0, 50, kP25);
  ASSERT_TRUE(w->SaveGradedCoin({}, coin));
  // The coin lands in the old Bank folder, and the one of L5 stays empty.
  EXPECT_EQ(Names(first + "/Bank").size(), 1u);
  EXPECT_TRUE(Names((l / "Default" / "Bank").string()).empty());
  // The next operation opens the wallet of the new location.
  auto next = wallets::Load({}, "Default", true);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next->Root({}), (l / "Default").string());
  // The saved coin belongs to the first location, so the wallet of the same name in L5 has
  // nothing.
  EXPECT_EQ(next->Balance, 0u);
  auto list = wallets::GetWallets({});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Location, l.string());
}

// Doubled slashes, single dots and a trailing slash go away, the root keeps its slash, and a
// relative path stays relative. Double dots are kept as written, so two spellings that differ by
// them count as different paths.
TEST(LocationPaths, Normalised) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a/b", "/a/b"}, {"/a/b/", "/a/b"},   {"/a//b", "/a/b"}, {"/a/./b/.", "/a/b"},
               {"/", "/"},       {"//", "/"},         {"/a/../b", "/a/../b"}, {"a/b/", "a/b"}};
  for (const auto& c : cases) EXPECT_EQ(locations::NormalizePath(c.in), c.out) << c.in;
}

// ---- settings ----

class SettingsAPITest : public WalletAPITest {
 protected:
  void SetUp() override {
    WalletAPITest::SetUp();
    // The root is stored after the reset, so whatever the reset does to it, the settings file ends
    // up in the test's own folder.
    config::ResetToBuiltIn();
    config::ROOT_PATH.store(root_.string());
  }
  // Configuration values are global to the process; without this reset, posted settings would
  // reach the tests that follow.
  void TearDown() override {
    config::ResetToBuiltIn();
    WalletAPITest::TearDown();
  }
};

// The addresses differ by port: 25 of them run from 42000 to 42024.
std::vector<std::string> Addresses(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) v.push_back("127.0.0.1:" + std::to_string(42000 + i));
  return v;
}

// Gives the inside of a JSON array without its brackets, ready to be put into a body: "a","b".
std::string Quoted(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "\"" : ",\"") + a + "\"";
  return s;
}

TEST_F(SettingsAPITest, ReadWritesTheDefaultsFirst) {
  J s = Call(GetSettingsReq);
  ASSERT_TRUE(Ok(s)) << s;
  J p = s["payload"];
  // Checked apart and then erased: empty() holds for null as well as for an empty array, so the
  // test does not fix which of the two is sent.
  EXPECT_TRUE(p["local_novkas"].empty()) << p;  // no list yet
  p.erase("local_novkas");
  EXPECT_EQ(p, (J{{"default_timeout_mult", 100}, {"echo_timeout_mult", 100}, {"max_notes", 1000},
                  {"change_server_sn", 2}, {"use_local_novkas", false}}));
  // Reading alone creates the file, filled with the defaults.
  EXPECT_TRUE(fs::exists(config::GetConfigPath()));
}

TEST_F(SettingsAPITest, MergeRules) {
  // The starting point: each value differs from its default, so a value that is wrongly reset
  // would show.
  ASSERT_TRUE(Ok(Call(PostSettingsReq, J{{"default_timeout_mult", 150}, {"echo_timeout_mult", 120}, {"max_notes", 500},
                                          {"change_server_sn", 3}, {"use_local_novkas", true},
                                          {"local_novkas", Addresses(25)}}
                                            .dump())));
  // The rows run in order on the state left by the one before. For max_notes the path is 500, 500,
  // 700, 700, 700: a 0 or an absent field keeps the old number.
  struct Case {
    std::string body;
    int64_t maxNotes;
    bool local;
    size_t listSize;
  } cases[] = {
      {R"({"max_notes":0,"use_local_novkas":true,"local_novkas":[)" + Quoted(Addresses(25)) + "]}", 500, true, 25},
      {R"({"max_notes":0})", 500, false, 25},  // 0 and an absent list keep; the flag goes off
      {R"({"max_notes":700,"use_local_novkas":false,"local_novkas":null})", 700, false, 25},
      {R"({})", 700, false, 25},                                     // every integer and the list kept
      {R"({"use_local_novkas":false,"local_novkas":[]})", 700, false, 0},  // [] empties the list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    J r = Call(PostSettingsReq, c.body);
    ASSERT_TRUE(Ok(r)) << r;
    J s = Call(GetSettingsReq)["payload"];
    EXPECT_EQ(s["max_notes"], c.maxNotes);
    // No row mentions this field, so the 150 from the start must survive them all.
    EXPECT_EQ(s["default_timeout_mult"], 150);
    EXPECT_EQ(s["use_local_novkas"], c.local);
    EXPECT_EQ(s["local_novkas"].size(), c.listSize);
    // The value must also reach the file, where its key is max_notes_to_send and not the name used
    // in the request.
    EXPECT_NE(ReadFile(config::GetConfigPath()).find("max_notes_to_send = " + std::to_string(c.maxNotes)), std::string::npos);
  }
  EXPECT_EQ(Code(Call(PostSettingsReq, R"({"max_notes":"x"})")), 4110);
}

TEST_F(SettingsAPITest, TwentyFourAddressesChangeNothing) {
  // This read creates the file; without it there would be no earlier content to compare with.
  ASSERT_TRUE(Ok(Call(GetSettingsReq)));
  const std::string before = ReadFile(config::GetConfigPath());
  J r = Call(PostSettingsReq, J{{"max_notes", 10}, {"use_local_novkas", true}, {"local_novkas", Addresses(24)}}.dump());
  EXPECT_EQ(Code(r), 4183);
  EXPECT_EQ(Message(r), "Failed to save settings: Invalid number of LocalNovka servers. Must be equal to 25");
  // The valid max_notes of 10 in the same request must not be saved either: the request is applied
  // whole or not at all.
  EXPECT_EQ(ReadFile(config::GetConfigPath()), before);
}

TEST_F(SettingsAPITest, ReadAndSaveSetTheModesBackToTheFile) {
  ASSERT_TRUE(Ok(Call(GetSettingsReq)));  // the file, with both modes off
  // Call(h) sends an empty body, so the lambda copies the request and puts in a body of its own
  // before saving.
  for (const Handler& h : {Handler(GetSettingsReq), Handler([](const Request& r, Reply& w) {
                             Request q = r;
                             q.body = R"({"use_local_novkas":false})";
                             PostSettingsReq(q, w);
                           })}) {
    // Both modes are switched on in memory while the file has them off; reading as well as saving
    // must bring back the file's values.
    config::SERIAL_MODE.store(true);
    config::HTTP_MODE.store(true);
    ASSERT_TRUE(Ok(Call(h)));
    EXPECT_FALSE(config::SERIAL_MODE.load());
    EXPECT_FALSE(config::HTTP_MODE.load());
  }
}

// ---- info ----

class InfoAPITest : public WalletAPITest {
 protected:
  void SetUp() override {
    WalletAPITest::SetUp();
    ASSERT_TRUE(svc_.Start(0));
    ::setenv("ZM_LATEST_VERSION_URL", ("http://127.0.0.1:" + std::to_string(svc_.Port()) + "/").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZM_LATEST_VERSION_URL");
    svc_.Stop();
    // The fatal error is process-wide, so one set by a test is cleared before the next begins.
    core::ClearFatalError();
    WalletAPITest::TearDown();
  }
  testnet::LatestVersionService svc_;
};

TEST_F(InfoAPITest, LatestVersions) {
  // Answers are judged against the running version 24.11.19. Build data after a plus does not
  // count, and a pre-release of the same version ranks below it, so neither offers an upgrade;
  // 24.12.0-beta does, because 12 is above 11. What is no valid version gives an empty text. The
  // row with thirty nines exceeds 64 bits and must still compare as larger.
  struct Case {
    std::string body;
    std::string latest;
    bool upgrade;
  } cases[] = {
      {"24.11.20\n", "24.11.20", true},
      {"24.11.19", "24.11.19", false},
      {"24.12.0-beta", "24.12.0-beta", true},
      {"24.11.19+7", "24.11.19+7", false},
      {"24.11.19-rc.1", "24.11.19-rc.1", false},
      {"v24.11.20", "", false},
      {"24.11", "", false},
      {"1.02.3", "", false},
      {"<html><body>502 Bad Gateway</body></html>", "", false},
      {std::string(30, '9') + ".0.0", std::string(30, '9') + ".0.0", true},
      {std::string(300, '1'), "", false},  // longer than an answer may be
  };
  for (const auto& c : cases) {
    svc_.Set(c.body, std::nullopt);
    J info = Call(InfoReq)["payload"];
    EXPECT_EQ(info["version"], "24.11.19");
    EXPECT_EQ(info["latest_version"], c.latest) << c.body;
    EXPECT_EQ(info["upgrade_available"], c.upgrade) << c.body;
  }
}

TEST_F(InfoAPITest, SilentServiceAnswersWithinTheBound) {
  svc_.Set(std::nullopt, testnet::LatestVersionMode::Silent);
  const auto t0 = Clock::now();
  J info = Call(InfoReq);
  EXPECT_LT(Clock::now() - t0, 4500ms);
  // The version look-up is optional: when it fails, the reply is still a success with an empty
  // version and no upgrade.
  ASSERT_TRUE(Ok(info));
  EXPECT_EQ(info["payload"]["latest_version"], "");
  EXPECT_EQ(info["payload"]["upgrade_available"], false);
  // A connection that is closed without an answer is treated like silence.
  svc_.Set(std::nullopt, testnet::LatestVersionMode::Close);
  EXPECT_EQ(Call(InfoReq)["payload"]["latest_version"], "");
}

TEST_F(InfoAPITest, FatalErrorModesAndDownloadFolder) {
  const std::string home = *config::UserHome();
  const std::string cache = root_.string() + "/.exportfolder";
  // std::optional separates a missing file from an empty one; both fall back to the Desktop
  // folder.
  struct Case {
    std::optional<std::string> file;
    std::string folder;
  } cases[] = {{std::nullopt, home + "/Desktop"}, {"", home + "/Desktop"}, {"/Volumes/usb", "/Volumes/usb"}};
  for (const auto& c : cases) {
    // Removed in each round, so that the row without a file does not see the one from an earlier
    // round.
    fs::remove(cache);
    if (c.file) WriteFile(cache, *c.file);
    EXPECT_EQ(Call(InfoReq)["payload"]["download_folder"], c.folder);
  }
  config::SERIAL_MODE.store(true);
  core::SetError(perror::New(4101, "Failed to read config file: boom"));
  J info = Call(InfoReq)["payload"];
  // Switched back before the checks: the reply is already captured, and the mode is global to the
  // process.
  config::SERIAL_MODE.store(false);
  EXPECT_EQ(info["fatal_error"], "Failed to read config file: boom");
  EXPECT_EQ(info["is_serial_mode"], true);
  EXPECT_EQ(info["is_http_mode"], false);
}

// ---- coin template ----

TEST_F(WalletAPITest, UploadedTemplateIsCreatedUnderTheCreationMask) {
  // umask can be read only by setting it, so it is set to 0 and restored at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With such a mask the expected permissions would be the full 0666, and the test could not show
  // that the mask was applied.
  if ((mask & 0666) == 0) GTEST_SKIP() << "the creation mask takes no bit of 0666";
  const std::string src = (root_ / "mine.png").string();
  WriteFile(src, "\x89PNG");
  fs::create_directories(core::GetTemplateDirPath());
  J r = Call(CoinTemplateUploadReq, R"({"path":")" + src + R"("})");
  ASSERT_TRUE(Ok(r)) << r.dump();
  // The mask with perms::all leaves the nine read, write and execute bits.
  const auto perms = fs::status(core::GetCoinTemplatePath()).permissions() & fs::perms::all;
  // With a mask of 022 the file must come out as 0644.
  EXPECT_EQ(static_cast<unsigned>(perms), 0666u & ~mask);
  EXPECT_EQ(ReadFile(core::GetCoinTemplatePath()), "\x89PNG");
}

TEST(SemVer, ParseAndPrecedence) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", "v1.2.3",
                          " 1.2.3", "1.2.3-a_b", "1.-2.3"})
    EXPECT_FALSE(ParseSemVer(bad)) << bad;
  // Ascending precedence, from the standard's example and a few more.
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.10.0", "2.0.0", "10.0.0",
                         "99999999999999999999.0.0"};
  // Each version is compared with its neighbour in both directions. Among the pairs, beta.2 before
  // beta.11 needs a comparison by number and not by text, and the last version has a number beyond
  // 64 bits.
  for (size_t i = 0; i + 1 < std::size(order); i++) {
    auto a = ParseSemVer(order[i]), b = ParseSemVer(order[i + 1]);
    ASSERT_TRUE(a && b) << order[i] << " " << order[i + 1];
    EXPECT_LT(CompareSemVer(*a, *b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(CompareSemVer(*b, *a), 0);
  }
  // Build data does not take part in the precedence, so two versions that differ in nothing else
  // are equal.
  EXPECT_EQ(CompareSemVer(*ParseSemVer("1.0.0+a"), *ParseSemVer("1.0.0+b")), 0);
}

}  // namespace
}  // namespace zm::api
