/*
 * Builds the requests of the three locker commands, sends them to the 25 servers and turns the
 * replies into totals or a coin list. Each Run refuses bad keys and an unhealthy network before it
 * sends anything. Storing and removing work in batches, and a failed batch is logged without
 * stopping the ones after it; storing also overlaps the preparing and filing of neighbouring
 * batches with the exchange. Listing is a single exchange followed by a vote across the answers.
 * Keys, sums and PANs are indexed by server number throughout.
 */
#include "novka/locker.hpp"

#include <algorithm>
#include <map>
#include <system_error>
#include <thread>

#include "config/config.hpp"
#include "novka/cmdkit.hpp"
#include "packet/encryption.hpp"
#include "wallets/wallets.hpp"

namespace zm::novka {

namespace {

size_t RemovePerBatch() { return NotesPerBatch(MaxCoinsPerRequest(kRemoveCoinBytes, kRemoveHeadBytes)); }

// The returned function holds a reference to the servant and must not outlive it; its users create
// it from *this for one ReadBatchReplies call.
SuccessFunc Mixed(const Servant& s) {
  return [&s](const Context& c, std::vector<Zelmark>& coins, const packet::Response& r) {
    return s.CommonMixedSuccessFunction(c, coins, r);
  };
}

}  // namespace

// Later code indexes the keys by server number 0 to 24 and counts on 16 bytes in its body sizes,
// so each Run calls this before anything else can fail or be sent.
zm::Result<> CheckLockerKeys(const LockerKeys& keys) {
  if (keys.size() != TOTAL_NOVKAS) return Fail(4100, "There must be 25 locker keys");
  for (const auto& k : keys)
    if (k.size() != kLockerKeySize) return Fail(4100, "A locker key must be 16 bytes");
  return {};
}

size_t StoreSumPerBatch() { return NotesPerBatch(MaxCoinsPerRequest(kStoreSumCoinBytes, kStoreSumTailBytes)); }

std::vector<BatchRange> StoreSumBatches(std::span<const Zelmark> coins) {
  return PlanBatches(coins, StoreSumPerBatch(), false);
}
std::vector<BatchRange> RemoveBatches(std::span<const Zelmark> coins) {
  return PlanBatches(coins, RemovePerBatch(), false);
}

StoreSum NewStoreSum(tasks::ProgressChan progress) { return NewCommand<StoreSum>(std::move(progress)); }
Peek NewPeek(tasks::ProgressChan progress) { return NewCommand<Peek>(std::move(progress)); }
Remove NewRemove(tasks::ProgressChan progress) { return NewCommand<Remove>(std::move(progress)); }

// ---- StoreSum ----

std::optional<Zelmark> StoreSum::BatchCoin(const Context& ctx) const {
  if (!sharedCoin) return runCoin;
  // Only a shared coin is looked up anew. When the lookup fails or yields no coin, the one from
  // the start of the run is used again.
  if (auto c = packet::GetEncryptionCoin(ctx); c && *c) return std::move(**c);
  return runCoin;
}

// Sends one batch and adds up its coins' values as stored or failed. The coins come back graded,
// ready for filing. Error and totals are both filled, so the caller can count the coins even after
// a missed quorum.
BatchOutcome<StoreSumOutput> StoreSum::ProcessStoreSum(const Context& ctx, std::vector<Zelmark>& batch,
                                                        const LockerKeys& keys,
                                                        std::vector<std::array<uint8_t, 16>> sums) {
  const auto& L = logger::L(ctx);
  // The caller's sums are used only when there is one for each server. Otherwise, as with the
  // empty default, they are computed from the batch, whose coins must then hold their numbers.
  if (sums.size() != TOTAL_NOVKAS) sums = GetHashValue(ctx, batch);
  auto coin = BatchCoin(ctx);
  std::vector<packet::Bytes> bodies(TOTAL_NOVKAS);
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    auto& b = bodies[i];
    // A body is 5 bytes per coin, then 16 of sum and 16 of key, so 10 coins make 82 bytes. Only
    // the last 32 bytes are specific to the server.
    b.reserve(batch.size() * kStoreSumCoinBytes + kStoreSumTailBytes);
    AddCoinIds(b, batch);
    b.insert(b.end(), sums[i].begin(), sums[i].end());
    b.insert(b.end(), keys[i].begin(), keys[i].end());
  }
  auto packets = ServerPackets(ctx, 8, 82, bodies, coin ? &*coin : nullptr);
  auto results = Novka.SendRequest(ctx, packets);

  BatchOutcome<StoreSumOutput> o;
  o.Error = ReadBatchReplies(ctx, *this, batch, results, Mixed(*this));
  for (auto& c : batch) {
    c.Grade();
    L.Debugf("Coin {:x}:{}: {} ({})", c.Denomination, c.Sn, c.GetGradeStatusString(), c.GetPownString());
    if (c.IsAuthentic())
      o.Output.TotalStored += c.GetValue();
    else
      o.Output.TotalFailed += c.GetValue();
  }
  L.Debugf("Stored/Failed {}/{}", o.Output.TotalStored, o.Output.TotalFailed);
  return o;
}

zm::Result<StoreSumOutput> StoreSum::Run(const Context& ctx, const StoreSumSource& source, const LockerKeys& keys) {
  const auto& L = logger::L(ctx);
  L.Debugf("StoreSuming {} notes ({} notes per packet)", source.Coins, StoreSumPerBatch());
  if (auto r = CheckLockerKeys(keys); !r) return Fail(r.error());
  if (auto r = CheckHealthy(ctx); !r) return Fail(r.error());
  auto coin = packet::GetEncryptionCoinOrFrom(ctx, sourceWallet);
  if (!coin) return Fail(coin.error());
  runCoin = std::move(*coin);
  // Reset because Run can be called again on the same object, and the test below does not always
  // assign it.
  sharedCoin = false;
  if (runCoin && sourceWallet != wallets::DEFAULT_WALLET) {
    auto def = packet::GetEncryptionCoin(ctx);
    // The same denomination and serial number mean that the run's coin is also the Default
    // wallet's, so BatchCoin has to look it up for each batch.
    sharedCoin = def && *def && (*def)->Denomination == runCoin->Denomination && (*def)->Sn == runCoin->Sn;
  }

  std::vector<size_t> order(source.Batches);
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  // A coin that a batch stored enciphers nothing afterwards: the batch holding the run's coin goes
  // last, so that every batch is sent under a coin the servers still hold.
  if (runCoin && source.Holds) {
    auto own = std::find_if(order.begin(), order.end(),
                            [&](size_t i) { return source.Holds(i, runCoin->Denomination, runCoin->Sn); });
    // Rotating moves the one batch to the end and keeps the others in order: with four batches and
    // the coin in batch 1, the order becomes 0, 2, 3, 1.
    if (own != order.end()) std::rotate(own, own + 1, order.end());
  }

  StoreSumOutput out;
  // A batch in one of its three states: prepared (its coins in place to be sent), out, answered
  // (filed while the next batch is out). Batch k+1 is prepared and batch k-1 filed, each on a
  // thread of its own, while batch k is out; a batch is sent only once its preparation ended, and
  // a filing ends before the next one starts or the run returns.
  struct Batch {
    size_t index = 0;
    std::vector<Zelmark> coins;
    std::vector<std::array<uint8_t, 16>> sums;
    bool ready = false;
    StoreSumOutput totals;
  };
  auto prepare = [&](Batch& b) {
    b.ready = true;
    if (!source.Prepare) return;
    StoreSumBatch got;
    auto e = source.Prepare(ctx, b.index, got);
    // Taken over even on an error, because the coins filled so far are needed for the failed
    // total.
    b.coins = std::move(got.Coins);
    b.sums = std::move(got.Sums);
    if (!e) {
      // Not sent: the batch's coins count as not stored.
      L.Errorf("Failed to process batch: {}", e.error().Message);
      b.ready = false;
    }
  };
  // Settles a batch whose exchange has ended. When the File callback fails, the whole amount moves
  // to failed, and that amount has to be computed before the coins are released on the last line.
  auto file = [&](Batch& b) {
    if (source.File) {
      if (auto e = source.File(ctx, b.index, b.coins); !e) {
        L.Errorf("Failed to call batch function:{}", e.error().Message);
        b.totals = {0, zelmark::GetTotalAmount(b.coins)};
      }
    }
    b.coins = {};
  };
  // The work of a thread of its own, or here and now when no thread is to be had.
  auto aside = [](const auto& work) {
    try {
      return std::jthread(work);
    } catch (const std::system_error&) {
      work();
      return std::jthread();
    }
  };
  auto count = [&](const Batch& b) {
    out.TotalStored += b.totals.TotalStored;
    out.TotalFailed += b.totals.TotalFailed;
  };

  auto fresh = [](size_t index) {
    Batch b;
    b.index = index;
    return b;
  };
  // order[0] is read next, so a source without batches returns zero totals here.
  if (order.empty()) return out;
  Batch next = fresh(order[0]);
  prepare(next);
  Batch answered;
  bool pending = false;  // answered holds a batch to file
  // With three batches that all prepare well, round 0 sends the first while the second is
  // prepared; round 1 sends the second while the third is prepared and the first filed; round 2
  // sends the third while the second is filed. The third is filed after the loop.
  for (size_t k = 0; k < order.size(); k++) {
    // The batch has to be moved out of next before the preparing thread starts to fill next for
    // the following round.
    Batch cur = std::move(next);
    std::jthread preparing;
    if (k + 1 < order.size()) {
      next = fresh(order[k + 1]);
      preparing = aside([&] { prepare(next); });
    }
    std::jthread filing;
    if (pending) filing = aside([&] { file(answered); });
    if (cur.ready) {
      L.Debugf("coins batch {}, Processing {} notes", cur.index, cur.coins.size());
      auto b = ProcessStoreSum(ctx, cur.coins, keys, std::move(cur.sums));
      // A batch below the quorum still counts its coins by their passes (none reaches 14).
      if (b.Error) L.Errorf("Failed to process batch: {}", b.Error->Message);
      cur.totals = b.Output;
    } else {
      cur.totals = {0, zelmark::GetTotalAmount(cur.coins)};
    }
    // The filing thread works on answered, so it has to end before the totals are counted and
    // answered is overwritten below.
    if (filing.joinable()) filing.join();
    if (pending) count(answered);
    pending = cur.ready;
    if (pending) {
      answered = std::move(cur);
    } else {
      // A batch that was not sent has no replies to file, so its failed amount is counted at once.
      count(cur);
    }
    // The next round moves from next, so its preparation has to be complete by here.
    if (preparing.joinable()) preparing.join();
  }
  // The last answered batch has no later round to be filed in, so this is done on the calling
  // thread.
  if (pending) {
    file(answered);
    count(answered);
  }
  return out;
}

// ---- Peek ----

std::pair<int, std::any> Peek::PeekSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                   const packet::Response& r) const {
  const auto& L = logger::L(ctx);
  const int i = r.Header.NovkaID;
  // Status 241 alone passes the body on for parsing. Both 242 and 34 return a fail, so an
  // encryption error also counts toward the fail quorum in Run.
  switch (r.Header.Status) {
    case 241:
      L.Debugf("Novka{} AllPass Status {}", i, r.Header.Status);
      return {zelmark::StatusPass, r.Data};
    case 242:
      L.Errorf("Novka{} AllFail Status {}", i, r.Header.Status);
      return {zelmark::StatusFail, {}};
    case 34:
      L.Errorf("NOVKA{} Peek. Encryption Error", i);
      return {zelmark::StatusFail, {}};
    default:
      L.Errorf("Novka{} Invalid Status {}", i, r.Header.Status);
      if (i < TOTAL_NOVKAS) SetCoinsStatus(coins, i, zelmark::StatusError);
      return {zelmark::StatusError, {}};
  }
}

zm::Result<PeekOutput> Peek::Run(const Context& ctx, const LockerKeys& keys) {
  const auto& L = logger::L(ctx);
  L.Debug("NOVKA Peek");
  if (auto r = CheckLockerKeys(keys); !r) return Fail(r.error());
  if (auto r = CheckHealthy(ctx); !r) return Fail(r.error());

  std::vector<packet::RequestPacket> packets;
  packets.reserve(TOTAL_NOVKAS);
  for (int i = 0; i < TOTAL_NOVKAS; i++)
    packets.push_back(packet::NewRequestPacketLockerEncryption(ctx, i, 8, 83, keys[i], keys[i]));
  auto results = Novka.SendRequest(ctx, packets);
  std::vector<Zelmark> none;
  auto g = ProcessGenericResponses(ctx, none, results,
                                   [this](const Context& c, std::vector<Zelmark>& coins, const packet::Response& r) {
                                     return PeekSuccessFunction(c, coins, r);
                                   });

  PeekOutput out;
  // Tested before the pass quorum, because servers that fail the request mean an empty locker,
  // which would otherwise be returned as an error.
  if (IsFailQuorumCollected(g.Statuses)) {
    L.Debug("Locker is counterfeit. Returning zero");
    out.LockerEmpty = true;
    return out;
  }
  if (!IsQuorumCollected(g.Statuses)) {
    L.Errorf("Not enough valid responses");
    return Fail(NewNOVKAError(g.Statuses, g.StatusBytes));
  }

  // Votes are grouped by denomination and then serial number. The inner map is sorted, so the
  // coins of one denomination come out with ascending serial numbers.
  std::map<uint8_t, std::map<uint32_t, Zelmark>> tables;
  int emptyListings = 0;
  const uint16_t coinID = config::COIN_ID.load();
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    const packet::Bytes* body = g.Statuses[i] == zelmark::StatusPass ? BodyOf(g.Data[i]) : nullptr;
    if (!body) {
      L.Debugf("NOVKA{} returned no valid data", i);
      continue;
    }
    // An entry is 5 bytes: a body of 10 lists two coins, while one of 12 is dropped whole. An
    // empty body passes this test and counts below as an empty listing.
    if (body->size() % 5 != 0) {
      L.Debugf("NOVKA{} returned incorrect data", i);
      continue;
    }
    L.Debugf("NOVKA{} Recevied {} coins", i, body->size() / 5);
    if (body->empty()) emptyListings++;
    for (size_t off = 0; off + 5 <= body->size(); off += 5) {
      uint8_t den = (*body)[off];
      uint32_t sn = uint32_t{(*body)[off + 1]} << 24 | uint32_t{(*body)[off + 2]} << 16 |
                    uint32_t{(*body)[off + 3]} << 8 | (*body)[off + 4];
      L.Debugf("NOVKA{} Coin {:x}:{}", i, den, sn);
      if (!zelmark::IsValidDenomination(den)) {
        L.Debugf("NOVKA{} Unknown denomination {:x}", i, den);
        continue;
      }
      auto& table = tables[den];
      auto it = table.find(sn);
      // The first server to name a coin creates its entry; later ones add their pass to the same
      // entry under their own index.
      if (it == table.end()) it = table.emplace(sn, zelmark::NewFromData(coinID, den, sn, "")).first;
      it->second.SetDetectStatus(i, zelmark::StatusPass);
    }
  }
  L.Debug("Peek parsing completed");

  for (uint8_t den : config::AllDenominations) {
    auto t = tables.find(den);
    if (t == tables.end()) continue;
    for (auto& [sn, c] : t->second) {
      c.Grade();
      // Thirteen servers naming a coin are not enough; from 14 on it is listed.
      if (c.Passed() < 14) {
        L.Debugf("ZM {:x}:{} has too few votes: {} -> {}. Ignored", c.Denomination, c.Sn, c.GetPownString(),
                 c.GetGradeStatusString());
        continue;
      }
      c.SetPownStringFromDetectStatus();
      L.Debugf("ZM {:x}:{} {}, {}", c.Denomination, c.Sn, c.GetPownString(), c.GetGradeStatusString());
      out.Coins.push_back(std::move(c));
    }
  }
  // Fourteen empty listings leave at most 11 servers that could name a coin, too few for one to be
  // listed above.
  out.LockerEmpty = out.Coins.empty() && emptyListings >= 14;
  return out;
}

// ---- Remove ----

BatchOutcome<RemoveOutput> Remove::ProcessRemove(const Context& ctx, std::vector<Zelmark>& batch,
                                                  const LockerKeys& keys) {
  const auto& L = logger::L(ctx);
  auto coin = TakeEncryptionCoin(ctx);
  std::vector<packet::RequestPacket> packets;
  packets.reserve(TOTAL_NOVKAS);
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    packet::Bytes b;
    // Server i gets its key, then for each coin 5 bytes of id and the PAN meant for that server.
    // Ten coins make 16 + 210 = 226 bytes.
    b.reserve(kRemoveHeadBytes + batch.size() * kRemoveCoinBytes);
    b.insert(b.end(), keys[i].begin(), keys[i].end());
    for (const auto& c : batch) {
      body::CoinID(b, c);
      body::Number(b, c.Pans[i]);
    }
    // Without an encryption coin the request is enciphered under the server's own locker key, so a
    // missing coin does not stop a removal.
    packets.push_back(coin ? packet::NewRequestPacket(ctx, i, 8, 84, b, &*coin)
                           : packet::NewRequestPacketLockerEncryption(ctx, i, 8, 84, b, keys[i]));
  }
  auto results = Novka.SendRequest(ctx, packets);

  BatchOutcome<RemoveOutput> o;
  o.Error = ReadBatchReplies(ctx, *this, batch, results, Mixed(*this));
  L.Debug("Remove Results");
  for (auto& c : batch) {
    c.Grade();
    // Done once the replies are graded and before Run calls its callbacks, so that these see the
    // coins with the numbers they now have.
    c.SetAnsToPansIfPassed();
    L.Debugf("Coin {:x}:{}: {} ({})", c.Denomination, c.Sn, c.GetGradeStatusString(), c.GetPownString());
    if (c.Passed() >= 14) o.Output.TotalRemoved += c.GetValue();
  }
  return o;
}

// Each batch is taken from coins, worked on and put back into its range on every path, so the
// caller finds the outcome in coins afterwards. A batch that misses the quorum adds nothing to the
// total.
zm::Result<RemoveOutput> Remove::Run(const Context& ctx, std::vector<Zelmark>& coins, const LockerKeys& keys) {
  const auto& L = logger::L(ctx);
  L.Debugf("Removing {} notes ({} notes per packet)", coins.size(), RemovePerBatch());
  if (auto r = CheckLockerKeys(keys); !r) return Fail(r.error());
  if (auto r = CheckHealthy(ctx); !r) return Fail(r.error());

  RemoveOutput out;
  // The first batch the wallet could not prepare (its coins not written): those coins were never
  // asked for and are still in the locker.
  std::optional<ProgramError> unsent;
  for (const auto& r : RemoveBatches(coins)) {
    L.Debugf("coins slice {}:{}, Processing {} notes", r.Begin, r.End, r.Size());
    auto batch = TakeBatch(coins, r);
    if (beforeBatch) {
      if (auto e = beforeBatch(ctx, batch); !e) {
        L.Errorf("Failed to process batch: {}", e.error().Message);
        // Only the first such error is kept, for the message when nothing at all was removed.
        if (!unsent) unsent = e.error();
        PutBatch(coins, r, batch);
        continue;
      }
    }
    auto b = ProcessRemove(ctx, batch, keys);
    if (b.Error) {
      L.Errorf("Failed to process batch: {}", b.Error->Message);
      if (failedBatch)
        if (auto e = failedBatch(ctx, batch); !e) L.Errorf("Failed to call batch function:{}", e.error().Message);
      PutBatch(coins, r, batch);
      continue;
    }
    // An error from this callback is only logged: the servers have already answered, and the
    // removed amount still counts.
    if (batchFunction)
      if (auto e = batchFunction(ctx, batch); !e) L.Errorf("Failed to call batch function:{}", e.error().Message);
    out.TotalRemoved += b.Output.TotalRemoved;
    PutBatch(coins, r, batch);
  }
  // Has to come before the general case below, which reports the code as used. If one batch was
  // removed and another could not be prepared, neither case applies and the partial total is
  // returned.
  if (out.TotalRemoved == 0 && unsent) {
    // Not a used code: the coins stay in the locker for another try.
    L.Errorf("No coins were withdrawn: {}", unsent->Message);
    return Fail(unsent->Code, "No coins were withdrawn. The coins could not be saved: " + unsent->Message);
  }
  if (out.TotalRemoved == 0) {
    L.Errorf("No coins were withdrawn");
    return Fail(4192, "No coins were withdrawn. The code is used");
  }
  return out;
}

}  // namespace zm::novka
