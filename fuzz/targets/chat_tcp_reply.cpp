// The chat reply reader over TCP: a chat server on loopback (a thread of this program) answers
// each request with the input's bytes and closes. The agent's reader takes the 12-byte header,
// the length it declares and the checks of server index and echo byte; the parsers that read
// more bytes of a reply (the detect and getticket bitmaps, the ticket) then read from the same
// connection. The reader's result holds together with what was sent; a short or silent reply
// is an error, never more bytes than the reply had.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "chatnovka/idcoin.hpp"
#include "fuzz_common.hpp"
#include "utils/constants.hpp"

using namespace zm;
namespace cn = chatnovka;

namespace {

int g_port = 0;
std::mutex g_mu;
std::vector<uint8_t> g_reply;  // under g_mu: what the server answers next

bool ReadN(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 5000) <= 0) return false;
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void Serve(int listener) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    uint8_t head[cn::kRequestHeaderSize];
    if (ReadN(fd, head, sizeof head)) {
      std::vector<uint8_t> body(size_t{head[14]} << 8 | head[15]);
      if (ReadN(fd, body.data(), body.size())) {
        std::vector<uint8_t> reply;
        {
          std::lock_guard g(g_mu);
          reply = g_reply;
        }
        for (size_t off = 0; off < reply.size();) {
          const ssize_t w = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
          if (w <= 0) break;
          off += static_cast<size_t>(w);
        }
      }
    }
    ::close(fd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_port = fuzz::ServeOnLoopback(Serve);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  fuzz::Input in(d, n);
  const uint8_t ctl = in.Byte();
  const int idx = in.Byte() % cn::TOTAL_NOVKAS;
  const size_t coins = in.Byte() % 40;
  auto rest = in.Rest();
  std::vector<uint8_t> reply(rest.begin(), rest.end());
  // Control bits make the header right where the input alone would rarely be: the server index,
  // the echo byte, and a length that leaves the last (ctl >> 4) bytes for the extra reads.
  if (reply.size() >= cn::kReplyHeaderSize) {
    if (ctl & 1) reply[0] = static_cast<uint8_t>(idx);
    if (ctl & 2) reply[6] = utils::CHAT_ECHO_BYTE;
    if (ctl & 4) {
      const size_t declared = reply.size() - std::min<size_t>(reply.size(), ctl >> 4);
      reply[9] = static_cast<uint8_t>(declared >> 16);
      reply[10] = static_cast<uint8_t>(declared >> 8);
      reply[11] = static_cast<uint8_t>(declared);
    }
  }
  {
    std::lock_guard g(g_mu);
    g_reply = reply;
  }

  const auto& ctx = fuzz::Ctx();
  // A command whose agent idx talks to the loopback server.
  static auto cmd = cn::NewChatCommand<cn::GetTicket>(nullptr);
  auto& agent = cmd.Novka.DetectionAgents[static_cast<size_t>(idx)];
  agent.ActiveURL = "127.0.0.1:" + std::to_string(g_port);
  agent.Timeout = 5000;
  agent.conn = std::make_shared<cn::ConnSlot>();
  auto rq = cn::GetHeaderChat(ctl & 8 ? cn::CmdDetect : cn::CmdGetTicket, idx);
  rq.resize(rq.size() + coins * 19, 0x5a);
  cn::AppendSignature(rq);
  auto queue = std::make_shared<cn::ResultQueue>(2);
  agent.SendTCPRequest(ctx, std::make_shared<const cn::Bytes>(rq), queue, false, false);
  auto got = queue->Receive();
  ZM_FUZZ_CHECK(got.has_value());
  const cn::Result& r = *got;
  ZM_FUZZ_CHECK(r.Index == idx);
  ZM_FUZZ_CHECK(r.ErrCode >= cn::ERR_NONE && r.ErrCode <= cn::ERR_NOT_CONTACTED);
  if (r.ErrCode == cn::ERR_NONE) {
    ZM_FUZZ_CHECK(r.Data.size() >= cn::kReplyHeaderSize && r.Data.size() <= reply.size());
    ZM_FUZZ_CHECK(std::equal(r.Data.begin(), r.Data.end(), reply.begin()));
    ZM_FUZZ_CHECK(r.Data[0] == idx && r.Data[6] == utils::CHAT_ECHO_BYTE);
    const size_t declared = size_t{r.Data[9]} << 16 | size_t{r.Data[10]} << 8 | r.Data[11];
    ZM_FUZZ_CHECK(r.Data.size() == std::max(declared, cn::kReplyHeaderSize));

    // The parsers that read on: the rest of the reply, then the end of the connection.
    std::vector<cn::Result> results(cn::TOTAL_NOVKAS);
    for (int i = 0; i < cn::TOTAL_NOVKAS; i++) {
      results[static_cast<size_t>(i)].Index = i;
      results[static_cast<size_t>(i)].ErrCode = cn::ERR_NOT_CONTACTED;
    }
    results[static_cast<size_t>(idx)] = r;
    std::vector<cn::Zelmark> list(coins);
    auto parser = ctl & 8 ? cmd.CommonMixedSuccessFunction() : cmd.MixedGetTicketSuccessFunction();
    cmd.lastOverWebsocket = false;
    auto g = cmd.ProcessGenericResponses(ctx, &list, results, parser);
    for (int c : g.PownArray) ZM_FUZZ_CHECK(c >= cn::CodeUntried && c <= cn::CodeNoReply);
    for (const auto& c : list)
      for (int s : c.Statuses) ZM_FUZZ_CHECK(s >= chat::chatcoin::StatusUntried && s <= chat::chatcoin::StatusNoResponse);
    const auto& v = g.Values[static_cast<size_t>(idx)];
    if (!(ctl & 8) && g.PownArray[static_cast<size_t>(idx)] == cn::CodePass && v) ZM_FUZZ_CHECK(v->size() == 4);
  }
  cmd.Novka.CloseConnections();
  return 0;
}
