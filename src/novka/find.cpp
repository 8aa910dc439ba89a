#include "novka/find.hpp"

#include "novka/cmdkit.hpp"
#include "novka/health.hpp"

namespace zm::novka {

Find NewFind(tasks::ProgressChan progress) { return NewCommand<Find>(std::move(progress)); }

std::pair<int, std::any> Find::FindSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                   const packet::Response& r) const {
  const auto& L = logger::L(ctx);
  const int i = r.Header.NovkaID;
  const int st = r.Header.Status;
  if (i >= TOTAL_NOVKAS) {
    L.Errorf("NOVKA{} Invalid Status {}", i, st);
    return {zelmark::StatusError, {}};
  }
  auto takePan = [&](Zelmark& c) {
    L.Debugf("SET ANS for {}", c.Sn);
    c.SetAn(i, c.Pans[i]);
    L.Debugf("SET ANS {} to PANS", c.Sn);
  };
  switch (st) {
    case 208:
    case 242:
      L.Errorf("Novka{} AllFail Status {}", i, st);
      SetCoinsStatus(coins, i, zelmark::StatusFail);
      return {zelmark::StatusPass, {}};
    case 209:
      L.Debugf("Novka{} AllAN Status {}", i, st);
      SetCoinsStatus(coins, i, zelmark::StatusPass);
      return {zelmark::StatusPass, {}};
    case 210:
      L.Debugf("NOVKA{} AllPAN. PANs ARE VALID Status {}", i, st);
      for (auto& c : coins) {
        c.SetDetectStatus(i, zelmark::StatusPass);
        takePan(c);
      }
      return {zelmark::StatusPass, {}};
    case 211: {
      if (r.Data.size() != coins.size()) {
        L.Errorf("Invalid length from NOVKA{} for mixed status: {}. No of coins: {}", i, r.Data.size(), coins.size());
        SetCoinsStatus(coins, i, zelmark::StatusError);
        return {zelmark::StatusError, {}};
      }
      L.Debugf("NOVKA{} Mix Status {}", i, st);
      for (size_t k = 0; k < coins.size(); k++) {
        auto& c = coins[k];
        uint8_t v = r.Data[k];
        const char* word = "error";
        switch (v) {
          case 0:
            word = "fail";
            c.SetDetectStatus(i, zelmark::StatusFail);
            break;
          case 1:
            word = "pass:an";
            c.SetDetectStatus(i, zelmark::StatusPass);
            break;
          case 2:
            word = "pass:pan";
            c.SetDetectStatus(i, zelmark::StatusPass);
            takePan(c);
            break;
          default:
            c.SetDetectStatus(i, zelmark::StatusError);
            break;
        }
        L.Debugf("NOVKA{} Coin {:x}:{} returned as {}. Result {}", i, c.Denomination, c.Sn, v, word);
      }
      return {zelmark::StatusPass, {}};
    }
    case 34:
      L.Errorf("NOVKA{} Encryption Error", i);
      SetCoinsStatus(coins, i, zelmark::StatusError);
      return {zelmark::StatusError, {}};
    default:
      L.Errorf("NOVKA{} Invalid Status {}", i, st);
      SetCoinsStatus(coins, i, zelmark::StatusError);
      return {zelmark::StatusError, {}};
  }
}

BatchOutcome<FindResult> Find::ProcessFind(const Context& ctx, std::vector<Zelmark>& batch) {
  const auto& L = logger::L(ctx);
  L.Debugf("Finding {} notes", batch.size());
  auto coin = ExchangeEncryptionCoin(ctx);
  const Zelmark* cp = coin ? &*coin : nullptr;
  std::vector<packet::RequestPacket> packets;
  packets.reserve(TOTAL_NOVKAS);
  for (int r = 0; r < TOTAL_NOVKAS; r++) {
    packet::Bytes b;
    b.reserve(batch.size() * kFindCoinBytes);
    for (const auto& c : batch) {
      L.Debugf("R{} coin {:x}:{} an, pan", r, c.Denomination, c.Sn);
      body::CoinID(b, c);
      body::Number(b, c.Ans[r]);
      body::Number(b, c.Pans[r]);
    }
    packets.push_back(packet::NewRequestPacket(ctx, r, 2, 60, b, cp));
  }
  auto results = Novka.SendRequestToSpecificNSCommon(ctx, packets, std::nullopt);
  return Account(ctx, batch, results);
}

BatchOutcome<FindResult> Find::Account(const Context& ctx, std::vector<Zelmark>& batch,
                                       const std::vector<Result>& results) const {
  const auto& L = logger::L(ctx);
  BatchOutcome<FindResult> o;
  o.Error = ReadBatchReplies(ctx, *this, batch, results,
                             [this](const Context& c, std::vector<Zelmark>& coins, const packet::Response& r) {
                               return FindSuccessFunction(c, coins, r);
                             });
  L.Debug("Find Results");
  for (auto& c : batch) {
    c.Grade();
    L.Debugf("Coin {:x}:{}: {} ({})", c.Denomination, c.Sn, c.GetGradeStatusString(), c.GetPownString());
    if (c.IsAuthentic()) o.Output.CoinsFixed += c.GetValue();
  }
  return o;
}

zm::Result<FindResult> Find::Run(const Context& ctx, std::vector<Zelmark>& coins) {
  const auto& L = logger::L(ctx);
  L.Debugf("Finding {} notes", coins.size());
  if (auto h = RequireHealthy(ctx); !h) return Fail(h.error());
  FindResult out;
  for (const auto& r : FindBatches(coins)) {
    L.Debugf("coins slice {}:{}, Processing {} notes", r.Begin, r.End, r.Size());
    auto batch = TakeBatch(coins, r);
    auto b = ProcessFind(ctx, batch);
    if (b.Error) L.Errorf("Failed to process batch: {}", b.Error->Message);
    L.Debugf("Batch Function {}", batchFunction ? "installed" : "none");
    if (batchFunction) {
      if (auto e = batchFunction(ctx, batch); !e) L.Errorf("Failed to call batch function:{}", e.error().Message);
    }
    out.CoinsFixed += b.Output.CoinsFixed;
    PutBatch(coins, r, batch);
  }
  return out;
}

}  // namespace zm::novka
