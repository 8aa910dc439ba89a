// Conversion of coins of an older generation (split number other than the current ones): the old
// coins are handed to the servers (SwitchShard), which assign new serial numbers; new coins worth
// exactly the old coins' value are chosen from them and taken up (PickupCoins); then they are
// renewed with fresh numbers (pown) and filed by grade. The old coins' files are the caller's.
//
// No value is ever held in memory only: the new coins' numbers are derived from the pick-up seeds
// and the coins written into Limbo before the pick-up is sent; once picked up they move to Suspect
// with their fresh proposed numbers before the pown, which files each batch by grade. A failure
// at any step leaves every new coin in Limbo or Suspect and the error names them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "convert/filing.hpp"
#include "convert/servers.hpp"
#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "tasks/tasks.hpp"
#include "wallets/wallets.hpp"
#include "wallets/walletlock.hpp"
#include "worker/worker.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::convert {

inline constexpr size_t MAX_CONVERT_COINS = 1536;
// Coins of the older binary layout carry this split number; each is worth 85.125 whole coins.
inline constexpr uint8_t OLD_BINARY_SPLIT = 2;
inline constexpr uint64_t COIN_UNITS = 100'000'000;

// Coins of split number 0 or 3 are of the current generation: they are powned, not converted.
inline constexpr bool IsCurrentGeneration(int split) { return split == 0 || split == 3; }

struct NeedItem {
  int Count = 0;
  bool Done = false;
  int Collected = 0;
};
// For the denominations 0 to 5.
using Needs = std::array<NeedItem, 6>;

struct ConvertResponse {
  uint64_t TotalCoins = 0;      // value of the new coins chosen, base units
  uint64_t TotalConverted = 0;  // value PickupCoins reports, base units
  std::vector<Zelmark> Coins;   // the new coins in the order they were chosen
  // The pown that renewed the picked-up coins (their grades are what they were filed by).
  novka::PownOutput Pown;
  // New coins that could not be filed by grade (they stay in Suspect with their numbers).
  std::vector<NotFiled> NotFiledCoins;

  // {"coins":[...]}
  nlohmann::ordered_json ToJson() const;
};

// The value V in whole coins of a list of old coins of one split number: 85.125 per coin for split
// number 2 (the sum truncated), else the sum of the denomination codes.
uint64_t NeededWholeCoins(std::span<const Zelmark> coins);
// The value of one old coin in base units by the same rule (85.125 whole coins for split number 2).
uint64_t OldCoinValue(const Zelmark& coin);
// The six needs of V: the decimal digit of V at place d + 1 for denomination d.
Needs FillNeeds(uint64_t v);
// The new coins chosen from SwitchShard's lists (per code of AllDenominations) that make up V whole
// coins exactly; 4135 "Failed to pick the required amount of coins" when they cannot.
Result<std::vector<Zelmark>> ChooseCoins(const Context& ctx, const std::vector<std::vector<uint32_t>>& sns,
                                         uint64_t v);
// The count and split-number checks of a conversion request (4192, 4210).
Result<> CheckOldCoins(const Context& ctx, std::span<const Zelmark> coins);

class Converter : public worker::Worker {
 public:
  explicit Converter(tasks::ProgressChan ch) : worker::Worker(std::move(ch)) {}

  wallets::Wallet Wallet;
  Servers servers = DefaultServers();
  // Told the number of pown batches of the new coins before they are sent (for progress steps).
  std::function<void(size_t batches)> onPownPlanned;
  // The lock of the wallet when the caller holds it already for a longer operation (the import
  // that found old coins); else Convert holds the wallet's lock itself for its whole run.
  const wallets::WalletLock* heldLock = nullptr;

  Result<ConvertResponse> Convert(const Context& ctx, const std::string& walletName, std::vector<Zelmark> coins);
};

Converter New(tasks::ProgressChan ch);

}  // namespace zm::convert
