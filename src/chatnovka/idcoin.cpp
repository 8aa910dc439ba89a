/*
 * Asks the servers for the numbers of a free coin, has them check coins, collects tickets for
 * coins and spends those tickets to fix one coin at one server. Each command builds its frames by
 * server index, sends them, lets a success function turn every reply into a code and a value, and
 * only then closes the connections. Freeid, detect and getticket need 13 passes out of 25; a fix
 * depends on its one server. The tickets from GetTicket are the input of ProcessLoftraFix and keep
 * their server's position on the way.
 */
#include "chatnovka/idcoin.hpp"

#include <fmt/format.h>

#include "utils/utils.hpp"

namespace zm::chatnovka {

namespace {

// The reply still has its 12-byte header; one with nothing behind it gives an empty body.
Bytes Body(const Bytes& reply) {
  return reply.size() > kReplyHeaderSize ? Bytes(reply.begin() + kReplyHeaderSize, reply.end()) : Bytes{};
}

// Three bytes, big-endian: 0x010203 becomes 1, 2, 3. The top byte of the 32-bit value is not sent,
// so a serial number must be below 2^24.
void AppendSn(Bytes& b, uint32_t sn) {
  b.push_back(static_cast<uint8_t>(sn >> 16));
  b.push_back(static_cast<uint8_t>(sn >> 8));
  b.push_back(static_cast<uint8_t>(sn));
}

int CountPass(std::span<const int> codes) {
  int n = 0;
  for (int c : codes) n += c == CodePass;
  return n;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DetectOutput& o) {
  // Starts as an array so that a result without coins is written as an empty list and not as null.
  auto coins = nlohmann::ordered_json::array();
  for (const auto& c : o.Coins) coins.push_back({{"sn", c.Sn}, {"pownstring", c.PownString}, {"result", c.Result}});
  j = nlohmann::ordered_json{{"total", o.TotalCoins},           {"authentic", o.TotalAuthentic},
                             {"fracked", o.TotalFracked},       {"limbo", o.TotalLimbo},
                             {"counterfeit", o.TotalCounterfeit}, {"unknown", o.TotalUnknown},
                             {"coins", coins},                  {"details", o.Details}};
}

// Each coin takes 19 bytes: its serial number (3) and the number it shares with server idx (16),
// so two coins take 38. Each server gets only its own number of a coin.
zm::Result<Bytes> CoinFields(const std::vector<Zelmark>& coins, int idx) {
  Bytes b;
  for (const auto& c : coins) {
    AppendSn(b, c.Sn);
    const auto& an = c.Ans[static_cast<size_t>(idx)];
    auto d = utils::FromHex(an);
    // One number that does not decode to 16 bytes fails the whole call, so a command sends nothing
    // at all rather than a list lacking a coin.
    if (!d || d->size() != 16) return Fail(4120, "Failed to decode PG");
    b.insert(b.end(), d->begin(), d->end());
  }
  return b;
}

// The 25 requests of a command that carries every coin, checksum byte included.
zm::Result<std::vector<Bytes>> CoinRequests(uint16_t code, const std::vector<Zelmark>& coins) {
  std::vector<Bytes> rq;
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    Bytes r = GetHeaderChat(code, i);
    auto f = CoinFields(coins, i);
    if (!f) return Fail(f.error());
    r.insert(r.end(), f->begin(), f->end());
    AppendSignature(r);
    rq.push_back(std::move(r));
  }
  // Must follow the trailers, which the checksum covers. With 38 + 19n + 2 bytes per frame, 51
  // coins make 1009 bytes and get no checksum; 52 make 1028 and do.
  UpdateHeaderUdpPackets(rq);
  return rq;
}

// ---- freeid ---------------------------------------------------------------------------------

zm::Result<FreecoinOutput> Freecoin::Get(const Context& ctx, uint32_t sn, int) {
  const auto& L = logger::L(ctx);
  L.Debugf("Getting freecoin {} from the NOVKA", sn);
  std::vector<Bytes> rq;
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    // Each frame is 38 + 3 + 2 = 43 bytes, far below the checksum threshold, so
    // UpdateHeaderUdpPackets is not needed.
    Bytes r = GetHeaderChat(CmdFreeID, i);
    AppendSn(r, sn);
    AppendSignature(r);
    rq.push_back(std::move(r));
  }
  // Has the same value as the last argument of the send below; the two change together in each
  // command here.
  lastOverWebsocket = true;
  auto results = Novka.SendRequestToSpecificNSCommon(ctx, rq, std::nullopt, true);
  // A body of other than 16 bytes is no number: that server counts as an error, without a value.
  auto common = CommonSuccessFunction();
  SuccessFunc parser = [common](const Context& c, int idx, int status, std::vector<Zelmark>* coins, const Bytes& reply) {
    auto out = common(c, idx, status, coins, reply);
    // Turning such a reply into an error here, before the codes are counted, means that the quorum
    // below counts only servers whose number can be used.
    if (out.first == CodePass && (!out.second || out.second->size() != 16)) {
      logger::L(c).Errorf("Novka{} freeid answered {} bytes instead of 16", idx, out.second ? out.second->size() : 0);
      return std::pair<int, Value>{CodeError, std::nullopt};
    }
    return out;
  };
  auto g = ProcessGenericResponsesCommonB(ctx, nullptr, results, parser);
  Novka.CloseConnections();
  // 13 is the smallest majority of 25.
  if (CountPass(g.PownArray) < 13) {
    L.Errorf("Not enough valid responses. Quorum is not reached");
    return Fail(4100, "error");
  }
  FreecoinOutput out;
  // Position i belongs to server i. A server without a value gets 32 zeros, as long as the hex
  // text of 16 bytes, so up to 12 entries can be such fillers even on success.
  for (size_t i = 0; i < out.Ans.size(); i++)
    out.Ans[i] = g.Values[i] ? utils::ToHex(*g.Values[i]) : std::string(32, '0');
  return out;
}

// ---- detect ---------------------------------------------------------------------------------

zm::Result<DetectOutput> Detect::Run(const Context& ctx, std::vector<Zelmark>& coins) {
  const auto& L = logger::L(ctx);
  L.Debugf("Detecting {} notes (1 notes per packet)", coins.size());
  if (coins.empty()) {
    L.Errorf("No coins to detect");
    return Fail(4192, "No coins to detect");
  }
  return ProcessDetect(ctx, coins);
}

zm::Result<DetectOutput> Detect::ProcessDetect(const Context& ctx, std::vector<Zelmark>& coins) {
  const auto& L = logger::L(ctx);
  auto rq = CoinRequests(CmdDetect, coins);
  if (!rq) return Fail(rq.error());
  lastOverWebsocket = true;
  auto results = Novka.SendRequestToSpecificNSCommon(ctx, *rq, std::nullopt, true);
  // The coins are passed in so that the replies can set their statuses, which the loop below
  // grades and prints.
  auto g = ProcessGenericResponses(ctx, &coins, results, CommonMixedSuccessFunction());
  Novka.CloseConnections();
  // Without a quorum the coins are not graded here, and the error carries the servers' own
  // failures as details.
  if (CountPass(g.PownArray) < 13) {
    L.Errorf("Not enough valid responses. Quorum is not reached");
    return std::unexpected(
        perror::NewWithDetails(4104, "Not enough valid responses from the NOVKA servers", GetErrorsFromResults(results)));
  }
  DetectOutput out;
  for (auto& c : coins) {
    // Grading has to come before the switch and the status text, which both read its outcome.
    c.Grade();
    std::string pown;
    for (int s : c.Statuses) pown += chatcoin::StatusLetter(s);
    L.Debugf("Coin #{}: {} ({})", c.Sn, c.GetGradeStatusString(), pown);
    out.TotalCoins++;
    // Every coin lands in exactly one branch, so the five totals add up to TotalCoins.
    switch (c.gradeStatus) {
      case chatcoin::GradeAuthentic: out.TotalAuthentic++; break;
      case chatcoin::GradeFracked: out.TotalFracked++; break;
      case chatcoin::GradeLimbo: out.TotalLimbo++; break;
      case chatcoin::GradeCounterfeit: out.TotalCounterfeit++; break;
      default: out.TotalUnknown++; break;
    }
    out.Coins.push_back({c.Sn, pown, c.GetGradeStatusString()});
  }
  return out;
}

// ---- getticket ------------------------------------------------------------------------------

std::pair<int, Value> GetTicket::ReadTicket(const Context& ctx, int idx, const Bytes& body) const {
  // A ticket is the first 4 bytes of the body. When fewer came with the reply, the rest is read
  // from the server's connection, which must therefore still be open: a body of 1 byte leads to a
  // read of 3. Bytes beyond the fourth are not used here; the mixed case takes them from its own
  // copy of the body.
  const auto& L = logger::L(ctx);
  Bytes b = body;
  L.Debugf("Ticket. Need more {} bytes to process. Received {} extra bytes", 4, b.size());
  if (b.size() < 4) {
    L.Debugf("Will download more {} bytes", 4 - b.size());
    auto extra = Novka.ReadBytesFromDA(ctx, idx, 4 - b.size());
    // A timeout is kept apart from other failures, so the server is reported as not replying and
    // not as faulty.
    if (extra.ErrCode == ERR_TIMEOUT) {
      L.Errorf("Timeout while reading ticket bytes");
      return {CodeNoReply, std::nullopt};
    }
    if (extra.ErrCode != ERR_NONE) {
      L.Errorf("Error while reading ticket bytes");
      return {CodeError, std::nullopt};
    }
    L.Debugf("Read Ticket bytes: {}", extra.Data.size());
    b.insert(b.end(), extra.Data.begin(), extra.Data.end());
  }
  L.Debugf("Processing extra data {} bytes", b.size());
  // Catches a read that reported no error but brought too few bytes, before the copy below takes
  // four.
  if (b.size() < 4) {
    L.Errorf("Invalid ticket length {}", b.size());
    return {CodeError, std::nullopt};
  }
  return {CodePass, Bytes(b.begin(), b.begin() + 4)};
}

SuccessFunc GetTicket::MixedGetTicketSuccessFunction() const {
  // The function keeps a pointer to this object for reading more bytes, so it must not be used
  // after the object is gone.
  return [this](const Context& ctx, int idx, int status, std::vector<Zelmark>* coins, const Bytes& reply) {
    const auto& L = logger::L(ctx);
    Bytes body = Body(reply);
    switch (status) {
      case 241: {
        L.Debugf("Novka{} AllPass Status {}", idx, status);
        auto t = ReadTicket(ctx, idx, body);
        if (t.first == CodePass) {
          L.Debug("Got ticket");  // the ticket itself never reaches a log line
        } else {
          L.Errorf("Failed to read ticket for mixed results. Novka {}", idx);
        }
        return t;
      }
      case 243: {
        L.Debugf("Novka{} Mix Status {}. Reading ticket firts", idx, status);
        // The ticket stands before the per-coin results, so it has to be taken off first, whether
        // it came with the reply or must still be read.
        auto t = ReadTicket(ctx, idx, body);
        if (t.first != CodePass) {
          L.Errorf("Failed to read ticket for mixed results. Novka {}", idx);
          return t;
        }
        // Only what follows the ticket is passed on: a body of 10 bytes leaves 6. If the body held
        // no more than the ticket, the results start out empty.
        Bytes rest = body.size() > 4 ? Bytes(body.begin() + 4, body.end()) : Bytes{};
        int code = ReadMixedResultsAndUpdateCoins(ctx, idx, coins, rest, false);
        // The code comes from the per-coin results, the value from the ticket.
        return std::pair<int, Value>{code, t.second};
      }
      case 242:
        L.Errorf("Novka{} AllFail Status {}", idx, status);
        return std::pair<int, Value>{CodeFail, std::nullopt};
      case 34:
        L.Errorf("NOVKA{} ({}) GetTicket. Encryption Error", idx, CommandOf(idx));
        return std::pair<int, Value>{CodeError, std::nullopt};
      default:
        L.Errorf("Novka{} Invalid Status {}", idx, status);
        return std::pair<int, Value>{CodeError, std::nullopt};
    }
  };
}

zm::Result<std::array<std::string, TOTAL_NOVKAS>> GetTicket::ProcessGetTicket(const Context& ctx,
                                                                           std::vector<Zelmark>& coins) {
  const auto& L = logger::L(ctx);
  auto rq = CoinRequests(CmdGetTicket, coins);
  if (!rq) return Fail(rq.error());
  lastOverWebsocket = false;
  auto results = Novka.SendRequestToSpecificNSCommon(ctx, *rq, std::nullopt, false);
  auto g = ProcessGenericResponses(ctx, &coins, results, MixedGetTicketSuccessFunction());
  // Closing earlier would break ReadTicket, which may still read from a connection while the
  // replies are processed.
  Novka.CloseConnections();
  if (CountPass(g.PownArray) < 13) {
    L.Errorf("Not enough valid responses. Quorum is not reached");
    return Fail(4100, "error");
  }
  // Each ticket is 8 hex digits at its server's index. A server that gave none leaves an empty
  // string, which ProcessLoftraFix accepts.
  std::array<std::string, TOTAL_NOVKAS> tickets;
  for (size_t i = 0; i < tickets.size(); i++)
    if (g.Values[i]) tickets[i] = utils::ToHex(*g.Values[i]);
  L.Debug("GetTicket Results");
  return tickets;
}

// All coins go out in one batch, so a success adds one set of 25 tickets. An error of the batch is
// passed on as it is.
zm::Result<GetTicketOutput> GetTicket::Run(const Context& ctx, std::vector<Zelmark>& coins) {
  const auto& L = logger::L(ctx);
  L.Debugf("Getting ticketis {} notes (1 notes per packet)", coins.size());
  auto batch = ProcessGetTicket(ctx, coins);
  if (!batch) {
    L.Errorf("Failed to process batch: {}", batch.error().Message);
    return Fail(batch.error());
  }
  GetTicketOutput out;
  out.Tickets.push_back(*batch);
  return out;
}

// ---- fix2 -----------------------------------------------------------------------------------

SuccessFunc Fix::FixOneSuccessFunction() const {
  return [this](const Context& ctx, int idx, int status, std::vector<Zelmark>* coins, const Bytes& reply) {
    const auto& L = logger::L(ctx);
    switch (status) {
      case 241:
        L.Debugf("NOVKA{} ({}) AllPass Status {}", idx, CommandOf(idx), status);
        return std::pair<int, Value>{CodePass, std::nullopt};
      case 242:
        L.Errorf("NOVKA{} ({}) AllFail Status {}", idx, CommandOf(idx), status);
        return std::pair<int, Value>{CodeFail, std::nullopt};
      case 243: {
        L.Debugf("NOVKA{} ({}) Mix Status {}", idx, CommandOf(idx), status);
        // Without coins there is nowhere to write per-coin results, so a mixed reply counts as a
        // pass.
        if (!coins || coins->empty()) return std::pair<int, Value>{CodePass, std::nullopt};
        return std::pair<int, Value>{ReadMixedResultsAndUpdateCoins(ctx, idx, coins, Body(reply), false), std::nullopt};
      }
      case 34:
        L.Errorf("NOVKA{} ({}) Encryption Error", idx, CommandOf(idx));
        return std::pair<int, Value>{CodeError, std::nullopt};
      default:
        L.Errorf("NOVKA{} ({}) Invalid Status {}", idx, CommandOf(idx), status);
        return std::pair<int, Value>{CodeError, std::nullopt};
    }
  };
}

// Sends the coin's serial number, its number for server r and all 25 tickets to server r alone.
// The result is true or an error, never false. The coin changes only when the server clearly
// accepts or refuses; an unbuilt request, no reply or an invalid status leaves it as it was.
zm::Result<bool> Fix::ProcessLoftraFix(const Context& ctx, int r, Zelmark& coin,
                                   const std::array<std::string, TOTAL_NOVKAS>& tickets, int) {
  const auto& L = logger::L(ctx);
  L.Debugf("Fixing  sn {} on novka {}", coin.Sn, r);
  // Guards the uses of r as an index below.
  if (r < 0 || r >= TOTAL_NOVKAS) return Fail(4191, "Invalid status from NOVKA");
  std::vector<Bytes> rq(TOTAL_NOVKAS);
  Bytes b = GetHeaderChat(CmdFix2, r);
  AppendSn(b, coin.Sn);
  auto an = utils::FromHex(coin.Ans[static_cast<size_t>(r)]);
  if (!an || an->size() != 16) {
    // The number itself is a secret: neither the log line nor the error quotes it.
    L.Errorf("Failed to decode PG: {}", an ? std::string("wrong length") : an.error().Message);
    return Fail(4120, "Failed to decode PG: " + (an ? std::string("wrong length") : an.error().Message));
  }
  b.insert(b.end(), an->begin(), an->end());
  // Tickets are told apart by position alone, 4 bytes per server. A missing one must therefore
  // still fill its place, or all later tickets would move to the wrong server.
  for (const auto& t : tickets) {
    auto d = utils::FromHex(t);
    if (!t.empty() && d && d->size() == 4) {
      b.insert(b.end(), d->begin(), d->end());
    } else {
      b.insert(b.end(), 4, 0);  // an empty (or unreadable) ticket is four zero bytes
    }
  }
  // The finished frame is 38 + 3 + 16 + 25 * 4 + 2 = 159 bytes.
  AppendSignature(b);
  rq[static_cast<size_t>(r)] = std::move(b);
  UpdateHeaderUdpPackets(rq);
  lastOverWebsocket = false;
  // rq has a slot for every server, but only slot r is filled and only r is asked.
  auto results = Novka.SendRequestToSpecificNSCommon(ctx, rq, std::vector<int>{r}, false);
  auto g = ProcessGenericResponses(ctx, nullptr, results, FixOneSuccessFunction());
  Novka.CloseConnections();
  int code = g.PownArray[static_cast<size_t>(r)];
  if (code == CodePass || code == CodeFail) {
    // A refusal is recorded too: the coin gets a fail at r and a new grade before the error is
    // returned, so a caller that keeps coins has a change to store even then.
    coin.Statuses[static_cast<size_t>(r)] = code == CodePass ? chatcoin::StatusPass : chatcoin::StatusFail;
    coin.Grade();
    std::string pown;
    for (int s : coin.Statuses) pown += chatcoin::StatusLetter(s);
    L.Debugf("Fix done for zm {}: {}. Result: {}", coin.Sn, pown, coin.GetGradeStatusString());
    if (code == CodePass) {
      L.Debugf("Fixed successfully on r{}", r);
      return true;
    }
    return Fail(4191, "Failed to fix");
  }
  L.Errorf("Failed to fix coins on novka {}. Status {}", r, code);
  return Fail(4191, "Invalid status from NOVKA");
}

}  // namespace zm::chatnovka
