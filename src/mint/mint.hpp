// Minting: new coins brought into existence on the servers (free serial numbers asked for, then
// the coins created with them) and filed into a wallet by their grades, with one "Created"
// transaction. The new coins are written to the wallet's Limbo before the servers are asked to
// create them and filed from there, so none exists only in memory. Until the servers answer, a
// copy holds no numbers (all zeros), which tells the fix that it waits for them. When no server
// can have created the coins their copies go again; when some may have, they stay in Limbo with
// the numbers the answering servers gave.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wallets/walletlock.hpp"
#include "wallets/wallets.hpp"
#include "worker/worker.hpp"

namespace zm::mint {

using zelmark::Zelmark;

struct MintItem {
  uint8_t Denomination = 0;
  int64_t Count = 0;
};

struct MintResponse {
  uint64_t TotalMinted = 0;
  double TotalMintedFloat = 0;  // "total_minted"
  std::string ReceiptID;        // "receipt_id"
};
void to_json(nlohmann::ordered_json& j, const MintResponse& r);

// The points of a mint at which the test seam can stop it.
enum class MintStep {
  LimboWritten,  // the new coins in Limbo without numbers, nothing sent yet
  ServersCreated,  // the servers created the coins; nothing filed yet
};

class Minter : public worker::Worker {
 public:
  Minter() = default;
  explicit Minter(tasks::ProgressChan ch) : Worker(std::move(ch)) {}

  wallets::Wallet Wallet;

  // Items naming one denomination add their counts; each item takes the next free serial numbers.
  Result<MintResponse> Mint(const Context& ctx, const std::string& walletName, const std::vector<MintItem>& items);

  // Test seams: the filing out of Limbo (as FileFromLimbo's fault), and the save into Limbo of a
  // coin that filing left behind.
  std::function<Result<>(worker::BreakStep)> fileFault;
  std::function<Result<>(const Zelmark&)> limboSaveFault;
  // Test seam: called at each step; an error ends the mint there as a crash would.
  std::function<Result<>(MintStep)> mintFault;

 private:
  Result<> fault(MintStep s) const { return mintFault ? mintFault(s) : Result<>{}; }
  // Rewrites each coin's Limbo copy (limbo[i]) in place with the numbers it holds now.
  static Result<> rewriteLimbo(const std::vector<std::string>& limbo, const std::vector<Zelmark>& coins);
};

Minter New(tasks::ProgressChan progress);

}  // namespace zm::mint
