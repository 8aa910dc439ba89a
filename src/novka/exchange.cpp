/*
 * Builds and sends the requests of group 11 that reserve a locker, check a deposit, withdraw and
 * ask for a rate, with the same body for every server. The depository commands check the locker
 * code, call Prepare for the health check and the encryption coin, decode their hex fields, and
 * pass the finished body to SendDepository. What counts as success differs: a reservation needs a
 * quorum, a check or withdrawal needs one passing server, and a rate needs 13 equal votes.
 * Everything is kept in local variables, so one call leaves nothing behind for the next.
 */
#include "novka/exchange.hpp"

#include <map>

#include "novka/cmdkit.hpp"
#include "packet/encryption.hpp"
#include "utils/utils.hpp"

namespace zm::novka {

namespace {

// Writes the bare characters without a length or terminator, so the order of the calls alone fixes
// where a field lies in the body.
void PutText(packet::Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

void PutU64(packet::Bytes& b, uint64_t v) {
  // Highest byte first: 300 is written as six zero bytes, then 01 2C. The counter has to be
  // signed, since the loop ends when it reaches -8.
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// The parser the three depository commands share.
std::pair<int, std::any> DepositoryReply(const Context& ctx, const Servant& s, const packet::Response& r) {
  const auto& L = logger::L(ctx);
  const int i = r.Header.NovkaID;
  const int st = r.Header.Status;
  // Status 150 becomes untried rather than error, which lets DepositoryError tell a pending
  // request from a failed one. Status 34 has the same result as the default and differs only in
  // its log line.
  switch (st) {
    case 241:
    case 250:
      L.Debugf("Novka{} AllOK  {}", i, st);
      return {zelmark::StatusPass, {}};
    case 150:
      L.Errorf("Novka{} Waiting {}", i, st);
      return {zelmark::StatusUntried, {}};
    case 34:
      L.Errorf("NOVKA{} ({}) Encryption Error", i, s.CommandOf(i));
      return {zelmark::StatusError, {}};
    default:
      L.Errorf("Novka{} Invalid Status {}", i, st);
      return {zelmark::StatusError, {}};
  }
}

// The health check and the encryption coin every exchange command takes first; an error, or the
// coin (none when the requests go without one).
zm::Result<std::optional<Zelmark>> Prepare(const Context& ctx) {
  // Health is checked first, so no coin is looked for when the command is going to be refused
  // anyway.
  if (auto r = CheckHealthy(ctx); !r) return Fail(r.error());
  auto coin = packet::GetEncryptionCoin(ctx);
  // A failure to take the coin ends the command. Only a successful result that holds no coin lets
  // the requests go without one.
  if (!coin) return Fail(coin.error());
  return std::move(*coin);
}

zm::Result<packet::Bytes> DecodeReceipt(const Context& ctx, const std::string& receiptID) {
  auto r = utils::FromHex(receiptID);
  if (!r) {
    logger::L(ctx).Errorf("Failed to decode receiptID: {}", r.error().Message);
    return Fail(r.error());
  }
  return std::move(*r);
}

std::vector<Result> SendSame(const Context& ctx, Servant& s, uint8_t command, const packet::Bytes& body,
                             const std::optional<Zelmark>& coin) {
  auto packets = SameBodyPackets(ctx, 11, command, body, coin ? &*coin : nullptr);
  return s.Novka.SendRequest(ctx, packets);
}

// Checks that the body fits, sends it to every server under the command's code and reads the
// replies with the depository's status rule.
zm::Result<GenericResponses> SendDepository(const Context& ctx, Servant& s, uint8_t command,
                                            const packet::Bytes& body, const std::optional<Zelmark>& coin) {
  // Checked before SendSame, so a body that is too large reaches no server at all.
  if (auto r = CheckPayloadFits(ctx, body.size()); !r) return Fail(r.error());
  auto results = SendSame(ctx, s, command, body, coin);
  std::vector<Zelmark> none;
  return s.ProcessGenericResponses(ctx, none, results,
                                   [&s](const Context& c, std::vector<Zelmark>&, const packet::Response& r) {
                                     return DepositoryReply(c, s, r);
                                   });
}

// At least one server passed, else the agreement error.
zm::Result<> AnyPassed(const Context& ctx, const GenericResponses& g) {
  const auto& L = logger::L(ctx);
  bool any = false;
  // The loop does not stop at the first pass, so the log gets one line for each passing server.
  // One pass and 24 errors still count as success.
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    if (g.Statuses[i] != zelmark::StatusPass) continue;
    L.Debug("Success!");
    any = true;
  }
  if (any) {
    L.Debug("Done");
    return {};
  }
  L.Errorf("Not enough valid responses");
  return Fail(DepositoryError(g.Statuses, g.StatusBytes));
}

}  // namespace

zm::Result<packet::Bytes> CodeField(const std::string& code) {
  // A longer code is refused and not cut, because a cut code would be a different one. A shorter
  // code is filled with zero bytes: "AB" becomes 41 42 and 14 zeros, so the next field starts at
  // offset 16 whatever the code's length.
  if (code.size() > kCodeFieldSize) return Fail(4100, "The locker code is longer than 16 bytes");
  packet::Bytes b(code.begin(), code.end());
  b.resize(kCodeFieldSize, 0);
  return b;
}

ProgramError DepositoryError(std::span<const int> statuses, std::span<const int> statusBytes) {
  // "Waiting" needs two things: no status other than pass or untried, and at least one untried
  // server that really answered 150. With 3 passes and 22 untried servers, one of them with byte
  // 150, the error is 4104; if one of the 22 is an error instead, the general agreement error is
  // built.
  bool onlyWaitsAndPasses = true, waiting = false;
  for (size_t i = 0; i < statuses.size(); i++) {
    if (statuses[i] != zelmark::StatusPass && statuses[i] != zelmark::StatusUntried) onlyWaitsAndPasses = false;
    // Untried alone is not enough, since the status does not show that the server answered 150. An
    // index past the end of statusBytes counts as no such answer.
    if (statuses[i] == zelmark::StatusUntried && i < statusBytes.size() && statusBytes[i] == 150) waiting = true;
  }
  if (onlyWaitsAndPasses && waiting) return perror::New(4104, "Waiting");
  return NewNOVKAErrorIgnoreUntried(statuses, statusBytes);
}

ReserveLocker NewReserveLocker(tasks::ProgressChan p) { return NewCommand<ReserveLocker>(std::move(p)); }
CheckDepository NewCheckDepository(tasks::ProgressChan p) { return NewCommand<CheckDepository>(std::move(p)); }
WithdrawFromDepository NewWithdrawFromDepository(tasks::ProgressChan p) {
  return NewCommand<WithdrawFromDepository>(std::move(p));
}
GetRate NewGetRate(tasks::ProgressChan p) { return NewCommand<GetRate>(std::move(p)); }

// Gives the same verdict as the lambda in SendDepository, as both go through DepositoryReply. A
// change to the status rule belongs there, so that the two stay equal.
std::pair<int, std::any> ReserveLocker::ReserveLockerSuccessFunction(const Context& ctx, std::vector<Zelmark>&,
                                                                     const packet::Response& r) const {
  return DepositoryReply(ctx, *this, r);
}
std::pair<int, std::any> CheckDepository::CheckDepositorySuccessFunction(const Context& ctx, std::vector<Zelmark>&,
                                                                         const packet::Response& r) const {
  return DepositoryReply(ctx, *this, r);
}
std::pair<int, std::any> WithdrawFromDepository::WithdrawFromDepositorySuccessFunction(
    const Context& ctx, std::vector<Zelmark>&, const packet::Response& r) const {
  return DepositoryReply(ctx, *this, r);
}

std::pair<int, std::any> GetRate::GetRateSuccessFunction(const Context& ctx, std::vector<Zelmark>&,
                                                         const packet::Response& r) const {
  const auto& L = logger::L(ctx);
  const int i = r.Header.NovkaID;
  // Only 250 passes here; 241, which the depository commands accept, is an error. The body is kept
  // unchecked, and Run tests its length before counting it.
  if (r.Header.Status == 250) {
    L.Debugf("Novka{} AllOK  {}", i, r.Header.Status);
    return {zelmark::StatusPass, r.Data};
  }
  if (r.Header.Status == 34) {
    L.Errorf("NOVKA{} ({}) Encryption Error", i, CommandOf(i));
  } else {
    L.Errorf("Novka{} Invalid Status {}", i, r.Header.Status);
  }
  return {zelmark::StatusError, {}};
}

zm::Result<ReserveLockerOutput> ReserveLocker::Run(const Context& ctx, const std::string& code,
                                                   const std::string& ticker, uint64_t amount,
                                                   const std::string& receiptID, const std::string& tag) {
  const auto& L = logger::L(ctx);
  L.Debug("ReserveLocker");
  // The code is checked before Prepare, so one that is too long costs neither a health check nor
  // an encryption coin.
  auto field = CodeField(code);
  if (!field) return Fail(field.error());
  auto coin = Prepare(ctx);
  if (!coin) return Fail(coin.error());
  auto receipt = DecodeReceipt(ctx, receiptID);
  if (!receipt) return Fail(receipt.error());
  // The body holds the code field, ticker, amount, a length byte with its 32 bytes, receipt and
  // tag, in this order. With a 3-byte ticker, a 16-byte receipt and a 4-byte tag that makes 16 + 3
  // + 8 + 1 + 32 + 16 + 4 = 80 bytes.
  packet::Bytes b = std::move(*field);
  PutText(b, ticker);
  PutU64(b, amount);
  // The byte 32 announces the 32 zero bytes that follow, in the same place where
  // WithdrawFromDepository writes the address length and the address. The two numbers belong
  // together.
  b.push_back(32);
  b.insert(b.end(), 32, 0);
  b.insert(b.end(), receipt->begin(), receipt->end());
  PutText(b, tag);
  auto sent = SendDepository(ctx, *this, 110, b, *coin);
  if (!sent) return Fail(sent.error());
  const GenericResponses& g = *sent;
  // A single pass is not enough for a reservation. With 12 passes and 13 servers that answered
  // 150, the quorum is missed and DepositoryError reports "Waiting".
  if (IsQuorumCollected(g.Statuses)) {
    L.Debug("Done");
    return ReserveLockerOutput{};
  }
  L.Errorf("Not enough valid responses");
  return Fail(DepositoryError(g.Statuses, g.StatusBytes));
}

zm::Result<CheckDepositoryOutput> CheckDepository::Run(const Context& ctx, const std::string& code,
                                                       const std::string& ticker, const std::string& txn,
                                                       const std::string& receiptID, const std::string& tag) {
  const auto& L = logger::L(ctx);
  // The locker code opens the locker: the line keeps its words and drops it.
  L.Debugf("CheckDepository for Deposit tx {}, locker , receipt {}", txn, receiptID);
  auto field = CodeField(code);
  if (!field) return Fail(field.error());
  auto coin = Prepare(ctx);
  if (!coin) return Fail(coin.error());
  auto tx = utils::FromHex(txn);
  if (!tx) {
    L.Errorf("Failed to decode transactionID: {}", tx.error().Message);
    return Fail(tx.error());
  }
  auto receipt = DecodeReceipt(ctx, receiptID);
  if (!receipt) return Fail(receipt.error());
  // The transaction bytes come straight after the ticker and the receipt straight after them,
  // without an amount or length byte as in the other two depository bodies.
  packet::Bytes b = std::move(*field);
  PutText(b, ticker);
  b.insert(b.end(), tx->begin(), tx->end());
  b.insert(b.end(), receipt->begin(), receipt->end());
  PutText(b, tag);
  auto sent = SendDepository(ctx, *this, 111, b, *coin);
  if (!sent) return Fail(sent.error());
  const GenericResponses& g = *sent;
  // One passing server settles the check, where ReserveLocker asks for a quorum.
  if (auto r = AnyPassed(ctx, g); !r) return Fail(r.error());
  return CheckDepositoryOutput{};
}

zm::Result<WithdrawFromDepositoryOutput> WithdrawFromDepository::Run(const Context& ctx, const std::string& code,
                                                                     const std::string& ticker,
                                                                     const std::string& address,
                                                                     const std::string& receiptID,
                                                                     const std::string& tag, uint64_t cost) {
  const auto& L = logger::L(ctx);
  L.Debug("WithdrawFromDepository");
  auto field = CodeField(code);
  if (!field) return Fail(field.error());
  // The length is sent as a single byte. Without this limit the cast below would turn a length of
  // 256 into 0, and the body would no longer match its own length byte.
  if (address.size() > kMaxAddressSize) return Fail(4100, "The address is longer than 255 bytes");
  auto coin = Prepare(ctx);
  if (!coin) return Fail(coin.error());
  auto receipt = DecodeReceipt(ctx, receiptID);
  if (!receipt) return Fail(receipt.error());
  packet::Bytes b = std::move(*field);
  PutText(b, ticker);
  PutU64(b, cost);
  // The length byte tells where the address ends and the receipt starts: an address of 34
  // characters is written as the byte 34 and then the 34 characters.
  b.push_back(static_cast<uint8_t>(address.size()));
  PutText(b, address);
  b.insert(b.end(), receipt->begin(), receipt->end());
  PutText(b, tag);
  auto sent = SendDepository(ctx, *this, 112, b, *coin);
  if (!sent) return Fail(sent.error());
  const GenericResponses& g = *sent;
  if (auto r = AnyPassed(ctx, g); !r) return Fail(r.error());
  return WithdrawFromDepositoryOutput{};
}

zm::Result<GetRateOutput> GetRate::Run(const Context& ctx, const std::string& ticker) {
  const auto& L = logger::L(ctx);
  L.Debugf("GetRate for {}", ticker);
  auto coin = Prepare(ctx);
  if (!coin) return Fail(coin.error());
  packet::Bytes b(ticker.begin(), ticker.end());
  // SendDepository would make this check, but its parser drops the reply bodies. The rate is in
  // the body, so this command checks the size and reads the replies itself.
  if (auto r = CheckPayloadFits(ctx, b.size()); !r) return Fail(r.error());
  auto results = SendSame(ctx, *this, 114, b, *coin);
  std::vector<Zelmark> none;
  auto g = ProcessGenericResponses(ctx, none, results, [this](const Context& c, std::vector<Zelmark>& cs,
                                                              const packet::Response& r) {
    return GetRateSuccessFunction(c, cs, r);
  });
  // First of two hurdles: enough servers must pass at all. The votes below then decide whether
  // enough of them agree on one rate.
  if (!IsQuorumCollected(g.Statuses)) {
    L.Errorf("Not enough valid responses");
    return Fail(NewNOVKAError(g.Statuses, g.StatusBytes));
  }
  std::map<uint64_t, int> votes;
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    const packet::Bytes* body = g.Statuses[i] == zelmark::StatusPass ? BodyOf(g.Data[i]) : nullptr;
    if (!body) {
      L.Debugf("NOVKA{} returned no valid data", i);
      continue;
    }
    // A rate is exactly 8 bytes. A body of another length loses its vote, although its server
    // counted towards the quorum above.
    if (body->size() != 8) {
      L.Debugf("NOVKA{} returned incorrect data", i);
      continue;
    }
    uint64_t rate = 0;
    // Reads the highest byte first: 00 00 00 00 00 00 01 2C gives 1 * 256 + 44 = 300.
    for (uint8_t x : *body) rate = rate << 8 | x;
    L.Debugf("NOVKA{}: Rate is {}", i, rate);
    votes[rate]++;
  }
  GetRateOutput out;
  for (const auto& [rate, n] : votes) {
    L.Debugf("Rate {}, votes {}", rate, n);
    // Two rates cannot both have 13 of 25 votes, so neither the order of the map nor the early
    // break affects the choice. A split of 12, 12 and 1 chooses nothing.
    if (n >= 13) {
      out.Rate = rate;
      L.Debugf("Chosen rate {}", rate);
      break;
    }
  }
  // Zero stands for "no rate chosen", so 13 votes for a rate of 0 end in this error as well.
  if (out.Rate == 0) {
    L.Errorf("All NOVKA returned different rates");
    return Fail(4104, "Rate quorum error");
  }
  L.Debug("Done");
  return out;
}

}  // namespace zm::novka
