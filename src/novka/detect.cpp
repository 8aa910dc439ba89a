/*
 * Takes a list of coins to the servers batch by batch and grades every coin from the replies. Run
 * plans the batches and passes each one to Exchange, which sends the packets and lets Account read
 * the replies, grade and total. A sum that fails on some server sends its batch through
 * CheckEachCoin, which repeats it with the single numbers. Each batch is worked on in its own
 * vector and written back with PutBatch, which is how its results reach the caller's list. The
 * flag sum_ selects the command code, the body layout and the batch plan.
 */
#include "novka/detect.hpp"

#include <future>
#include <system_error>

#include "config/config.hpp"
#include "novka/cmdkit.hpp"

namespace zm::novka {

nlohmann::ordered_json DetectOutput::ToJson() const {
  nlohmann::ordered_json j;
  PutGradeTotals(j, *this);
  // Set to an array first, because a list without coins would otherwise be written as null instead
  // of [].
  j["coins"] = nlohmann::ordered_json::array();
  for (const auto& c : Coins) j["coins"].push_back(c.ToJson());
  if (!Details) {
    j["details"] = nullptr;
  } else {
    j["details"] = nlohmann::ordered_json::array();
    for (const auto& d : *Details) j["details"].push_back(DetailsEntryJson(d));
  }
  return j;
}

Detect NewDetect(tasks::ProgressChan progress) { return NewCommand<Detect>(std::move(progress)); }

DetectSum NewDetectSum(tasks::ProgressChan progress) { return NewCommand<DetectSum>(std::move(progress)); }

std::vector<packet::Bytes> DetectCommon::Bodies(const Context& ctx, const std::vector<Zelmark>& batch) const {
  return BodiesOf(ctx, batch, sum_);
}

// Takes sum as an argument and is static because Run calls it on another thread. CheckEachCoin
// switches sum_ while such a build may still be running, so this function must not read the
// member.
std::vector<packet::Bytes> DetectCommon::BodiesOf(const Context& ctx, const std::vector<Zelmark>& batch, bool sum) {
  const auto& L = logger::L(ctx);
  std::vector<packet::Bytes> bodies(TOTAL_NOVKAS);
  std::vector<std::array<uint8_t, 16>> sums;
  if (sum) sums = GetHashValue(ctx, batch);
  for (int r = 0; r < TOTAL_NOVKAS; r++) {
    auto& b = bodies[r];
    b.reserve(batch.size() * (sum ? kDetectSumCoinBytes : kDetectCoinBytes) + (sum ? kDetectSumTailBytes : 0));
    for (const auto& c : batch) {
      // The number itself never reaches the log.
      L.Debugf("R{} coin {:x}:{} an", r, c.Denomination, c.Sn);
      body::CoinID(b, c);
      if (!sum) body::Number(b, c.Ans[r]);
    }
    // DetectSum bodies list the coin IDs and end with one 16-byte sum for the server; Detect
    // bodies put each coin's number right after its ID.
    if (sum) b.insert(b.end(), sums[r].begin(), sums[r].end());
  }
  return bodies;
}

BatchOutcome<DetectOutput> DetectCommon::ProcessBatch(const Context& ctx, std::vector<Zelmark>& batch) {
  return Exchange(ctx, batch, Bodies(ctx, batch));
}

BatchOutcome<DetectOutput> DetectCommon::Exchange(const Context& ctx, std::vector<Zelmark>& batch,
                                                  const std::vector<packet::Bytes>& bodies) {
  auto coin = ExchangeEncryptionCoin(ctx);
  // cp points into the local coin, which therefore has to live until the packets are built.
  const Zelmark* cp = coin ? &*coin : nullptr;
  // Every coin of a batch lies in one shard (the batch plan ends a batch where it changes).
  uint8_t shard = batch.empty() ? 0 : batch.back().SplitNumber;
  auto packets = ServerPackets(ctx, 1, sum_ ? 11 : 10, bodies, cp, shard);
  auto results = Novka.SendRequestToSpecificNSCommon(ctx, packets, std::nullopt);
  return Account(ctx, batch, results);
}

BatchOutcome<DetectOutput> DetectCommon::Account(const Context& ctx, std::vector<Zelmark>& batch,
                                                 const std::vector<Result>& results) const {
  const auto& L = logger::L(ctx);
  BatchOutcome<DetectOutput> o;
  // A missing quorum does not stop the grading below. The coins are still graded and listed, so
  // Run can report them next to the error.
  o.Error = ReadBatchReplies(ctx, *this, batch, results,
                             [this](const Context& c, std::vector<Zelmark>& coins, const packet::Response& r) {
                               return CommonMixedSuccessFunction(c, coins, r);
                             });
  if (sum_) {
    L.Debug("DetectSum Results");
  } else {
    L.Debug("Detect Results");
  }
  for (auto& c : batch) {
    c.Grade();
    AddByGrade(o.Output, c);
    auto co = CoinOutput::Of(c);
    L.Debugf("Coin d{:x} #{}: {} ({})", c.Denomination, c.Sn, co.Result, co.PownString);
    o.Output.Coins.push_back(std::move(co));
  }
  return o;
}

namespace {
// A sum that some server answered with a fail: one or more of the batch's coins differ on that
// server, but the sum cannot say which.
bool SumFailed(const std::vector<Zelmark>& batch) {
  for (const auto& c : batch)
    for (int s : c.Statuses)
      if (s == zelmark::StatusFail) return true;
  return false;
}
}  // namespace

BatchOutcome<DetectOutput> DetectCommon::CheckEachCoin(const Context& ctx, std::vector<Zelmark>& batch) {
  logger::L(ctx).Debugf("The sum of {} coins failed. Checking each coin", batch.size());
  BatchOutcome<DetectOutput> o;
  // With sum_ off, ProcessBatch builds bodies with single numbers and sends command 10 instead of
  // 11. It is set back at the end so that Run goes on with sums for the next batch.
  sum_ = false;
  // Bodies with a number per coin are longer than bodies with one sum, so the batch is planned
  // again and may be split into several exchanges.
  for (const auto& r : DetectBatches(batch)) {
    auto part = TakeBatch(batch, r);
    // Clears the verdicts of the failed sum. Without this, a server that stays silent in the
    // second exchange could leave its old fail on every coin.
    for (auto& c : part)
      for (int i = 0; i < TOTAL_NOVKAS; i++) c.SetDetectStatus(i, zelmark::StatusUntried);
    auto b = ProcessBatch(ctx, part);
    // The first error is kept and the remaining parts are still asked. Run then counts the whole
    // batch as unknown, including parts that were graded without trouble.
    if (b.Error && !o.Error) o.Error = b.Error;
    AddGradedTotals(o.Output, b.Output);
    for (auto& c : b.Output.Coins) o.Output.Coins.push_back(std::move(c));
    PutBatch(batch, r, part);
  }
  sum_ = true;
  return o;
}

zm::Result<DetectOutput> DetectCommon::Run(const Context& ctx, std::vector<Zelmark>& coins) {
  const auto& L = logger::L(ctx);
  auto plan = sum_ ? DetectSumBatches(coins) : DetectBatches(coins);
  size_t per = NotesPerBatch(sum_ ? MaxCoinsPerRequest(kDetectSumCoinBytes, kDetectSumTailBytes)
                                  : MaxCoinsPerRequest(kDetectCoinBytes));
  L.Debugf("Detecting {} notes ({} notes per packet)", coins.size(), per);
  if (coins.empty()) {
    L.Errorf("No coins to detect");
    return Fail(4192, "No coins to detect");
  }

  DetectOutput out;
  // The next batch's bodies are built while the servers answer the one before; its coins are
  // only read meanwhile. The encryption coin is still taken as each batch goes out.
  const bool sum = sum_;
  std::vector<Zelmark> next;
  // Declared after next and so destroyed before it. The destructor of a future from a launched
  // std::async waits for the task, so a build cannot outlive the vector it reads, even when an
  // exception leaves this function.
  std::future<std::vector<packet::Bytes>> nextBodies;
  auto prepare = [&](size_t k) {
    next = TakeBatch(coins, plan[k]);
    auto build = [&ctx, &next, sum] { return BodiesOf(ctx, next, sum); };
    try {
      nextBodies = std::async(std::launch::async, build);
    } catch (const std::system_error&) {
      // When no thread can be started, the build is deferred: it runs inside get() on this thread
      // and gives the same bodies, only without the overlap.
      nextBodies = std::async(std::launch::deferred, build);
    }
  };
  if (!plan.empty()) prepare(0);
  for (size_t k = 0; k < plan.size(); k++) {
    const auto& r = plan[k];
    L.Debugf("coins slice {}:{}, Processing {} notes", r.Begin, r.End, r.Size());
    // The build reads next by reference, so get() has to return before next is moved from and
    // refilled.
    auto bodies = nextBodies.get();
    auto batch = std::move(next);
    if (k + 1 < plan.size()) prepare(k + 1);
    auto b = Exchange(ctx, batch, bodies);
    // A failed sum never grades a coin by itself: each coin of the batch is asked about alone.
    if (sum_ && !b.Error && SumFailed(batch)) b = CheckEachCoin(ctx, batch);
    uint64_t value = zelmark::GetTotalAmount(batch);
    // The full value of a failed batch goes to unknown and its graded totals are left out, or the
    // value would be counted twice. Its coins are still listed and written back, and the loop goes
    // on with the next batch.
    if (b.Error) {
      L.Errorf("Failed to process batch: {}", b.Error->Message);
      if (!out.Details) out.Details.emplace();
      out.Details->push_back(b.Error->Details);
      out.TotalUnknown += value;
      for (auto& c : b.Output.Coins) out.Coins.push_back(std::move(c));
      PutBatch(coins, r, batch);
      continue;
    }
    // Runs only for a batch without an error. If it fails, the batch is accounted like a failed
    // exchange, although its coins were graded.
    if (batchFunction) {
      if (auto e = batchFunction(ctx, batch); !e) {
        L.Errorf("Failed to call batch function:{}", e.error().Message);
        out.TotalUnknown += value;
        if (!out.Details) out.Details.emplace();
        out.Details->push_back(GetProgramErrors(e.error()));
        for (auto& c : b.Output.Coins) out.Coins.push_back(std::move(c));
        PutBatch(coins, r, batch);
        continue;
      }
    }
    AddGradedTotals(out, b.Output);
    for (auto& c : b.Output.Coins) out.Coins.push_back(std::move(c));
    PutBatch(coins, r, batch);
  }
  // Taken from the whole list after the loop, so the total also covers batches that failed.
  out.TotalCoins = zelmark::GetTotalAmount(coins);
  return out;
}

}  // namespace zm::novka
