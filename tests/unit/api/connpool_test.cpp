// When the connection reader hands a request to a worker: its header whole, and its body with it
// when that is small and announced.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "main/connpool.hpp"

namespace zm::mainpkg {
namespace {

TEST(RequestArrival, WhenARequestIsReadWhole) {
  PoolLimits limits;
  limits.readAhead = 16;
  limits.maxHeader = 128;
  const std::string get = "GET /api/v1/info HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    Arrival want;
  };
  const Case cases[] = {
      {"nothing yet", "", Arrival::Partial},
      {"request line only", "GET / HTTP/1.1\r\n", Arrival::Partial},
      {"header without its end", get, Arrival::Partial},
      {"header whole, no body", get + "\r\n", Arrival::Whole},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", Arrival::Whole},
      {"body announced, not in", get + "Content-Length: 5\r\n\r\nab", Arrival::Partial},
      {"body in", get + "Content-Length: 5\r\n\r\nabcde", Arrival::Whole},
      {"name in any case, blanks around", get + "content-LENGTH:  5 \r\n\r\nabcde", Arrival::Whole},
      {"zero length", get + "Content-Length: 0\r\n\r\n", Arrival::Whole},
      {"body larger than read here", get + "Content-Length: 17\r\n\r\nab", Arrival::HeaderOnly},
      {"length that is no number", get + "Content-Length: 5x\r\n\r\n", Arrival::HeaderOnly},
      {"negative length", get + "Content-Length: -1\r\n\r\n", Arrival::HeaderOnly},
      {"body of unstated length", get + "Transfer-Encoding: chunked\r\n\r\n", Arrival::HeaderOnly},
      {"interim answer asked for", get + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n", Arrival::HeaderOnly},
      {"header past the bound", "GET /" + std::string(140, 'a'), Arrival::Whole},
      {"header at the bound, unfinished", "GET /" + std::string(123, 'a'), Arrival::Partial},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestArrival(c.bytes, limits), c.want) << c.what;
}

// One request after the other is served by one worker, or two: a worker just started is counted
// as taking the request it was started for, so no second one starts meanwhile (each worker keeps
// its stack and its allocator cache for the life of the pool). The client can send its next
// request after the answer but before the worker that wrote it waits again, which starts a second
// worker once; from then on one of the two is always waiting.
TEST(ConnectionPool, RequestsOneAfterTheOtherNeedOneWorker) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 16), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ConnectionPool pool(PoolLimits{}, [](int fd, std::string) {
    (void)!::write(fd, "ok", 2);
    ::close(fd);
  });
  std::thread run([&] { pool.Run(lfd); });
  for (int i = 0; i < 20; i++) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(c, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char buf[8];
    EXPECT_EQ(::recv(c, buf, sizeof buf, MSG_WAITALL), 2) << "request " << i;
    ::close(c);
  }
  EXPECT_LE(pool.Workers(), 2u);
  pool.Stop();
  run.join();
  ::close(lfd);
}

}  // namespace
}  // namespace zm::mainpkg
