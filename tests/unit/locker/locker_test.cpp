// Lockers against the test network: the keys of a transmit code, the store with its detect pass,
// the peek's vote counting, the removal through Limbo and the sync of a wallet's codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "../worker/testnet_wallet.hpp"
#include "api/locker.hpp"
#include "api/working.hpp"
#include "fix/fix.hpp"
#include "locations/durable.hpp"
#include "locker/locker.hpp"
#include "novka/serverlist.hpp"
#include "syncunopened/syncunopened.hpp"
#include "utils/utils.hpp"

namespace zm::locker {
namespace {

namespace fs = std::filesystem;
using worker::testing::Names;
constexpr uint64_t COIN = 100'000'000;
const std::string kCode = "ABC-DEFG";

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; i++) v.push_back(i);
  return v;
}

// Known answers from outside the program: printf 0ABC-DEFG | md5sum, and so on.
TEST(TransmitCode, KeysAreTheDigestsWithTheirLastFourBytesSet) {
  auto keys = GetLockerIDsFromTransmitCode({}, kCode);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 25u);
  EXPECT_EQ(utils::ToHex((*keys)[0]), "a449fedbaa91050bb2db899effffffff");
  EXPECT_EQ(utils::ToHex((*keys)[1]), "c79884af3f96cfaefcd74fd4ffffffff");
  EXPECT_EQ(utils::ToHex((*keys)[24]), "139f53930205324d6f969258ffffffff");
  std::set<std::vector<uint8_t>> distinct(keys->begin(), keys->end());
  EXPECT_EQ(distinct.size(), 25u);
  // A third part changes nothing; no hyphen is refused.
  EXPECT_EQ(*GetLockerIDsFromTransmitCode({}, kCode + "-XYZ"), *keys);
  auto bad = GetLockerIDsFromTransmitCode({}, "ABCDEFG");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code, 4205);
  EXPECT_EQ(bad.error().Message, "Invalid transmit code");
}

TEST(TransmitCode, GeneratedCodesUseTheAlphabetOnly) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; i++) {
    std::string c = GenerateTransmitCode({});
    ASSERT_EQ(c.size(), 8u);
    ASSERT_EQ(c[3], '-');
    for (size_t k = 0; k < c.size(); k++)
      if (k != 3) {
        ASSERT_NE(std::string_view("ABCDEFGHJKMNPQRSTUVWXYZ23456789").find(c[k]), std::string::npos) << c;
      }
    seen.insert(c);
  }
  EXPECT_GT(seen.size(), 1990u);
}

class LockerOnTestnet : public worker::testing::WalletOnTestnet {
 protected:
  zelmark::Zelmark Minted(uint8_t den, uint32_t sn, const std::string& folder = wallets::FOLDER_BANK) {
    auto c = AddCoin(den, sn, folder);
    net_.Register(c);
    return c;
  }
  // The locker's coins with the number of servers holding each.
  std::map<uint32_t, int> LockerVotes(const std::string& code) {
    std::map<uint32_t, int> out;
    const auto j = net_.Get("/lockers/" + code);
    for (const auto& c : j["coins"]) out[c["sn"].get<uint32_t>()] = c["servers"].get<int>();
    return out;
  }
  // The bytes of every coin file in the wallet's folders: a store moves coin files and never
  // rewrites one.
  std::multiset<std::string> FileBytes() {
    std::multiset<std::string> out;
    for (const char* f : wallets::WALLET_FOLDERS)
      for (const auto& n : Names(Folder(f))) {
        std::ifstream in(Folder(f) + "/" + n, std::ios::binary);
        out.insert(std::string(std::istreambuf_iterator<char>(in), {}));
      }
    return out;
  }
  // A store of that many coins of the Default wallet in batches of two, the requests counted
  // afresh; no coin file's bytes change.
  Result<LockerStoreResult> StoreByTwos(uint64_t coins) {
    Reload();
    config::MAX_NOTES_TO_SEND.store(2);
    net_.Post("/reset", {{"coins", false}});
    const auto bytes = FileBytes();
    auto st = Locker().StoreSum(ctx_, "Default", coins * COIN, "", kCode);
    EXPECT_EQ(FileBytes(), bytes);
    return st;
  }
  // The coins of each StoreSum request the first server saw, in order.
  std::vector<int> StoreBatchSizes() {
    std::vector<int> sizes;
    for (const auto& r : Requests(8, 82))
      if (r["server"] == 0) sizes.push_back(r["coins"].get<int>());
    return sizes;
  }
  void Fill(const std::string& code, const nlohmann::json& coins, const std::vector<int>& servers) {
    net_.Post("/lockers", {{"code", code}, {"coins", coins}, {"servers", servers}});
  }
};

TEST_F(LockerOnTestnet, StorePeekRemoveAndSync) {
  Minted(0, 7001);
  Minted(0, 7002);
  Minted(0, 7003);
  Minted(0, 7004);
  Reload();
  const auto bytes = FileBytes();
  Locker l;
  auto st = l.StoreSum(ctx_, "Default", 3 * COIN, "", "");
  ASSERT_TRUE(st) << st.error().Message;
  EXPECT_EQ(FileBytes(), bytes);
  EXPECT_EQ(st->TotalStored, 3 * COIN);
  EXPECT_EQ(st->TotalFailed, 0u);
  EXPECT_EQ(st->TotalStoredFloat, 3.0);
  const std::string code = st->TransmitCode;
  EXPECT_EQ(code.size(), 8u);
  EXPECT_EQ(Names(Folder("Sent")).size(), 3u);
  EXPECT_EQ(Names(Folder("Bank")).size(), 1u);
  auto votes = LockerVotes(code);
  ASSERT_EQ(votes.size(), 3u);
  for (auto [sn, n] : votes) EXPECT_EQ(n, 25) << sn;
  Reload();
  ASSERT_TRUE(w_.LoadUnopenedLockers(ctx_));
  EXPECT_EQ(*w_.UnopenedLockers, std::vector<std::string>{code});

  auto pk = Locker().Peek(ctx_, code);
  ASSERT_TRUE(pk) << pk.error().Message;
  EXPECT_EQ(pk->Total, 3 * COIN);
  EXPECT_EQ(pk->Coins.size(), 3u);

  auto rm = Locker().Remove(ctx_, "Default", code, "");
  ASSERT_TRUE(rm) << rm.error().Message;
  EXPECT_EQ(rm->Total, 3 * COIN);
  EXPECT_FALSE(rm->ReceiptID.empty());
  EXPECT_EQ(Names(Folder("Bank")).size(), 4u);
  EXPECT_TRUE(Names(Folder("Limbo")).empty());
  Reload();
  ExpectFolderMatchesServers("Bank");

  auto again = Locker().Remove(ctx_, "Default", code, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code, 4192);
  EXPECT_EQ(again.error().Message, "No coins were withdrawn. The code is used");

  syncunopened::SyncUnopenedLockerser s;
  auto sy = s.SyncUnopenedLockers(ctx_, "Default");
  ASSERT_TRUE(sy) << sy.error().Message;
  EXPECT_EQ(sy->TotalLockersSynced, 1u);
  EXPECT_EQ(sy->TotalLockersUsed, 1u);
  Reload();
  ASSERT_TRUE(w_.LoadUnopenedLockers(ctx_));
  EXPECT_TRUE(w_.UnopenedLockers->empty());
}

TEST_F(LockerOnTestnet, StoreRefusesBeforeAnyServerIsAsked) {
  Minted(1, 7101);
  Reload();
  net_.Post("/reset", {{"coins", false}});
  auto over = Locker().StoreSum(ctx_, "Default", 11 * COIN, "", "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Code, 4135);
  EXPECT_EQ(over.error().Message, "Not enough coins in the Wallet");
  // Paying 1 from a 10 needs change: the code is refused before the break.
  auto bad = Locker().StoreSum(ctx_, "Default", COIN, "", "NOHYPHEN");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code, 4205);
  EXPECT_TRUE(net_.Get("/requests")["requests"].empty());
  EXPECT_EQ(Names(Folder("Bank")).size(), 1u);
}

TEST_F(LockerOnTestnet, StoreSendsBatchesOfTheSetSize) {
  // The wallet's first coin, 7201, stays behind as its encryption coin; five others go.
  for (uint32_t i = 0; i < 5; i++) Minted(0, 7201 + i);
  Minted(0, 7299);
  auto st = StoreByTwos(5);
  ASSERT_TRUE(st) << st.error().Message;
  EXPECT_EQ(st->TotalStored, 5 * COIN);
  EXPECT_EQ(StoreBatchSizes(), (std::vector<int>{2, 2, 1}));
  // The transaction lists every coin sent, in the order they were picked, with its results.
  auto receipt = w_.GetReceipt(ctx_, st->ReceiptID);
  ASSERT_TRUE(receipt) << receipt.error().Message;
  std::vector<uint32_t> listed;
  for (const auto& d : receipt->TransactionDetails) {
    listed.push_back(d.Sn);
    EXPECT_EQ(d.PownString, std::string(25, 'p')) << d.Sn;
  }
  EXPECT_EQ(listed, (std::vector<uint32_t>{7202, 7203, 7204, 7205, 7299}));
}

// A batch whose coins cannot go into Limbo (a file there holds the name one of them would take)
// is not sent: its coins stay where they were and count as not stored, the other batches go.
TEST_F(LockerOnTestnet, ABatchThatCannotGoToLimboIsNotSent) {
  const auto enc = Minted(0, 7800);  // the wallet's first coin stays behind as its encryption coin
  std::vector<zelmark::Zelmark> coins;
  for (uint32_t i = 0; i < 5; i++) coins.push_back(Minted(0, 7801 + i));
  auto blocker = coins[2];
  for (int i = 0; i < 25; i++) blocker.SetDetectStatus(i, zelmark::StatusUntried);
  blocker.Grade();
  ASSERT_TRUE(w_.SaveCoin(ctx_, blocker, wallets::FOLDER_LIMBO));
  auto st = StoreByTwos(5);
  ASSERT_TRUE(st) << st.error().Message;
  EXPECT_EQ(st->TotalStored, 3 * COIN);
  EXPECT_EQ(st->TotalFailed, 2 * COIN);
  EXPECT_EQ(StoreBatchSizes(), (std::vector<int>{2, 1}));
  EXPECT_EQ(Names(Folder("Bank")),
            (std::vector<std::string>{enc.GetIntName(), coins[2].GetIntName(), coins[3].GetIntName()}));
  EXPECT_EQ(Names(Folder("Limbo")), std::vector<std::string>{blocker.GetIntName()});
  EXPECT_EQ(Names(Folder("Sent")).size(), 3u);
  auto receipt = w_.GetReceipt(ctx_, st->ReceiptID);
  ASSERT_TRUE(receipt) << receipt.error().Message;
  EXPECT_EQ(receipt->TransactionDetails.size(), 5u);
}

// A picked coin whose file cannot be read ends the store before anything is stored: no coin
// leaves its folder and no code is recorded.
TEST_F(LockerOnTestnet, APickedCoinThatCannotBeReadStoresNothing) {
  Minted(0, 7900);
  std::vector<zelmark::Zelmark> coins;
  for (uint32_t i = 0; i < 5; i++) coins.push_back(Minted(0, 7901 + i));
  std::ofstream(Folder("Bank") + "/" + coins[3].GetIntName(), std::ios::binary | std::ios::trunc) << "not a coin";
  config::MAX_NOTES_TO_SEND.store(2);
  net_.Post("/reset", {{"coins", false}});
  auto st = Locker().StoreSum(ctx_, "Default", 5 * COIN, "", kCode);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code, 4097) << st.error().Message;
  EXPECT_TRUE(Requests(8, 82).empty());
  EXPECT_EQ(Names(Folder("Bank")).size(), 6u);
  ASSERT_TRUE(w_.LoadUnopenedLockers(ctx_));
  EXPECT_TRUE(w_.UnopenedLockers->empty());
}

// Every coin of the wallet goes, the encryption coin too: each batch goes under a coin the servers
// still hold, so the last one is taken as well. From Default (whose coin enciphers) and from a
// wallet beside an empty Default (its own first coin enciphers).
TEST_F(LockerOnTestnet, StoreOfEveryCoinStoresTheLastBatchToo) {
  ASSERT_TRUE(wallets::CreateWallet(ctx_, "Other", "", ""));
  auto other = wallets::Load(ctx_, "Other", false);
  ASSERT_TRUE(other);
  for (uint32_t i = 0; i < 5; i++) {
    auto c = zelmark::NewFromData(6, 0, 7501 + i, std::string(25, 'p'));
    ASSERT_TRUE(other->SaveCoin(ctx_, c, wallets::FOLDER_BANK));
    net_.Register(c);
  }
  config::MAX_NOTES_TO_SEND.store(2);
  auto st = Locker().StoreSum(ctx_, "Other", 5 * COIN, "", "BBB-CCCC");
  ASSERT_TRUE(st) << st.error().Message;
  EXPECT_EQ(st->TotalStored, 5 * COIN);
  EXPECT_EQ(st->TotalFailed, 0u);
  const std::string dir = locations::DefaultLocation() + "/Other/";
  EXPECT_TRUE(Names(dir + "Bank").empty());
  EXPECT_TRUE(Names(dir + "Limbo").empty());
  EXPECT_EQ(Names(dir + "Sent").size(), 5u);

  for (uint32_t i = 0; i < 5; i++) Minted(0, 7401 + i);
  Reload();
  const auto bytes = FileBytes();
  st = Locker().StoreSum(ctx_, "Default", 5 * COIN, "", kCode);
  ASSERT_TRUE(st) << st.error().Message;
  EXPECT_EQ(FileBytes(), bytes);
  EXPECT_EQ(st->TotalStored, 5 * COIN);
  EXPECT_EQ(st->TotalFailed, 0u);
  EXPECT_TRUE(Names(Folder("Bank")).empty());
  EXPECT_TRUE(Names(Folder("Limbo")).empty());
  EXPECT_EQ(Names(Folder("Sent")).size(), 5u);
}

// Twelve servers store, thirteen are silent: nothing counts as stored, no error, the coins are
// re-filed by their grades, a transaction of 0 is written and the code recorded.
TEST_F(LockerOnTestnet, StoreBelowQuorumStoresNothingAndRecordsTheCode) {
  Minted(0, 7301);
  Minted(0, 7302);
  Minted(0, 7399);
  Reload();
  net_.Post("/faults", {{"server", Range(12, 25)}, {"command", {8, 82}}, {"mode", "silent"}});
  auto st = Locker().StoreSum(ctx_, "Default", 2 * COIN, "gift", kCode);
  ASSERT_TRUE(st) << st.error().Message;
  EXPECT_EQ(st->TotalStored, 0u);
  EXPECT_EQ(st->TotalFailed, 2 * COIN);
  EXPECT_TRUE(Names(Folder("Sent")).empty());
  Reload();
  ASSERT_TRUE(w_.LoadUnopenedLockers(ctx_));
  EXPECT_EQ(*w_.UnopenedLockers, std::vector<std::string>{kCode});
  ASSERT_TRUE(w_.LoadTransactions(ctx_));
  auto t = std::find_if(w_.Transactions->begin(), w_.Transactions->end(),
                        [](const auto& x) { return x.Type == "PutToLocker"; });
  ASSERT_NE(t, w_.Transactions->end());
  EXPECT_EQ(t->Amount, 0u);
  EXPECT_EQ(t->Message, "gift");
}

// The detect pass moves a counterfeit coin out; the store then picks another.
TEST_F(LockerOnTestnet, CounterfeitCoinFoundByTheDetectPassIsReplaced) {
  auto bad = Minted(0, 7401);
  Minted(0, 7402);
  Minted(0, 7499);
  net_.Post("/faults", {{"server", "all"}, {"coin", {{"den", 0}, {"sn", bad.Sn}}}, {"verdict", "fail"}});
  Reload();
  auto st = Locker().StoreSum(ctx_, "Default", COIN, "", kCode);
  ASSERT_TRUE(st) << st.error().Message;
  EXPECT_EQ(st->TotalStored, COIN);
  EXPECT_EQ(Names(Folder("Counterfeit")).size(), 1u);
  auto votes = LockerVotes(kCode);
  ASSERT_EQ(votes.size(), 1u);
  EXPECT_EQ(votes.begin()->first, 7402u);
}

// A failed sum never grades a coin by itself. Each row: a wallet of den-0 coins, maybe one that
// every server fails, faults on StoreSum, then a store. After it every genuine coin is in Bank or
// Fracked, or stored (in Sent and in the locker on 13 servers or more); only the coin every
// server fails on its own is in Counterfeit.
struct SumCase {
  const char* name;
  uint32_t coins;
  bool oneCounterfeit;
  uint64_t amount;
  std::vector<int> refusing;  // servers answering StoreSum 242
  std::vector<int> silent;    // servers not answering StoreSum
  uint64_t stored;
  size_t fracked;  // coins in Fracked afterwards
};

TEST_F(LockerOnTestnet, AFailedSumNeverGradesACoinByItself) {
  const std::vector<SumCase> cases = {
      {"one counterfeit coin in a batch of 3", 4, true, 3, {}, {}, 3, 0},
      {"one counterfeit coin in a batch of 1000", 1001, true, 1000, {}, {}, 1000, 0},
      {"a batch every server refused", 3, false, 2, Range(0, 25), {}, 0, 0},
      {"a batch 5 servers took", 3, false, 2, Range(5, 25), {}, 0, 2},
      {"a silent batch", 3, false, 2, {}, Range(0, 25), 0, 0},
  };
  uint32_t base = 20000;
  for (const auto& k : cases) {
    fs::remove_all(Folder(""));
    ASSERT_TRUE(wallets::Init(ctx_));
    net_.Post("/reset", {{"coins", false}});
    base += 2000;
    nlohmann::json all = nlohmann::json::array();
    std::set<uint32_t> genuine;
    for (uint32_t i = 0; i < k.coins; i++) {
      auto c = AddCoin(0, base + i);
      nlohmann::json ans = nlohmann::json::array();
      for (const auto& a : c.Ans) ans.push_back(zelmark::AnHex(a));
      all.push_back({{"den", 0}, {"sn", c.Sn}, {"ans", ans}, {"shard", 3}});
      genuine.insert(c.Sn);
    }
    net_.Post("/coins", {{"coins", all}});
    if (k.oneCounterfeit) {
      genuine.erase(base + 1);
      net_.Post("/faults", {{"server", "all"}, {"coin", {{"den", 0}, {"sn", base + 1}}}, {"verdict", "fail"}});
    }
    if (!k.refusing.empty()) net_.Post("/faults", {{"server", k.refusing}, {"command", {8, 82}}, {"status", 242}});
    if (!k.silent.empty()) net_.Post("/faults", {{"server", k.silent}, {"command", {8, 82}}, {"mode", "silent"}});
    Reload();
    const auto bytes = FileBytes();
    const std::string code = "SUM-" + std::to_string(base);
    auto st = Locker().StoreSum(ctx_, "Default", k.amount * COIN, "", code);
    net_.Post("/faults", {{"server", "all"}, {"mode", "ok"}});
    ASSERT_TRUE(st) << k.name << ": " << st.error().Message;
    EXPECT_EQ(FileBytes(), bytes) << k.name;
    EXPECT_EQ(st->TotalStored, k.stored * COIN) << k.name;

    std::set<uint32_t> counterfeit, placed;
    for (const auto& n : Names(Folder("Counterfeit"))) counterfeit.insert(wallets::ParseCoinName(ctx_, n)->Sn);
    EXPECT_EQ(counterfeit, k.oneCounterfeit ? std::set<uint32_t>{base + 1} : std::set<uint32_t>{}) << k.name;
    EXPECT_EQ(Names(Folder("Fracked")).size(), k.fracked) << k.name;
    for (const char* f : {"Bank", "Fracked"})
      for (const auto& n : Names(Folder(f))) placed.insert(wallets::ParseCoinName(ctx_, n)->Sn);
    auto votes = LockerVotes(code);
    for (const auto& n : Names(Folder("Sent"))) {
      const uint32_t sn = wallets::ParseCoinName(ctx_, n)->Sn;
      EXPECT_GE(votes[sn], 13) << k.name << ": coin " << sn << " in Sent";
      placed.insert(sn);
    }
    for (uint32_t sn : genuine) EXPECT_TRUE(placed.contains(sn)) << k.name << ": genuine coin " << sn << " misfiled";
    // A coin some servers took is failed on exactly those in its pown string.
    for (const auto& n : Names(Folder("Fracked"))) {
      auto coin = wallets::CoinFromIntName(ctx_, n, "Fracked");
      ASSERT_TRUE(coin);
      for (int i = 0; i < 25; i++)
        EXPECT_EQ(coin->Statuses[i], i < 5 ? zelmark::StatusFail : zelmark::StatusPass) << k.name << " server " << i;
    }
  }
}

// Refused by every server, a batch's coins go back each to the folder it came from, as it was.
TEST_F(LockerOnTestnet, ARefusedBatchGoesBackToTheFoldersItCameFrom) {
  std::vector<std::string> bank;
  auto fracked = Minted(0, 7601, wallets::FOLDER_FRACKED);
  for (uint32_t sn : {7602u, 7603u, 7604u}) bank.push_back(Minted(0, sn).GetIntName());
  std::sort(bank.begin(), bank.end());
  // The detect pass fails the fracked coin on one server: it stays in Fracked.
  net_.Post("/faults", {{"server", 3}, {"coin", {{"den", 0}, {"sn", fracked.Sn}}}, {"verdict", "fail"}});
  fracked.SetDetectStatus(3, zelmark::StatusFail);
  fracked.SetPownStringFromDetectStatus();
  Reload();
  net_.Post("/faults", {{"server", Range(0, 25)}, {"command", {8, 82}}, {"status", 242}});
  auto st = Locker().StoreSum(ctx_, "Default", 4 * COIN, "", kCode);
  ASSERT_TRUE(st) << st.error().Message;
  EXPECT_EQ(st->TotalStored, 0u);
  EXPECT_EQ(st->TotalFailed, 4 * COIN);
  EXPECT_TRUE(Names(Folder("Limbo")).empty());
  EXPECT_TRUE(Names(Folder("Sent")).empty());
  EXPECT_EQ(Names(Folder("Bank")), bank);
  EXPECT_EQ(Names(Folder("Fracked")), std::vector<std::string>{fracked.GetIntName()});
}

// Thirteen servers do not run the store: twelve hold the coins in the locker, thirteen in their
// coin tables. The coins wait in Fracked, and a fix puts none of them into Counterfeit.
TEST_F(LockerOnTestnet, StoreThatThirteenServersDidNotRunLeavesNoGenuineCoinInCounterfeit) {
  for (uint32_t i = 0; i < 5; i++) Minted(0, 7351 + i);
  Reload();
  net_.Post("/faults", {{"server", Range(12, 25)}, {"command", {8, 82}}, {"mode", "error"}});
  auto st = Locker().StoreSum(ctx_, "Default", 4 * COIN, "", kCode);
  net_.Post("/faults", {{"server", "all"}, {"mode", "ok"}});
  ASSERT_TRUE(st) << st.error().Message;
  EXPECT_EQ(st->TotalStored, 0u);
  EXPECT_EQ(Names(Folder("Fracked")).size(), 4u);
  auto fixed = fix::Fixer(nullptr, nullptr).Fix(ctx_, "Default");
  ASSERT_TRUE(fixed) << fixed.error().Message;
  EXPECT_TRUE(Names(Folder("Counterfeit")).empty());
  EXPECT_EQ(Names(Folder("Bank")).size() + Names(Folder("Fracked")).size(), 5u);
}

// The code is recorded before the first batch is sent; a store that sends nothing drops a code
// it recorded, and keeps one the wallet had before.
TEST_F(LockerOnTestnet, StoreThatSendsNothingDropsOnlyItsOwnCode) {
  Minted(0, 7361);
  Minted(0, 7362);
  Reload();
  ASSERT_TRUE(w_.AppendNewLockerCode(ctx_, "OLD-2222"));
  for (int i = 0; i < 13; i++) novka::NovkaList.ClearActive(i);
  for (const std::string code : {"NEW-3333", "OLD-2222"}) {
    auto st = Locker().StoreSum(ctx_, "Default", COIN, "", code);
    ASSERT_FALSE(st) << code;
    EXPECT_EQ(st.error().Code, 4104) << st.error().Message;
  }
  ASSERT_TRUE(w_.LoadUnopenedLockers(ctx_));
  EXPECT_EQ(*w_.UnopenedLockers, std::vector<std::string>{"OLD-2222"});
  EXPECT_EQ(Names(Folder("Bank")).size(), 2u);
}

// A removal whose coins cannot be written (a full disk) says so and leaves the locker full.
TEST_F(LockerOnTestnet, RemovalOnAFullDiskKeepsTheLocker) {
  Fill(kCode, {{{"den", 0}, {"sn", 7371}}, {{"den", 0}, {"sn", 7372}}}, Range(0, 25));
  durable::SetWriteFaultForTesting([](const std::string& p) { return p.find("/Limbo/") == std::string::npos; });
  auto rm = Locker().Remove(ctx_, "Default", kCode, "");
  durable::SetWriteFaultForTesting(nullptr);
  ASSERT_FALSE(rm);
  EXPECT_NE(rm.error().Message, "No coins were withdrawn. The code is used");
  EXPECT_NE(rm.error().Message.find("No space left on device"), std::string::npos) << rm.error().Message;
  auto votes = LockerVotes(kCode);
  EXPECT_EQ(votes.size(), 2u);
  for (auto [sn, n] : votes) EXPECT_EQ(n, 25) << sn;
  auto again = Locker().Remove(ctx_, "Default", kCode, "");
  ASSERT_TRUE(again) << again.error().Message;
  EXPECT_EQ(again->Total, 2 * COIN);
}

// A task's end is reported only once it gave back the busy flag: a task started on the
// "completed" of a store or a removal never finds the flag still held. A wallet of many coins
// makes the rest of the call (its wallet record given back) take a while.
TEST_F(LockerOnTestnet, TheEndOfAStoreAndARemovalIsReportedAfterTheBusyFlagIsGivenBack) {
  nlohmann::json all = nlohmann::json::array();
  for (uint32_t i = 0; i < 400; i++) {
    auto c = AddCoin(0, 30000 + i);
    nlohmann::json ans = nlohmann::json::array();
    for (const auto& a : c.Ans) ans.push_back(zelmark::AnHex(a));
    all.push_back({{"den", 0}, {"sn", c.Sn}, {"ans", ans}, {"shard", 3}});
  }
  net_.Post("/coins", {{"coins", all}});
  auto heldAtTheEnd = [](api::Parent& call, tasks::Runnable& run, const Context& ctx) {
    auto ch = std::make_shared<tasks::ProgressQueue>(1);
    call.ProgressChannel = ch;
    std::optional<bool> held;
    std::string status;
    std::thread watcher([&] {
      while (auto b = ch->Receive()) {
        if (b->Status == "running") continue;
        held = api::IS_WORKING.load();
        status = b->Status + " " + b->Message;
        return;
      }
    });
    run.Run(ctx);
    watcher.join();
    EXPECT_EQ(status, "completed Command Completed");
    return held.value_or(true);
  };
  api::StoreCall store;
  store.Args.Name = "Default";
  store.Args.AmountFloat = 1;
  store.Args.TransmitCode = kCode;
  EXPECT_FALSE(heldAtTheEnd(store, store, ctx_)) << "store";
  api::RemoveLockerCall remove;
  remove.Args.Name = "Default";
  remove.Args.TransmitCode = kCode;
  EXPECT_FALSE(heldAtTheEnd(remove, remove, ctx_)) << "removal";
}

struct PeekCase {
  const char* name;
  std::vector<int> listing;  // servers whose locker holds the coins
  std::vector<int> empty;    // servers that answer 242
  size_t coins;
  bool lockerEmpty;
};

TEST_F(LockerOnTestnet, PeekCountsVotes) {
  const std::vector<PeekCase> cases = {
      {"listed by 25", Range(0, 25), {}, 2, false},
      {"listed by 14", Range(0, 14), {}, 2, false},
      {"listed by 13", Range(0, 13), {}, 0, false},
      {"13 fail, 12 list", Range(0, 12), Range(12, 25), 0, true},
      {"11 fail, 14 list", Range(0, 14), Range(14, 25), 2, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string code = "PK" + std::to_string(n) + "-ABCD";
    uint32_t base = 7500 + 10 * static_cast<uint32_t>(n++);
    Fill(code, {{{"den", 1}, {"sn", base + 1}}, {{"den", 254}, {"sn", base}}}, c.listing);
    auto keys = *GetLockerIDsFromTransmitCode({}, code);
    // An emptied locker: it exists on the server with no coins (242); an unknown one is 34.
    for (int s : c.empty) Fill(code, nlohmann::json::array(), {s});
    auto pk = Locker().Peek(ctx_, code);
    ASSERT_TRUE(pk) << c.name << ": " << pk.error().Message;
    EXPECT_EQ(pk->Coins.size(), c.coins) << c.name;
    EXPECT_EQ(pk->LockerEmpty, c.lockerEmpty) << c.name;
    if (c.coins == 2) {
      // Grouped by denomination from 248 up: 254 before 1.
      EXPECT_EQ(pk->Coins[0].Denomination, 254) << c.name;
      EXPECT_EQ(pk->Coins[1].Denomination, 1) << c.name;
      EXPECT_EQ(pk->Total, 10 * COIN + COIN / 100) << c.name;
      EXPECT_EQ(std::count(pk->Coins[0].PownString.begin(), pk->Coins[0].PownString.end(), 'p'),
                static_cast<long>(c.listing.size()))
          << c.name;
    }
  }
}

TEST_F(LockerOnTestnet, PeekIgnoresMalformedListings) {
  Fill(kCode, {{{"den", 0}, {"sn", 7601}}}, Range(0, 25));
  // One server answers 7 bytes: its whole listing is ignored. Another lists a code-7 record
  // before the coin: the record is skipped, the coin still counts.
  net_.Post("/faults", {{"server", Range(0, 12)}, {"command", {8, 83}}, {"status", 241}, {"body", "00000000011db1"}});
  net_.Post("/faults", {{"server", 12}, {"command", {8, 83}}, {"status", 241}, {"body", "07000000010000001db1"}});
  auto pk = Locker().Peek(ctx_, kCode);
  ASSERT_TRUE(pk) << pk.error().Message;
  ASSERT_EQ(pk->Coins.size(), 0u);  // 13 votes: 12 ignored listings leave it one short of 14
  net_.Post("/faults", {{"server", 11}, {"command", {8, 83}}, {"mode", "ok"}});
  pk = Locker().Peek(ctx_, kCode);
  ASSERT_TRUE(pk) << pk.error().Message;
  ASSERT_EQ(pk->Coins.size(), 1u);
  EXPECT_EQ(pk->Coins[0].Sn, 7601u);
}

TEST_F(LockerOnTestnet, SyncKeepsCodesItCannotDecide) {
  Minted(0, 7701);
  Reload();
  // No codes: nothing synced, nothing used.
  auto none = syncunopened::SyncUnopenedLockerser().SyncUnopenedLockers(ctx_, "Default");
  ASSERT_TRUE(none) << none.error().Message;
  EXPECT_EQ(none->TotalLockersSynced, 0u);
  EXPECT_EQ(none->TotalLockersUsed, 0u);

  // With 12 servers silent: thirteen passing with an empty listing may leave coins on the silent
  // ones, so the code stays; a locker whose coins 13 list cannot be told full either and stays;
  // one that 13 servers fail was opened.
  const std::string thin = "THN-2222", full = "FUL-3333", used = "USE-4444";
  Fill(full, {{{"den", 0}, {"sn", 7702}}}, Range(0, 25));
  for (int s = 0; s < 25; s++) Fill(used, nlohmann::json::array(), {s});
  ASSERT_TRUE(w_.AppendNewLockerCode(ctx_, thin));
  ASSERT_TRUE(w_.AppendNewLockerCode(ctx_, full));
  ASSERT_TRUE(w_.AppendNewLockerCode(ctx_, used));
  net_.Post("/faults", {{"server", Range(13, 25)}, {"command", {8, 83}}, {"mode", "silent"}});
  net_.Post("/faults", {{"server", Range(0, 13)}, {"command", {8, 83}}, {"status", 241}, {"body", ""}, {"count", 1}});
  auto r = syncunopened::SyncUnopenedLockerser().SyncUnopenedLockers(ctx_, "Default");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalLockersSynced, 1u);
  EXPECT_EQ(r->TotalLockersUsed, 1u);
  ASSERT_TRUE(w_.LoadUnopenedLockers(ctx_));
  EXPECT_EQ(*w_.UnopenedLockers, (std::vector<std::string>{thin, full}));
}

// A code appended after the sync read the list survives its rewrite.
TEST_F(LockerOnTestnet, DroppingUsedCodesKeepsCodesAppendedMeanwhile) {
  ASSERT_TRUE(w_.AppendNewLockerCode(ctx_, "AAA-1111"));
  ASSERT_TRUE(w_.AppendNewLockerCode(ctx_, "BBB-2222"));
  auto sync = w_;  // the sync's snapshot, read before the next store appends
  ASSERT_TRUE(sync.LoadUnopenedLockers(ctx_));
  ASSERT_TRUE(w_.AppendNewLockerCode(ctx_, "CCC-3333"));
  ASSERT_TRUE(sync.DropUnopenedLockerCodes(ctx_, {"AAA-1111"}));
  ASSERT_TRUE(w_.LoadUnopenedLockers(ctx_));
  EXPECT_EQ(*w_.UnopenedLockers, (std::vector<std::string>{"BBB-2222", "CCC-3333"}));
}

// With Default empty there is no encryption coin: Remove goes under the locker keys (EN 2).
TEST_F(LockerOnTestnet, RemoveIntoAnEmptyWalletUsesTheLockerKeys) {
  Fill(kCode, {{{"den", 0}, {"sn", 7801}}, {{"den", 1}, {"sn", 7802}}}, Range(0, 25));
  auto rm = Locker().Remove(ctx_, "Default", kCode, "");
  ASSERT_TRUE(rm) << rm.error().Message;
  EXPECT_EQ(rm->Total, 11 * COIN);
  auto removes = Requests(8, 84);
  ASSERT_EQ(removes.size(), 25u);
  for (const auto& r : removes) EXPECT_EQ(r["en"], 2);
  EXPECT_EQ(Names(Folder("Bank")).size(), 2u);
  EXPECT_TRUE(Names(Folder("Limbo")).empty());
  Reload();
  ExpectFolderMatchesServers("Bank");
}

struct RemoveCase {
  const char* name;
  int refusing;  // servers 25 - refusing .. 24 answer 242
  const char* folder;
  bool removed;
};

// Each server that passed the coin holds its new number; a coin 13 servers passed is not counted
// and stays in Limbo with the numbers those 13 took.
TEST_F(LockerOnTestnet, RemoveRenewsThePassingServersOnly) {
  const std::vector<RemoveCase> cases = {
      {"14 pass, 11 fail", 11, "Fracked", true},
      {"13 pass, 12 fail", 12, "Limbo", false},
  };
  uint32_t sn = 7900;
  for (const auto& c : cases) {
    const std::string code = "RM" + std::to_string(c.refusing) + "-ABCD";
    Fill(code, {{{"den", 0}, {"sn", ++sn}}}, Range(0, 25));
    net_.Post("/faults", {{"server", Range(25 - c.refusing, 25)}, {"command", {8, 84}}, {"status", 242}});
    auto rm = Locker().Remove(ctx_, "Default", code, "");
    net_.Post("/faults", {{"server", "all"}, {"mode", "ok"}});
    ASSERT_EQ(rm.has_value(), c.removed) << c.name;
    if (!rm) {
      EXPECT_EQ(rm.error().Code, 4192) << c.name;
    }
    auto coins = w_.ReadCoinsInFolder(ctx_, c.folder);
    ASSERT_TRUE(coins) << c.name;
    auto it = std::find_if(coins->first.begin(), coins->first.end(), [&](const auto& x) { return x.Sn == sn; });
    ASSERT_NE(it, coins->first.end()) << c.name;
    const zelmark::Zelmark& coin = *it;
    auto held = net_.Ans(0, sn);
    for (int i = 0; i < 25; i++) {
      if (i < 25 - c.refusing)
        EXPECT_EQ(zelmark::AnHex(coin.Ans[i]), held[i]) << c.name << " server " << i;
      else
        EXPECT_EQ(held[i], "") << c.name << " server " << i;  // still in that server's locker
    }
  }
}

}  // namespace
}  // namespace zm::locker
