// The chat reply reader over the TLS websocket: a chat server on loopback (a thread of this
// program, its certificate made at start and named by CURL_CA_BUNDLE) takes the handshake and
// answers with the input: as raw frame bytes after a right handshake, as one binary frame of
// those bytes, or as the handshake answer itself. The agent's reader gives one result: a reply
// of at least the 12-byte header, exactly the frame's bytes, or an error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chatnovka/idcoin.hpp"
#include "fuzz_common.hpp"

using namespace zm;
namespace cn = chatnovka;
namespace fs = std::filesystem;

namespace {

int g_port = 0;
SSL_CTX* g_tls = nullptr;
fs::path g_dir;
std::mutex g_mu;
uint8_t g_mode = 0;            // under g_mu
std::vector<uint8_t> g_reply;  // under g_mu

// A self-signed certificate for 127.0.0.1, written where the client looks for its CA.
void MakeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (key == nullptr || x == nullptr) std::abort();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zm fuzz"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v;
  X509V3_set_ctx_nodb(&v);
  X509V3_set_ctx(&v, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v, nid, value);
    if (e == nullptr) std::abort();
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  if (X509_sign(x, key, EVP_sha256()) == 0) std::abort();
  const std::string ca = (g_dir / "ca.pem").string();
  FILE* f = std::fopen(ca.c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, x) != 1) std::abort();
  std::fclose(f);
  ::setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
  g_tls = SSL_CTX_new(TLS_server_method());
  if (g_tls == nullptr || SSL_CTX_use_certificate(g_tls, x) != 1 || SSL_CTX_use_PrivateKey(g_tls, key) != 1) std::abort();
  X509_free(x);
  EVP_PKEY_free(key);
}

std::string AcceptKey(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(in.data(), in.size(), md, &mdLen, EVP_sha1(), nullptr);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, md, static_cast<int>(mdLen));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// The value of the handshake's Sec-WebSocket-Key line.
std::string KeyOf(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto p = lower.find("sec-websocket-key:");
  if (p == std::string::npos) return {};
  size_t b = p + 18;
  while (b < head.size() && head[b] == ' ') b++;
  return head.substr(b, head.find("\r\n", b) - b);
}

bool WriteAll(SSL* s, const std::vector<uint8_t>& data) {
  for (size_t off = 0; off < data.size();) {
    const int w = SSL_write(s, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20)));
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

void ServeOne(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* s = SSL_new(g_tls);
  SSL_set_fd(s, fd);
  if (SSL_accept(s) == 1) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      const int r = SSL_read(s, buf, sizeof buf);
      if (r <= 0) break;
      head.append(buf, static_cast<size_t>(r));
    }
    uint8_t mode;
    std::vector<uint8_t> reply;
    {
      std::lock_guard g(g_mu);
      mode = g_mode;
      reply = g_reply;
    }
    std::vector<uint8_t> out;
    if (mode % 3 != 2) {
      const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + AcceptKey(KeyOf(head)) + "\r\n\r\n";
      out.assign(ok.begin(), ok.end());
    }
    if (mode % 3 == 1) {
      // One final binary frame, unmasked, around the bytes.
      out.push_back(0x82);
      const uint64_t n = reply.size();
      if (n < 126) {
        out.push_back(static_cast<uint8_t>(n));
      } else if (n <= 0xFFFF) {
        out.insert(out.end(), {126, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
      } else {
        out.push_back(127);
        for (int k = 7; k >= 0; k--) out.push_back(static_cast<uint8_t>(n >> (8 * k)));
      }
    }
    out.insert(out.end(), reply.begin(), reply.end());
    if (WriteAll(s, out)) {
      // The end of the reply, also at the TCP level: a client waiting for the server to close
      // after a close frame goes at once.
      SSL_shutdown(s);
      ::shutdown(fd, SHUT_WR);
      // What the client still sends (its request, its close), until it goes.
      for (;;) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 2000) <= 0 || ::read(fd, buf, sizeof buf) <= 0) break;
      }
    }
  }
  SSL_free(s);
  ::close(fd);
}

void Serve(int listener) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) ServeOne(fd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fuzz::ScratchFolder("ws");
  MakeCertificate();
  g_port = fuzz::ServeOnLoopback(Serve);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  fuzz::Input in(d, n);
  const uint8_t mode = in.Byte();
  const int idx = in.Byte() % cn::TOTAL_NOVKAS;
  auto rest = in.Rest();
  {
    std::lock_guard g(g_mu);
    g_mode = mode;
    g_reply.assign(rest.begin(), rest.end());
  }
  // Server idx is the loopback server; its TCP address is never dialled over the websocket.
  std::array<std::string, cn::TOTAL_NOVKAS> primary;
  std::array<int, cn::TOTAL_NOVKAS> ports{};
  primary[static_cast<size_t>(idx)] = "127.0.0.1:1";
  ports[static_cast<size_t>(idx)] = g_port;
  cn::SetPrimary(primary, ports);
  cn::SetActive(idx, true);

  static auto cmd = cn::NewChatCommand<cn::Detect>(nullptr);
  auto& agent = cmd.Novka.DetectionAgents[static_cast<size_t>(idx)];
  agent.Timeout = 5000;
  agent.conn = std::make_shared<cn::ConnSlot>();
  auto rq = cn::GetHeaderChat(cn::CmdDetect, idx);
  cn::AppendSignature(rq);
  auto queue = std::make_shared<cn::ResultQueue>(2);
  agent.SendTCPRequest(fuzz::Ctx(), std::make_shared<const cn::Bytes>(rq), queue, false, true);
  auto got = queue->Receive();
  ZM_FUZZ_CHECK(got.has_value());
  const cn::Result& r = *got;
  ZM_FUZZ_CHECK(r.Index == idx && r.OverWebsocket);
  ZM_FUZZ_CHECK(r.ErrCode >= cn::ERR_NONE && r.ErrCode <= cn::ERR_NOT_CONTACTED);
  if (r.ErrCode == cn::ERR_NONE) {
    ZM_FUZZ_CHECK(r.Data.size() >= cn::kReplyHeaderSize);
    if (mode % 3 == 1) ZM_FUZZ_CHECK(std::equal(r.Data.begin(), r.Data.end(), rest.begin(), rest.end()));
  }
  cmd.Novka.CloseConnections();
  return 0;
}
