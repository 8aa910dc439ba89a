// The encryption coin of the Default wallet and its .encryption memory, in a temporary data root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "locations/locations.hpp"
#include "packet/encryption.hpp"
#include "wallets/wallets.hpp"

namespace zm::packet {
namespace {

namespace fs = std::filesystem;

class EncryptionCoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("zm-enc-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    config::ROOT_PATH.store(root.string());
    config::COIN_ID.store(6);
    config::ENCRYPTION_DISABLED.store(false);
    ASSERT_TRUE(locations::Init(ctx));
    ASSERT_TRUE(wallets::Init(ctx));
  }
  void TearDown() override { fs::remove_all(root); }
  std::string EncFile() {
    auto w = wallets::Load(ctx, "Default", false);
    std::ifstream f(*w->Root(ctx) + "/.encryption");
    std::string s;
    std::getline(f, s);
    return s;
  }
  Context ctx;
  fs::path root;
};

TEST_F(EncryptionCoinTest, PicksRemembersAndReplacesTheCoin) {
  auto none = GetEncryptionCoin(ctx);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // an empty wallet: clear bodies, no error

  auto w = wallets::Load(ctx, "Default", false);
  ASSERT_TRUE(w);
  auto a = zelmark::NewFromData(6, 1, 11, std::string(25, 'p'));
  auto b = zelmark::NewFromData(6, 2, 22, std::string(25, 'p'));
  ASSERT_TRUE(w->SaveCoin(ctx, a, "Bank"));
  ASSERT_TRUE(w->SaveCoin(ctx, b, "Bank"));

  auto first = GetEncryptionCoin(ctx);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(EncFile(), std::to_string((*first)->Denomination) + ":" + std::to_string((*first)->Sn));
  const auto& orig = (*first)->Sn == a.Sn ? a : b;
  EXPECT_EQ((*first)->Ans, orig.Ans);  // the numbers of the file, not placeholders

  auto again = GetEncryptionCoin(ctx);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->Sn, (*first)->Sn);

  // The remembered coin leaves the wallet: another is picked and remembered.
  auto listed = *(*first);
  listed.Folder = "Bank";
  ASSERT_TRUE(w->RemoveCoin(ctx, listed));
  auto next = GetEncryptionCoin(ctx);
  ASSERT_TRUE(next && *next);
  EXPECT_NE((*next)->Sn, (*first)->Sn);
  EXPECT_EQ(EncFile(), std::to_string((*next)->Denomination) + ":" + std::to_string((*next)->Sn));

  config::ENCRYPTION_DISABLED.store(true);
  auto off = GetEncryptionCoin(ctx);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  config::ENCRYPTION_DISABLED.store(false);
}

// The choice is kept while the coin's file stays as it was, and follows the file when it changes:
// new numbers written over it. A coin moved to Fracked enciphers nothing: a server that no
// longer holds its number could read no request.
TEST_F(EncryptionCoinTest, TheChoiceFollowsTheCoinsFile) {
  auto w = wallets::Load(ctx, "Default", false);
  ASSERT_TRUE(w);
  auto a = zelmark::NewFromData(6, 1, 11, std::string(25, 'p'));
  ASSERT_TRUE(w->SaveCoin(ctx, a, "Bank"));
  auto first = GetEncryptionCoin(ctx);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->Ans, a.Ans);

  auto renewed = a;
  for (auto& an : renewed.Ans) an = zelmark::GeneratePan();
  renewed.Folder = "Bank";
  renewed.OrigFilename = a.GetIntName();
  ASSERT_TRUE(w->UpdateCoins(ctx, std::span(&renewed, 1)));
  auto second = GetEncryptionCoin(ctx);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->Ans, renewed.Ans);

  auto fr = renewed;
  fr.SetPownString(std::string(24, 'p') + "f");
  fr.Grade();
  ASSERT_TRUE(w->UpdateStatus(ctx, std::span(&fr, 1)));
  auto third = GetEncryptionCoin(ctx);
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);  // only a fracked coin: clear bodies, no error

  auto b = zelmark::NewFromData(6, 2, 22, std::string(25, 'p'));
  ASSERT_TRUE(w->SaveCoin(ctx, b, "Bank"));
  auto fourth = GetEncryptionCoin(ctx);
  ASSERT_TRUE(fourth && *fourth);
  EXPECT_EQ((*fourth)->Sn, b.Sn);
  EXPECT_EQ((*fourth)->Folder, "Bank");
  EXPECT_EQ(EncFile(), "2:22");
}

// Coins leaving Bank one after another in the choice's order (as a health check files them): each
// next choice is the next coin of the walk that made the first, still in Bank, and a coin that came
// meanwhile is found by the walk made once those are used up.
TEST_F(EncryptionCoinTest, EachNextChoiceIsTheFirstCoinLeft) {
  auto w = wallets::Load(ctx, "Default", false);
  ASSERT_TRUE(w);
  std::vector<zelmark::Zelmark> coins = {zelmark::NewFromData(6, 1, 11, std::string(25, 'p')),
                                         zelmark::NewFromData(6, 1, 12, std::string(25, 'p')),
                                         zelmark::NewFromData(6, 2, 5, std::string(25, 'p'))};
  for (auto& c : coins) {
    ASSERT_TRUE(w->SaveCoin(ctx, c, "Bank"));
    c.SetFolder("Bank");
  }
  const std::vector<std::pair<uint8_t, uint32_t>> want = {{1, 11}, {1, 12}, {2, 5}, {0, 7}};
  for (size_t i = 0; i < want.size(); i++) {
    auto c = GetEncryptionCoin(ctx);
    ASSERT_TRUE(c && *c) << i;
    EXPECT_EQ(std::pair((*c)->Denomination, (*c)->Sn), want[i]) << i;
    EXPECT_EQ(EncFile(), std::to_string(want[i].first) + ":" + std::to_string(want[i].second)) << i;
    if (i < coins.size()) {
      EXPECT_EQ((*c)->Ans, coins[i].Ans) << i;
      ASSERT_TRUE(w->RemoveCoin(ctx, coins[i]));
    }
    if (i == 1) {  // a coin of a lower code comes in while the last one is chosen
      auto late = zelmark::NewFromData(6, 0, 7, std::string(25, 'p'));
      ASSERT_TRUE(w->SaveCoin(ctx, late, "Bank"));
    }
  }
}

// Whole runs of coins leaving Bank in the choice's order between two choices (a health check
// filing its batches): each next choice is still the first coin left, and once none is left the
// wallet is empty.
TEST_F(EncryptionCoinTest, AfterARunOfCoinsLeftTheFirstCoinLeftIsChosen) {
  auto w = wallets::Load(ctx, "Default", false);
  ASSERT_TRUE(w);
  std::vector<zelmark::Zelmark> coins;
  for (uint32_t sn = 1; sn <= 300; sn++) {
    coins.push_back(zelmark::NewFromData(6, 1, sn * 7, std::string(25, 'p')));
    ASSERT_TRUE(w->SaveCoin(ctx, coins.back(), "Bank"));
    coins.back().SetFolder("Bank");
  }
  std::sort(coins.begin(), coins.end(),
            [](const zelmark::Zelmark& a, const zelmark::Zelmark& b) { return a.GetIntName() < b.GetIntName(); });
  // How many of the first coins have left before each choice.
  const std::vector<size_t> leftBefore = {0, 1, 2, 9, 150, 151, 299, 300};
  size_t gone = 0;
  for (size_t left : leftBefore) {
    for (; gone < left; gone++) ASSERT_TRUE(w->RemoveCoin(ctx, coins[gone]));
    auto c = GetEncryptionCoin(ctx);
    ASSERT_TRUE(c) << left;
    if (left == coins.size()) {
      EXPECT_FALSE(*c);
      continue;
    }
    ASSERT_TRUE(*c) << left;
    EXPECT_EQ((*c)->Sn, coins[left].Sn) << left;
    EXPECT_EQ((*c)->Ans, coins[left].Ans) << left;
    EXPECT_EQ(EncFile(), "1:" + std::to_string(coins[left].Sn)) << left;
  }
}

// The remembered coin is replaced once it lies in Fracked, also when .encryption still names it.
TEST_F(EncryptionCoinTest, ARememberedCoinInFrackedIsReplaced) {
  auto w = wallets::Load(ctx, "Default", false);
  ASSERT_TRUE(w);
  auto fracked = zelmark::NewFromData(6, 1, 11, std::string(24, 'p') + "f");
  auto bank = zelmark::NewFromData(6, 2, 22, std::string(25, 'p'));
  ASSERT_TRUE(w->SaveCoin(ctx, fracked, "Fracked"));
  ASSERT_TRUE(w->SaveCoin(ctx, bank, "Bank"));
  ASSERT_TRUE(w->SaveCachedEncryption(ctx, 1, 11));
  auto c = GetEncryptionCoin(ctx);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->Sn, 22u);
  EXPECT_EQ((*c)->Ans, bank.Ans);
  EXPECT_EQ(EncFile(), "2:22");
}

// A remembered coin that lies in Bank stands, though another coin comes first.
TEST_F(EncryptionCoinTest, ARememberedCoinInBankIsKept) {
  auto w = wallets::Load(ctx, "Default", false);
  ASSERT_TRUE(w);
  auto first = zelmark::NewFromData(6, 1, 11, std::string(25, 'p'));
  auto kept = zelmark::NewFromData(6, 2, 22, std::string(25, 'p'));
  auto other = zelmark::NewFromData(6, 1, 22, std::string(25, 'p'));  // the same number, another code
  for (auto* c : {&first, &kept, &other}) ASSERT_TRUE(w->SaveCoin(ctx, *c, "Bank"));
  ASSERT_TRUE(w->SaveCachedEncryption(ctx, 2, 22));
  auto c = GetEncryptionCoin(ctx);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ(std::pair((*c)->Denomination, (*c)->Sn), std::pair(uint8_t{2}, uint32_t{22}));
  EXPECT_EQ((*c)->Ans, kept.Ans);
  EXPECT_EQ(EncFile(), "2:22");
}

// The requests that carry a lasting secret: with no coin they are refused; the locker store also
// takes a coin from the wallet it stores from.
TEST_F(EncryptionCoinTest, RequestsWithALastingSecretNeedACoin) {
  const std::string kNoCoin = "No coin to encrypt the request with: put a coin into the Default wallet";
  auto none = GetRequiredEncryptionCoin(ctx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code, 4100);
  EXPECT_EQ(none.error().Message, kNoCoin);

  ASSERT_TRUE(wallets::CreateWallet(ctx, "Store", "", ""));
  auto store = wallets::Load(ctx, "Store", false);
  ASSERT_TRUE(store);
  auto noneFrom = GetEncryptionCoinOrFrom(ctx, "Store");
  ASSERT_FALSE(noneFrom);
  EXPECT_EQ(noneFrom.error().Message, kNoCoin);
  auto own = zelmark::NewFromData(6, 3, 33, std::string(25, 'p'));
  ASSERT_TRUE(store->SaveCoin(ctx, own, "Fracked"));
  EXPECT_FALSE(GetEncryptionCoinOrFrom(ctx, "Store"));  // Bank only
  auto ownBank = zelmark::NewFromData(6, 4, 44, std::string(25, 'p'));
  ASSERT_TRUE(store->SaveCoin(ctx, ownBank, "Bank"));
  auto fromStore = GetEncryptionCoinOrFrom(ctx, "Store");
  ASSERT_TRUE(fromStore && *fromStore) << (fromStore ? "" : fromStore.error().Message);
  EXPECT_EQ((*fromStore)->Sn, 44u);
  EXPECT_EQ((*fromStore)->Ans, ownBank.Ans);
  EXPECT_FALSE(GetRequiredEncryptionCoin(ctx));  // the Default wallet is still empty

  auto w = wallets::Load(ctx, "Default", false);
  auto def = zelmark::NewFromData(6, 0, 5, std::string(25, 'p'));
  ASSERT_TRUE(w->SaveCoin(ctx, def, "Bank"));
  auto fromDefault = GetEncryptionCoinOrFrom(ctx, "Store");
  ASSERT_TRUE(fromDefault && *fromDefault);
  EXPECT_EQ((*fromDefault)->Sn, 5u);
  auto required = GetRequiredEncryptionCoin(ctx);
  ASSERT_TRUE(required && *required);
  EXPECT_EQ((*required)->Sn, 5u);

  config::ENCRYPTION_DISABLED.store(true);
  auto off = GetRequiredEncryptionCoin(ctx);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  config::ENCRYPTION_DISABLED.store(false);
}

}  // namespace
}  // namespace zm::packet
