// One exchange of a server agent against a small scripted loopback server, and the fan-out's
// placement of results. The scripted server plays the faults a real server can show on the wire
// (split header, silence, bad trailer, wrong answer); the test network covers the rest.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "config/config.hpp"
#include "novka/agent.hpp"
#include "novka/novka.hpp"

namespace zm::novka {
namespace {

using packet::Bytes;

// One request as read off the wire: a 32-byte header and the body whose length that header states.
// Handlers build their reply out of these bytes.
struct Request {
  Bytes header, body;
};

// Loops because recv may return fewer bytes than asked. False means the peer closed or the read
// failed before n bytes arrived, and p may then be partly filled; n of 0 succeeds without touching
// the socket.
bool ReadN(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}
// MSG_NOSIGNAL turns a write to a closed peer into an error return, where a SIGPIPE would end the
// whole test process. Such an error simply ends the write, since the agent may hang up first.
void WriteAll(int fd, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t k = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (k <= 0) return;
    off += static_cast<size_t>(k);
  }
}

// A reply header answering the request: its index, echo bytes and (clear) challenge.
Bytes ReplyHeader(const Request& r, uint8_t status, uint32_t bodySize) {
  Bytes h(32, 0);
  h[0] = r.header[2];
  h[2] = status;
  h[6] = r.header[30];
  h[7] = r.header[31];
  // The size goes out big-endian in three bytes, so 5 becomes 0, 0, 5.
  h[9] = static_cast<uint8_t>(bodySize >> 16);
  h[10] = static_cast<uint8_t>(bodySize >> 8);
  h[11] = static_cast<uint8_t>(bodySize);
  // The request body must hold at least 16 bytes. Copying them unchanged is a right answer only
  // because the tests build their packets without a coin.
  std::copy(r.body.begin(), r.body.begin() + 16, h.begin() + 16);
  return h;
}

// Accepts on one thread and runs the handler on a further thread per connection, so a handler that
// sleeps or blocks does not delay the others. Handlers can therefore run at the same time.
class ScriptServer {
 public:
  using Handler = std::function<void(int fd, const Request&)>;
  explicit ScriptServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one; getsockname then reads it back for
    // Address().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because Loop needs the listening socket in fd_.
    thread_ = std::thread([this] { Loop(); });
  }
  // Shutting the listening socket down wakes the blocked accept. The accept thread is joined
  // before conns_ is walked, as it is the one appending to that vector. The joins wait for each
  // handler to return, so a handler must not block once its client has gone.
  ~ScriptServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Counts connections taken, before any request is read from them.
  int Accepted() const { return accepted_; }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      accepted_++;
      conns_.emplace_back([this, c] {
        Request r;
        r.header.resize(32);
        if (ReadN(c, r.header.data(), 32)) {
          // Big-endian length: bytes 1 and 2 give 258.
          size_t bl = size_t(r.header[22]) << 8 | r.header[23];
          r.body.resize(bl);
          // The handler sees only complete requests. The connection closes when it returns, so a
          // handler that writes nothing shows the agent a close without a reply.
          if (ReadN(c, r.body.data(), bl)) handler_(c, r);
        }
        ::close(c);
      });
    }
  }
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

class AgentTest : public ::testing::Test {
 protected:
  // The config flags are shared by the whole process, so each test sets the ones it relies on. The
  // fresh queue makes progress counts start from zero.
  void SetUp() override {
    config::HTTP_MODE.store(false);
    config::ENCRYPTION_DISABLED.store(false);
    progress = std::make_shared<tasks::ProgressQueue>(64);
  }
  // Runs one exchange on the calling thread and returns its result. The packet is made for index
  // 3, the same as the agent's, and the null coin leaves the challenge readable for ReplyHeader.
  Result Exchange(const std::string& address, int64_t timeoutMs = 2000) {
    DetectionAgent a;
    a.index = 3;
    a.ActiveURL = address;
    a.Timeout = timeoutMs;
    a.CurrentContext = "Echo";
    a.progressChannel = progress;
    auto p = packet::NewRequestPacket(ctx, 3, 0, 0, {}, nullptr);
    ResultQueue q(1);
    a.SendRequest(ctx, p, q, true);  // a queue with room for one takes the result at once
    return *q.Receive();
  }
  Context ctx;
  tasks::ProgressChan progress;
};

struct WireCase {
  const char* name;
  ScriptServer::Handler handler;
  int kind;
  const char* message;
  size_t progressRecords;
  size_t bodySize;
  // Negative skips the check. The case that closes after 30 ms asks for 25, leaving a little
  // slack.
  int64_t minTimeMs = -1;  // the least request time recorded, when it matters
};

TEST_F(AgentTest, WireOutcomes) {
  using namespace std::chrono_literals;
  const WireCase cases[] = {
      {"header in three segments",
       [](int fd, const Request& r) {
         // Segments of 5, 15 and 12 bytes; the pauses keep them from arriving as one read.
         Bytes h = ReplyHeader(r, 250, 0);
         WriteAll(fd, Bytes(h.begin(), h.begin() + 5));
         std::this_thread::sleep_for(10ms);
         WriteAll(fd, Bytes(h.begin() + 5, h.begin() + 20));
         std::this_thread::sleep_for(10ms);
         WriteAll(fd, Bytes(h.begin() + 20, h.end()));
       },
       ERR_NONE, "OK", 1, 0},
      {"body of just the trailer",
       [](int fd, const Request& r) {
         Bytes h = ReplyHeader(r, 250, 2);
         h.push_back(0x3e);
         h.push_back(0x3e);
         WriteAll(fd, h);
       },
       ERR_NONE, "OK", 1, 0},
      {"body with trailer",
       [](int fd, const Request& r) {
         // The declared size counts the trailer: 5 bytes sent, 3 left in the result.
         Bytes h = ReplyHeader(r, 250, 5);
         h.insert(h.end(), {1, 2, 3, 0x3e, 0x3e});
         WriteAll(fd, h);
       },
       ERR_NONE, "OK", 1, 3},
      {"trailer missing",
       [](int fd, const Request& r) {
         Bytes h = ReplyHeader(r, 250, 2);
         h.insert(h.end(), {0x3e, 0x3d});
         WriteAll(fd, h);
       },
       ERR_FAILED, "", 0, 0},
      {"declared body of one byte", [](int fd, const Request& r) { WriteAll(fd, ReplyHeader(r, 250, 1)); }, ERR_FAILED,
       "", 0, 0},
      {"short header then close",
       [](int fd, const Request& r) {
         // Only 10 of 32 header bytes arrive. Unlike a close before the first byte, this leaves no
         // progress record.
         Bytes h = ReplyHeader(r, 250, 0);
         h.resize(10);
         WriteAll(fd, h);
       },
       ERR_FAILED, "", 0, 0},
      // The server reads the request, waits, and closes without a byte: a read error of its own
      // kind, with the time it took and a progress record.
      {"closed before a byte", [](int, const Request&) { std::this_thread::sleep_for(30ms); }, ERR_FAILED, "", 1, 0,
       25},
      {"body shorter than declared",
       [](int fd, const Request& r) {
         Bytes h = ReplyHeader(r, 250, 10);
         h.insert(h.end(), {1, 2});
         WriteAll(fd, h);
       },
       ERR_FAILED, "", 0, 0},
      {"wrong answer with status 34",
       [](int fd, const Request& r) {
         // One flipped bit spoils the echoed challenge. With status 34 the exchange still counts
         // as answered and keeps its data; with another status, as in the next case, it fails.
         Bytes h = ReplyHeader(r, 34, 0);
         h[16] ^= 1;
         WriteAll(fd, h);
       },
       ERR_NONE, "Encryption Error", 1, 0},
      {"wrong answer with another status",
       [](int fd, const Request& r) {
         Bytes h = ReplyHeader(r, 250, 0);
         h[31] ^= 1;
         WriteAll(fd, h);
       },
       ERR_FAILED, "", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer srv(c.handler);
    auto r = Exchange(srv.Address());
    EXPECT_EQ(r.Index, 3);
    EXPECT_EQ(r.ErrCode, c.kind);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.Data.has_value(), c.kind == ERR_NONE);
    if (r.Data) {
      EXPECT_EQ(r.Data->Data.size(), c.bodySize);
    }
    EXPECT_EQ(progress->Size(), c.progressRecords);
    if (c.minTimeMs >= 0) {
      EXPECT_GE(r.RequestTime, c.minTimeMs);
    }
    tasks::ProgressBatch b;
    // Empties the queue so the next case counts from zero. The ASSERT leaves the test if a receive
    // yields nothing, so the loop cannot spin.
    while (progress->Size()) {
      ASSERT_EQ(progress->ReceiveFor(b, std::chrono::milliseconds(1)), tasks::RecvStatus::Value);
      EXPECT_EQ(b.Status, "running");
      EXPECT_EQ(b.Message, "Last received response was from Novka 3");
      EXPECT_EQ(b.Data, 3);
      EXPECT_EQ(b.Progress, 1);
    }
  }
}

TEST_F(AgentTest, SilentServerIsANoReplyAtItsLimit) {
  ScriptServer srv([](int fd, const Request&) {
    char c;
    ::recv(fd, &c, 1, 0);  // waits until the agent gives up and closes
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = Exchange(srv.Address(), 150);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.ErrCode, ERR_NO_REPLY);
  // Only a lower bound: the agent must not give up before its 150 ms limit.
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_EQ(progress->Size(), 1u);
}

TEST_F(AgentTest, UnavailableAndUnreachableServers) {
  auto r = Exchange("");
  EXPECT_EQ(r.ErrCode, ERR_NOT_CONTACTED);
  EXPECT_EQ(progress->Size(), 1u);

  // A port nobody listens on: the dial fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  // A failed dial is reported as no reply, whereas an empty address counts as not contacted.
  auto r2 = Exchange("127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(r2.ErrCode, ERR_NO_REPLY);
}

TEST_F(AgentTest, FanOutToTargetsOnly) {
  ScriptServer srv([](int fd, const Request& r) { WriteAll(fd, ReplyHeader(r, 250, 0)); });
  auto n = New(nullptr);
  // All 25 slots point at the same server, so its accept count shows how many agents really
  // dialled.
  n.SetPrivateActiveNovkaList(std::make_shared<std::vector<std::string>>(25, srv.Address()));
  std::vector<packet::RequestPacket> packets(25);
  for (int i : {3, 7}) packets[i] = packet::NewRequestPacket(ctx, i, 0, 0, {}, nullptr);
  auto res = n.SendRequestToSpecificNS(ctx, packets, {3, 7});
  ASSERT_EQ(res.size(), 25u);
  for (int i = 0; i < 25; i++) {
    EXPECT_EQ(res[i].Index, i);
    EXPECT_EQ(res[i].ErrCode, (i == 3 || i == 7) ? ERR_NONE : ERR_NOT_CONTACTED) << i;
  }
  EXPECT_EQ(srv.Accepted(), 2);
  EXPECT_EQ(n.DetectionAgents[3].CurrentContext, "Echo");
  EXPECT_EQ(n.DetectionAgents[3].Timeout, 4000);
}

TEST_F(AgentTest, FanOutPlacesResultsByIndexInBothModes) {
  using namespace std::chrono_literals;
  // Higher indexes answer first.
  ScriptServer srv([](int fd, const Request& r) {
    // Index 0 waits 48 ms and index 24 none, so in parallel mode replies tend to arrive in
    // reverse, and storing them by arrival would misplace them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * (24 - r.header[2])));
    WriteAll(fd, ReplyHeader(r, 250, 0));
  });
  for (bool serial : {false, true}) {
    config::SERIAL_MODE.store(serial);
    auto n = New(nullptr);
    n.SetPrivateActiveNovkaList(std::make_shared<std::vector<std::string>>(25, srv.Address()));
    std::vector<packet::RequestPacket> packets;
    for (int i = 0; i < 25; i++) packets.push_back(packet::NewRequestPacket(ctx, i, 0, 99, {}, nullptr));
    auto res = n.SendRequest(ctx, packets);
    for (int i = 0; i < 25; i++) {
      EXPECT_EQ(res[i].Index, i);
      EXPECT_EQ(res[i].ErrCode, ERR_NONE);
      ASSERT_TRUE(res[i].Data);
      EXPECT_EQ(res[i].Data->Header.NovkaID, i);
    }
    // The packets carry 99 where the other tests pass 0, which gives the "Unknown" context and a
    // 10000 ms limit instead of "Echo" and 4000.
    EXPECT_EQ(n.DetectionAgents[0].CurrentContext, "Unknown");
    EXPECT_EQ(n.DetectionAgents[0].Timeout, 10000);
  }
  // The loop ends with serial mode on and SetUp does not reset it, so later tests would inherit
  // it.
  config::SERIAL_MODE.store(false);
}

}  // namespace
}  // namespace zm::novka
