#include "novka/pown.hpp"

#include "novka/cmdkit.hpp"

namespace zm::novka {

nlohmann::ordered_json PownOutput::ToJson() const {
  nlohmann::ordered_json j;
  PutGradeTotals(j, *this);
  j["wrong_type"] = TotalWrongType;
  j["already_exists"] = TotalAlreadyExists;
  if (!Coins) {
    j["coins"] = nullptr;
  } else {
    j["coins"] = nlohmann::ordered_json::array();
    for (const auto& c : *Coins) j["coins"].push_back(c.ToJson());
  }
  j["details"] = nlohmann::ordered_json::array();
  for (const auto& d : Details) j["details"].push_back(DetailsEntryJson(d));
  return j;
}

Pown NewPown(tasks::ProgressChan progress) { return NewCommand<Pown>(std::move(progress)); }

std::vector<packet::Bytes> Pown::Bodies(const Context& ctx, const std::vector<Zelmark>& batch) const {
  const auto& L = logger::L(ctx);
  std::vector<packet::Bytes> bodies(TOTAL_NOVKAS);
  for (int r = 0; r < TOTAL_NOVKAS; r++) {
    auto& b = bodies[r];
    b.reserve(batch.size() * kPownCoinBytes);
    for (const auto& c : batch) {
      // Neither number reaches the log.
      L.Debugf("R{} coin {:x}:{} an, pan", r, c.Denomination, c.Sn);
      body::CoinID(b, c);
      body::Number(b, c.Ans[r]);
      body::Number(b, c.Pans[r]);
    }
  }
  return bodies;
}

BatchOutcome<PownOutput> Pown::ProcessPown(const Context& ctx, std::vector<Zelmark>& batch) {
  logger::L(ctx).Debugf("Powning slice of {} coins", batch.size());
  auto coin = ExchangeEncryptionCoin(ctx);
  const Zelmark* cp = coin ? &*coin : nullptr;
  auto bodies = Bodies(ctx, batch);
  uint8_t shard = batch.empty() ? 0 : batch.back().SplitNumber;
  auto packets = ServerPackets(ctx, 1, 20, bodies, cp, shard);
  auto results = Novka.SendRequestToSpecificNSCommon(ctx, packets, std::nullopt);
  return Account(ctx, batch, results);
}

BatchOutcome<PownOutput> Pown::Account(const Context& ctx, std::vector<Zelmark>& batch,
                                       const std::vector<Result>& results) const {
  const auto& L = logger::L(ctx);
  BatchOutcome<PownOutput> o;
  o.Output.Coins.emplace();
  o.Error = ReadBatchReplies(ctx, *this, batch, results,
                             [this](const Context& c, std::vector<Zelmark>& coins, const packet::Response& r) {
                               return CommonMixedSuccessFunction(c, coins, r);
                             });
  L.Debug("Pown Results");
  for (auto& c : batch) {
    c.Grade();
    c.SetAnsToPansIfPassed();
    AddByGrade(o.Output, c);
    auto co = CoinOutput::Of(c);
    L.Debugf("Coin d{:x} #{}: {} ({})", c.Denomination, c.Sn, co.Result, co.PownString);
    o.Output.Coins->push_back(std::move(co));
  }
  return o;
}

zm::Result<PownOutput> Pown::Run(const Context& ctx, std::vector<Zelmark>& coins) {
  const auto& L = logger::L(ctx);
  auto plan = PownBatches(coins);
  L.Debugf("Powning {} notes ({} notes per packet)", coins.size(), NotesPerBatch(MaxCoinsPerRequest(kPownCoinBytes)));
  PownOutput out;
  auto addCoins = [&out](std::vector<CoinOutput>& cs) {
    if (!out.Coins) out.Coins.emplace();
    for (auto& c : cs) out.Coins->push_back(std::move(c));
  };
  for (const auto& r : plan) {
    L.Debugf("coins slice {}:{}, Processing {} notes", r.Begin, r.End, r.Size());
    auto batch = TakeBatch(coins, r);
    auto b = ProcessPown(ctx, batch);
    uint64_t value = zelmark::GetTotalAmount(batch);
    if (b.Error) {
      // The coins are still counted by the grades their answers gave.
      L.Errorf("Failed to process batch: {}", b.Error->Message);
      out.Details.push_back(b.Error->Details);
    }
    L.Debugf("Batch Function {}", batchFunction ? "installed" : "none");
    if (batchFunction) {
      if (auto e = batchFunction(ctx, batch); !e) {
        L.Errorf("Failed to call batch function:{}", e.error().Message);
        out.TotalUnknown += value;
        out.Details.push_back(GetProgramErrors(e.error()));
        addCoins(*b.Output.Coins);
        PutBatch(coins, r, batch);
        continue;
      }
    }
    AddGradedTotals(out, b.Output);
    addCoins(*b.Output.Coins);
    PutBatch(coins, r, batch);
  }
  out.TotalCoins = zelmark::GetTotalAmount(coins);
  return out;
}

}  // namespace zm::novka
