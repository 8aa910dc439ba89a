// The chat request frame, the command table and the exchange's refusals, without any server.
#include <gtest/gtest.h>

#include "chatnovka/echo.hpp"
#include "config/config.hpp"
#include "utils/utils.hpp"

namespace zm::chatnovka {
namespace {

// Compares the complete frame with literal bytes. The server sits in byte 2, the low byte of the
// command in byte 5 and that of the coin id in byte 8; the header takes 22 bytes and the trailer
// the last two.
TEST(ChatFrame, EchoRequestIsTheGolden24Bytes) {
  // Server 5, command 4, coin-id field 1, the echo byte 0x5c twice, no challenge, the trailer.
  const Bytes golden = {0x00, 0x00, 0x05, 0x00, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                        0x5c, 0x5c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3e, 0x3e};
  EXPECT_EQ(EchoRequest(5), golden);
}

// The 38 bytes are the 22-byte header and a 16-byte challenge, itself 12 fixed bytes and a 4-byte
// CRC. The trailer is not yet there.
TEST(ChatFrame, ChatHeaderCarriesTheChallengeAndCoinId3) {
  Bytes h = GetHeaderChat(CmdPostMessage, 24);
  ASSERT_EQ(h.size(), 38u);
  EXPECT_EQ(h[2], 24);
  EXPECT_EQ(h[4], 0x00);
  EXPECT_EQ(h[5], 173);
  EXPECT_EQ(h[7], 0);
  EXPECT_EQ(h[8], 3);
  // The 12 agreed bytes "ZMCHATCHALL1" and their CRC-32, big-endian, written out by hand.
  const Bytes challenge = {0x5a, 0x4d, 0x43, 0x48, 0x41, 0x54, 0x43, 0x48, 0x41, 0x4c, 0x4c, 0x31};
  EXPECT_TRUE(std::equal(challenge.begin(), challenge.end(), h.begin() + 22));
  auto c = GetChallenge();
  // Each byte is widened to unsigned 32 bits before its shift; a plain byte would become a signed
  // int, where shifting a high value by 24 reaches the sign bit.
  uint32_t crc = uint32_t{c[12]} << 24 | uint32_t{c[13]} << 16 | uint32_t{c[14]} << 8 | c[15];
  EXPECT_EQ(crc, 0x245a1204u);
}

// Pins the boundary from both sides: 1024 bytes leave byte 6 at zero and 1025 fill it. The detect
// command is used because the message commands carry no checksum at any length.
TEST(ChatFrame, ChecksumByteOnlyAbove1024Bytes) {
  std::vector<Bytes> rq(2);
  rq[0] = GetHeaderChat(CmdDetect, 0);
  rq[0].resize(1024, 0x11);
  rq[1] = GetHeaderChat(CmdDetect, 1);
  rq[1].resize(1025, 0x11);
  UpdateHeaderUdpPackets(rq);
  EXPECT_EQ(rq[0][6], 0);
  // The checksum covers what follows the 22-byte header, here 1003 bytes, and its lowest byte is
  // the one stored. Since the header is left out, writing byte 6 does not change the sum.
  uint32_t crc = utils::CalcCrc32(std::span<const uint8_t>(rq[1]).subspan(22));
  EXPECT_EQ(rq[1][6], static_cast<uint8_t>(crc));
}

TEST(ChatFrame, CalcTimeout) {
  NOVKA n = New(nullptr);
  auto echoMult = config::ECHO_TIMEOUT_MULT.load();
  auto defMult = config::DEFAULT_TIMEOUT_MULT.load();
  // The two multipliers differ so that a mix-up shows: 7500 is 50 times 150, while the same 50
  // with the default multiplier would give 5000. The unknown command 999 gets the same 10000 as a
  // poll.
  config::ECHO_TIMEOUT_MULT.store(150);
  config::DEFAULT_TIMEOUT_MULT.store(100);
  EXPECT_EQ(n.CalcTimeout(CmdEcho), 7500);
  EXPECT_EQ(n.CalcTimeout(CmdDetect), 8000);
  EXPECT_EQ(n.CalcTimeout(CmdPollMessages), 10000);
  EXPECT_EQ(n.CalcTimeout(999), 10000);
  config::ECHO_TIMEOUT_MULT.store(echoMult);
  config::DEFAULT_TIMEOUT_MULT.store(defMult);
}

TEST(ChatFrame, CommandTableHas37Names) {
  EXPECT_EQ(CommandNames().size(), 37u);
  // A missing name turns into an empty string and fails the comparison, instead of reading an
  // optional that holds nothing.
  EXPECT_EQ(GetCommandName(186).value_or(""), "post_stream_ai_message");
  EXPECT_FALSE(GetCommandName(999));
}

// Every refusal sends nothing and gives all 25 servers kind 3 with the refusal's text.
TEST(ChatExchange, RefusalsSendNothing) {
  struct Case {
    const char* name;
    int server;
    Bytes request;
    std::string message;
  };
  Bytes tooLong = GetHeaderChat(CmdPostMessage, 9);
  // The body behind the header is 65536 bytes, one more than 16 bits can count.
  tooLong.resize(22 + 65536, 0);
  std::vector<Case> cases = {
      {"short", 3, Bytes(20, 0), "Data is less that a header size for Novka3"},
      {"unknown code", 6, GetHeaderCommon(999, 3, 6), "Command 999 is not supported for Novka6"},
      {"too long", 9, tooLong, "Data is longer than the maximum size for Novka9"},
  };
  for (const auto& c : cases) {
    // One bad request among 24 good echoes must stop the whole batch, so servers with a valid
    // request also report not contacted, with the text naming the server at fault.
    std::vector<Bytes> rq;
    for (int i = 0; i < TOTAL_NOVKAS; i++) rq.push_back(EchoRequest(i));
    rq[static_cast<size_t>(c.server)] = c.request;
    NOVKA n = New(nullptr);
    auto res = n.SendRequest({}, rq);
    ASSERT_EQ(res.size(), 25u) << c.name;
    for (int i = 0; i < TOTAL_NOVKAS; i++) {
      EXPECT_EQ(res[static_cast<size_t>(i)].ErrCode, ERR_NOT_CONTACTED) << c.name;
      EXPECT_EQ(res[static_cast<size_t>(i)].Index, i) << c.name;
      EXPECT_EQ(res[static_cast<size_t>(i)].Message, c.message) << c.name;
    }
  }
}

// Feeds one result of each kind through the accounting without a network. In server order the
// letters are n for a timeout, u for not contacted, e for a failure, e again for a reply too short
// to read, f for status 251 and p for the twenty with status 250.
TEST(ChatExchange, AccountingAndDetailLines) {
  std::vector<Result> res(25);
  for (int i = 0; i < 25; i++) res[static_cast<size_t>(i)].Index = i;
  res[0].ErrCode = ERR_TIMEOUT;
  res[1].ErrCode = ERR_NOT_CONTACTED;
  res[2].ErrCode = ERR_FAILED;
  res[3].ErrCode = ERR_NONE;
  res[3].Data = Bytes(5, 0);  // shorter than a header
  for (int i = 4; i < 25; i++) {
    res[static_cast<size_t>(i)].ErrCode = ERR_NONE;
    res[static_cast<size_t>(i)].Data = Bytes(12, 0);
    // Byte 2 of a reply holds the status that decides between pass and fail.
    res[static_cast<size_t>(i)].Data[2] = i == 4 ? 251 : 250;
  }
  Servant s = NewServant(nullptr);
  auto g = s.ProcessGenericResponses({}, nullptr, res, s.CommonSuccessFunction());
  EXPECT_EQ(GetPownStringFromStatusArray(g.PownArray), "nueef" + std::string(20, 'p'));
  EXPECT_TRUE(IsQuorumCollected(g.PownArray));
  auto lines = GetErrorsFromResults(res);
  // Nothing follows the colon because this result was given no message text.
  EXPECT_EQ(lines[0], "NetworkCode#1: ");
  EXPECT_EQ(lines[5], "NovkaCode#250");
}

TEST(ChatExchange, MixedBitmap) {
  Servant s = NewServant(nullptr);
  std::vector<Zelmark> coins(10, chatcoin::NewFromData(1));
  // 0x05, 0x02: coins 0, 2 and 9 pass.
  int code = s.ReadMixedResultsAndUpdateCoins({}, 7, &coins, {0x05, 0x02}, true);
  EXPECT_EQ(code, CodePass);
  std::string got;
  for (const auto& c : coins) got += chatcoin::StatusLetter(c.Statuses[7]);
  EXPECT_EQ(got, "pfpffffffp");
  // One byte for ten coins over the websocket: no more can be read.
  EXPECT_EQ(s.ReadMixedResultsAndUpdateCoins({}, 7, &coins, {0x05}, true), CodeError);
  // Coin 0 passed in the first reading and its bit is set in the single byte given, yet it ends as
  // an error: a bitmap that is too short is not applied in part.
  EXPECT_EQ(coins[0].Statuses[7], chatcoin::StatusError);
}

}  // namespace
}  // namespace zm::chatnovka
