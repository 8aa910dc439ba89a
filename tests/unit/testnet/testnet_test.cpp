// The test network's servers seen from a raw socket: requests built by hand from the wire
// layout, replies read byte by byte, so the servers' framing is checked without the wallet's
// packet code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "testnet/app.hpp"
#include "utils/constants.hpp"
#include "utils/utils.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::testnet {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Goes out big-endian in header bytes 6 and 7, as 0x00 0x06. The fixtures put the same value into
// config::COIN_ID and the network's options, so a request built here matches the servers unless a
// test alters those bytes.
constexpr uint16_t kCoinId = 6;

// The seed sits in byte 0 alone and bytes 1 to 15 are the fixed run 0x11, 0x22 up to 0xFF, so
// MakeAn(3) is 03 11 22 ... FF. Two numbers with different seeds differ in their first byte and
// nowhere else.
An MakeAn(uint8_t seed) {
  An a{};
  a[0] = seed;
  for (size_t i = 1; i < 16; i++) a[i] = static_cast<uint8_t>(i * 17);
  return a;
}

std::array<uint8_t, 16> Challenge() {
  std::array<uint8_t, 16> c{};
  std::copy(utils::CHALLENGE_PATTERN.begin(), utils::CHALLENGE_PATTERN.end(), c.begin());
  // The checksum covers the first 12 bytes, so the pattern has to be in place before this line;
  // bytes 12 to 15 then take it with the high byte first. Crc32 with a null buffer yields zlib's
  // starting value.
  uint32_t crc = static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), c.data(), 12));
  c[12] = static_cast<uint8_t>(crc >> 24);
  c[13] = static_cast<uint8_t>(crc >> 16);
  c[14] = static_cast<uint8_t>(crc >> 8);
  c[15] = static_cast<uint8_t>(crc);
  return c;
}

std::array<uint8_t, 16> CounterBlock(uint32_t sn) {
  std::array<uint8_t, 16> n{};
  std::copy(utils::NONCE_MARKER.begin(), utils::NONCE_MARKER.end(), n.begin());
  // Three bytes hold the low 24 bits of the serial number: 1000 is 0x0003E8 and gives 00 03 E8.
  // They are written after the marker so that the serial number wins at these positions.
  n[5] = static_cast<uint8_t>(sn >> 16);
  n[6] = static_cast<uint8_t>(sn >> 8);
  n[7] = static_cast<uint8_t>(sn);
  return n;
}

// AES-128-CTR straight from OpenSSL, independent of the program's cipher routine.
Bytes Ctr(const An& key, uint32_t sn, const Bytes& in) {
  // The block is rebuilt from the serial number on each call, so the key stream starts at its
  // beginning every time. In counter mode enciphering and deciphering are the same operation,
  // which lets the tests use this function for requests and for reply bodies.
  auto iv = CounterBlock(sn);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
  Bytes out(in.size());
  int n = 0;
  // Counter mode has no padding: the output is as long as the input and no final call is needed to
  // flush a last block.
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Names the coin whose number serves as the key. Denomination and serial number travel in the
// clear header; the key itself is used for the cipher and is not written to the request.
struct Enc {
  uint8_t den;
  uint32_t sn;
  An key;
};

// A request laid out by hand: header fields at their offsets, challenge, payload, ">>".
Bytes Request(uint8_t server, uint8_t group, uint8_t cmd, const Bytes& payload, std::optional<Enc> enc = std::nullopt,
              uint8_t shard = 0) {
  auto ch = Challenge();
  // The challenge comes before the payload, so the body has at least 16 bytes even when the
  // payload is empty.
  Bytes body(ch.begin(), ch.end());
  body.insert(body.end(), payload.begin(), payload.end());
  Bytes h(32, 0);
  h[0] = 1;
  h[2] = server;
  h[3] = shard;
  h[4] = group;
  h[5] = cmd;
  h[6] = kCoinId >> 8;
  h[7] = kCoinId & 0xFF;
  h[8] = 1;
  if (enc) {
    // Enciphers challenge and payload together. The trailer is appended further down and therefore
    // stays in clear, as does the whole header.
    body = Ctr(enc->key, enc->sn, body);
    h[16] = 1;
    h[17] = enc->den;
    // Big-endian, all four bytes: serial number 1000 becomes 00 00 03 E8 in header bytes 18 to 21.
    for (int i = 0; i < 4; i++) h[18 + i] = static_cast<uint8_t>(enc->sn >> (24 - 8 * i));
    auto nb = CounterBlock(enc->sn);
    // Header bytes 24 to 31 take the first half of the counter block. Its bytes 6 and 7 thus land
    // at 30 and 31, where a clear request carries the echo bytes, and the server sends back
    // whichever pair it finds there.
    std::copy(nb.begin(), nb.begin() + 8, h.begin() + 24);
  } else {
    h[30] = utils::ECHO_BYTES[0];
    h[31] = utils::ECHO_BYTES[1];
  }
  body.push_back(0x3E);
  body.push_back(0x3E);
  // Has to follow the trailer, since the length counts it: an empty payload gives 16 + 2 = 18,
  // sent as 00 12. The field has two bytes, so the body must stay below 65536 bytes.
  h[22] = static_cast<uint8_t>(body.size() >> 8);
  h[23] = static_cast<uint8_t>(body.size());
  h.insert(h.end(), body.begin(), body.end());
  return h;
}

// Connects to the loopback address and hands the open descriptor to the caller, who must close it.
// A refused connection gives -1 with nothing left open, which is how a test sees that no server
// listens on a port.
int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes, or nothing within waitMs.
std::optional<Bytes> Exchange(int port, const Bytes& req, int waitMs = 5000) {
  int fd = Dial(port);
  if (fd < 0) return std::nullopt;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  Bytes out;
  uint8_t buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts afresh for each chunk and does not bound the whole exchange. When it runs
    // out, bytes already received are still returned; with none received the result is empty.
    if (::poll(&p, 1, waitMs) <= 0) {
      ::close(fd);
      return out.empty() ? std::nullopt : std::optional<Bytes>(out);
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed the connection and a negative value means an error; both end
    // the reading.
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  // A close without a single byte gives the same empty result as a refused connection or a
  // timeout, so a caller cannot tell these apart from the return value.
  if (out.empty()) return std::nullopt;
  return out;
}

// The decoded 32-byte reply header and what follows it. The body is kept as received, so for an
// encrypted request it still has to go through Ctr, and it is empty when the reply has none.
struct Reply {
  uint8_t server, status;
  uint8_t echo6, echo7;
  uint32_t size;
  std::array<uint8_t, 16> hash;
  Bytes body;  // trailer removed
};

Reply Parse(const Bytes& r) {
  Reply p{};
  EXPECT_GE(r.size(), 32u);
  // EXPECT_GE records a failure but lets the function go on, so this return is what keeps the
  // reads below inside the buffer.
  if (r.size() < 32) return p;
  p.server = r[0];
  p.status = r[2];
  p.echo6 = r[6];
  p.echo7 = r[7];
  // Three bytes, high byte first. The size counts the trailer: an 8-byte answer is announced as
  // 10.
  p.size = uint32_t{r[9]} << 16 | uint32_t{r[10]} << 8 | r[11];
  std::copy(r.begin() + 16, r.begin() + 32, p.hash.begin());
  EXPECT_EQ(r.size(), 32u + p.size);
  // A reply without a body has size 0 and no trailer either, so the marker is looked for only when
  // there is room for it.
  if (p.size >= 2) {
    EXPECT_EQ(r[r.size() - 1], 0x3E);
    EXPECT_EQ(r[r.size() - 2], 0x3E);
    p.body.assign(r.begin() + 32, r.end() - 2);
  }
  return p;
}

// Appends five bytes, the denomination and the big-endian serial number: coin 1:1000 becomes 01 00
// 00 03 E8. Followed by one number it makes a 21-byte detect entry, followed by two a 37-byte pown
// or find entry.
void PutCoin(Bytes& b, uint8_t den, uint32_t sn) {
  b.push_back(den);
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(sn >> (24 - 8 * i)));
}
void Put(Bytes& b, const An& a) { b.insert(b.end(), a.begin(), a.end()); }

// A new folder of this test process and test case under the temporary folder.
fs::path TestDir(const std::string& prefix) {
  // The process id and the test name keep test processes that run side by side out of each other's
  // folders. GoogleTest has a current test only while one is running, so call this from SetUp or a
  // test body.
  fs::path d = fs::temp_directory_path() / (prefix + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::create_directories(d);
  return d;
}

// Starts a fresh network for each test and tears it down afterwards, so coins, faults and counters
// do not carry over from one test to the next.
class TestnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::COIN_ID.store(kCoinId);
    // Must precede Configure, because the TLS fixture builds its CA file path from this folder.
    dir_ = TestDir("zm-testnet-test-");
    AppOptions o;
    // No fixed port numbers are named here; the tests ask the running App for the real ones
    // through TcpPorts, ControlPort and the similar calls.
    o.portBase = 0;
    o.controlPort = 0;
    o.net.coinId = kCoinId;
    o.net.delayMs = 0;
    o.net.adminKey = MakeAn(9);
    // The last chance for a derived fixture to change the options, since the App is built from
    // them on the next line.
    Configure(o);
    app_ = std::make_unique<App>(o);
    ASSERT_TRUE(app_->Start().has_value());
    // Coin 1:1000 on every server, with AN MakeAn(i) on server i.
    for (int i = 0; i < 25; i++) app_->Net().PutCoin(i, {1, 1000}, {MakeAn(static_cast<uint8_t>(i)), 3});
  }
  void TearDown() override {
    // The network is stopped before its folder is removed, so no running server is left working in
    // a deleted folder.
    app_->Stop();
    fs::remove_all(dir_);
  }
  virtual void Configure(AppOptions&) {}
  int Port(int i) const { return app_->TcpPorts()[i]; }
  // Sends to one server and decodes the answer. If none comes, the test is marked as failed and a
  // zeroed Reply is returned, so tests that expect silence or a closed connection call Exchange
  // instead.
  Reply Send(int server, const Bytes& req) {
    auto r = Exchange(Port(server), req);
    EXPECT_TRUE(r.has_value());
    return r ? Parse(*r) : Reply{};
  }

  fs::path dir_;
  std::unique_ptr<App> app_;
};

TEST_F(TestnetTest, ClearEchoAnswersTheChallengeAndEchoBytes) {
  Bytes req = Request(3, 0, 0, {});
  ASSERT_EQ(req.size(), 50u);  // an empty payload: 16 challenge bytes and the trailer
  Reply r = Send(3, req);
  EXPECT_EQ(r.server, 3);
  EXPECT_EQ(r.status, 250);
  EXPECT_EQ(r.echo6, utils::ECHO_BYTES[0]);
  EXPECT_EQ(r.echo7, utils::ECHO_BYTES[1]);
  // The answer to an echo is the bare 32-byte header, with neither body nor trailer.
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(r.hash, Challenge());
  EXPECT_EQ(app_->Net().StatsOf(3).echo, 1u);
}

TEST_F(TestnetTest, EncryptedEchoAnswersAnXorChallenge) {
  Enc enc{1, 1000, MakeAn(5)};
  Reply r = Send(5, Request(5, 0, 0, {}, enc));
  EXPECT_EQ(r.status, 250);
  // In an encrypted request the echo pair comes from the counter block, so for serial number 1000
  // the reply must carry 0x03 and 0xE8.
  auto nb = CounterBlock(1000);
  EXPECT_EQ(r.echo6, nb[6]);
  EXPECT_EQ(r.echo7, nb[7]);
  auto ch = Challenge();
  // The header of the reply is not enciphered; proof that the server knows the key is the
  // challenge XORed byte by byte with it. Byte 0 is the first challenge byte XOR 5 here.
  for (int i = 0; i < 16; i++) EXPECT_EQ(r.hash[i], ch[i] ^ enc.key[i]) << i;
}

TEST_F(TestnetTest, EncryptedReplyBodyDeciphersUnderTheSameCounterBlock) {
  Enc enc{1, 1000, MakeAn(7)};
  Reply r = Send(7, Request(7, 0, 1, {}, enc));
  ASSERT_EQ(r.status, 250);
  ASSERT_EQ(r.body.size(), 8u);
  // The server enciphers its answer from the start of the same key stream as the request. Parse
  // has already checked and removed the trailer, which is sent in clear.
  Bytes clear = Ctr(enc.key, enc.sn, r.body);
  EXPECT_EQ(std::string(clear.begin(), clear.end()), "TN-1.0.0");
}

// Header faults, each answered with its status byte.
TEST_F(TestnetTest, RefusedRequestsCarryTheirStatus) {
  struct Case {
    const char* name;
    int server;
    Bytes req;
    uint8_t status;
  };
  Bytes wrongCoinId = Request(2, 0, 0, {});
  // The low byte of the coin id; the number asked for becomes 99 instead of 6.
  wrongCoinId[7] = 99;
  Bytes badCrc = Request(2, 0, 0, {});
  // Offset 32 is the first challenge byte. One flipped bit, with the checksum at offsets 44 to 47
  // left alone, is enough to make the two disagree.
  badCrc[32] ^= 1;
  Bytes noTrailer = Request(2, 0, 0, {});
  // Only the second of the two trailer bytes is spoiled; the length field still fits.
  noTrailer.back() = 0;
  // Server 2 holds no coin 1:4242. The next request names coin 1:1000, which it does hold, but
  // enciphers with server 3's number. Both must give 34, so the status does not tell a missing
  // coin from a wrong key.
  Bytes unknownCoin = Request(2, 0, 0, {}, Enc{1, 4242, MakeAn(2)});
  Bytes wrongKey = Request(2, 0, 0, {}, Enc{1, 1000, MakeAn(3)});
  std::vector<Case> cases = {
      {"wrong server index", 2, Request(4, 0, 0, {}), 18},
      {"wrong coin id", 2, wrongCoinId, 7},
      {"challenge CRC", 2, badCrc, 37},
      {"trailer", 2, noTrailer, 33},
      {"unknown encryption coin", 2, unknownCoin, 34},
      {"wrong encryption key", 2, wrongKey, 34},
      {"unknown group", 2, Request(2, 77, 0, {}), 5},
      {"unknown command", 2, Request(2, 0, 99, {}), 198},
      {"detect of a partial coin", 2, Request(2, 1, 10, Bytes(20, 0)), 16},
  };
  // The last case sends 20 payload bytes, one short of the 21 that a detect entry takes.
  for (const auto& c : cases) {
    Reply r = Send(c.server, c.req);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The reply carries the number of the server that answered, not the one named in the request:
    // the first case asks for 4 on server 2's port and must get 2.
    EXPECT_EQ(r.server, c.server) << c.name;
  }
}

TEST_F(TestnetTest, PownStoresTheProposedNumberWhereTheOldOneMatches) {
  Enc enc{1, 1000, MakeAn(4)};
  // A second coin on server 4, apart from coin 1:1000, whose number is the encryption key.
  // Changing the number of 0:77 therefore leaves the key valid for the repeated request.
  app_->Net().PutCoin(4, {0, 77}, {MakeAn(40), 3});
  Bytes p;
  // A pown entry is the coin, its current number and the proposed one, in that order.
  PutCoin(p, 0, 77);
  Put(p, MakeAn(40));
  Put(p, MakeAn(41));
  Reply r = Send(4, Request(4, 1, 20, p, enc, 3));
  EXPECT_EQ(r.status, 241);
  EXPECT_EQ(app_->Net().GetCoin(4, {0, 77})->an, MakeAn(41));
  // The old number no longer passes a second time; the new one detects.
  EXPECT_EQ(Send(4, Request(4, 1, 20, p, enc, 3)).status, 242);
  Bytes d;
  PutCoin(d, 0, 77);
  Put(d, MakeAn(41));
  EXPECT_EQ(Send(4, Request(4, 1, 10, d, std::nullopt, 3)).status, 241);
  // A shard other than the coin's fails it.
  EXPECT_EQ(Send(4, Request(4, 1, 10, d, std::nullopt, 2)).status, 242);
  // Two pown requests were sent, the first accepted and the second refused, and the expected count
  // is one.
  EXPECT_EQ(app_->Net().StatsOf(4).pown, 1u);
}

// Nine coins are one more than a byte can show, so the bitmap has to run into a second byte.
TEST_F(TestnetTest, DetectOfNineCoinsAnswersABitmap) {
  Bytes p;
  for (uint32_t k = 0; k < 9; k++) {
    app_->Net().PutCoin(6, {2, 500 + k}, {MakeAn(static_cast<uint8_t>(k)), 3});
    PutCoin(p, 2, 500 + k);
    Put(p, (k == 0 || k == 2 || k == 8) ? MakeAn(static_cast<uint8_t>(k)) : MakeAn(99));
  }
  Reply r = Send(6, Request(6, 1, 10, p, std::nullopt, 3));
  EXPECT_EQ(r.status, 243);
  // Bits count from the lowest: coins 0 and 2 give 1 + 4 = 0x05 in the first byte, and coin 8 is
  // bit 0 of the second byte, 0x01.
  EXPECT_EQ(r.body, (Bytes{0x05, 0x01}));
}

TEST_F(TestnetTest, FixNeedsThirteenTicketsAndSetsTheDigestNumber) {
  std::array<uint32_t, 25> tickets{};
  Bytes ask;
  PutCoin(ask, 1, 1000);
  // Each server is shown the number it holds itself for coin 1:1000, and answers with its own
  // four-byte ticket.
  for (int i = 0; i < 25; i++) {
    Bytes p = ask;
    Put(p, MakeAn(static_cast<uint8_t>(i)));
    Reply r = Send(i, Request(static_cast<uint8_t>(i), 2, 40, p));
    ASSERT_EQ(r.status, 241) << i;
    ASSERT_EQ(r.body.size(), 4u);
    tickets[i] = uint32_t{r.body[0]} << 24 | uint32_t{r.body[1]} << 16 | uint32_t{r.body[2]} << 8 | r.body[3];
  }
  An pg = MakeAn(33);
  // Builds a fix request: coin, new number seed and 25 tickets in server order, 5 + 16 + 100 = 121
  // bytes. Tickets from index validTickets on are sent as zero, so the argument sets how many
  // servers vouch for the coin.
  auto fixBody = [&](int validTickets) {
    Bytes p;
    PutCoin(p, 1, 1000);
    Put(p, pg);
    for (int j = 0; j < 25; j++)
      for (int s = 24; s >= 0; s -= 8) p.push_back(j < validTickets ? static_cast<uint8_t>(tickets[j] >> s) : 0);
    return p;
  };
  // Twelve tickets come first because the refusal must leave the old number in place. The thirteen
  // sent afterwards replace that number, and they also show that the refused attempt did not use
  // the tickets up.
  EXPECT_EQ(Send(3, Request(3, 2, 80, fixBody(12))).status, 242);
  EXPECT_EQ(app_->Net().GetCoin(3, {1, 1000})->an, MakeAn(3));
  EXPECT_EQ(Send(3, Request(3, 2, 80, fixBody(13))).status, 241);
  // The digest input is the server number 3, the denomination 1, the serial number 1000 as 00 00
  // 03 E8 and then the 16 bytes sent in the request. The server number makes the result differ
  // from server to server for the same request.
  Bytes in = {3, 1, 0, 0, 0x03, 0xE8};
  in.insert(in.end(), pg.begin(), pg.end());
  auto md5 = utils::GetMD5Bytes(in);
  An want{};
  std::copy(md5.begin(), md5.end(), want.begin());
  EXPECT_EQ(app_->Net().GetCoin(3, {1, 1000})->an, want);
}

TEST_F(TestnetTest, FindTellsWhichNumberTheServerHolds) {
  app_->Net().PutCoin(8, {1, 1001}, {MakeAn(50), 3});
  app_->Net().PutCoin(8, {1, 1002}, {MakeAn(61), 3});
  Bytes p;
  // Three outcomes in one request. Server 8 holds MakeAn(8) for 1000, which is neither 70 nor 71,
  // so 0; it holds 50 for 1001, the first number sent, so 1; and 61 for 1002, the second, so 2.
  for (auto [sn, an, pan] : {std::tuple{1000u, 70, 71}, std::tuple{1001u, 50, 51}, std::tuple{1002u, 60, 61}}) {
    PutCoin(p, 1, sn);
    Put(p, MakeAn(static_cast<uint8_t>(an)));
    Put(p, MakeAn(static_cast<uint8_t>(pan)));
  }
  Reply r = Send(8, Request(8, 2, 60, p));
  EXPECT_EQ(r.status, 211);
  EXPECT_EQ(r.body, (Bytes{0, 1, 2}));
}

TEST_F(TestnetTest, FaultModes) {
  // Each mode is set on a server of its own, so no step has to undo the fault of the one before.
  auto& net = app_->Net();
  net.SetMode(1, Mode::BadHash);
  Reply bad = Send(1, Request(1, 0, 0, {}));
  EXPECT_EQ(bad.status, 250);
  // The status still reads 250; comparing the challenge answer is the one way to notice this
  // fault.
  EXPECT_NE(bad.hash, Challenge());

  net.SetMode(2, Mode::Garbage);
  // Read as raw bytes, because Parse would mark the test as failed on a reply that does not have
  // the expected layout.
  auto garbage = Exchange(Port(2), Request(2, 0, 0, {}));
  ASSERT_TRUE(garbage.has_value());
  EXPECT_NE((*garbage)[0], 2);

  net.SetMode(3, Mode::Error);
  net.SetForcedStatus(3, 160);
  EXPECT_EQ(Send(3, Request(3, 0, 0, {})).status, 160);

  net.SetMode(4, Mode::Close);
  auto closed = Exchange(Port(4), Request(4, 0, 0, {}));
  EXPECT_FALSE(closed.has_value());

  net.SetMode(5, Mode::Silent);
  // A short wait, since a silent server makes the call last until the wait runs out.
  EXPECT_FALSE(Exchange(Port(5), Request(5, 0, 0, {}), 200).has_value());

  // A coin scripted to fail on one server fails there only.
  net.SetVerdict(6, {1, 1000}, Verdict::Fail);
  Bytes d;
  PutCoin(d, 1, 1000);
  // The number is the right one for server 6, so the failing status can come only from the
  // scripted verdict.
  Put(d, MakeAn(6));
  EXPECT_EQ(Send(6, Request(6, 1, 10, d, std::nullopt, 3)).status, 242);
  net.SetVerdict(6, {1, 1000}, Verdict::Error);
  EXPECT_EQ(Send(6, Request(6, 1, 10, d, std::nullopt, 3)).status, 252);
}

TEST_F(TestnetTest, ServersBeyondTheCountRefuseConnections) {
  // The fixture's network is stopped before its App is replaced. The new one has none of the
  // fixture's coins, which the clear echo below does not need.
  app_->Stop();
  AppOptions o;
  o.portBase = 0;
  o.controlPort = -1;
  o.net.servers = 20;
  o.net.delayMs = 0;
  app_ = std::make_unique<App>(o);
  ASSERT_TRUE(app_->Start().has_value());
  // The address list keeps 25 entries although 20 servers run: 19 is the last that answers and 20
  // the first that refuses.
  ASSERT_EQ(app_->Addresses().size(), 25u);
  EXPECT_TRUE(Exchange(Port(19), Request(19, 0, 0, {})).has_value());
  EXPECT_LT(Dial(Port(20)), 0);
}

TEST_F(TestnetTest, ControlApiSetsFaultsAndShowsCoins) {
  httplib::Client cli("127.0.0.1", app_->ControlPort());
  auto res = cli.Post("/faults", R"({"server":[1,2],"mode":"error","status":153})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Send(2, Request(2, 0, 0, {})).status, 153);
  res = cli.Post("/faults", R"({"server":2,"mode":"ok"})", "application/json");
  EXPECT_EQ(Send(2, Request(2, 0, 0, {})).status, 250);
  // Server numbers run from 0 to 24, so 30 is refused.
  res = cli.Post("/faults", R"({"server":30,"mode":"ok"})", "application/json");
  EXPECT_EQ(res->status, 400);

  res = cli.Get("/coins/1/1000");
  ASSERT_TRUE(res);
  auto j = nlohmann::json::parse(res->body);
  ASSERT_EQ(j["ans"].size(), 25u);
  EXPECT_EQ(j["ans"][3], utils::ToHex(MakeAn(3)));

  res = cli.Get("/requests?server=2");
  j = nlohmann::json::parse(res->body);
  // Exactly the two echoes above, oldest first: the forced 153, then the normal answer. Another
  // request to server 2 earlier in this test would change the count.
  ASSERT_EQ(j["requests"].size(), 2u);
  EXPECT_EQ(j["requests"][0]["status"], 153);
  EXPECT_EQ(j["requests"][1]["group"], 0);

  res = cli.Get("/config");
  EXPECT_NE(res->body.find("use_local_novkas = true"), std::string::npos);
  // The closing bracket right after the address checks that server 24 ends the list.
  EXPECT_NE(res->body.find("\"127.0.0.1:" + std::to_string(Port(24)) + "\"]"), std::string::npos);
}

// A fault scoped to one command leaves the server's other commands alone; "mode":"ok" for all
// servers clears it.
TEST_F(TestnetTest, CommandFaultsTouchOnlyTheirCommand) {
  httplib::Client cli("127.0.0.1", app_->ControlPort());
  // Gives the HTTP status, or -1 when no answer came, so that a lost connection shows up as a
  // failed comparison.
  auto post = [&](const std::string& body) {
    auto res = cli.Post("/faults", body, "application/json");
    return res ? res->status : -1;
  };
  Bytes pown;
  PutCoin(pown, 1, 1000);
  // Copied while the entry holds just the coin; afterwards detect gets the current number, and
  // pown gets the current and the proposed one.
  Bytes detect = pown;
  Put(detect, MakeAn(2));
  Put(pown, MakeAn(2));
  Put(pown, MakeAn(102));

  // A forced status answers without running the command: the number stays.
  ASSERT_EQ(post(R"({"server":[2,3],"command":[1,20],"status":242})"), 200);
  EXPECT_EQ(Send(2, Request(2, 1, 20, pown, std::nullopt, 3)).status, 242);
  EXPECT_EQ(app_->Net().GetCoin(2, {1, 1000})->an, MakeAn(2));
  EXPECT_EQ(Send(2, Request(2, 1, 10, detect, std::nullopt, 3)).status, 241);
  EXPECT_EQ(Send(2, Request(2, 0, 0, {})).status, 250);

  // "run": the work is done, then the answer replaced.
  ASSERT_EQ(post(R"({"server":2,"command":[1,20],"status":252,"run":true})"), 200);
  EXPECT_EQ(Send(2, Request(2, 1, 20, pown, std::nullopt, 3)).status, 252);
  // The answer says 252 although the number has changed, the state a client is left in when a
  // server does the work and then reports a failure.
  EXPECT_EQ(app_->Net().GetCoin(2, {1, 1000})->an, MakeAn(102));

  // Silent for one command only; silent with "run" changes the number and never answers.
  ASSERT_EQ(post(R"({"server":4,"command":[1,20],"mode":"silent"})"), 200);
  Bytes pown4;
  PutCoin(pown4, 1, 1000);
  Put(pown4, MakeAn(4));
  Put(pown4, MakeAn(104));
  EXPECT_FALSE(Exchange(Port(4), Request(4, 1, 20, pown4, std::nullopt, 3), 200).has_value());
  EXPECT_EQ(app_->Net().GetCoin(4, {1, 1000})->an, MakeAn(4));
  EXPECT_EQ(Send(4, Request(4, 0, 0, {})).status, 250);
  ASSERT_EQ(post(R"({"server":4,"command":[1,20],"mode":"silent","run":true})"), 200);
  EXPECT_FALSE(Exchange(Port(4), Request(4, 1, 20, pown4, std::nullopt, 3), 200).has_value());
  EXPECT_EQ(app_->Net().GetCoin(4, {1, 1000})->an, MakeAn(104));

  // A scripted body: enciphered under the request's key, given its trailer, status 250 unless set.
  ASSERT_EQ(post(R"({"server":5,"command":[0,1],"body":"0102037f"})"), 200);
  Enc enc{1, 1000, MakeAn(5)};
  Reply r = Send(5, Request(5, 0, 1, {}, enc));
  EXPECT_EQ(r.status, 250);
  EXPECT_EQ(Ctr(enc.key, enc.sn, r.body), (Bytes{1, 2, 3, 0x7F}));
  ASSERT_EQ(post(R"({"server":5,"command":[[0,1],[0,0]],"status":211,"body":"aabb","raw":true})"), 200);
  // A raw body has no trailer, so the reply is 32 + 2 = 34 bytes and the size field is 2. Parse
  // would take the last two bytes for the marker, hence the direct read.
  auto raw = Exchange(Port(5), Request(5, 0, 0, {}));
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->size(), 34u);
  EXPECT_EQ((*raw)[2], 211);
  EXPECT_EQ((*raw)[11], 2);
  EXPECT_EQ(raw->back(), 0xBB);

  // "count": the fault applies to that many requests, then the command answers as usual.
  ASSERT_EQ(post(R"({"server":6,"command":[0,0],"status":160,"count":2})"), 200);
  EXPECT_EQ(Send(6, Request(6, 0, 0, {})).status, 160);
  EXPECT_EQ(Send(6, Request(6, 0, 0, {})).status, 160);
  EXPECT_EQ(Send(6, Request(6, 0, 0, {})).status, 250);

  // The status shows the faults; "ok" for one command clears it, for all servers clears them all.
  auto st = nlohmann::json::parse(cli.Get("/status")->body);
  // Server 3 still has the fault from the first post, which named servers 2 and 3; nothing since
  // has touched it.
  ASSERT_EQ(st["faults"][3]["commands"].size(), 1u);
  EXPECT_EQ(st["faults"][3]["commands"][0]["command"], (nlohmann::json{1, 20}));
  EXPECT_EQ(st["faults"][3]["commands"][0]["status"], 242);
  ASSERT_EQ(post(R"({"server":3,"command":[1,20],"mode":"ok"})"), 200);
  EXPECT_TRUE(app_->Net().Faults(3).commands.empty());
  // Three command entries were posted for server 5, but the second one for [0,1] replaced the
  // first, which leaves [0,1] and [0,0].
  EXPECT_EQ(app_->Net().Faults(5).commands.size(), 2u);
  ASSERT_EQ(post(R"({"server":"all","mode":"ok"})"), 200);
  for (int i = 0; i < 25; i++) EXPECT_TRUE(app_->Net().Faults(i).commands.empty()) << i;
  EXPECT_EQ(Send(5, Request(5, 0, 0, {})).status, 250);

  ASSERT_EQ(post(R"({"server":7,"command":[1,20],"status":242})"), 200);
  ASSERT_EQ(cli.Post("/reset", "{}", "application/json")->status, 200);
  EXPECT_TRUE(app_->Net().Faults(7).commands.empty());

  // Covers a command without its second number, one above a byte, one given as text, hex with an
  // odd number of digits, a flag that is not a boolean, a count of zero and an unknown mode.
  for (const char* bad : {R"({"command":[1]})", R"({"command":[1,256]})", R"({"command":"1,20"})",
                          R"({"command":[1,20],"body":"abc"})", R"({"command":[1,20],"run":1})",
                          R"({"command":[1,20],"status":242,"count":0})", R"({"command":[1,20],"mode":"slow"})"})
    EXPECT_EQ(post(bad), 400) << bad;
}

TEST_F(TestnetTest, MintedCoinFilesHoldTheServersNumbers) {
  httplib::Client cli("127.0.0.1", app_->ControlPort());
  std::string body = nlohmann::json{{"den", 2}, {"count", 3}, {"dir", (dir_ / "coins").string()}}.dump();
  auto res = cli.Post("/mint", body, "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto j = nlohmann::json::parse(res->body);
  ASSERT_EQ(j["coins"].size(), 3u);
  for (const auto& c : j["coins"]) {
    std::ifstream f(c["file"].get<std::string>(), std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being read as a function
    // declaration.
    Bytes data((std::istreambuf_iterator<char>(f)), {});
    // One coin is a 32-byte file header and a 407-byte record, 439 in all.
    ASSERT_EQ(data.size(), 439u);
    auto coins = zelmark::NewFromBinary(Context{}, data);
    ASSERT_TRUE(coins.has_value());
    ASSERT_EQ(coins->size(), 1u);
    const auto& coin = (*coins)[0];
    EXPECT_EQ(coin.Denomination, 2);
    EXPECT_EQ(coin.Sn, c["sn"].get<uint32_t>());
    // Number i in the file is compared with what server i holds, so a coin written in the wrong
    // server order would fail here.
    for (int i = 0; i < 25; i++) EXPECT_EQ(zelmark::AnHex(coin.Ans[i]), utils::ToHex(app_->Net().GetCoin(i, {2, coin.Sn})->an));
  }
}

// Adds HTTPS listeners and three guardians to the base network. The CA file goes into the test's
// folder, where the clients below pick it up.
class TestnetTlsTest : public TestnetTest {
  void Configure(AppOptions& o) override {
    o.httpsPortBase = 0;
    o.guardians = 3;
    o.caFile = (dir_ / "ca.pem").string();
  }
};

TEST_F(TestnetTlsTest, GuardiansAndHttpsModeVerifyUnderTheTestCa) {
  httplib::SSLClient g("127.0.0.1", app_->GuardianPorts()[1]);
  g.set_ca_cert_path((dir_ / "ca.pem").c_str());
  // With verification on, the client also checks the host it dialled. One client uses the address
  // and the other the name localhost, so the certificates have to cover both.
  g.enable_server_certificate_verification(true);
  auto res = g.Get("/coin6.txt");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("127.0.0.1:" + std::to_string(Port(0)) + " 0-0-0-P\n"), std::string::npos);
  EXPECT_EQ(g.Get("/coin4.txt")->status, 404);

  httplib::SSLClient h("localhost", app_->HttpsPorts()[9]);
  h.set_ca_cert_path((dir_ / "ca.pem").c_str());
  h.enable_server_certificate_verification(true);
  // The same bytes as on the raw socket, sent as the body of a POST; the reply layout is unchanged
  // too, so Parse can read it.
  Bytes req = Request(9, 0, 0, {});
  res = h.Post("/service/novkax", std::string(req.begin(), req.end()), "application/octet-stream");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  ASSERT_EQ(res->status, 200);
  Reply r = Parse(Bytes(res->body.begin(), res->body.end()));
  EXPECT_EQ(r.server, 9);
  EXPECT_EQ(r.status, 250);
}

// A network started without a service keeps that service's tables of the state file as they
// were read, and each way of starting without --ca-file puts the CA file where it is found again.
class TestnetFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::COIN_ID.store(kCoinId);
    dir_ = TestDir("zm-testnet-files-");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // No App is started by this fixture: each test completes these options and controls the start
  // and stop itself, because the files are checked around those moments.
  AppOptions Opts() const {
    AppOptions o;
    o.portBase = 0;
    o.controlPort = -1;
    o.net.coinId = kCoinId;
    o.net.delayMs = 0;
    return o;
  }
  static nlohmann::json Read(const fs::path& p) {
    std::ifstream f(p);
    return nlohmann::json::parse(f);
  }
  fs::path dir_;
};

TEST_F(TestnetFilesTest, AStateSavedWithoutChatServersKeepsTheirTables) {
  const auto state = dir_ / "state.json";
  const nlohmann::json chat = {{"servers", {{{"sn", 7}, {"an", "00"}}}}, {"note", "as written"}};
  {
    std::ofstream f(state);
    // The coins table is written as an explicit empty array.
    f << nlohmann::json{{"coins", nlohmann::json::array()}, {"chat_coins", chat}, {"later_service", {1, 2, 3}}}.dump();
  }
  AppOptions o = Opts();
  o.stateFile = state.string();
  {
    App app(o);
    ASSERT_TRUE(app.Start().has_value());
    // Changes the network's own table, so the check below can tell a newly saved file from the
    // untouched original.
    app.Net().PutCoin(0, {0, 77}, {MakeAn(1), 3});
    app.Stop();
  }
  // Read after the block has ended, when the App has been both stopped and destroyed.
  auto j = Read(state);
  EXPECT_EQ(j["chat_coins"], chat);
  EXPECT_EQ(j["later_service"], nlohmann::json({1, 2, 3}));
  ASSERT_EQ(j["coins"].size(), 1u);
  EXPECT_EQ(j["coins"][0]["sn"], 77);
}

TEST_F(TestnetFilesTest, TheCaFileLiesBesideTheStateOrInAFolderRemovedAtStop) {
  struct Case {
    const char* name;
    bool withState;
  };
  for (const Case& c : {Case{"beside the state", true}, Case{"private folder", false}}) {
    SCOPED_TRACE(c.name);
    AppOptions o = Opts();
    o.guardians = 1;
    if (c.withState) o.stateFile = (dir_ / "net.json").string();
    App app(o);
    ASSERT_TRUE(app.Start().has_value());
    // The path is taken while the network runs and kept for the check after Stop.
    const fs::path ca = app.StatusJson()["ca_file"].get<std::string>();
    EXPECT_TRUE(fs::exists(ca));
    if (c.withState) {
      // The name comes from the state file: net.json gives net.ca.pem in the same folder.
      EXPECT_EQ(ca, dir_ / "net.ca.pem");
    }
    app.Stop();
    if (c.withState) {
      EXPECT_TRUE(fs::exists(ca));
    } else {
      EXPECT_FALSE(fs::exists(ca));
      // Without a state file the folder made for the CA goes as well, not just the file in it.
      EXPECT_FALSE(fs::exists(ca.parent_path()));
    }
  }
}

TEST(NetworkTables, SerialNumbersInUseAcrossDenominations) {
  Options o;
  // The tables work without any server being started.
  Network net(o);
  net.PutCoin(3, {0, 5}, {});
  net.PutCoin(24, {255, 6}, {});
  net.PutCoin(7, {2, 7}, {});
  // Each number is on a single server and under a different denomination, so the search has to
  // cover both and may not stop at the first server or denomination.
  for (uint32_t sn : {5u, 6u, 7u}) EXPECT_TRUE(net.SnInUse(sn)) << sn;
  for (uint32_t sn : {4u, 8u, 0u}) EXPECT_FALSE(net.SnInUse(sn)) << sn;
  net.RemoveCoin(24, {255, 6});
  // That was the one place holding serial number 6, so removing it makes the number free again.
  EXPECT_FALSE(net.SnInUse(6));
}

}  // namespace
}  // namespace zm::testnet
