// The shared steps besides picking: breaking refusals that need no server, the server check,
// the folder check, the PNG chunk and progress lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "fixture.hpp"
#include "locations/durable.hpp"
#include "novka/serverlist.hpp"
#include "unpacker/unpacker.hpp"
#include "utils/utils.hpp"
#include "worker/worker.hpp"

namespace zm::worker {
namespace {

using testing::Names;
using testing::WalletFixture;

class BreakFixture : public WalletFixture {
 protected:
  Worker Counting(ChangeOffer offer) {
    Worker w;
    w.changeServers.ShowChange = [this, offer](const Context&, const tasks::ProgressChan&, uint8_t) -> Result<ChangeOffer> {
      showChanges_++;
      return offer;
    };
    w.changeServers.Break = [this](const Context&, const std::vector<uint8_t>&, const Zelmark&,
                                   std::vector<Zelmark>&) -> Result<> {
      breaks_++;
      return Fail(4104, "not reached");
    };
    return w;
  }
  int showChanges_ = 0, breaks_ = 0;
};

TEST_F(BreakFixture, RefusalsBeforeAnyServer) {
  AddCoin(248, 1);
  AddCoin(0, 2);
  Reload();
  Worker w = Counting({});
  struct Case {
    uint8_t den;
    const char* msg;
  };
  for (auto c : {Case{248, "Failed to find a coin for making change"}, Case{1, "No coins of denomination in the wallet"}}) {
    auto r = w.Break(ctx_, w_, c.den);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, 4135);
    EXPECT_EQ(r.error().Message, c.msg);
  }
  EXPECT_EQ(showChanges_, 0);
}

TEST_F(BreakFixture, TooFewSerialNumbersOffered) {
  AddCoin(1, 2);
  Reload();
  ChangeOffer nine{0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4}};
  Worker w = Counting(nine);
  auto r = w.Break(ctx_, w_, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4135);
  EXPECT_EQ(r.error().Message, "Too few coins returned by the change server");
  EXPECT_EQ(breaks_, 0);
  // As a payment: the picking ends with 4150 and the wallet is as it was.
  auto p = w.GetCoinsToDealWith(ctx_, w_, 100'000'000);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Code, 4150);
  EXPECT_EQ(Names(Folder("Bank")).size(), 1u);
  EXPECT_TRUE(Names(Folder("Limbo")).empty());
}

TEST_F(BreakFixture, WrongTargetDenominationRefused) {
  AddCoin(1, 2);
  Reload();
  Worker w = Counting({255, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4}});
  auto r = w.Break(ctx_, w_, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4135);
  EXPECT_EQ(breaks_, 0);
}

// A break the servers refused before anything was taken leaves no Limbo copies behind; one that
// some server may have taken keeps them.
TEST_F(BreakFixture, LimboCopiesAfterAFailedBreak) {
  AddCoin(1, 2);
  Reload();
  ChangeOffer ten{0, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {1, 2, 3, 4}};
  Worker w = Counting(ten);
  size_t limboWhenSent = 0;
  w.changeServers.Break = [&](const Context&, const std::vector<uint8_t>&, const Zelmark&,
                              std::vector<Zelmark>& coins) -> Result<> {
    limboWhenSent = Names(Folder("Limbo")).size();
    for (auto& c : coins) c.Statuses.fill(zelmark::StatusFail);
    return Fail(4104, "Counterfeit Coin");
  };
  ASSERT_FALSE(w.Break(ctx_, w_, 1));
  EXPECT_EQ(limboWhenSent, 10u);
  EXPECT_TRUE(Names(Folder("Limbo")).empty());
  EXPECT_EQ(Names(Folder("Bank")).size(), 1u);

  w.changeServers.Break = [&](const Context&, const std::vector<uint8_t>&, const Zelmark&,
                              std::vector<Zelmark>& coins) -> Result<> {
    for (auto& c : coins) {
      c.Statuses.fill(zelmark::StatusNoReply);
      for (int i = 0; i < 5; i++) c.Statuses[i] = zelmark::StatusPass;
    }
    return Fail(4104, "not enough valid answers");
  };
  ASSERT_FALSE(w.Break(ctx_, w_, 1));
  auto limbo = Names(Folder("Limbo"));
  ASSERT_EQ(limbo.size(), 10u);
  EXPECT_EQ(Names(Folder("Bank")).size(), 1u);
  // The copies hold the proposed numbers repair needs.
  std::vector<zelmark::Zelmark> listed;
  auto in = w_.ReadCoinsInFolder(ctx_, "Limbo");
  ASSERT_TRUE(in);
  ASSERT_EQ(in->first.size(), 10u);
  for (const auto& c : in->first) EXPECT_NE(zelmark::AnHex(c.Pans[0]), std::string(zelmark::ZERO_AN));
}

// The coins on disk: serial number -> the folders holding a file of it, with its contents.
std::map<uint32_t, std::map<std::string, Zelmark>> Where(const Context& ctx, const wallets::Wallet& w) {
  std::map<uint32_t, std::map<std::string, Zelmark>> out;
  for (const char* f : wallets::WALLET_FOLDERS) {
    auto in = w.ReadCoinsInFolder(ctx, f);
    if (!in) continue;
    for (auto& c : in->first) out[c.Sn][f] = c;
  }
  return out;
}

// A break the servers accept with mixed grades: the new coins are filed by moving their Limbo
// copies, so at every step each coin (the broken one too) lies in exactly one folder. Authentic
// coins land in Bank and the fracked one in Fracked without proposed numbers; the one graded
// Limbo is renamed inside Limbo and keeps them; the counterfeit one stays in Limbo as written.
TEST_F(BreakFixture, FilingMovesEachLimboCopy) {
  AddCoin(0, 2);
  Reload();
  Worker w = Counting({255, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {1, 2, 3, 4}});
  std::map<uint32_t, Zelmark> broke;  // the new coins as the servers graded them
  w.changeServers.Break = [&](const Context&, const std::vector<uint8_t>&, const Zelmark&,
                              std::vector<Zelmark>& coins) -> Result<> {
    for (auto& c : coins) {
      c.Statuses.fill(zelmark::StatusPass);
      if (c.Sn == 18) std::fill_n(c.Statuses.begin(), 3, zelmark::StatusFail);              // fracked
      if (c.Sn == 19) std::fill_n(c.Statuses.begin(), 12, zelmark::StatusNoReply);          // limbo
      if (c.Sn == 20) std::fill_n(c.Statuses.begin(), 12, zelmark::StatusFail);             // counterfeit
      c.Grade();
      c.SetAnsToPansIfPassed();
      broke[c.Sn] = c;
    }
    return {};
  };
  std::vector<BreakStep> seen;
  w.breakFault = [&](BreakStep s) -> Result<> {
    seen.push_back(s);
    auto where = Where(ctx_, w_);
    EXPECT_EQ(where.size(), 11u);
    for (const auto& [sn, folders] : where) {
      std::string names;
      for (const auto& [f, c] : folders) names += " " + f;
      EXPECT_EQ(folders.size(), 1u) << "step " << static_cast<int>(s) << ": coin " << sn << " in" << names;
    }
    if (s == BreakStep::NewRewritten) {
      // Still in Limbo, under the first name, holding the numbers the servers took.
      const auto& c = where.at(11).at(wallets::FOLDER_LIMBO);
      EXPECT_EQ(zelmark::AnHex(c.Ans[0]), zelmark::AnHex(broke.at(11).Pans[0]));
      EXPECT_EQ(zelmark::AnHex(c.Pans[0]), std::string(zelmark::ZERO_AN));
    }
    return {};
  };
  auto r = w.Break(ctx_, w_, 0);
  ASSERT_FALSE(r);  // the counterfeit coin makes the break a failure
  EXPECT_EQ(r.error().Code, 4150);
  EXPECT_EQ(seen, (std::vector<BreakStep>{BreakStep::LimboWritten, BreakStep::ServersBroke, BreakStep::NewRewritten,
                                          BreakStep::NewPartlyFiled, BreakStep::NewFiled, BreakStep::OldMoved}));

  auto where = Where(ctx_, w_);
  ASSERT_EQ(where.size(), 11u);
  for (const auto& [sn, folders] : where) ASSERT_EQ(folders.size(), 1u) << sn;
  EXPECT_TRUE(where.at(2).contains(wallets::FOLDER_SENT));
  for (uint32_t sn = 11; sn <= 17; sn++) {
    ASSERT_TRUE(where.at(sn).contains(wallets::FOLDER_BANK)) << sn;
    const auto& c = where.at(sn).at(wallets::FOLDER_BANK);
    EXPECT_EQ(c.Ans, broke.at(sn).Ans) << sn;
    EXPECT_EQ(zelmark::AnHex(c.Pans[0]), std::string(zelmark::ZERO_AN)) << sn;  // written without proposed numbers
  }
  ASSERT_TRUE(where.at(18).contains(wallets::FOLDER_FRACKED));
  ASSERT_TRUE(where.at(19).contains(wallets::FOLDER_LIMBO));
  EXPECT_EQ(where.at(19).at(wallets::FOLDER_LIMBO).Pans, broke.at(19).Pans);
  EXPECT_EQ(where.at(19).at(wallets::FOLDER_LIMBO).GetPownString(), broke.at(19).GetPownString());
  ASSERT_TRUE(where.at(20).contains(wallets::FOLDER_LIMBO));
  EXPECT_EQ(Names(Folder("Limbo")).size(), 2u);  // no temporaries left
  EXPECT_EQ(w_.Balance, 8 * 10'000'000ull);      // the seven in Bank and the fracked one
}

// A filing that cannot start (a graded name already taken in Bank, a full disk while the Limbo
// copies are rewritten) moves nothing: every new coin stays in Limbo as written before the
// break, with its proposed numbers, and the broken coin where it was.
TEST_F(BreakFixture, FilingThatCannotStartMovesNothing) {
  struct Case {
    const char* name;
    bool takenName;
    bool fullDisk;
    int code;
  };
  for (const auto& k : {Case{"graded name taken", true, false, 4128}, Case{"disk full", false, true, 4129}}) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(Folder(""));
    ASSERT_TRUE(wallets::Init(ctx_));
    AddCoin(0, 2);
    if (k.takenName) AddCoin(255, 11);  // a file under the name the first new coin is graded to
    Reload();
    Worker w = Counting({255, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {1, 2, 3, 4}});
    w.changeServers.Break = [&](const Context&, const std::vector<uint8_t>&, const Zelmark&,
                                std::vector<Zelmark>& coins) -> Result<> {
      for (auto& c : coins) {
        c.Statuses.fill(zelmark::StatusPass);
        c.Grade();
        c.SetAnsToPansIfPassed();
      }
      if (k.fullDisk)
        durable::SetWriteFaultForTesting([](const std::string& p) { return p.find("/Limbo/") == std::string::npos; });
      return {};
    };
    auto r = w.Break(ctx_, w_, 0);
    durable::SetWriteFaultForTesting(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, k.code);
    EXPECT_EQ(Names(Folder("Limbo")).size(), 10u);  // no temporaries left either
    EXPECT_EQ(Names(Folder("Bank")).size(), k.takenName ? 2u : 1u);
    EXPECT_TRUE(Names(Folder("Sent")).empty());
    auto in = w_.ReadCoinsInFolder(ctx_, "Limbo");
    ASSERT_TRUE(in);
    ASSERT_EQ(in->first.size(), 10u);
    for (const auto& c : in->first) EXPECT_NE(zelmark::AnHex(c.Pans[0]), std::string(zelmark::ZERO_AN));
  }
}

TEST(CheckNOVKA, TwelveMissingPassThirteenFail) {
  auto saved = [] {
    std::lock_guard g(novka::NovkaList.Mutex);
    return novka::NovkaList.ActiveNovkaList;
  }();
  auto set = [](int missing) {
    std::lock_guard g(novka::NovkaList.Mutex);
    for (int i = 0; i < novka::TOTAL_NOVKAS; i++) {
      if (i < missing) novka::NovkaList.ActiveNovkaList[i].reset();
      else novka::NovkaList.ActiveNovkaList[i] = "127.0.0.1:" + std::to_string(1000 + i);
    }
  };
  Worker w;
  set(12);
  EXPECT_TRUE(w.CheckNOVKA({}));
  set(13);
  auto r = w.CheckNOVKA({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4160);
  std::lock_guard g(novka::NovkaList.Mutex);
  novka::NovkaList.ActiveNovkaList = saved;
}

TEST_F(WalletFixture, ValidateFolder) {
  Worker w;
  EXPECT_TRUE(w.ValidateFolder(ctx_, root_.string()));
  const std::string file = (root_ / "plain.txt").string();
  std::ofstream(file) << "x";
  auto f = w.ValidateFolder(ctx_, file);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Code, 4193);
  EXPECT_EQ(f.error().Message, "Folder is not a directory");
  auto m = w.ValidateFolder(ctx_, (root_ / "missing").string());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Code, 4193);
  EXPECT_EQ(m.error().Message.rfind("Failed to stat folder ", 0), 0u);
}

// A minimal PNG: signature, a 13-byte IHDR, an IEND.
Bytes TinyPNG() {
  Bytes b = {137, 80, 78, 71, 13, 10, 26, 10};
  auto chunk = [&](std::string type, Bytes data) {
    uint32_t n = static_cast<uint32_t>(data.size());
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(n >> s));
    Bytes td(type.begin(), type.end());
    td.insert(td.end(), data.begin(), data.end());
    b.insert(b.end(), td.begin(), td.end());
    uint32_t crc = utils::CalcCrc32(td);
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(crc >> s));
  };
  chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0});
  chunk("IEND", {});
  return b;
}

TEST(InsertPNGData, SecondChunkCarriesTheCoins) {
  config::COIN_ID.store(6);
  Worker w;
  const Bytes png = TinyPNG();
  auto coin = zelmark::NewFromData(6, 0, 777, "");
  auto data = coin.GetData();
  ASSERT_TRUE(data);
  auto out = w.InsertPNGData({}, png, *data);
  ASSERT_TRUE(out) << out.error().Message;
  ASSERT_EQ(out->size(), png.size() + 12 + data->size());
  // The chunk begins right after IHDR (offset 33): length, type, data, CRC.
  const size_t at = 33;
  uint32_t len = (uint32_t((*out)[at]) << 24) | (uint32_t((*out)[at + 1]) << 16) | (uint32_t((*out)[at + 2]) << 8) |
                 (*out)[at + 3];
  EXPECT_EQ(len, data->size());
  EXPECT_EQ(std::string(out->begin() + at + 4, out->begin() + at + 8), "zRVk");
  Bytes td(out->begin() + at + 4, out->begin() + at + 8 + static_cast<std::ptrdiff_t>(len));
  const size_t crcAt = at + 8 + len;
  uint32_t crc = (uint32_t((*out)[crcAt]) << 24) | (uint32_t((*out)[crcAt + 1]) << 16) |
                 (uint32_t((*out)[crcAt + 2]) << 8) | (*out)[crcAt + 3];
  EXPECT_EQ(crc, utils::CalcCrc32(td));
  // The image before and after the chunk is untouched.
  EXPECT_TRUE(std::equal(png.begin(), png.begin() + at, out->begin()));
  EXPECT_TRUE(std::equal(png.begin() + at, png.end(), out->begin() + static_cast<std::ptrdiff_t>(crcAt + 4)));
  // And the PNG reader finds the coin in it.
  auto coins = unpacker::MainUnpacker::New().Unpack({}, *out);
  ASSERT_TRUE(coins) << coins.error().Message;
  ASSERT_EQ(coins->size(), 1u);
  EXPECT_EQ(coins->front().Sn, 777u);
}

TEST(InsertPNGData, NotAPNG) {
  Worker w;
  const std::string text = "just some text, long enough to pass the length check";
  auto r = w.InsertPNGData({}, utils::AsBytes(text), utils::AsBytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4149);
  EXPECT_EQ(r.error().Message, "Corrupted PNG header");
}

TEST(SendProgress, OneRunningStepOrNothing) {
  Worker none;
  none.SendProgress("nobody listens");  // no queue: returns at once
  auto ch = std::make_shared<tasks::ProgressQueue>(1);
  Worker w(ch);
  w.SendProgress("Exporting coins");
  auto b = ch->Receive();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Status, "running");
  EXPECT_EQ(b->Message, "Exporting coins");
  EXPECT_EQ(b->Code, 0);
  EXPECT_TRUE(b->Data.is_null());
  EXPECT_EQ(b->Progress, 1);
}

}  // namespace
}  // namespace zm::worker
