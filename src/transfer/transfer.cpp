#include "transfer/transfer.hpp"

#include <algorithm>

#include "transactions/transactions.hpp"
#include "utils/utils.hpp"

namespace zm::transfer {

namespace {
// Coins read at once while a transfer checks its picked files.
constexpr size_t kReadPart = 4000;
}  // namespace

void to_json(nlohmann::ordered_json& j, const TransferResult& r) {
  j = {{"amount", r.Amount}};
  if (!r.Warning.empty()) j["warning"] = r.Warning;
}

Transfer New(tasks::ProgressChan progress) {
  Transfer t;
  t.Worker = worker::Worker(progress);
  t.progressChannel = std::move(progress);
  return t;
}

Result<TransferResult> Transfer::TransferCoins(const Context& ctx, wallets::Wallet& src, wallets::Wallet& dst,
                                               uint64_t amount, const std::string& tag) {
  const auto& log = logger::L(ctx);
  log.Debugf("Transferring {} coins from {} to {}", amount, src.Name, dst.Name);
  if (src.Balance < amount) {
    log.Debugf("Not enough coins. Balance is {}", src.Balance);
    return Fail(4135, "Not enough Zelmarks");
  }
  auto coins = Worker.PickListedCoins(ctx, src, amount);
  if (!coins) {
    log.Errorf("Failed to pick coins to send: {}", coins.error().Message);
    return std::unexpected(coins.error());
  }
  // Every picked file is read before anything moves (one that is not a coin stops the transfer
  // here), a part at a time, so that memory follows the part and not the amount; of each coin
  // only what its transaction lines need is kept.
  struct Line {
    std::string pown;
    std::string grade;
  };
  std::vector<Line> lines;
  lines.reserve(coins->size());
  for (size_t at = 0; at < coins->size(); at += kReadPart) {
    const size_t n = std::min(kReadPart, coins->size() - at);
    std::vector<zelmark::Zelmark> part;
    part.reserve(n);
    for (size_t i = at; i < at + n; i++) part.push_back((*coins)[i].Record(ctx));
    if (auto r = src.ReadCoins(ctx, part); !r) {
      log.Errorf("Failed to pick coins to send: {}", r.error().Message);
      return std::unexpected(r.error());
    }
    for (auto& c : part) {
      c.Grade();
      lines.push_back({c.GetPownString(), c.GetGradeStatusString()});
    }
  }
  std::vector<bool> moved;
  std::string cause;
  auto sent = src.MoveCoins(ctx, dst, std::span<const wallets::ListedCoin>(*coins), &moved, &cause);
  if (!sent) {
    log.Errorf("Failed to move coins: {}", sent.error().Message);
    return Fail(4161, "Failed to move coins: " + sent.error().Message);
  }
  log.Debugf("totalSent {}", *sent);
  if (*sent == 0 && !coins->empty()) {
    log.Errorf("Failed to move coins: {}", cause);
    return Fail(4161, "Failed to move coins: " + cause);
  }

  // The coins have moved: a log that cannot be written no longer fails the transfer, it is
  // reported beside its result, and each wallet's entry is tried whatever befell the other's.
  TransferResult result{*sent, {}};
  auto warn = [&](const std::string& wallet, const std::string& cause) {
    log.Warnf("Failed to save transaction for wallet {}:{}", wallet, cause);
    if (!result.Warning.empty()) result.Warning += "; ";
    result.Warning += "Failed to save transaction: " + cause;
  };
  auto rid = utils::GenerateReceiptID();
  if (!rid) {
    warn(src.Name, rid.error().Message);
    return result;
  }
  auto out = transactions::New(*sent, tag, "Transfer.Out", dst.Name, *rid);
  out.Negative = true;
  auto in = transactions::New(*sent, tag, "Transfer.In", src.Name, *rid);
  for (size_t i = 0; i < coins->size(); i++) {
    if (!moved[i]) continue;
    const auto& c = (*coins)[i];
    out.AddDetail(c.Denomination, c.Sn, lines[i].pown, lines[i].grade);
    in.AddDetail(c.Denomination, c.Sn, lines[i].pown, lines[i].grade);
  }
  for (auto [w, t] : {std::pair{&src, &out}, std::pair{&dst, &in}})
    if (auto r = w->AppendTransaction(ctx, *t); !r) warn(w->Name, r.error().Message);
  return result;
}

}  // namespace zm::transfer
