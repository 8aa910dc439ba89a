// When the connection reader hands a request to a worker: its header whole, and its body with it
// when that is small and announced.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zm::mainpkg
