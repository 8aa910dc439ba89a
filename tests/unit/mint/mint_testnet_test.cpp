// Minting and the global sync against the real test network (testnet/), started as a child
// process, with a wallet in a temporary data root. Skipped when the program has not been built.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "../worker/fixture.hpp"
#include "../worker/testnet.hpp"
#include "config/config.hpp"
#include "globalsync/globalsync.hpp"
#include "mint/mint.hpp"

namespace zm::mint {
namespace {

using json = nlohmann::json;
using testnet_child::Testnet;

// One test network process serves a whole suite and is held in static members; each test resets it
// in SetUp instead of starting it anew. SyncOnTestnet inherits the same statics, and gtest runs
// the suite's set-up and tear-down again for it, which is why the key is cleared and read afresh.
class MintOnTestnet : public worker::testing::WalletFixture {
 protected:
  static void SetUpTestSuite() {
    started_ = net_.Start();
    key_.clear();
    if (!started_) return;
    httplib::Client c("127.0.0.1", ControlPort());
    auto r = c.Get("/config");
    if (r) {
      // The text sought is 13 characters long, its opening quote included, so at + 13 is the first
      // character of the key, and 32 are taken. If it is not found key_ stays empty, and minting
      // is then refused with 4100.
      auto at = r->body.find("admin_key = \"");
      if (at != std::string::npos) key_ = r->body.substr(at + 13, 32);
    }
  }
  static void TearDownTestSuite() { net_.Stop(); }

  void SetUp() override {
    // Tested before started_, so that a program that was not built skips the test, while one that
    // was built and does not start fails it.
    if (!testnet_process::TestnetBuilt()) GTEST_SKIP() << "test network not built";
    ASSERT_TRUE(started_);
    WalletFixture::SetUp();
    net_.Reset();
    net_.UseIt();
    config::ENCRYPTION_DISABLED.store(true);
    // Far below the 100 that TearDown puts back, so that tests with silent servers do not wait
    // long.
    config::DEFAULT_TIMEOUT_MULT.store(5);
    config::ADMIN_KEY.store(AdminKey());
    net_.Post("/reset", json::object());
  }
  void TearDown() override {
    config::ADMIN_KEY.store("");
    config::ENCRYPTION_DISABLED.store(false);
    config::DEFAULT_TIMEOUT_MULT.store(100);
    WalletFixture::TearDown();
  }

  static std::string AdminKey() { return key_; }
  static int ControlPort() { return net_.Get("/status")["control_port"].get<int>(); }

  // Counts requests per server, not per call: one command sent to the whole network gives 25.
  int Sent(int group, int command) {
    int n = 0;
    // Kept in a variable because the loop runs over a reference into the document; a temporary
    // document would be destroyed before the loop's first step.
    const auto log = net_.Get("/requests");
    for (const auto& r : log["requests"])
      if (r["group"] == group && r["command"] == command) n++;
    return n;
  }
  std::vector<zelmark::Zelmark> Coins(const std::string& folder) {
    auto r = w_.ReadCoinsInFolder(ctx_, folder);
    // A failed read also comes back as an empty list, so it is recorded here; otherwise a check
    // for an empty folder could pass on an error.
    EXPECT_TRUE(r);
    return r ? r->first : std::vector<zelmark::Zelmark>{};
  }
  std::string Transactions() {
    std::ifstream in(Folder("transactions.csv"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static inline Testnet net_;
  static inline bool started_ = false;
  static inline std::string key_;
};

TEST_F(MintOnTestnet, TwoDenominations) {
  auto m = New(nullptr);
  auto r = m.Mint(ctx_, "Default", {{0, 3}, {1, 2}});
  ASSERT_TRUE(r) << r.error().Message;
  // Amounts are in units of 1/100,000,000: three coins of 1 and two of 10 make 23, here
  // 2,300,000,000. The product still fits 32 unsigned bits; from 43 on it would wrap.
  EXPECT_EQ(r->TotalMinted, 23u * 100000000u);
  EXPECT_DOUBLE_EQ(r->TotalMintedFloat, 23.0);
  EXPECT_FALSE(r->ReceiptID.empty());
  auto bank = Coins(wallets::FOLDER_BANK);
  ASSERT_EQ(bank.size(), 5u);
  // Each server has its own AN for a coin, so the saved coin is compared with the network 25
  // times.
  for (const auto& c : bank) {
    auto ans = net_.Ans(c.Denomination, c.Sn);
    ASSERT_EQ(ans.size(), 25u);
    for (int i = 0; i < 25; i++) EXPECT_EQ(ans[i], zelmark::AnHex(c.Ans[i])) << c.Sn << " server " << i;
  }
  EXPECT_TRUE(Coins(wallets::FOLDER_LIMBO).empty());
  EXPECT_NE(Transactions().find("Created"), std::string::npos);
}

TEST_F(MintOnTestnet, OneDenominationTwiceTakesDistinctNumbers) {
  auto m = New(nullptr);
  auto r = m.Mint(ctx_, "Default", {{0, 3}, {0, 2}});
  ASSERT_TRUE(r) << r.error().Message;
  auto bank = Coins(wallets::FOLDER_BANK);
  // A set drops repeats, so 5 entries mean that the 3 + 2 coins share no number between the two
  // items.
  std::set<uint32_t> sns;
  for (const auto& c : bank) sns.insert(c.Sn);
  EXPECT_EQ(sns.size(), 5u);
}

TEST_F(MintOnTestnet, RefusedBeforeCreating) {
  struct Case {
    std::vector<MintItem> items;
    std::string key;
    int code;
    int getAvailable;  // requests of GetAvailableSNs sent
  };
  // The zero amount gets as far as asking the 25 servers for free numbers; 200 + 100 coins and an
  // empty key are turned down before any request.
  const Case cases[] = {
      {{{0, 0}}, AdminKey(), 4135, 25},
      {{{0, 200}, {0, 100}}, AdminKey(), 4100, 0},
      {{{0, 1}}, "", 4100, 0},
  };
  for (const auto& c : cases) {
    config::ADMIN_KEY.store(c.key);
    net_.Post("/reset", json::object());
    auto m = New(nullptr);
    auto r = m.Mint(ctx_, "Default", c.items);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, c.code) << r.error().Message;
    EXPECT_EQ(Sent(3, 120), c.getAvailable) << net_.Get("/requests").dump().substr(0, 500);
    EXPECT_EQ(Sent(3, 130), 0);
  }
}

TEST_F(MintOnTestnet, WeakCoinIsSavedAndCounted) {
  // 12 servers refuse CreateCoins: the coins pass on 13 only.
  std::vector<int> refuse;
  for (int i = 0; i < 12; i++) refuse.push_back(i);
  net_.Post("/faults", {{"server", refuse}, {"command", {3, 130}}, {"status", 242}});
  auto m = New(nullptr);
  auto r = m.Mint(ctx_, "Default", {{0, 1}});
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalMinted, 100000000u);
  EXPECT_TRUE(Coins(wallets::FOLDER_BANK).empty());
  // With the bank empty, a sum of 1 puts the coin in exactly one of Limbo, Counterfeit and
  // Fracked; the test leaves open which.
  EXPECT_EQ(Coins(wallets::FOLDER_BANK).size() + Coins(wallets::FOLDER_LIMBO).size() +
                Coins(wallets::FOLDER_COUNTERFEIT).size() + Coins(wallets::FOLDER_FRACKED).size(),
            1u);
}

// A CreateCoins that fails: the Limbo copies go when no server can have created the coins, and
// stay, with the numbers the answering servers gave, when some may have.
TEST_F(MintOnTestnet, FailedCreateKeepsLimboCopiesOnlyWhenSomeServerMayHoldTheCoins) {
  struct Case {
    const char* name;
    std::vector<int> refusing;  // answer 252
    std::vector<int> silent;
    size_t limbo;
  };
  std::vector<int> last13;
  for (int i = 12; i < 25; i++) last13.push_back(i);
  std::vector<int> all;
  for (int i = 0; i < 25; i++) all.push_back(i);
  const Case cases[] = {
      {"refused by all 25", all, {}, 0},
      {"13 silent, 12 created", {}, last13, 2},
  };
  for (const auto& k : cases) {
    // The wallet is emptied and set up again for each case, so coins kept by one do not count in
    // the next.
    std::filesystem::remove_all(Folder(""));
    ASSERT_TRUE(wallets::Init(ctx_));
    net_.Post("/reset", json::object());
    config::DEFAULT_TIMEOUT_MULT.store(2);
    if (!k.refusing.empty()) net_.Post("/faults", {{"server", k.refusing}, {"command", {3, 130}}, {"status", 252}});
    if (!k.silent.empty()) net_.Post("/faults", {{"server", k.silent}, {"command", {3, 130}}, {"mode", "silent"}});
    auto m = New(nullptr);
    auto r = m.Mint(ctx_, "Default", {{0, 2}});
    // Faults and time limit are put back before the first ASSERT, which leaves the test at once
    // when it fails.
    net_.Post("/faults", {{"server", "all"}, {"mode", "ok"}});
    config::DEFAULT_TIMEOUT_MULT.store(5);
    ASSERT_FALSE(r) << k.name;
    auto limbo = Coins(wallets::FOLDER_LIMBO);
    EXPECT_EQ(limbo.size(), k.limbo) << k.name;
    EXPECT_TRUE(Coins(wallets::FOLDER_BANK).empty()) << k.name;
    for (const auto& c : limbo) {
      auto ans = net_.Ans(c.Denomination, c.Sn);
      ASSERT_EQ(ans.size(), 25u) << k.name;
      // Servers 0 to 11 answered, so what they hold must be in the Pans of the Limbo copy; without
      // them the wallet could not prove the coins to those servers.
      for (int i = 0; i < 12; i++) EXPECT_EQ(zelmark::AnHex(c.Pans[i]), ans[i]) << k.name << " server " << i;
    }
  }
}

TEST_F(MintOnTestnet, FailedFilingLeavesCoinsInLimboWithTheirNumbers) {
  auto m = New(nullptr);
  // Fails whatever filing step asks. The mint still reports success with the full amount, since
  // the servers have created the coins and the Limbo copies carry their numbers in Pans.
  m.fileFault = [](worker::BreakStep) -> Result<> { return Fail(4100, "injected"); };
  auto r = m.Mint(ctx_, "Default", {{0, 2}});
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalMinted, 200000000u);
  Reload();
  auto limbo = Coins(wallets::FOLDER_LIMBO);
  ASSERT_EQ(limbo.size(), 2u);
  for (const auto& c : limbo) {
    auto ans = net_.Ans(c.Denomination, c.Sn);
    ASSERT_EQ(ans.size(), 25u);
    EXPECT_EQ(ans[3], zelmark::AnHex(c.Pans[3]));
  }
}

TEST_F(MintOnTestnet, CoinThatCannotBeSavedEndsInError) {
  auto m = New(nullptr);
  m.fileFault = [](worker::BreakStep) -> Result<> { return Fail(4100, "injected"); };
  // Takes away the fallback as well, for even serial numbers: a coin that can be neither filed nor
  // kept in Limbo is lost to the wallet and must be named in the error. Two entries are expected
  // from four coins, as four numbers in a row hold two even ones. The transaction is recorded all
  // the same.
  m.limboSaveFault = [](const zelmark::Zelmark& c) -> Result<> {
    if (c.Sn % 2 == 0) return Fail(4100, "injected");
    return {};
  };
  auto r = m.Mint(ctx_, "Default", {{0, 4}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4100);
  EXPECT_EQ(r.error().Message, "Failed to save minted coins");
  EXPECT_EQ(r.error().Details.size(), 2u);
  for (const auto& d : r.error().Details) EXPECT_TRUE(d.starts_with("0:")) << d;
  EXPECT_NE(Transactions().find("Created"), std::string::npos);
}

// ---- global sync ----

class SyncOnTestnet : public MintOnTestnet {
 protected:
  // A coin on every server, then taken from the first n.
  uint32_t CoinOnAllBut(int n, uint32_t sn) {
    // Server i gets 1000 + i as 32 hex digits, so server 0 has 3e8 after zeros, and a later check
    // can tell whether a server's value was changed.
    json ans = json::array();
    for (int i = 0; i < 25; i++) ans.push_back(fmt::format("{:032x}", 1000 + i));
    net_.Post("/coins", {{"coins", {{{"den", 0}, {"sn", sn}, {"ans", ans}, {"shard", 3}}}}});
    // Removes the coin from servers 0 to n - 1: n = 11 leaves servers 11 to 24, which is 14.
    for (int i = 0; i < n; i++) {
      httplib::Client c("127.0.0.1", ControlPort());
      c.Delete(("/coins/0/" + std::to_string(sn) + "?server=" + std::to_string(i)).c_str());
    }
    return sn;
  }
};

TEST_F(SyncOnTestnet, ReadOnlyThenChanging) {
  CoinOnAllBut(11, 500);  // 14 servers have it: created
  CoinOnAllBut(15, 501);  // 10: freed
  CoinOnAllBut(0, 502);   // 25: left alone
  auto g = globalsync::New(nullptr);
  // The read-only run goes first, as the changing run removes the very differences it reports.
  auto ro = g.GlobalSync(ctx_, true, 0);
  ASSERT_TRUE(ro) << ro.error().Message;
  EXPECT_EQ(ro->TotalCreated, 0u);
  EXPECT_EQ(ro->TotalDeleted, 0u);
  nlohmann::ordered_json j = *ro;
  // Bit i stands for server i. 2^25 - 2^11 is 33552384, with bits 11 to 24 set for the 14 servers
  // that have 500; for 501 bits 15 to 24 are set. Denomination 0 is found at index 8.
  EXPECT_EQ(j["map"][8]["500"], (1u << 25) - (1u << 11));
  EXPECT_EQ(j["map"][8]["501"], (1u << 25) - (1u << 15));
  EXPECT_EQ(j["errors"], nlohmann::ordered_json::array());
  EXPECT_EQ(Sent(3, 130) + Sent(3, 150), 0);

  auto ch = g.GlobalSync(ctx_, false, 0);
  ASSERT_TRUE(ch) << ch.error().Message;
  EXPECT_EQ(ch->TotalCreated, 1u);
  EXPECT_EQ(ch->TotalDeleted, 1u);
  auto a = net_.Ans(0, 500);
  ASSERT_EQ(a.size(), 25u);
  for (int i = 11; i < 25; i++) EXPECT_EQ(a[i], fmt::format("{:032x}", 1000 + i)) << i;  // unchanged
  for (int i = 0; i < 11; i++) EXPECT_FALSE(a[i].empty());
  for (const auto& x : net_.Ans(0, 501)) EXPECT_TRUE(x.empty());
  EXPECT_EQ(net_.Ans(0, 502)[0], fmt::format("{:032x}", 1000));
}

TEST_F(SyncOnTestnet, Thresholds) {
  // The arguments are how many servers have a number and out of how many; 1 means create, -1 free,
  // 0 nothing to do. The cut goes by share and not by a fixed count: 10 of 25 (0.40) is freed
  // while 9 of 21 (about 0.43) is created.
  EXPECT_EQ(globalsync::Decide(25, 25), 0);
  EXPECT_EQ(globalsync::Decide(24, 25), 1);
  EXPECT_EQ(globalsync::Decide(11, 25), 1);
  EXPECT_EQ(globalsync::Decide(10, 25), -1);
  EXPECT_EQ(globalsync::Decide(9, 21), 1);
  EXPECT_EQ(globalsync::Decide(8, 21), -1);
}

TEST_F(SyncOnTestnet, TooManyFailedServers) {
  CoinOnAllBut(11, 600);
  std::vector<int> silent;
  for (int i = 0; i < 13; i++) silent.push_back(i);
  // These 13 answer with an error status, which leaves 12 usable servers. Number 600 would be
  // created in a normal run, so the absence of changing requests below shows that the sync stopped
  // before acting.
  net_.Post("/faults", {{"server", silent}, {"command", {3, 160}}, {"status", 252}});
  auto g = globalsync::New(nullptr);
  auto r = g.GlobalSync(ctx_, false, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4160);
  EXPECT_EQ(Sent(3, 130) + Sent(3, 150), 0);
}

TEST_F(SyncOnTestnet, RefusedChunkIsReportedAndTheNextSent) {
  CoinOnAllBut(11, 700);
  CoinOnAllBut(20, 701);
  // The fault is used up after one refusal. It hits the creation of 700, which 14 servers have,
  // while 701, on 5 servers, is still freed. The error names the refused chunk by its first and
  // last number, here the same.
  net_.Post("/faults", {{"server", "all"}, {"command", {3, 130}}, {"status", 198}, {"count", 1}});
  auto g = globalsync::New(nullptr);
  auto r = g.GlobalSync(ctx_, false, 0);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalCreated, 0u);
  EXPECT_EQ(r->TotalDeleted, 1u);
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_NE(r->Errors[0].find("700 to 700"), std::string::npos) << r->Errors[0];
}

// Serial numbers in use without coin records (the network's ranges): 12,001 that 14 servers have
// are created on all in chunks of 5000, 5000 and 2001; ten that 5 have are freed; a second sync
// finds agreement and sends nothing.
TEST_F(SyncOnTestnet, ManySerialNumbersGoInChunksOf5000) {
  // Chunks of 5000 coins take the servers longer than the fixture's short limits allow on a slow
  // (sanitizer) build: this test gives them the built-in limits.
  config::DEFAULT_TIMEOUT_MULT.store(100);
  json most = json::array(), few = json::array();
  for (int i = 11; i < 25; i++) most.push_back(i);
  for (int i = 0; i < 5; i++) few.push_back(i);
  // Both ends count: 112000 - 100000 + 1 = 12001 numbers, and 200000 to 200009 are 10.
  net_.Post("/serials", {{"den", 0}, {"first", 100000}, {"last", 112000}, {"servers", most}});
  net_.Post("/serials", {{"den", 0}, {"first", 200000}, {"last", 200009}, {"servers", few}});

  auto g = globalsync::New(nullptr);
  auto r = g.GlobalSync(ctx_, false, 0);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->Errors.size(), 0u) << (r->Errors.empty() ? "" : r->Errors[0]);
  EXPECT_EQ(r->TotalDeleted, 10u);
  std::map<int, std::vector<int>> chunks;
  const auto log = net_.Get("/requests");
  for (const auto& q : log["requests"])
    if (q["group"] == 3 && q["command"] == 130) chunks[q["server"].get<int>()].push_back(q["coins"].get<int>());
  ASSERT_EQ(chunks.size(), 25u);
  // Every server gets every chunk, also the 14 that have the numbers already, and in this order:
  // 5000 + 5000 + 2001 = 12001.
  for (const auto& [server, sizes] : chunks) EXPECT_EQ(sizes, (std::vector<int>{5000, 5000, 2001})) << server;
  // The servers that lacked them hold coins now; the ranges of the others stay, the freed are gone.
  EXPECT_FALSE(net_.Ans(0, 100000)[0].empty());
  // Server 10 is the last that lacked the numbers, and 112000 is the last number of the short
  // third chunk.
  EXPECT_FALSE(net_.Ans(0, 112000)[10].empty());
  const auto serials = net_.Get("/serials?den=0")["servers"];
  EXPECT_EQ(serials[11]["ranges"], json::parse("[[100000,112000]]"));
  for (int i = 0; i < 5; i++) EXPECT_EQ(serials[i]["ranges"], json::array()) << i;

  net_.Post("/reset", json::object());  // forgets the request log only
  auto again = g.GlobalSync(ctx_, false, 0);
  ASSERT_TRUE(again) << again.error().Message;
  EXPECT_EQ(again->TotalCreated, 0u);
  EXPECT_EQ(again->TotalDeleted, 0u);
  EXPECT_EQ(Sent(3, 130) + Sent(3, 150), 0);
}

TEST_F(SyncOnTestnet, GlobalDelete) {
  auto g = globalsync::New(nullptr);
  auto r = g.GlobalDelete(ctx_);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalDeleted, 36u);
  nlohmann::ordered_json j = *r;
  // ordered_json keeps the order in which fields were added, where plain json would sort them, so
  // this string also fixes the field order. An empty map is written as [].
  EXPECT_EQ(j.dump(), R"({"total_created":0,"total_deleted":36,"failed_novkas":0,"map":[],"errors":[]})");
}

}  // namespace
}  // namespace zm::mint
