#include "locker/locker.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

#include "locations/durable.hpp"
#include "novka/detect.hpp"
#include "utils/readfile.hpp"
#include "utils/utils.hpp"
#include "wallets/walletlock.hpp"

namespace zm::locker {

void to_json(nlohmann::ordered_json& j, const LockerPeekResult& r) {
  j = nlohmann::ordered_json::object();
  auto coins = nlohmann::ordered_json::array();
  for (const auto& c : r.Coins) {
    nlohmann::ordered_json e;
    e["coin_id"] = c.CoinID;
    e["denomination"] = c.Denomination;
    e["sn"] = c.Sn;
    auto ans = nlohmann::ordered_json::array();
    for (const auto& a : c.Ans)
      if (!zelmark::IsZeroNumber(a)) ans.push_back(zelmark::AnHex(a));
    e["ans"] = ans;
    coins.push_back(e);
  }
  j["coins"] = coins;
  j["total"] = r.TotalFloat;
}

void to_json(nlohmann::ordered_json& j, const LockerRemoveResult& r) {
  j = nlohmann::ordered_json::object();
  j["total"] = r.TotalFloat;
  j["receipt_id"] = r.ReceiptID;
}

void to_json(nlohmann::ordered_json& j, const LockerStoreResult& r) {
  j = nlohmann::ordered_json::object();
  j["transmit_code"] = r.TransmitCode;
  j["receipt_id"] = r.ReceiptID;
  j["total_stored"] = r.TotalStoredFloat;
  j["total_failed"] = r.TotalFailedFloat;
}

std::string GenerateTransmitCode(const Context&) {
  std::string s = utils::GenerateRandomString(7);
  return s.substr(0, 3) + "-" + s.substr(3);
}

Result<novka::LockerKeys> GetLockerIDsFromTransmitCode(const Context&, const std::string& code) {
  size_t h = code.find('-');
  if (h == std::string::npos) return Fail(4205, "Invalid transmit code");
  const std::string first = code.substr(0, h);
  const std::string rest = code.substr(h + 1);
  const std::string second = rest.substr(0, rest.find('-'));
  novka::LockerKeys keys(zelmark::TOTAL_NOVKAS);
  for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++) {
    std::string text = std::to_string(i) + first + "-" + second;
    auto d = utils::GetMD5Bytes(utils::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    keys[i].assign(d.begin(), d.end());
    for (int b = 12; b < 16; b++) keys[i][b] = 0xFF;
  }
  return keys;
}

void Locker::setSteps(size_t batches, const std::string& message) const {
  if (!Task) return;
  if (batches > 0) Task->SetTotalIterations(static_cast<int>(batches * zelmark::TOTAL_NOVKAS));
  tasks::SendProgress(progressChannel, tasks::ProgressBatch{"running", message, 0, nullptr, 0});
}

// ---- peek ----

Result<LockerPeekResult> Locker::Peek(const Context& ctx, const std::string& code) {
  const auto& log = logger::L(ctx);
  auto keys = GetLockerIDsFromTransmitCode(ctx, code);
  if (!keys) {
    log.Errorf("Failed to decode transmit code");
    return Fail(keys.error());
  }
  auto cmd = novka::NewPeek(progressChannel);
  auto out = cmd.Run(ctx, *keys);
  if (!out) {
    log.Errorf("Failed to peek coins: {}", out.error().Message);
    return Fail(out.error());
  }
  LockerPeekResult r;
  r.Coins = std::move(out->Coins);
  r.LockerEmpty = out->LockerEmpty;
  r.Total = zelmark::GetTotalAmount(r.Coins);
  r.TotalFloat = utils::GetBalanceFloat(r.Total);
  return r;
}

// ---- store ----

Result<LockerStoreResult> Locker::StoreSum(const Context& ctx, const std::string& name, uint64_t amount,
                                           const std::string& tag, const std::string& code) {
  const auto& log = logger::L(ctx);
  // Both passes move the wallet's coins: they run under the wallet's lock.
  auto w = wallets::Load(ctx, name, false);
  if (!w) {
    log.Errorf("Failed to load wallet: {}", w.error().Message);
    return Fail(w.error());
  }
  const auto lock = wallets::LockWallet(*w);
  auto first = DoStoreSum(ctx, name, amount, tag, code, 0);
  if (!first) {
    if (first.error().Code != 4215) return first;
    log.Debug("Initial detect failed. Giving it another chance");
  }
  return DoStoreSum(ctx, name, amount, tag, code, 1);
}

namespace {

// Coins whose files are read at once to check that they can be.
constexpr size_t kReadPart = 4000;

// The work of a thread of its own, or here and now when no thread is to be had.
template <class F>
std::jthread Aside(const F& work) {
  try {
    return std::jthread(work);
  } catch (const std::system_error&) {
    work();
    return std::jthread();
  }
}

// Batch i of a list of coins cut into batches of per coins.
std::span<const wallets::ListedCoin> BatchOf(std::span<const wallets::ListedCoin> coins, size_t per, size_t i) {
  const size_t first = i * per;
  return coins.subspan(first, std::min(per, coins.size() - first));
}

size_t BatchesOf(size_t coins, size_t per) { return (coins + per - 1) / per; }

// The records of listed coins with their files read, several files at a time: 4097 for the
// first in order that cannot be read.
Result<std::vector<Zelmark>> ReadAtOnce(const Context& ctx, const wallets::Wallet& w,
                                        std::span<const wallets::ListedCoin> coins) {
  std::vector<Zelmark> out(coins.size());
  std::vector<std::optional<ProgramError>> errs(coins.size());
  durable::ForEachAtOnce(coins.size(), [&](size_t i) {
    out[i] = coins[i].Record(ctx);
    if (auto r = w.ReadCoins(ctx, std::span<Zelmark>(&out[i], 1)); !r) errs[i] = r.error();
  });
  for (auto& e : errs)
    if (e) return Fail(*e);
  return out;
}

// Whether a coin's file holds just the bytes a move of the coin to another folder writes (it has
// no proposed numbers): such a file moves by a rename alone, as a move that reads it would.
bool HoldsItsBytes(const Context& ctx, const wallets::Wallet& w, const Zelmark& c) {
  if (c.HasProposedNumbers()) return false;
  auto data = c.GetData();
  auto path = w.CoinOrigPath(ctx, c);
  if (!data || !path) return false;
  const auto have = utils::ReadSmallFile(*path, data->size());
  return have && *have == *data;
}

}  // namespace

Result<LockerStoreResult> Locker::DoStoreSum(const Context& ctx, const std::string& name, uint64_t amount,
                                             const std::string& tag, const std::string& code, int iteration) {
  const auto& log = logger::L(ctx);
  // When the detect pass re-filed no coin, the wallet is as the coins were picked from it and a
  // second pick would give the same coins: the store takes those and does not list the wallet
  // again, unless a second pick may spare the encryption coin among them.
  std::optional<std::vector<wallets::ListedCoin>> detected = std::move(detected_);
  detected_.reset();
  const bool reuse = iteration == 1 && detected && Wallet && !repick_;
  if (!reuse) {
    auto w = wallets::Load(ctx, name, true);
    if (!w) {
      log.Errorf("Failed to load wallet: {}", w.error().Message);
      return Fail(w.error());
    }
    Wallet = std::move(*w);
    if (Wallet->Balance < amount) {
      log.Errorf("Not enough coins");
      return Fail(4135, "Not enough coins in the Wallet");
    }
  }
  // The code is checked before the pick: picking may break a coin on the servers.
  LockerStoreResult res;
  res.TransmitCode = code.empty() ? GenerateTransmitCode(ctx) : code;
  auto keys = GetLockerIDsFromTransmitCode(ctx, res.TransmitCode);
  if (!keys) {
    log.Errorf("Invalid transmit code");
    return Fail(4205, "Invalid transmit code");
  }
  // The coins are picked by their names; their files are read a batch at a time, when the batch
  // is about to go. seen: the detect pass went over these very coins.
  std::vector<wallets::ListedCoin> coins;
  bool seen = reuse;
  if (reuse) {
    coins = std::move(*detected);
  } else {
    auto picked = PickListedCoins(ctx, *Wallet, amount);
    if (!picked) {
      log.Errorf("Failed to pick coins to store: {}", picked.error().Message);
      return Fail(picked.error());
    }
    if (picked->empty()) {
      log.Errorf("No coins");
      return Fail(4192, "No coins were picked");
    }
    auto same = [](const wallets::ListedCoin& a, const wallets::ListedCoin& b) {
      return a.Sn == b.Sn && a.Denomination == b.Denomination && a.FolderIndex == b.FolderIndex && a.Name == b.Name;
    };
    seen = iteration == 1 && detected &&
           std::equal(picked->begin(), picked->end(), detected->begin(), detected->end(), same);
    coins = std::move(*picked);
  }

  if (iteration == 0) {
    if (auto r = detectPass(ctx, coins); !r) return Fail(r.error());
    log.Debug("Detect successful");
    // A pick spares the wallet's encryption coin where it can: one that the detect pass chose
    // from among the picked coins may be spared by picking again.
    bool holdsEncryptionCoin = false;
    if (auto enc = Wallet->GetCachedEncryption(ctx))
      for (const auto& c : coins) holdsEncryptionCoin |= c.Denomination == enc->first && c.Sn == enc->second;
    if (!refiled_) detected_ = std::move(coins);
    repick_ = holdsEncryptionCoin;
    return LockerStoreResult{};
  }

  // Coins the detect pass did not read: a file that cannot be read ends the store before
  // anything is sent.
  for (size_t i = 0; !seen && i < BatchesOf(coins.size(), kReadPart); i++)
    if (auto r = Wallet->ReadListed(ctx, BatchOf(coins, kReadPart, i)); !r) {
      log.Errorf("Failed to read coins: {}", r.error().Message);
      return Fail(r.error());
    }

  setSteps(BatchesOf(coins.size(), novka::StoreSumPerBatch()), "Storing Coins");
  // The code is on disk before any server can take a coin under it: a crash during the store
  // leaves it in unopened.db, and the locker can be found and opened.
  bool known = false;
  if (Wallet->LoadUnopenedLockers(ctx) && Wallet->UnopenedLockers) {
    const auto& list = *Wallet->UnopenedLockers;
    known = std::find(list.begin(), list.end(), res.TransmitCode) != list.end();
  }
  if (auto r = known ? Result<>{} : Wallet->AppendNewLockerCode(ctx, res.TransmitCode); !r) {
    log.Errorf("Failed to save locker code: {}", r.error().Message);
    return Fail(r.error());
  }
  std::vector<transactions::TransactionDetail> details;
  auto out = storePass(ctx, name, coins, seen, *keys, details);
  if (!out) {
    // The command fails only before its first batch: no server was asked, and a code recorded
    // for this store alone goes again.
    if (!known)
      if (auto r = Wallet->DropUnopenedLockerCodes(ctx, {res.TransmitCode}); !r)
        log.Warnf("Failed to drop locker code: {}", r.error().Message);
    return Fail(out.error());
  }

  std::string msg = tag.empty() ? "Store" : tag;
  auto receipt = Wallet->AppendDetailedTransaction(ctx, out->TotalStored, "PutToLocker", msg, res.TransmitCode,
                                                   std::move(details), true);
  if (!receipt) {
    log.Warnf("Failed to save transaction: {}", receipt.error().Message);
  } else {
    res.ReceiptID = *receipt;
  }

  res.TotalStored = out->TotalStored;
  res.TotalFailed = out->TotalFailed;
  res.TotalStoredFloat = utils::GetBalanceFloat(res.TotalStored);
  res.TotalFailedFloat = utils::GetBalanceFloat(res.TotalFailed);
  return res;
}

Result<> Locker::detectPass(const Context& ctx, std::span<const wallets::ListedCoin> picked) {
  const auto& log = logger::L(ctx);
  refiled_ = false;
  const size_t per =
      novka::NotesPerBatch(novka::MaxCoinsPerRequest(novka::kDetectSumCoinBytes, novka::kDetectSumTailBytes));
  auto cmd = novka::NewDetectSum(nullptr);
  cmd.SetBatchFunction([this](const Context& c, std::vector<Zelmark>& b) { return DetectBatchFunction(c, b); });
  bool failed = false;
  const size_t batches = BatchesOf(picked.size(), per);
  detectPer_ = per;
  sums_.assign(batches, {});
  plain_.assign(batches, 0);
  // Batch i read, with what the store keeps of it.
  auto read = [&](size_t i) {
    auto coins = ReadAtOnce(ctx, *Wallet, BatchOf(picked, per, i));
    if (!coins) return coins;
    std::vector<char> holds(coins->size(), 0);
    durable::ForEachAtOnce(coins->size(), [&](size_t k) { holds[k] = HoldsItsBytes(ctx, *Wallet, (*coins)[k]); });
    plain_[i] = std::all_of(holds.begin(), holds.end(), [](char h) { return h != 0; });
    sums_[i] = novka::GetHashValue(ctx, *coins);
    return coins;
  };
  auto next = read(0);
  for (size_t i = 0; i < batches; i++) {
    if (!next) {
      log.Errorf("Failed to read coins: {}", next.error().Message);
      return Fail(next.error());
    }
    std::vector<Zelmark> batch = std::move(*next);
    std::jthread reading;
    if (i + 1 < batches) reading = Aside([&] { next = read(i + 1); });
    auto out = cmd.Run(ctx, batch);
    failed |= !out || out->TotalCounterfeit > 0 || out->TotalLimbo > 0;
  }
  if (failed) return Fail(4215, "Failed to do detect");
  return {};
}

Result<novka::StoreSumOutput> Locker::storePass(const Context& ctx, const std::string& name,
                                                std::span<const wallets::ListedCoin> picked, bool reused,
                                                const novka::LockerKeys& keys,
                                                std::vector<transactions::TransactionDetail>& details) {
  const size_t per = novka::StoreSumPerBatch();
  // A batch the detect pass went over as it is sent now, every file of it holding what a move
  // would write: the store takes its sums from that pass and renames its files, reading none.
  // Decided for every batch before any moves, and never again: a batch moved by name holds
  // records without numbers, which must never be written.
  const size_t batches = BatchesOf(picked.size(), per);
  const bool same = reused && detectPer_ == per && sums_.size() == batches && plain_.size() == batches;
  std::vector<char> lean(batches, 0);
  for (size_t i = 0; same && i < batches; i++) lean[i] = plain_[i] != 0 && sums_[i].size() == zelmark::TOTAL_NOVKAS;
  auto byName = [&](size_t i) { return lean[i] != 0; };
  // The transaction's line of each coin, as its batch ended.
  details.assign(picked.size(), {});
  auto note = [&](size_t i, const std::vector<Zelmark>& coins) {
    for (size_t k = 0; k < coins.size() && i * per + k < details.size(); k++) {
      const Zelmark& c = coins[k];
      details[i * per + k] = {c.Sn, c.Denomination, c.GetPownString(), c.GetGradeStatusString()};
    }
  };
  {
    std::lock_guard lk(beforeMu_);
    before_.clear();
  }
  novka::StoreSumSource source;
  source.Coins = picked.size();
  source.Batches = BatchesOf(picked.size(), per);
  source.Holds = [&](size_t i, uint8_t dn, uint32_t sn) {
    const auto part = BatchOf(picked, per, i);
    return std::any_of(part.begin(), part.end(),
                       [&](const wallets::ListedCoin& c) { return c.Denomination == dn && c.Sn == sn; });
  };
  source.Prepare = [&](const Context& c, size_t i, novka::StoreSumBatch& batch) -> Result<> {
    const auto part = BatchOf(picked, per, i);
    std::vector<Zelmark>& coins = batch.Coins;
    if (byName(i)) {
      coins.reserve(part.size());
      for (const auto& l : part) coins.push_back(l.Record(c));
      batch.Sums = std::move(sums_[i]);
    } else {
      auto read = ReadAtOnce(c, *Wallet, part);
      if (!read) {
        logger::L(c).Errorf("Failed to read coins: {}", read.error().Message);
        for (const auto& l : part) coins.push_back(l.Record(c));
        note(i, coins);
        return Fail(read.error());
      }
      coins = std::move(*read);
    }
    auto r = toLimbo(c, coins, byName(i));
    if (!r) note(i, coins);
    return r;
  };
  source.File = [&](const Context& c, size_t i, std::vector<Zelmark>& coins) {
    auto r = fileBatch(c, coins, byName(i));
    note(i, coins);
    return r;
  };
  auto cmd = novka::NewStoreSum(progressChannel);
  cmd.SetSourceWallet(name);
  return cmd.Run(ctx, source, keys);
}

Result<> Locker::DetectBatchFunction(const Context& ctx, std::vector<Zelmark>& coins) {
  if (!Wallet) return {};
  for (const auto& c : coins)
    if (Wallet->GetTargetDir(ctx, c) != c.Folder || c.GetIntName() != c.OrigFilename) refiled_ = true;
  Wallet->FileRegraded(ctx, coins);
  return {};
}

Result<> Locker::BatchFunction(const Context& ctx, std::vector<Zelmark>& coins) {
  return fileBatch(ctx, coins, false);
}

Result<> Locker::fileBatch(const Context& ctx, std::vector<Zelmark>& coins, bool byName) {
  const auto& log = logger::L(ctx);
  if (!Wallet) return {};
  if (auto f = fault(StoreStep::Stored); !f) return f;
  // Held in the locker by 13 servers or more, by 12 or fewer in their coin tables: the locker,
  // whose code is recorded, is the coin's place now (it counts as stored from 14 servers). These
  // go to Sent together, the others below.
  std::vector<Zelmark> stored;
  std::vector<size_t> at;
  for (size_t i = 0; i < coins.size(); i++) {
    int took = 0;
    for (int s : coins[i].Statuses) took += s == zelmark::StatusPass ? 1 : 0;
    if (took < 13) continue;
    takeBefore(coins[i]);
    stored.push_back(std::move(coins[i]));
    at.push_back(i);
  }
  if (auto r = moveTo(ctx, stored, wallets::FOLDER_SENT, byName); !r)
    log.Errorf("Failed to move coin to Sent: {}", r.error().Message);
  for (size_t k = 0; k < stored.size(); k++) coins[at[k]] = std::move(stored[k]);
  std::vector<Zelmark> partly;
  std::vector<size_t> back;
  at.clear();
  for (size_t n = 0; n < coins.size(); n++) {
    auto& c = coins[n];
    int took = 0;
    for (int s : c.Statuses) took += s == zelmark::StatusPass ? 1 : 0;
    if (took >= 13) continue;
    if (took == 0) {
      // No server took the batch: the coin goes back where it was, as it was.
      back.push_back(n);
      continue;
    }
    // Some servers hold the coin in the locker now, the others in their coin table: it goes to
    // Fracked, failed on the servers that took it and as before on the others, for the fix.
    const auto before = takeBefore(c);
    for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++) {
      const int was = before ? before->statuses[i] : zelmark::StatusUntried;
      c.SetDetectStatus(i, c.Statuses[i] == zelmark::StatusPass ? zelmark::StatusFail : was);
    }
    c.SetPownStringFromDetectStatus();
    c.Grade();
    log.Warnf("Coin {} was stored by {} servers only. It goes to {}", c.String(), took, wallets::FOLDER_FRACKED);
    partly.push_back(std::move(c));
    at.push_back(n);
  }
  if (auto r = moveTo(ctx, partly, wallets::FOLDER_FRACKED, byName); !r)
    log.Errorf("Failed to update coin: {}", r.error().Message);
  for (size_t k = 0; k < partly.size(); k++) coins[at[k]] = std::move(partly[k]);
  if (!back.empty()) log.Debugf("{} coins were not stored", back.size());
  putBack(ctx, coins, back, byName);
  return {};
}

Result<> Locker::toLimbo(const Context& ctx, std::vector<Zelmark>& coins, bool byName) {
  // A batch's coins leave Bank before the servers can take them, marked as asked nowhere: after a
  // crash the fix asks the servers about each and files it back, or out once it lies in the locker.
  {
    std::lock_guard lk(beforeMu_);
    for (const auto& c : coins) before_[{c.Denomination, c.Sn}] = {c.Statuses, c.Folder};
  }
  for (auto& c : coins) {
    for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++) c.SetDetectStatus(i, zelmark::StatusUntried);
    c.Grade();
  }
  auto r = byName ? renameInto(ctx, coins, wallets::FOLDER_LIMBO) : Wallet->SetCoinsFolder(ctx, coins, wallets::FOLDER_LIMBO);
  if (!r) {
    logger::L(ctx).Errorf("Failed to move the coins to store into Limbo: {}", r.error().Message);
    std::vector<size_t> all(coins.size());
    for (size_t i = 0; i < all.size(); i++) all[i] = i;
    putBack(ctx, coins, all, byName);
    return r;
  }
  return fault(StoreStep::InLimbo);
}

void Locker::putBack(const Context& ctx, std::vector<Zelmark>& coins, const std::vector<size_t>& which,
                     bool byName) {
  // Together per folder they came from, one coin at a time only when the folder's move fails.
  std::map<std::string, std::vector<size_t>> byFolder;
  for (size_t n : which) {
    Zelmark& c = coins[n];
    const auto before = takeBefore(c);
    if (!before || c.Folder != wallets::FOLDER_LIMBO) continue;
    for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++) c.SetDetectStatus(i, before->statuses[i]);
    c.SetPownStringFromDetectStatus();
    c.Grade();
    byFolder[before->folder].push_back(n);
  }
  for (const auto& [folder, at] : byFolder) {
    std::vector<Zelmark> going;
    going.reserve(at.size());
    for (size_t n : at) going.push_back(std::move(coins[n]));
    if (auto r = moveTo(ctx, going, folder, byName); !r)
      logger::L(ctx).Errorf("Failed to update coin: {}", r.error().Message);
    for (size_t k = 0; k < at.size(); k++) coins[at[k]] = std::move(going[k]);
  }
}

Result<> Locker::moveTo(const Context& ctx, std::span<Zelmark> coins, const std::string& folder, bool byName) {
  return byName ? renameInto(ctx, coins, folder) : Wallet->SetCoinsFolderEach(ctx, coins, folder);
}

Result<> Locker::renameInto(const Context& ctx, std::span<Zelmark> coins, const std::string& folder) {
  const auto& log = logger::L(ctx);
  log.Debugf("Renaming {} coins in wallet {} into {}", coins.size(), Wallet->Name, folder);
  // An older copy in Sent or Counterfeit is replaced, as a move replaces it.
  const bool replace = folder == wallets::FOLDER_SENT || folder == wallets::FOLDER_COUNTERFEIT;
  std::optional<ProgramError> failure;
  std::set<std::string> dirs;
  for (auto& c : coins) {
    auto from = Wallet->CoinOrigPath(ctx, c);
    auto to = Wallet->CoinPath(c, folder);
    int e = 0;
    if (!from) {
      failure = failure.value_or(perror::New(4130, fmt::format("Failed to remove coin {}: {}", c.Sn, from.error().Message)));
      continue;
    }
    if (!to) {
      failure = failure.value_or(perror::New(4129, fmt::format("Failed to save coin {}: {}", c.Sn, to.error().Message)));
      continue;
    }
    if (*from != *to)
      e = replace ? (::rename(from->c_str(), to->c_str()) == 0 ? 0 : errno) : durable::RenameNoReplace(*from, *to);
    if (e != 0) {
      log.Debugf("Failed to save coin {}", c.Sn);
      failure = failure.value_or(e == EEXIST ? perror::New(4128, fmt::format("Coin {} already exists in {}", c.Sn, folder))
                                             : perror::New(4129, fmt::format("Failed to save coin {}: {}", c.Sn, std::strerror(e))));
      continue;
    }
    if (*from != *to) {
      dirs.insert(durable::DirOf(*from));
      dirs.insert(durable::DirOf(*to));
    }
    c.Folder = folder;
    c.OrigFilename = c.GetIntName();
  }
  for (const auto& d : dirs) durable::SyncDir(d);
  if (failure) return std::unexpected(*failure);
  return {};
}

std::optional<Locker::Before> Locker::takeBefore(const Zelmark& c) {
  std::lock_guard lk(beforeMu_);
  auto it = before_.find({c.Denomination, c.Sn});
  if (it == before_.end()) return std::nullopt;
  Before b = std::move(it->second);
  before_.erase(it);
  return b;
}

}  // namespace zm::locker
