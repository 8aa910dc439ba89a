// The chat servers' TLS websocket side: one message in, one message out, then the client's close.
// The certificate presented depends on the server's fault: the test CA's for 127.0.0.1, one of
// another CA (badcert), or the test CA's for another name (wrongname).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <httplib.h>  // transport.hpp destroys its HTTPS servers inline

#include "testnet/chat.hpp"
#include "testnet/tls.hpp"

namespace zm::testnet::chat {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

struct Certs {
  std::unique_ptr<TestCA> otherCa;
  std::unique_ptr<IssuedCert> wrongName;
  std::array<std::unique_ptr<asio::ssl::context>, 3> ctx;
};

std::unique_ptr<asio::ssl::context> MakeContext(X509* cert, EVP_PKEY* key) {
  auto c = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_use_certificate(c->native_handle(), cert);
  SSL_CTX_use_PrivateKey(c->native_handle(), key);
  return c;
}

void Serve(ChatNet& net, Certs& certs, int server, int fd) {
  try {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.assign(tcp::v4(), fd);
    ws::stream<beast::ssl_stream<tcp::socket>> s(std::move(sock), *certs.ctx[static_cast<size_t>(net.CertKind(server))]);
    s.next_layer().handshake(asio::ssl::stream_base::server);
    s.accept();
    s.read_message_max(1 << 24);
    beast::flat_buffer buf;
    s.read(buf);
    auto data = buf.data();
    const auto* p = static_cast<const uint8_t*>(data.data());
    Bytes rq(p, p + data.size());
    Answer a = net.Handle(server, rq, kWs);
    if (a.close) return;
    if (a.silent || (a.hold && a.head.empty())) return HoldSilently(fd, net.Stopping());
    if (a.delayMs > 0 && !net.Stopping().SleepFor(a.delayMs)) return;
    s.binary(true);
    s.write(asio::buffer(a.head));
    // The client closes once it has its one message.
    beast::flat_buffer rest;
    boost::system::error_code ec;
    s.read(rest, ec);
  } catch (const std::exception&) {
    // A client that gave up, refused the certificate or went away.
  }
}

void AcceptLoop(ChatNet& net, Certs& certs, int server, int lfd) {
  while (!net.Stopping().Stopped()) {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    net.Track(fd);
    std::thread([&net, &certs, server, fd] {
      Serve(net, certs, server, fd);  // the stream owns and closes fd
      net.Untrack(fd);
    }).detach();
  }
}

}  // namespace

Result<std::vector<int>> StartWs(ChatNet& net, const TestCA& ca, int wsPortBase, int servers,
                                 std::vector<std::thread>& threads, std::vector<int>& fds) {
  // The certificates live as long as the process: connection threads may outlast a stop.
  static std::mutex mu;
  static std::vector<std::unique_ptr<Certs>> kept;
  auto certs = std::make_unique<Certs>();
  auto other = TestCA::Create({});
  if (!other) return Fail(other.error());
  certs->otherCa = std::move(*other);
  auto wrong = ca.Issue({"wrong.name.invalid"});
  if (!wrong) return Fail(wrong.error());
  certs->wrongName = std::move(*wrong);
  certs->ctx[0] = MakeContext(ca.ServerCert(), ca.ServerKey());
  certs->ctx[1] = MakeContext(certs->otherCa->ServerCert(), certs->otherCa->ServerKey());
  certs->ctx[2] = MakeContext(certs->wrongName->cert, certs->wrongName->key);
  Certs* raw = certs.get();
  {
    std::lock_guard g(mu);
    kept.push_back(std::move(certs));
  }
  std::vector<int> ports;
  for (int i = 0; i < kChatServers; i++) {
    int bound = 0;
    auto fd = ListenLoopback(wsPortBase == 0 ? 0 : wsPortBase + i, bound, i < servers);
    if (!fd) return Fail(fd.error());
    fds.push_back(*fd);
    ports.push_back(bound);
  }
  for (int i = 0; i < servers; i++) {
    int fd = fds[static_cast<size_t>(i)];
    threads.emplace_back([&net, raw, i, fd] { AcceptLoop(net, *raw, i, fd); });
  }
  return ports;
}

}  // namespace zm::testnet::chat
