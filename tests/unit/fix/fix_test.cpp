// The repair of a wallet against the test network: Fracked coins mended server by server with
// tickets, Limbo coins settled with Find, the batches, the busy flag and the files a run leaves.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "../worker/testnet_wallet.hpp"
#include "config/config.hpp"
#include "fix/fix.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::fix {
namespace {

using worker::testing::Names;
constexpr uint64_t COIN = 100'000'000;

// 25 statuses as a pown string: every server passes but those listed with their letter.
std::string Pown(std::initializer_list<std::pair<int, char>> other) {
  std::string p(25, 'p');
  for (auto [i, ch] : other) p[i] = ch;
  return p;
}

class FixOnTestnet : public worker::testing::WalletOnTestnet {
 protected:
  // The process-wide log, once started, stays on for the rest of the binary: its folder lives as long.
  static std::filesystem::path LogDir() {
    return std::filesystem::temp_directory_path() / ("zm-fix-log-" + std::to_string(::getpid()));
  }
  static void TearDownTestSuite() {
    WalletOnTestnet::TearDownTestSuite();
    logger::WaitForLogCleanup();  // no log file opened while the folder goes
    std::filesystem::remove_all(LogDir());
  }
  // A coin the servers hold with its own numbers, except the servers in other, which hold
  // another number; saved in folder with its file name saying what pown says.
  zelmark::Zelmark Held(uint8_t den, uint32_t sn, const std::string& pown, const std::vector<int>& other,
                        const std::string& folder = wallets::FOLDER_FRACKED) {
    auto c = zelmark::NewFromData(6, den, sn, pown);
    nlohmann::json ans = nlohmann::json::array();
    for (int i = 0; i < 25; i++) {
      bool diff = std::find(other.begin(), other.end(), i) != other.end();
      ans.push_back(zelmark::AnHex(diff ? zelmark::GeneratePan() : c.Ans[i]));
    }
    net_.Post("/coins", {{"coins", {{{"den", den}, {"sn", sn}, {"ans", ans}, {"shard", 3}}}}});
    auto r = w_.SaveCoin(ctx_, c, folder);
    EXPECT_TRUE(r) << r.error().Message;
    return c;
  }
  void ExpectMatchesServers(const std::string& folder, size_t count) {
    EXPECT_EQ(Names(Folder(folder)).size(), count) << folder;
    ExpectFolderMatchesServers(folder);
  }
  Result<FixResult> RunFix() { return New(nullptr, nullptr).Fix(ctx_, "Default"); }
};

TEST_F(FixOnTestnet, NothingToFixAnswersZerosAndAsksNoServer) {
  AddCoin(0, 10);  // an authentic coin in Bank is not touched
  auto r = RunFix();
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->ToJson().dump(),
            R"({"total_fracked":0,"total_fixed":0,"total_errors":0,"total_skipped":0,"total_limbo_recovered":0,"total_limbo":0})");
  EXPECT_TRUE(net_.Get("/requests")["requests"].empty());
  EXPECT_FALSE(config::IS_DOING_ASYNC.load());
}

TEST_F(FixOnTestnet, CoinFailedByTwoServersIsFixedAtEachWithOneTicketExchange) {
  Held(0, 20, Pown({{3, 'f'}, {7, 'f'}}), {3, 7});
  auto r = RunFix();
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalFracked, COIN);
  EXPECT_EQ(r->TotalFixed, COIN);  // counted once though it stood under two servers
  EXPECT_EQ(r->TotalErrors, 0u);
  EXPECT_EQ(Requests(2, 40).size(), 25u);  // one ticket exchange
  auto fixes = Requests(2, 80);
  ASSERT_EQ(fixes.size(), 2u);
  std::set<int> servers{fixes[0]["server"].get<int>(), fixes[1]["server"].get<int>()};
  EXPECT_EQ(servers, (std::set<int>{3, 7}));
  for (const auto& f : fixes) EXPECT_EQ(f["en"], 0) << "the fix goes unencrypted";
  EXPECT_TRUE(Names(Folder("Fracked")).empty());
  ExpectMatchesServers(wallets::FOLDER_BANK, 1);
  // Each server made its own number: the two fixed numbers differ from each other and the old ones.
  auto ans = net_.Ans(0, 20);
  EXPECT_NE(ans[3], ans[7]);
}

TEST_F(FixOnTestnet, NoNumberReachesTheLog) {
  const auto logDir = LogDir();
  std::filesystem::create_directories(logDir);
  ASSERT_TRUE(logger::Init(logDir.string(), false));
  auto c = Held(0, 23, Pown({{3, 'f'}, {7, 'e'}}), {3, 7});
  auto r = RunFix();
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalFixed, COIN);
  logger::Flush();
  std::ifstream in(logDir / "main.log");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string log = ss.str();
  ASSERT_NE(log.find("Fixing 1 batches"), std::string::npos) << "the log is not written at debug level";
  const auto now = net_.Ans(0, 23);
  for (int i = 0; i < 25; i++) {
    EXPECT_EQ(log.find(zelmark::AnHex(c.Ans[i])), std::string::npos) << "old number " << i;
    EXPECT_EQ(log.find(now[i]), std::string::npos) << "number " << i;
  }
}

TEST_F(FixOnTestnet, FailAndNoReplyIsRepairedIntoBank) {
  Held(0, 21, Pown({{3, 'f'}, {10, 'n'}}), {3});
  auto r = RunFix();
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalFixed, COIN);
  EXPECT_EQ(Requests(2, 80).size(), 1u);  // a server that gave no reply is not asked to fix
  auto bank = Names(Folder("Bank"));
  ASSERT_EQ(bank.size(), 1u);
  EXPECT_NE(bank[0].find(Pown({{10, 'n'}})), std::string::npos) << bank[0];
  EXPECT_TRUE(Names(Folder("Fracked")).empty());
}

TEST_F(FixOnTestnet, CoinThatStaysFrackedIsRewrittenUnderItsNewName) {
  // Server 3 can be fixed; server 5 fails the fix, so the coin stays in Fracked with the number
  // server 3 gave it.
  Held(0, 22, Pown({{3, 'f'}, {5, 'f'}}), {3, 5});
  net_.Post("/faults", {{"server", 5}, {"command", {2, 80}}, {"status", 242}});
  auto r = RunFix();
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalFixed, 0u);
  EXPECT_EQ(r->TotalErrors, COIN);
  auto fracked = Names(Folder("Fracked"));
  ASSERT_EQ(fracked.size(), 1u);
  EXPECT_NE(fracked[0].find(Pown({{5, 'f'}})), std::string::npos) << fracked[0];
  auto coins = w_.ReadCoinsInFolder(ctx_, wallets::FOLDER_FRACKED);
  ASSERT_TRUE(coins);
  ASSERT_EQ(coins->first.size(), 1u);
  EXPECT_EQ(zelmark::AnHex(coins->first[0].Ans[3]), net_.Ans(0, 22)[3]);
}

TEST_F(FixOnTestnet, FilingThatFailsForTheGroupIsDoneCoinByCoin) {
  Held(0, 25, Pown({{3, 'f'}}), {3});
  Held(0, 26, Pown({{4, 'f'}}), {4});
  // The first move of the run stops once the files are rewritten in place; the moves after it work.
  int moves = 0;
  wallets::SetMoveFaultForTesting([&moves](wallets::MoveStep s) -> Result<> {
    if (s == wallets::MoveStep::Rewritten && moves++ == 0) return Fail(4129, "stopped");
    return {};
  });
  auto r = RunFix();
  wallets::SetMoveFaultForTesting({});
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(moves, 3);  // the group, then each coin
  EXPECT_EQ(r->TotalFixed, 2 * COIN);
  EXPECT_TRUE(Names(Folder("Fracked")).empty());
  ExpectMatchesServers(wallets::FOLDER_BANK, 2);
}

TEST_F(FixOnTestnet, BatchWhoseTicketsFailCountsEachCoinOnceAndChangesNothing) {
  Held(0, 30, Pown({{3, 'f'}, {4, 'f'}}), {3, 4});
  Held(0, 31, Pown({{5, 'f'}}), {5});
  const auto before = Names(Folder("Fracked"));
  // Coin 31 makes 13 servers answer the ticket request with an error.
  for (int i = 10; i < 23; i++) net_.Post("/faults", {{"server", i}, {"coin", {{"den", 0}, {"sn", 31}}}, {"verdict", "error"}});
  auto r = RunFix();
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalFracked, 2 * COIN);
  EXPECT_EQ(r->TotalErrors, 2 * COIN);  // coin 30 stands under two servers, counted once
  EXPECT_EQ(r->TotalFixed, 0u);
  EXPECT_TRUE(Requests(2, 80).empty());
  EXPECT_EQ(Names(Folder("Fracked")), before);
}

TEST_F(FixOnTestnet, UnreadableFrackedFileIsSkippedAndLeftAlone) {
  Held(0, 40, Pown({{3, 'f'}}), {3});
  auto bad = zelmark::NewFromData(6, 1, 41, Pown({{2, 'f'}}));
  const std::string badPath = Folder("Fracked") + "/" + bad.GetIntName();
  std::ofstream(badPath) << "not a coin";
  auto r = RunFix();
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalFracked, COIN + 10 * COIN);
  EXPECT_EQ(r->TotalSkipped, 10 * COIN);
  EXPECT_EQ(r->TotalFixed, COIN);
  EXPECT_EQ(Names(Folder("Fracked")), std::vector<std::string>{bad.GetIntName()});
  ExpectMatchesServers(wallets::FOLDER_BANK, 1);
}

TEST_F(FixOnTestnet, LimboCoinsAreFoundAndTheFrackedOnesRepairedInTheSameRun) {
  // Two coins whose pown reached the servers but whose answers were lost: the servers hold
  // their proposed numbers. Server 3 holds neither number of the second one.
  auto limbo = [&](uint32_t sn, std::vector<int> other) {
    auto c = zelmark::NewFromData(6, 0, sn, std::string(25, 'n'));
    c.GenerateMyPans();
    nlohmann::json ans = nlohmann::json::array();
    for (int i = 0; i < 25; i++)
      ans.push_back(zelmark::AnHex(std::find(other.begin(), other.end(), i) != other.end() ? zelmark::GeneratePan() : c.Pans[i]));
    net_.Post("/coins", {{"coins", {{{"den", 0}, {"sn", sn}, {"ans", ans}, {"shard", 3}}}}});
    ASSERT_TRUE(w_.SaveCoinWithPans(ctx_, c, wallets::FOLDER_LIMBO));
  };
  limbo(50, {});
  limbo(51, {3});
  auto r = RunFix();
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalLimbo, 2 * COIN);
  EXPECT_EQ(r->TotalLimboRecovered, 2 * COIN);  // Find passes both (24 servers for the second)
  EXPECT_EQ(r->TotalFracked, COIN);
  EXPECT_EQ(r->TotalFixed, COIN);
  EXPECT_TRUE(Names(Folder("Limbo")).empty());
  EXPECT_TRUE(Names(Folder("Fracked")).empty());
  ExpectMatchesServers(wallets::FOLDER_BANK, 2);

  auto w = wallets::Load(ctx_, "Default", true);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Transactions && !w->Transactions->empty());
  const auto t = w->Transactions->back();  // a copy: reading the receipt reloads the log
  EXPECT_EQ(t.Type, "RecoveredFromLimbo");
  EXPECT_EQ(t.Message, "recovered");
  EXPECT_EQ(t.From, "Fix");
  EXPECT_EQ(t.Amount, 2 * COIN);
  EXPECT_FALSE(t.Negative);  // money coming back in
  EXPECT_EQ(t.RunningBalance, 2 * COIN);
  auto receipt = w->GetReceipt(ctx_, t.ReceiptID);
  ASSERT_TRUE(receipt) << receipt.error().Message;
  ASSERT_EQ(receipt->TransactionDetails.size(), 2u);
  EXPECT_EQ(receipt->TransactionDetails[1].PownString, Pown({{3, 'f'}}));
}

// Limbo coins offered two at a time: an unreadable file among them is skipped, every readable
// coin is found and filed, and the one entry lists each coin offered, in walk order.
TEST_F(FixOnTestnet, LimboCoinsOfferedInChunksMakeOneEntry) {
  config::MAX_NOTES_TO_SEND.store(1);
  for (uint32_t sn = 90; sn < 95; sn++) {
    auto c = zelmark::NewFromData(6, 0, sn, std::string(25, 'n'));
    c.GenerateMyPans();
    if (sn == 92) {
      std::ofstream(Folder("Limbo") + "/" + c.GetIntName()) << "not a coin";
      continue;
    }
    net_.Post("/coins", {{"coins", {{{"den", 0}, {"sn", sn}, {"ans", zelmark::AnHexes(c.Pans)}, {"shard", 3}}}}});
    ASSERT_TRUE(w_.SaveCoinWithPans(ctx_, c, wallets::FOLDER_LIMBO));
  }
  auto f = NewFixLost(nullptr, nullptr);
  f.ChunkCoins = 2;
  auto r = f.Run(ctx_, "Default");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalLimbo, 5 * COIN);
  EXPECT_EQ(r->TotalSkipped, COIN);
  EXPECT_EQ(r->TotalFixed, 4 * COIN);
  EXPECT_EQ(Names(Folder("Limbo")).size(), 1u);
  ExpectMatchesServers(wallets::FOLDER_BANK, 4);
  auto w = wallets::Load(ctx_, "Default", true);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Transactions && !w->Transactions->empty());
  const auto t = w->Transactions->back();
  EXPECT_EQ(t.Amount, 4 * COIN);
  auto receipt = w->GetReceipt(ctx_, t.ReceiptID);
  ASSERT_TRUE(receipt) << receipt.error().Message;
  std::vector<uint32_t> sns;
  for (const auto& d : receipt->TransactionDetails) sns.push_back(d.Sn);
  EXPECT_EQ(sns, (std::vector<uint32_t>{90, 91, 93, 94}));
}

TEST_F(FixOnTestnet, LimboCoinNoServerAnswersStaysInLimbo) {
  auto c = zelmark::NewFromData(6, 0, 60, std::string(25, 'n'));
  c.GenerateMyPans();
  ASSERT_TRUE(w_.SaveCoinWithPans(ctx_, c, wallets::FOLDER_LIMBO));
  const auto before = Names(Folder("Limbo"));
  // No server answers Find.
  net_.Post("/faults", {{"server", "all"}, {"command", {2, 60}}, {"mode", "silent"}});
  auto r = RunFix();
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalLimbo, COIN);
  EXPECT_EQ(r->TotalLimboRecovered, 0u);
  // Statuses "no reply" as before: the coin's own file is left as it was.
  EXPECT_EQ(Names(Folder("Limbo")), before);
}

TEST_F(FixOnTestnet, BatchesFollowTheBatchSize) {
  config::MAX_NOTES_TO_SEND.store(2);
  for (uint32_t sn = 70; sn < 75; sn++) Held(0, sn, Pown({{3, 'f'}}), {3});
  auto r = RunFix();
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalFixed, 5 * COIN);
  auto tickets = Requests(2, 40);
  ASSERT_EQ(tickets.size(), 75u);  // three batches of 2, 2 and 1 coins
  std::multiset<int> sizes;
  for (const auto& t : tickets)
    if (t["server"] == 0) sizes.insert(t["coins"].get<int>());
  EXPECT_EQ(sizes, (std::multiset<int>{1, 2, 2}));
  ExpectMatchesServers(wallets::FOLDER_BANK, 5);
}

// Batches of two read one at a time: an unreadable file takes no place in a batch, and a batch
// whose tickets fail costs only its own two coins.
TEST_F(FixOnTestnet, BatchesReadOneAtATimeKeepTheirCoinsAndTotals) {
  config::MAX_NOTES_TO_SEND.store(2);
  for (uint32_t sn = 70; sn < 77; sn++) {
    if (sn == 72) {
      std::ofstream(Folder("Fracked") + "/" + zelmark::NewFromData(6, 0, sn, Pown({{3, 'f'}})).GetIntName()) << "not a coin";
      continue;
    }
    Held(0, sn, Pown({{3, 'f'}}), {3});
  }
  for (int i = 10; i < 23; i++) net_.Post("/faults", {{"server", i}, {"coin", {{"den", 0}, {"sn", 74}}}, {"verdict", "error"}});
  auto r = RunFix();
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalFracked, 7 * COIN);
  EXPECT_EQ(r->TotalSkipped, COIN);
  EXPECT_EQ(r->TotalErrors, 2 * COIN);
  EXPECT_EQ(r->TotalFixed, 4 * COIN);
  std::multiset<int> sizes;
  for (const auto& t : Requests(2, 40))
    if (t["server"] == 0) sizes.insert(t["coins"].get<int>());
  EXPECT_EQ(sizes, (std::multiset<int>{2, 2, 2}));
  EXPECT_EQ(Names(Folder("Fracked")).size(), 3u);  // 72 unread, 73 and 74 of the failed batch
  ExpectMatchesServers(wallets::FOLDER_BANK, 4);
}

TEST_F(FixOnTestnet, BusyFlagRefusesAndAFailedLoadLeavesItFree) {
  Held(0, 80, Pown({{3, 'f'}}), {3});
  {
    auto held = config::AsyncLease::TryTake();  // a health check or another fix running
    ASSERT_TRUE(held.Held());
    auto r = RunFix();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, 1122);
    EXPECT_EQ(r.error().Message, "Fixer is already running");
    EXPECT_TRUE(config::IS_DOING_ASYNC.load()) << "the refused run gives back nothing it did not take";
  }
  EXPECT_TRUE(net_.Get("/requests")["requests"].empty());
  auto missing = New(nullptr, nullptr).Fix(ctx_, "NoSuchWallet");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code, 4115);
  EXPECT_FALSE(config::IS_DOING_ASYNC.load());
  auto r = RunFix();
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalFixed, COIN);
  EXPECT_FALSE(config::IS_DOING_ASYNC.load());
}

// The batches of 2,500 coins that fail on some server, with the default batch size: no server
// is needed to build them.
TEST_F(FixOnTestnet, TwoThousandFiveHundredCoinsMakeBatchesOfAThousand) {
  for (uint32_t sn = 1; sn <= 2500; sn++) {
    auto c = zelmark::NewFromData(6, 0, sn, sn == 7 ? Pown({{3, 'f'}, {9, 'e'}}) : Pown({{static_cast<int>(sn % 25), 'f'}}));
    // Written plainly: no sync per file is needed here.
    auto data = c.GetData();
    ASSERT_TRUE(data);
    std::ofstream(Folder("Fracked") + "/" + c.GetIntName(), std::ios::binary)
        .write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
  }
  auto w = wallets::Load(ctx_, "Default", true);
  ASSERT_TRUE(w);
  Fixer f;
  FixResult res;
  auto batches = f.BuildBatches(ctx_, *w, res);
  EXPECT_EQ(res.TotalFracked, 2500 * COIN);
  ASSERT_EQ(batches.size(), 3u);
  std::vector<size_t> sizes;
  std::set<uint64_t> all;
  for (const auto& b : batches) {
    std::set<uint64_t> keys;
    for (const auto& [r, list] : b.CoinsPerNovka)
      for (const auto* c : list) {
        EXPECT_NE(c->Statuses[r], zelmark::StatusPass);
        keys.insert(CoinKey(*c));
      }
    sizes.push_back(keys.size());
    EXPECT_EQ(f.CalcTotalBatch(b), keys.size() * COIN);
    all.insert(keys.begin(), keys.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(all.size(), 2500u);  // every coin in exactly one batch
  // The coin failed by one server and in error at another stands under both.
  const auto& first = batches[0].CoinsPerNovka;
  auto under = [&](int r) {
    auto it = first.find(r);
    return it != first.end() && std::any_of(it->second.begin(), it->second.end(), [](auto* c) { return c->Sn == 7; });
  };
  EXPECT_TRUE(under(3));
  EXPECT_TRUE(under(9));
}

}  // namespace
}  // namespace zm::fix
