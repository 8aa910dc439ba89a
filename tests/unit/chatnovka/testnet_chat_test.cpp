// The chat transport against the test network's chat servers, run as a child process: echoes,
// faults and scripted replies over TCP and the TLS websocket, and the chat monitor's pass.
#include <gtest/gtest.h>

#include <cstdlib>

#include "chatnovka/ai.hpp"
#include "chatnovka/echo.hpp"
#include "../common/chat_testnet.hpp"
#include "config/config.hpp"
#include "monitor/chat/chatmonitor.hpp"
#include "utils/utils.hpp"

namespace zm::chatnovka {
namespace {

using testnet_process::TestnetProcess;
using nlohmann::json;

class ChatNet : public testnet_process::ChatSuite<ChatNet> {
 public:
  static constexpr const char* kTag = "chat";
  static constexpr int kDelayMs = 20;

 protected:
  void SetUp() override {
    if (!ResetNet()) GTEST_SKIP() << "the test network is not built";
    echoMult_ = config::ECHO_TIMEOUT_MULT.load();
    defMult_ = config::DEFAULT_TIMEOUT_MULT.load();
  }
  void TearDown() override {
    config::ECHO_TIMEOUT_MULT.store(echoMult_);
    config::DEFAULT_TIMEOUT_MULT.store(defMult_);
  }

  static std::vector<Bytes> Requests(uint16_t code) {
    std::vector<Bytes> rq;
    for (int i = 0; i < TOTAL_NOVKAS; i++) {
      Bytes r = code == CmdEcho ? GetHeaderCommon(code, 1, i) : GetHeaderChat(code, i);
      AppendSignature(r);
      rq.push_back(r);
    }
    return rq;
  }
  // Server -1: all of them.
  void Script(int server, int command, const json& replies) {
    json who = server < 0 ? json("all") : json(server);
    net_->CheckedPost("/chat/script", json{{"server", who}, {"command", command}, {"replies", replies}}.dump());
  }
  void Fault(const json& j) { net_->CheckedPost("/chat/faults", j.dump()); }
  // A reply frame written out by hand: index, status, echo byte 0x5c, length.
  static std::string Hdr(int idx, int status, int length) {
    return fmt::format("{:02x}00{:02x}0000005c0000{:06x}", idx, status, length);
  }

  int64_t echoMult_ = 100;
  int64_t defMult_ = 100;
};


TEST_F(ChatNet, EchoAll25) {
  auto echo = NewEcho(nullptr);
  auto out = echo.Run({});
  EXPECT_EQ(out.Online, 25);
  EXPECT_EQ(out.PownString, std::string(25, 'p'));
  for (auto l : out.Latencies) EXPECT_GE(l, 15);
}

TEST_F(ChatNet, EchoFaultsAndUnavailable) {
  config::ECHO_TIMEOUT_MULT.store(20);  // 1000 ms per agent
  Fault({{"server", 3}, {"mode", "silent"}});
  Fault({{"server", 5}, {"mode", "error"}, {"status", 251}});
  Fault({{"server", 8}, {"mode", "close"}});
  SetActive(17, false);
  auto echo = NewEcho(nullptr);
  auto out = echo.Run({});
  std::string want(25, 'p');
  want[3] = 'n';
  want[5] = 'e';
  want[8] = 'e';
  want[17] = 'u';
  EXPECT_EQ(out.PownString, want);
  EXPECT_EQ(out.Latencies[3], 0);
  EXPECT_EQ(out.Latencies[17], 0);
  EXPECT_EQ(out.Online, 21);
}

TEST_F(ChatNet, TargetListContactsOnlyItsServers) {
  Script(7, 172, json::array({{{"status", 250}}}));
  NOVKA n = New(nullptr);
  auto res = n.SendRequestToSpecificNS({}, Requests(CmdPollMessages), {7});
  for (int i = 0; i < 25; i++) EXPECT_EQ(res[static_cast<size_t>(i)].ErrCode, i == 7 ? ERR_NONE : ERR_NOT_CONTACTED);
  auto log = net_->CheckedGet("/chat/requests")["requests"];
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["server"], 7);
  EXPECT_EQ(log[0]["command"], 172);
  EXPECT_EQ(log[0]["transport"], "tcp");
  EXPECT_FALSE(log[0].contains("bytes"));
}

TEST_F(ChatNet, ResendOnPacketLost) {
  // 9 answers 31 then 250; 4 answers 31 and then never; the others 250.
  Script(-1, 172, json::array({{{"status", 250}}}));
  Script(9, 172, json::array({{{"status", 31}}, {{"status", 250}, {"body", "aabb"}}}));
  Script(4, 172, json::array({{{"status", 31}}, {{"raw", ""}, {"cut", 0}, {"tail_ms", -1}}}));
  NOVKA n = New(nullptr);
  auto res = n.SendRequest({}, Requests(CmdPollMessages));
  ASSERT_EQ(res[9].ErrCode, ERR_NONE);
  EXPECT_EQ(res[9].Data[2], 250);
  EXPECT_EQ(res[9].Data.size(), 14u);
  ASSERT_EQ(res[4].ErrCode, ERR_NONE);
  EXPECT_EQ(res[4].Data[2], 31);
  int sent4 = 0, sent9 = 0;
  auto log = net_->CheckedGet("/chat/requests");
  for (const auto& r : log["requests"]) {
    sent4 += r["server"] == 4;
    sent9 += r["server"] == 9;
  }
  EXPECT_EQ(sent4, 2);
  EXPECT_EQ(sent9, 2);
}

TEST_F(ChatNet, ReplyFramingOverTcp) {
  // 100 bytes announced, 8 sent at once and 92 later; a length of 0 (the header alone); a reply
  // naming another server; a wrong echo byte.
  std::string body92(184, 'a');
  Script(1, 172, json::array({{{"raw", Hdr(1, 250, 100) + body92.substr(0, 176)}, {"cut", 8}, {"tail_ms", 100}}}));
  Script(2, 172, json::array({{{"raw", Hdr(2, 250, 0)}}}));
  Script(3, 172, json::array({{{"raw", Hdr(4, 250, 12)}}}));
  Script(6, 172, json::array({{{"raw", "06" "00" "fa" "000000" "5d" "0000" "00000c"}}}));
  NOVKA n = New(nullptr);
  auto res = n.SendRequest({}, Requests(CmdPollMessages));
  ASSERT_EQ(res[1].ErrCode, ERR_NONE);
  EXPECT_EQ(res[1].Data.size(), 100u);
  ASSERT_EQ(res[2].ErrCode, ERR_NONE);
  EXPECT_EQ(res[2].Data.size(), 12u);
  EXPECT_EQ(res[3].ErrCode, ERR_FAILED);
  EXPECT_EQ(res[6].ErrCode, ERR_FAILED);
  EXPECT_EQ(res[0].ErrCode, ERR_NONE);
}

TEST_F(ChatNet, MixedReplyReadsItsLateBitmapByte) {
  // Ten coins, one bitmap byte in the reply and the second one 100 ms later on the connection.
  config::DEFAULT_TIMEOUT_MULT.store(25);  // 2000 ms per detect agent
  Script(7, CmdDetect, json::array({{{"status", 243}, {"body", "0502"}, {"cut", 1}, {"tail_ms", 100}}}));
  Script(8, CmdDetect, json::array({{{"status", 243}, {"body", "0502"}, {"cut", 1}, {"tail_ms", -1}}}));
  Servant s = NewServant(nullptr);
  auto res = s.Novka.SendRequestToSpecificNS({}, Requests(CmdDetect), {7, 8});
  std::vector<Zelmark> coins(10, chatcoin::NewFromData(1));
  auto g = s.ProcessGenericResponses({}, &coins, res, s.CommonMixedSuccessFunction());
  s.Novka.CloseConnections();
  EXPECT_EQ(g.PownArray[7], CodePass);
  std::string got;
  for (const auto& c : coins) got += chatcoin::StatusLetter(c.Statuses[7]);
  EXPECT_EQ(got, "pfpffffffp");
  // The second byte never comes: the exchange's deadline ends the extra read.
  EXPECT_EQ(g.PownArray[8], CodeNoReply);
  EXPECT_EQ(coins[0].Statuses[8], chatcoin::StatusNoResponse);
}

TEST_F(ChatNet, WebsocketExchangeAndFaults) {
  config::ECHO_TIMEOUT_MULT.store(20);  // 1000 ms per agent
  Fault({{"server", 2}, {"mode", "badcert"}});
  Fault({{"server", 3}, {"mode", "wrongname"}});
  Fault({{"server", 4}, {"mode", "silent"}, {"transport", "ws"}});
  Fault({{"server", 6}, {"mode", "close"}, {"transport", "ws"}});
  Fault({{"server", 10}, {"mode", "silent"}, {"transport", "tcp"}});  // the websocket still answers
  Script(5, CmdEcho, json::array({{{"raw", "fa00"}}}));
  SetActive(11, false);
  NOVKA n = New(nullptr);
  auto res = n.SendRequestToSpecificNSCommon({}, Requests(CmdEcho), std::nullopt, true);
  for (int i = 0; i < 25; i++) {
    int want = ERR_NONE;
    if (i == 2 || i == 3 || i == 5 || i == 6) want = ERR_FAILED;
    if (i == 4) want = ERR_TIMEOUT;
    if (i == 11) want = ERR_NOT_CONTACTED;
    EXPECT_EQ(res[static_cast<size_t>(i)].ErrCode, want) << "server " << i;
  }
  EXPECT_EQ(res[0].Data.size(), 12u);
  EXPECT_EQ(res[0].Data[2], 250);
  int ws = 0;
  auto log = net_->CheckedGet("/chat/requests");
  for (const auto& r : log["requests"]) ws += r["transport"] == "ws";
  EXPECT_GE(ws, 20);
}

TEST_F(ChatNet, MonitorCutsTheSlowServer) {
  Fault({{"server", "all"}, {"mode", "slow"}, {"delay_ms", 50}});
  Fault({{"server", 11}, {"mode", "slow"}, {"delay_ms", 2000}});
  monitor::DoMonitorChatTask({});
  std::string want(25, 'p');
  want[11] = '-';
  EXPECT_EQ(monitor::ShowChatNovkaList({}), want);
}

TEST_F(ChatNet, MonitorWithoutAddressesLeavesEverythingEmpty) {
  InitNOVKAList();
  monitor::DoMonitorChatTask({});
  EXPECT_EQ(monitor::ShowChatNovkaList({}), std::string(25, '-'));
}

TEST_F(ChatNet, ChecksumByteCheckedOnlyForDetectGetticketAndFix2) {
  // 1100-byte requests with byte 6 left at 0 (the CRC's low byte of these bodies is not 0): the
  // three commands that carry the byte are refused as a bad frame, the others are not.
  struct Case {
    uint16_t code;
    bool refused;
  };
  const Case cases[] = {{CmdDetect, true},        {CmdGetTicket, true},   {CmdFix2, true},
                        {CmdPostMessage, false},  {CmdGetMessages, false}, {CmdPollAI, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Bytes r = GetHeaderChat(c.code, 0);
    r.resize(1098, 0x5a);
    AppendSignature(r);
    std::vector<Bytes> rq(TOTAL_NOVKAS);
    rq[0] = r;
    ASSERT_NE(static_cast<uint8_t>(utils::CalcCrc32(std::span<const uint8_t>(r).subspan(22))), 0);
    NOVKA n = New(nullptr);
    auto res = n.SendRequestToSpecificNS({}, rq, {0});
    n.CloseConnections();
    ASSERT_EQ(res[0].ErrCode, ERR_NONE);
    EXPECT_EQ(res[0].Data[2] == 33, c.refused) << int{res[0].Data[2]};
    // With the byte set, the three pass the frame check.
    UpdateHeaderUdpPackets(rq);
    NOVKA again = New(nullptr);
    res = again.SendRequestToSpecificNS({}, rq, {0});
    again.CloseConnections();
    ASSERT_EQ(res[0].ErrCode, ERR_NONE);
    EXPECT_NE(res[0].Data[2], 33);
  }
}

}  // namespace
}  // namespace zm::chatnovka
