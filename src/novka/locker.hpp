// The locker commands: StoreSum hands coins over to the locker each server's key names (one XOR
// of the coins' numbers per server instead of the numbers), Peek lists the coins a locker holds
// (the request enciphered under the server's key), Remove takes listed coins out of the locker
// under fresh numbers. The keys come from the caller, one per server, 16 bytes each.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "novka/batch.hpp"
#include "novka/servant.hpp"

namespace zm::novka {

inline constexpr size_t kLockerKeySize = 16;
inline constexpr size_t kStoreSumCoinBytes = 5;                    // den, sn
inline constexpr size_t kStoreSumTailBytes = 16 + kLockerKeySize;  // XOR of the ANs, key
inline constexpr size_t kRemoveHeadBytes = kLockerKeySize;
inline constexpr size_t kRemoveCoinBytes = 21;                     // den, sn, PAN

using LockerKeys = std::vector<std::vector<uint8_t>>;

struct StoreSumOutput {
  uint64_t TotalStored = 0;
  uint64_t TotalFailed = 0;
};

struct PeekOutput {
  std::vector<Zelmark> Coins;  // never absent: an empty list when the locker holds nothing
  // True when the servers said the locker is empty: 13 or more failed it, or 14 or more passed
  // with an empty listing. An empty Coins list alone does not say so (too few votes).
  bool LockerEmpty = false;
};

struct RemoveOutput {
  uint64_t TotalRemoved = 0;
};

// 4100 unless there are 25 keys of 16 bytes; nothing is sent then.
zm::Result<> CheckLockerKeys(const LockerKeys& keys);

// Coins per store batch; the batch plans, for callers that size their progress by the batches sent.
size_t StoreSumPerBatch();
std::vector<BatchRange> StoreSumBatches(std::span<const Zelmark> coins);
std::vector<BatchRange> RemoveBatches(std::span<const Zelmark> coins);

// A store fed batch by batch, so that only the batches in flight are held: the caller reads a
// batch's coins when it is about to go and lets them go once it is filed.
struct StoreSumBatch {
  std::vector<Zelmark> Coins;
  // The XOR of the coins' authenticity numbers for each server, when the caller knows it
  // already (its coins then need not hold their numbers); empty: made from the coins.
  std::vector<std::array<uint8_t, 16>> Sums;
};
struct StoreSumSource {
  size_t Coins = 0;
  size_t Batches = 0;
  // Whether batch i holds the coin (den, sn): the batch holding the run's encryption coin goes
  // last, so that every batch is sent under a coin the servers still hold.
  std::function<bool(size_t i, uint8_t den, uint32_t sn)> Holds;
  // Fills batch i, ready to be sent. An error keeps the batch from being sent and the coins it
  // filled count as not stored. Run while the batch before it is out.
  std::function<zm::Result<>(const Context&, size_t i, StoreSumBatch& batch)> Prepare;
  // Files batch i once the servers answered it, while the next batch is out. An error counts
  // the batch as not stored.
  std::function<zm::Result<>(const Context&, size_t i, std::vector<Zelmark>& coins)> File;
};

class StoreSum : public Servant {
 public:
  // The wallet the coins are stored from. The locker keys never go in the clear: when the
  // Default wallet gives no encryption coin, a coin of this wallet's Bank enciphers the requests,
  // and with no coin at all Run refuses (4100) before anything is sent.
  std::string sourceWallet;
  void SetSourceWallet(std::string name) { sourceWallet = std::move(name); }

  // The batches one after the other; batch i+1 is prepared and batch i-1 filed while batch i is
  // out. Fails only before the first batch is prepared.
  zm::Result<StoreSumOutput> Run(const Context& ctx, const StoreSumSource& source, const LockerKeys& keys);
  // One batch, run by Run; sums as in StoreSumBatch.
  BatchOutcome<StoreSumOutput> ProcessStoreSum(const Context& ctx, std::vector<Zelmark>& batch, const LockerKeys& keys,
                                               std::vector<std::array<uint8_t, 16>> sums = {});

 private:
  // The coin of a batch: the one Run took before the first batch. A coin of the Default wallet
  // while another wallet is stored from is checked afresh for each batch (that wallet is not the
  // run's to hold), and the Default wallet's current coin taken when it changed.
  std::optional<Zelmark> BatchCoin(const Context& ctx) const;
  std::optional<Zelmark> runCoin;
  bool sharedCoin = false;
};

class Peek : public Servant {
 public:
  zm::Result<PeekOutput> Run(const Context& ctx, const LockerKeys& keys);
  std::pair<int, std::any> PeekSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                               const packet::Response& r) const;
};

class Remove : public Servant {
 public:
  // A function run before each batch is sent, with the batch's coins (their PANs set): an error
  // skips the batch, nothing sent. The removal writes the coins into Limbo here.
  BatchFunc beforeBatch;
  // A function run after each batch whose exchange missed the quorum (the batch function is not
  // run for it), with the coins as the servers left them.
  BatchFunc failedBatch;

  zm::Result<RemoveOutput> Run(const Context& ctx, std::vector<Zelmark>& coins, const LockerKeys& keys);
  BatchOutcome<RemoveOutput> ProcessRemove(const Context& ctx, std::vector<Zelmark>& batch, const LockerKeys& keys);
};

StoreSum NewStoreSum(tasks::ProgressChan progress);
Peek NewPeek(tasks::ProgressChan progress);
Remove NewRemove(tasks::ProgressChan progress);

}  // namespace zm::novka
