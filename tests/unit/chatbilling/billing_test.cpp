// The token ledger and its payments against the test network's chat servers: the identity coin
// is obtained free, the Default wallet holds coin files written for each case.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../common/chat_testnet.hpp"
#include "chat/billing/billing.hpp"
#include "chat/loftravaults/loftravaults.hpp"
#include "config/config.hpp"
#include "locations/durable.hpp"
#include "locations/locations.hpp"
#include "wallets/wallets.hpp"

namespace zm::chat::billing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testnet_process::TestnetProcess;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Ledger(std::vector<int64_t> counts, int64_t total = -1) {
  if (total < 0) {
    total = 0;
    for (auto c : counts) total += c;
  }
  return nlohmann::ordered_json{{"total_tokens_used", total}, {"tokens_used", counts}}.dump();
}

std::vector<int64_t> Debt(int64_t at2) {
  std::vector<int64_t> v(25, 0);
  v[2] = at2;
  return v;
}

class Billing : public testnet_process::ChatSuite<Billing> {
 public:
  static constexpr const char* kTag = "chatbill";
  static constexpr int kDelayMs = 5;

  void SetUp() override {
    if (!net_) GTEST_SKIP() << "the test network is not built";
    savedRoot_ = config::ROOT_PATH.load();
    savedCoin_ = config::COIN_ID.load();
    config::COIN_ID.store(6);
    Fresh();
  }
  void TearDown() override {
    if (!net_) return;
    durable::SetWriteFaultForTesting(nullptr);
    ResetForTests();
    loftravaults::ResetForTests();
    config::ROOT_PATH.store(savedRoot_);
    config::COIN_ID.store(savedCoin_);
    fs::remove_all(dir_);
  }
  // A new data root with an empty Default wallet and an identity coin; the network reset.
  void Fresh() {
    ASSERT_TRUE(ResetNet());
    if (!dir_.empty()) fs::remove_all(dir_);
    dir_ = fs::temp_directory_path() / ("zm-bill-" + std::to_string(::getpid()) + "-" + std::to_string(++runs_));
    fs::create_directories(dir_);
    config::ROOT_PATH.store(dir_.string());
    ResetForTests();
    loftravaults::ResetForTests();
    ASSERT_TRUE(wallets::Init({}));
    auto id = loftravaults::CheckIDCoin({});
    loftravaults::WaitBackground();
    ASSERT_TRUE(id) << id.error().Message();
    net_->CheckedPost("/reset", "{}");  // the request log starts empty
  }
  std::string Wallet() { return locations::DefaultLocation() + "/Default"; }
  // count coins of denomination code dn in Bank, serial numbers from sn up.
  void Coins(uint8_t dn, int count, uint32_t sn) {
    auto w = wallets::Load({}, "Default", false);
    ASSERT_TRUE(w);
    for (int k = 0; k < count; k++) {
      auto c = zelmark::NewFromData(6, dn, sn + static_cast<uint32_t>(k), std::string(25, 'p'));
      ASSERT_TRUE(w->SaveCoin({}, c, wallets::FOLDER_BANK));
    }
  }
  size_t Files(const char* folder) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Wallet() + "/" + folder, ec)) n += e.is_regular_file();
    return n;
  }
  // Transaction lines of the type "ChatPay".
  size_t ChatPays() {
    std::istringstream t(ReadFile(Wallet() + "/transactions.csv"));
    size_t n = 0;
    for (std::string line; std::getline(t, line);) n += line.find("ChatPay") != std::string::npos;
    return n;
  }
  json Payments() { return net_->CheckedGet("/chat/ai/payments")["payments"]; }
  size_t PayRequests() {
    size_t n = 0;
    const auto all = net_->CheckedGet("/chat/requests");
    for (const auto& r : all["requests"]) n += r["command"] == 185;
    return n;
  }

  static inline int runs_ = 0;
  fs::path dir_;
  std::string savedRoot_;
  uint16_t savedCoin_ = 0;
};


TEST_F(Billing, CheckBalance) {
  struct Case {
    const char* name;
    std::optional<std::string> ledger;  // none: no file
    std::function<void(Billing&)> wallet;
    std::string refuse;                 // a /chat/ai/refuse body
    bool allowed;
    size_t paidCoins;                   // coins in the one recorded payment (0: no payment)
  };
  // 999,999,999 base units: nine coins of each denomination from 1 down to 10^-8.
  auto justShort = [](Billing& b) {
    for (int k = 0; k <= 8; k++) b.Coins(static_cast<uint8_t>(k == 0 ? 0 : 256 - k), 9, 1000 + 10 * static_cast<uint32_t>(k));
  };
  auto tenCoins = [](Billing& b) { b.Coins(0, 12, 500); };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, tenCoins, "", true, 0},
      {"debt 9", Ledger(Debt(9)), tenCoins, "", true, 0},
      {"debt 10, 999999999 units", Ledger(Debt(10)), justShort, "", false, 0},
      {"debt 10, ten coins", Ledger(Debt(10)), tenCoins, "", true, 10},
      {"tokens_used null", R"({"total_tokens_used":0,"tokens_used":null})", tenCoins, "", false, 0},
      {"tokens_used []", R"({"total_tokens_used":0,"tokens_used":[]})", tenCoins, "", false, 0},
      {"tokens_used of 3", R"({"total_tokens_used":10,"tokens_used":[3,3,4]})", tenCoins, "", true, 10},
      // Past the signed range: a debt too large to pay, not a negative one that owes nothing.
      {"a count past 2^63", R"({"total_tokens_used":0,"tokens_used":[9223372036854775813]})", tenCoins, "", false, 0},
      {"no Default", Ledger(Debt(10)), [](Billing& b) { fs::remove_all(b.Wallet()); }, "", false, 0},
      {"refused", Ledger(Debt(10)), tenCoins, R"({"server":4,"type":3})", false, 0},
      {"161 coins", Ledger(Debt(161)), [](Billing& b) { b.Coins(0, 161, 2000); }, "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (c.ledger) std::ofstream(dir_ / ".versions") << *c.ledger;
    c.wallet(*this);
    if (!c.refuse.empty()) net_->CheckedPost("/chat/ai/refuse", c.refuse);
    const size_t bank = fs::exists(Wallet()) ? Files("Bank") : 0;
    const std::string before = c.ledger ? ReadFile(dir_ / ".versions") : "";

    EXPECT_EQ(CheckBalance({}, 4), c.allowed);

    auto pays = Payments();
    if (c.paidCoins == 0) {
      EXPECT_TRUE(pays.empty());
      // Nothing changed: no file written, no coin moved, no transaction.
      EXPECT_EQ(c.ledger.has_value(), fs::exists(dir_ / ".versions"));
      if (c.ledger) {
        EXPECT_EQ(ReadFile(dir_ / ".versions"), before);
      }
      if (fs::exists(Wallet())) {  // "no Default" has none
        EXPECT_EQ(Files("Bank"), bank);
        EXPECT_EQ(Files("Sent"), 0u);
        EXPECT_EQ(ChatPays(), 0u);
      }
      continue;
    }
    ASSERT_EQ(pays.size(), 1u);
    EXPECT_EQ(pays[0]["server"], 4);
    EXPECT_EQ(pays[0]["type"], 3);
    EXPECT_EQ(pays[0]["sns"].size(), c.paidCoins);
    EXPECT_EQ(Files("Sent"), c.paidCoins);
    EXPECT_EQ(Files("Bank"), bank - c.paidCoins);
    EXPECT_EQ(ChatPays(), 1u);
    auto file = json::parse(ReadFile(dir_ / ".versions"));
    EXPECT_EQ(file["tokens_used"], json(std::vector<int64_t>(25, 0)));
    // The next check owes nothing.
    EXPECT_TRUE(CheckBalance({}, 4));
    EXPECT_EQ(Current().TotalTokensUsed, 0);
    EXPECT_EQ(Payments().size(), 1u);
  }
  // More than one request can carry is refused before anything is sent.
  EXPECT_EQ(PayRequests(), 0u);
}

TEST_F(Billing, FailedWriteAfterPaymentNeverPaysTwice) {
  std::ofstream(dir_ / ".versions") << Ledger(Debt(10));
  Coins(0, 20, 700);
  // Every write of the ledger fails as a full disk would; the wallet's files are written.
  durable::SetWriteFaultForTesting([](const std::string& p) { return p != LedgerPath(); });
  EXPECT_TRUE(CheckBalance({}, 6));
  EXPECT_EQ(Payments().size(), 1u);
  // The file still shows the debt, but the next prompt pays nothing.
  EXPECT_EQ(json::parse(ReadFile(dir_ / ".versions"))["tokens_used"][2], 10);
  EXPECT_TRUE(CheckBalance({}, 6));
  EXPECT_EQ(Payments().size(), 1u);
  EXPECT_EQ(Files("Sent"), 10u);
  // A token added meanwhile is kept, and reaches the file with the next write that succeeds.
  EXPECT_FALSE(AddTokens({}, 26000, 1, 1));
  durable::SetWriteFaultForTesting(nullptr);
  ASSERT_TRUE(Update({}));
  auto file = json::parse(ReadFile(dir_ / ".versions"));
  EXPECT_EQ(file["tokens_used"][1], 1);
  EXPECT_EQ(file["tokens_used"][2], 0);
  EXPECT_EQ(Current().TotalTokensUsed, 1);
}

TEST_F(Billing, AddTokensAndSaveBalance) {
  // A short list is padded before adding; the file is written whole, without white space.
  std::ofstream(dir_ / ".versions") << R"({"total_tokens_used":3,"tokens_used":[1,2]})";
  ASSERT_TRUE(Update({}));
  ASSERT_TRUE(AddTokens({}, 26000, 4, 2));
  std::vector<int64_t> want = {1, 2, 0, 0, 2};
  want.resize(25, 0);
  EXPECT_EQ(ReadFile(dir_ / ".versions"), Ledger(want, 3));  // the total is the one before the add
  EXPECT_EQ(Current().TotalTokensUsed, 5);
  EXPECT_EQ(fs::status(dir_ / ".versions").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // The credit lowers server 0's count by the amount in tokens, a part of a coin counting whole;
  // the Default wallet's log gets no line (no coin of it moved), also after a reload.
  const std::string log = ReadFile(Wallet() + "/transactions.csv");
  struct Case {
    int64_t amount;
    int64_t count0;  // server 0's count after the credit
  };
  for (const Case& c : {Case{290'000'000, -2}, Case{30'000'000, -3}, Case{0, -3}, Case{100'000'000, -4},
                        Case{100'000'001, -6}, Case{1, -7}}) {
    ASSERT_TRUE(SaveBalance({}, c.amount));
    auto file = json::parse(ReadFile(dir_ / ".versions"));
    EXPECT_EQ(file["tokens_used"][0], c.count0) << c.amount;
  }
  ASSERT_TRUE(Update({}));
  EXPECT_EQ(Current().TotalTokensUsed, -7 + 4);
  EXPECT_EQ(ChatPays(), 0u);
  EXPECT_EQ(ReadFile(Wallet() + "/transactions.csv"), log);
}

}  // namespace
}  // namespace zm::chat::billing
