// Reply accounting, agreement, the command error and the time limits.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "novka/commands.hpp"
#include "novka/echo.hpp"
#include "novka/servant.hpp"

namespace zm::novka {
namespace {

std::vector<int> Fill(std::initializer_list<std::pair<int, int>> runs) {
  std::vector<int> v;
  for (auto [n, val] : runs) v.insert(v.end(), n, val);
  return v;
}

TEST(CommandTables, Sizes) {
  EXPECT_EQ(CommandNames().size(), 37u);
  EXPECT_EQ(ErrHash().size(), 40u);
}

struct TimeoutCase {
  int64_t defMult, echoMult;
  uint16_t code;
  int64_t want;
};

TEST(CalcTimeout, BasesAndMultipliers) {
  auto n = New(nullptr);
  const TimeoutCase cases[] = {
      {100, 100, 0, 4000},   {100, 100, 10, 10000},  {100, 100, 80, 60000}, {100, 100, 111, 32000},
      {100, 100, 112, 32000}, {100, 100, 170, 40000}, {150, 100, 10, 15000}, {150, 100, 0, 4000},
      {39, 100, 10, 3899},   {13, 100, 80, 7799},    {5, 5, 99, 10000},      // unknown code: no multiplier
      {0, 100, 10, 100},     {-5, 0, 0, 40},         // a multiplier of 0 or less counts as 1
  };
  for (const auto& c : cases) {
    config::DEFAULT_TIMEOUT_MULT.store(c.defMult);
    config::ECHO_TIMEOUT_MULT.store(c.echoMult);
    EXPECT_EQ(n.CalcTimeout(c.code), c.want) << "code " << c.code << " mult " << c.defMult << "/" << c.echoMult;
  }
  config::DEFAULT_TIMEOUT_MULT.store(100);
  config::ECHO_TIMEOUT_MULT.store(100);
}

TEST(Agreement, ThirteenAgainstTwelve) {
  EXPECT_FALSE(IsQuorumCollected(Fill({{12, 1}, {13, 2}})));
  EXPECT_TRUE(IsQuorumCollected(Fill({{13, 1}, {12, 3}})));
  EXPECT_FALSE(IsFailQuorumCollected(Fill({{12, 3}, {13, 1}})));
  EXPECT_TRUE(IsFailQuorumCollected(Fill({{13, 3}, {12, 1}})));
  EXPECT_EQ(GetPownStringFromStatusArray(std::vector<int>{0, 1, 2, 3, 4, 9}), "upefne");
}

struct ErrCase {
  const char* name;
  std::vector<int> statuses, bytes;
  bool ignoreUntried;
  const char* want;
};

TEST(NewNOVKAError, ChoosesTheReason) {
  auto z = [](int n) { return std::vector<int>(n, 0); };
  auto cat = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const ErrCase cases[] = {
      {"untried most frequent", Fill({{14, 0}, {11, 2}}), cat(z(14), std::vector<int>(11, 180)), false,
       "NOVKA was not contacted"},
      {"proxy behind untried", Fill({{14, 0}, {11, 2}}), cat(z(14), std::vector<int>(11, 180)), true,
       "Failed to connect to the Proxy Server"},
      {"locker reason behind proxy", Fill({{13, 0}, {12, 2}}), cat(cat(z(13), std::vector<int>(11, 180)), {153}), true,
       "Too few coins in the locker"},
      {"unknown status byte", Fill({{20, 2}, {5, 4}}), cat(std::vector<int>(20, 99), z(5)), false, "Error Status 99"},
      // 12 passes are still a failure: the reason is the most frequent failing outcome.
      {"passes never the reason", Fill({{12, 1}, {7, 4}, {6, 3}}), z(25), false, "Network Timeout"},
      {"only passes", Fill({{25, 1}}), z(25), false, "NOVKA Generic Error"},
      // equally frequent: the outcome seen first by server index wins
      {"tie by first server", Fill({{5, 3}, {5, 4}, {15, 1}}), z(25), false, "Counterfeit Coin"},
      {"tie other way", Fill({{5, 4}, {5, 3}, {15, 1}}), z(25), false, "Network Timeout"},
  };
  for (const auto& c : cases) {
    auto e = NewNOVKAErrorCommon(c.statuses, c.bytes, c.ignoreUntried);
    EXPECT_EQ(e.Code, 4104) << c.name;
    EXPECT_EQ(e.Message, c.want) << c.name;
  }
}

class ServantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = NewServant(nullptr);
    for (int i = 0; i < 9; i++) coins.push_back(zelmark::NewFromData(6, 1, 100 + i, ""));
  }
  packet::Response Reply(int idx, int status, packet::Bytes body = {}) {
    packet::Response r;
    r.Header.NovkaID = static_cast<uint8_t>(idx);
    r.Header.Status = static_cast<uint8_t>(status);
    r.Data = std::move(body);
    return r;
  }
  Context ctx;
  Servant s;
  std::vector<zelmark::Zelmark> coins;
};

TEST_F(ServantTest, MixedBitmapForNineCoins) {
  auto [st, _] = s.CommonMixedSuccessFunction(ctx, coins, Reply(4, 243, {0x05, 0x01}));
  EXPECT_EQ(st, 1);
  const int want[9] = {1, 3, 1, 3, 3, 3, 3, 3, 1};
  for (int k = 0; k < 9; k++) EXPECT_EQ(coins[k].Statuses[4], want[k]) << "coin " << k;

  auto [st2, _2] = s.CommonMixedSuccessFunction(ctx, coins, Reply(5, 243, {0xff}));
  EXPECT_EQ(st2, 2);
  for (const auto& c : coins) EXPECT_EQ(c.Statuses[5], 2);
}

TEST_F(ServantTest, AllFailIsAValidAnswer) {
  auto [st, _] = s.CommonMixedSuccessFunction(ctx, coins, Reply(2, 242));
  EXPECT_EQ(st, 1);
  for (const auto& c : coins) EXPECT_EQ(c.Statuses[2], 3);
  auto [st34, _34] = s.CommonMixedSuccessFunction(ctx, coins, Reply(3, 34));
  EXPECT_EQ(st34, 2);
}

TEST_F(ServantTest, OutcomesToStatuses) {
  std::vector<Result> results(25);
  for (int i = 0; i < 25; i++) {
    results[i].Index = i;
    results[i].ErrCode = ERR_NO_REPLY;
  }
  SuccessFunc f = [this](const Context& c, std::vector<zelmark::Zelmark>& cs, const packet::Response& r) {
    return s.CommonMixedSuccessFunction(c, cs, r);
  };
  auto g = s.ProcessGenericResponses(ctx, coins, results, f);
  EXPECT_EQ(GetPownStringFromStatusArray(g.Statuses), std::string(25, 'n'));
  for (const auto& c : coins) EXPECT_EQ(c.GetPownString(), std::string(25, 'n'));

  results[0].ErrCode = ERR_NONE;
  results[0].Data = Reply(0, 250);
  results[1].ErrCode = ERR_FAILED;
  results[2].ErrCode = ERR_NOT_CONTACTED;
  coins[0].SetDetectStatus(2, 3);
  auto g2 = s.ProcessGenericResponsesIgnoreUntried(ctx, coins, results, f);
  EXPECT_EQ(GetPownStringFromStatusArray(g2.Statuses).substr(0, 3), "peu");
  EXPECT_EQ(g2.StatusBytes[0], 250);
  EXPECT_EQ(coins[0].Statuses[0], 1);
  EXPECT_EQ(coins[0].Statuses[1], 2);
  EXPECT_EQ(coins[0].Statuses[2], 3);  // kept with ignoreUntried
  s.ProcessGenericResponses(ctx, coins, results, f);
  EXPECT_EQ(coins[0].Statuses[2], 0);
}

// A server that cannot read the request (34) says nothing about the coins: 24 passes and one 34
// grade the coins Authentic, as 24 passes and a silent server do, while the exchange still
// failed on that server.
TEST_F(ServantTest, CannotReadCountsAsNoReplyForTheCoins) {
  std::vector<Result> results(25);
  for (int i = 0; i < 25; i++) {
    results[i].Index = i;
    results[i].ErrCode = ERR_NONE;
    results[i].Data = Reply(i, i == 7 ? 34 : 250);
  }
  SuccessFunc f = [this](const Context& c, std::vector<zelmark::Zelmark>& cs, const packet::Response& r) {
    return s.CommonMixedSuccessFunction(c, cs, r);
  };
  auto g = s.ProcessGenericResponses(ctx, coins, results, f);
  EXPECT_EQ(g.Statuses[7], zelmark::StatusError);
  EXPECT_EQ(g.StatusBytes[7], 34);
  for (auto& c : coins) {
    EXPECT_EQ(c.Statuses[7], zelmark::StatusNoReply);
    c.Grade();
    EXPECT_EQ(c.GetGradeStatusString(), "Authentic");
  }
  // The coin that enciphered the request is the one the server may not hold.
  results[7].EncryptedWith = std::pair{coins[2].Denomination, coins[2].Sn};
  s.ProcessGenericResponses(ctx, coins, results, f);
  for (size_t k = 0; k < coins.size(); k++)
    EXPECT_EQ(coins[k].Statuses[7], k == 2 ? zelmark::StatusError : zelmark::StatusNoReply) << "coin " << k;
  results[7].EncryptedWith.reset();

  for (auto& r : results) r.Data = Reply(r.Index, 34);
  auto all = s.ProcessGenericResponses(ctx, coins, results, f);
  EXPECT_FALSE(IsQuorumCollected(all.Statuses));
  EXPECT_EQ(NewNOVKAError(all.Statuses, all.StatusBytes).Message, "Encryption Error");
  for (auto& c : coins) {
    c.Grade();
    EXPECT_EQ(c.GetGradeStatusString(), "Limbo");
  }
}

TEST(GetHashValue, XorOfNumbers) {
  Context ctx;
  auto a = zelmark::NewFromData(6, 1, 1, "");
  auto b = zelmark::NewFromData(6, 1, 2, "");
  b.Ans[3] = a.Ans[3];
  a.Ans[4] = *zelmark::AnFromHex("0f000000000000000000000000000001");
  b.Ans[4] = *zelmark::AnFromHex("f0000000000000000000000000000003");
  std::vector<zelmark::Zelmark> coins{a, b};
  auto sums = GetHashValue(ctx, coins);
  ASSERT_EQ(sums.size(), 25u);
  EXPECT_EQ(sums[3], (std::array<uint8_t, 16>{}));
  EXPECT_EQ(sums[4][0], 0xff);
  EXPECT_EQ(sums[4][15], 0x02);
  auto none = GetHashValue(ctx, {});
  for (const auto& s : none) EXPECT_EQ(s, (std::array<uint8_t, 16>{}));
}

TEST(IsHealthy, ThirteenActiveSlots) {
  Context ctx;
  config::LocalNovkas.store(std::vector<std::string>(25, "127.0.0.1:1"));
  InitNOVKAList();
  for (int i = 0; i < 12; i++) NovkaList.SetActivePrimary(i);
  auto [ok12, letters12] = IsHealthy(ctx);
  EXPECT_FALSE(ok12);
  EXPECT_EQ(letters12, std::string(12, 'p') + std::string(13, 'n'));
  NovkaList.SetActivePrimary(24);
  EXPECT_TRUE(IsHealthy(ctx).first);
  EXPECT_EQ(NovkaList.BackupNovkaList, NovkaList.PrimaryNovkaList);
  InitNOVKAList();
  EXPECT_FALSE(IsHealthy(ctx).first);
}

TEST(EchoOutput, Json) {
  EchoOutput o;
  o.Online = 1;
  o.PownString = std::string(25, 'u');
  o.PownArray[0] = 1;
  o.Latencies[0] = 20;
  auto j = o.ToJson();
  EXPECT_EQ(j.begin().key(), "online");
  EXPECT_EQ(j["pownarray"].size(), 25u);
  EXPECT_EQ(j["latencies"][0], 20);
}

}  // namespace
}  // namespace zm::novka
