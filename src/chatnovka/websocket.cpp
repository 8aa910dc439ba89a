/*
 * Sends one message and receives one reply over TLS, turning an asynchronous exchange into a
 * blocking call. WsExchange builds a private io_context, TLS context and stream per call, so
 * concurrent calls share none of them. It queues the Exchange coroutine and runs the context on
 * the calling thread until the work ends or the limit passes. Exchange reports through the outcome
 * it is given, and its exceptions become a kind and a text there.
 */
#include "chatnovka/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace zm::chatnovka {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Kind = WsOutcome::Kind;

using Stream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

asio::awaitable<void> Exchange(Stream& s, tcp::resolver& resolver, std::string host, int port,
                               const std::vector<uint8_t>& request, WsOutcome& out) {
  // Names the step in progress, so the one catch below can tell failures apart. Resolving,
  // connecting and both handshakes count as dialling: a refused certificate gives DialFailed, a
  // dropped connection during the read gives ReadFailed.
  Kind stage = Kind::DialFailed;
  try {
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    co_await beast::get_lowest_layer(s).async_connect(endpoints, asio::use_awaitable);
    co_await s.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    // The decorator edits the upgrade request, so it must be set before the websocket handshake
    // sends that request.
    s.set_option(ws::stream_base::decorator([](ws::request_type& rq) { rq.set(beast::http::field::user_agent, "zelmark"); }));
    co_await s.async_handshake(host + ":" + std::to_string(port), "/", asio::use_awaitable);
    // Without this the stream would mark the message as text, which must be valid UTF-8; the
    // request is raw bytes.
    s.binary(true);
    // A longer message makes async_read fail, which ends as ReadFailed.
    s.read_message_max(kMaxWsMessage);
    stage = Kind::SendFailed;
    co_await s.async_write(asio::buffer(request), asio::use_awaitable);
    stage = Kind::ReadFailed;
    beast::flat_buffer buf;
    co_await s.async_read(buf, asio::use_awaitable);
    auto data = buf.data();
    const auto* p = static_cast<const uint8_t*>(data.data());
    out.message.assign(p, p + data.size());
    out.kind = Kind::Ok;
    // A normal closure once the one message has been read; the reply is kept whatever it gives.
    try {
      co_await s.async_close(ws::close_code::normal, asio::use_awaitable);
    } catch (const std::exception&) {
    }
  } catch (const std::exception& e) {
    out.kind = stage;
    out.error = e.what();
  }
}

}  // namespace

WsOutcome WsExchange(const std::string& host, int port, const std::vector<uint8_t>& request,
                     std::chrono::milliseconds limit) {
  WsOutcome out;
  // Stands until Exchange or a failure below writes another kind.
  out.kind = Kind::Timeout;
  try {
    asio::io_context ioc;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_peer);
    const char* bundle = std::getenv("CURL_CA_BUNDLE");
    boost::system::error_code ec;
    // A variable that is set but empty counts as unset.
    if (bundle != nullptr && *bundle != '\0') {
      tls.load_verify_file(bundle, ec);
    } else {
      tls.set_default_verify_paths(ec);
    }
    if (ec) {
      out.kind = Kind::DialFailed;
      out.error = "Failed to load the CA certificates: " + ec.message();
      return out;
    }
    Stream s(ioc, tls);
    SSL* ssl = s.next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    boost::system::error_code aec;
    // Used only to learn whether host is a literal address; the parsed value is dropped.
    asio::ip::make_address(host, aec);
    if (!aec) {
      // An IP address is checked against the certificate's IP entries; no SNI for it.
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
      SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    tcp::resolver resolver(ioc);
    // Nothing runs yet: the coroutine starts inside run_for and works on this frame's stream,
    // resolver, request and outcome by reference.
    asio::co_spawn(ioc, Exchange(s, resolver, host, port, request, out), asio::detached);
    ioc.run_for(limit);
    // A context that ran out of work is stopped; one still waiting when run_for returns is not.
    if (!ioc.stopped()) {
      // The time limit passed: the connection is closed and the exchange's steps end aborted.
      boost::system::error_code ignored;
      beast::get_lowest_layer(s).socket().close(ignored);
      resolver.cancel();
      ioc.restart();
      ioc.run_for(std::chrono::seconds(1));
      // The aborted step has written its own kind and text by now, such as ReadFailed, so the
      // outcome is rebuilt as a timeout.
      out = WsOutcome{};
      out.kind = Kind::Timeout;
      out.error = "i/o timeout";
    }
  } catch (const std::exception& e) {
    out = WsOutcome{};
    out.kind = Kind::DialFailed;
    out.error = e.what();
  }
  return out;
}

}  // namespace zm::chatnovka
