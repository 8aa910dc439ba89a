#include "importer/importer.hpp"

#include <malloc.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "novka/pown.hpp"
#include "unpacker/unpacker.hpp"
#include "utils/readfile.hpp"
#include "utils/utils.hpp"
#include "wallets/walletlock.hpp"

namespace zm::importer {

using tasks::HasNonFinite;
using utils::ReadRequestFile;
using zelmark::Zelmark;

namespace {

// The largest item file read whole.
constexpr uint64_t kMaxItemFileBytes = 512ull << 20;

// No coin at all (split -1) goes the current generation's way.
bool IsCurrentGeneration(int split) { return split == -1 || convert::IsCurrentGeneration(split); }

double Coins(uint64_t v) { return utils::RoundFloat(static_cast<double>(v) / 1e8, 8); }

void FillFromPown(ImportResult& r, novka::PownOutput& o) {
  r.Total = Coins(o.TotalCoins);
  r.Authentic = Coins(o.TotalAuthentic);
  r.Fracked = Coins(o.TotalFracked);
  r.Limbo = Coins(o.TotalLimbo);
  r.Counterfeit = Coins(o.TotalCounterfeit);
  r.Unknown = Coins(o.TotalUnknown);
  r.WrongType = Coins(o.TotalWrongType);
  r.Coins = std::move(o.Coins);
}

// The pown's progress steps: one per server and batch actually sent.
int64_t PownSteps(std::span<const Zelmark> coins) {
  return static_cast<int64_t>(novka::PownBatches(coins).size()) * zelmark::TOTAL_NOVKAS;
}

// Adds one batch's pown output to the import's.
void AddPown(novka::PownOutput& to, novka::PownOutput& o) {
  to.TotalCoins += o.TotalCoins;
  to.TotalAuthentic += o.TotalAuthentic;
  to.TotalFracked += o.TotalFracked;
  to.TotalLimbo += o.TotalLimbo;
  to.TotalCounterfeit += o.TotalCounterfeit;
  to.TotalUnknown += o.TotalUnknown;
  to.TotalWrongType += o.TotalWrongType;
  to.TotalAlreadyExists += o.TotalAlreadyExists;
  if (o.Coins) {
    if (!to.Coins) to.Coins.emplace();
    for (auto& c : *o.Coins) to.Coins->push_back(std::move(c));
  }
  for (auto& d : o.Details) to.Details.push_back(std::move(d));
}

// The same with the batch's coins packed into results.
void AddPown(novka::PownOutput& to, novka::PownOutput& o, std::optional<CoinResults>& results) {
  if (o.Coins) {
    if (!results) results.emplace();
    for (auto& c : *o.Coins) results->Add(std::move(c));
    o.Coins.reset();
  }
  AddPown(to, o);
}

}  // namespace

void ImportCall::sendAnswer(const ImportResponse& r) const {
  if (r.PownResults && HasNonFinite(Totals(*r.PownResults))) return SendResult(r);
  SendResultText(ImportResponseText(r));
}

void ImportCall::setSteps(int64_t n) const {
  if (Task && n > 0) Task->SetTotalIterations(static_cast<int>(n));
}

Result<> ImportCall::BatchFunction(const Context& ctx, std::vector<Zelmark>& coins) {
  const auto& log = logger::L(ctx);
  log.Debugf("Import. Calling batch function for {} notes", coins.size());
  // A coin that cannot be filed stays in Suspect and is listed in the answer; the pown walk then
  // counts the batch as unknown rather than by grades its files do not show.
  if (auto r = convert::FileBatch(ctx, *Wallet, coins, notFiled_); !r) {
    log.Errorf("Failed to set status for coins len={}: {}", coins.size(), r.error().Message);
    return r;
  }
  return {};
}

void ImportCall::Run(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Debug("Importing Coins");
  auto w = wallets::Load(ctx, Args.Name, true);
  if (!w) return SendError(ctx, w.error());
  Wallet = std::move(*w);
  // The whole import, the resume of leftovers and a conversion included, runs alone on its wallet.
  const auto walletLock = wallets::LockWallet(*Wallet);
  SendProgress("Unpacking Coins", 0);

  size_t suspects = 0;
  for (const auto& i : Args.Items) suspects += i.Type == "suspect" ? 1 : 0;
  if (suspects > 0 && suspects < Args.Items.size())
    return SendError(ctx, perror::New(4208, "Suspect item can't be mixed with others"));
  if (suspects > 0) {
    log.Debug("Doing leftovers");
    return ImportLeftOvers(ctx, *Wallet);
  }

  // The items are read and checked whole before any coin moves. Coins of the current generation
  // are then imported one pown batch at a time from the bytes read, so that only one batch of coin
  // records is in memory; the older generation is converted in one piece, its records kept.
  std::vector<ImportSource> sources;
  std::vector<CoinId> ids;
  sources.reserve(Args.Items.size());
  ids.reserve(Args.Items.size());  // a coin a file, as a rule
  std::vector<Zelmark> coins;  // the older generation only
  int split = -1;
  for (auto& item : Args.Items) {
    zelmark::Bytes data;
    std::string path;
    if (item.Type == "inline") {
      auto d = utils::DecodeStdBase64(item.Data);
      if (!d) {
        log.Errorf("Failed to decode base64: {}", d.error().Message);
        return SendError(ctx, perror::New(4122, "Failed to decode base64: " + d.error().Message));
      }
      data = std::move(*d);
    } else {
      auto d = ReadRequestFile(item.Data, kMaxItemFileBytes);
      if (!d) {
        log.Errorf("Failed to read file {}: {}", item.Data, d.error().Message);
        return SendError(ctx, perror::New(4097, "Failed to read file: " + d.error().Message));
      }
      data = std::move(*d);
      path = item.Data;
    }
    log.Debugf("Decodes len {}", data.size());
    SendProgress("Unpacking Coins", 0);
    auto got = unpacker::MainUnpacker::New().Unpack(ctx, data);
    if (!got) return SendError(ctx, perror::New(4123, "Failed to unpack coin: " + got.error().Message));
    for (auto& c : *got) {
      if (split == -1) split = c.SplitNumber;
      if (c.SplitNumber != split)
        return SendError(ctx, perror::New(4123, "You can't import coins of a mixed shardID"));
      ids.push_back({c.Denomination, c.Sn, c.GetValue()});
      if (!IsCurrentGeneration(split)) coins.push_back(std::move(c));
    }
    sources.push_back({&item, !path.empty(), ids.size()});
  }
  log.Debugf("Unpacked {} coins. Shard {}", ids.size(), split);
  SendProgress("Placing Coins", 1);
  log.Debugf("Total coins before checking for duplicates and ID coins: {}", ids.size());

  const bool current = IsCurrentGeneration(split);
  if (current) return importStreamed(ctx, std::move(sources), std::move(ids));

  // Older coins never lie in the wallet under their own identity: only a file of the very same
  // name counts as held. A coin given twice in this request is imported once.
  std::vector<std::string> paths;
  for (const auto& src : sources)
    if (src.file) paths.push_back(src.item->Data);
  std::set<CoinKey> seen;
  uint64_t duplicates = 0;
  std::vector<Zelmark> kept;
  kept.reserve(coins.size());
  for (auto& c : coins) {
    const CoinKey k{c.Denomination, c.Sn};
    if (!seen.insert(k).second) {
      log.Warnf("Coin {} is given more than once. Importing it once", c.Sn);
      continue;
    }
    if (Wallet->CoinExistsInWallet(ctx, c)) {
      duplicates += convert::OldCoinValue(c);
      continue;
    }
    kept.push_back(std::move(c));
  }
  coins.clear();

  if (kept.size() > convert::MAX_CONVERT_COINS) {
    log.Errorf("Too many coins to convert {}", kept.size());
    return SendError(ctx, perror::New(4210, fmt::format("Too many coins. We can only convert {} notes at a time",
                                                        convert::MAX_CONVERT_COINS)));
  }
  log.Debugf("Total coins after checking for duplicates: {}", kept.size());
  SendProgress("Generating Pans", 0);
  for (auto& c : kept) {
    c.GenerateMyPans();
    log.Debugf("Ready to pown coin {}", c.Sn);
  }
  if (auto f = fault(ImportStep::SuspectSaved); !f) return SendError(ctx, f.error());
  for (const auto& p : paths) log.Debugf("Moving original file to the Imported: {}", p);
  auto moved = Wallet->PutAllInImported(ctx, paths);
  for (const auto& r : moved)
    if (!r) log.Warnf("Failed to move file to Imported: {}", r.error().Message);
  if (auto f = fault(ImportStep::SourcesMoved); !f) return SendError(ctx, f.error());
  SendProgress("Powning", 0);

  ImportResult result;
  log.Debugf("Switch Shard from {}", split);
  auto conv = convert::New(ProgressChannel);
  conv.servers = servers;
  conv.heldLock = &walletLock;
  // SwitchShard and PickupCoins (25 steps each), then the pown of the new coins, whose number
  // is known only once the servers offered them.
  setSteps(50 + PownSteps(kept));
  conv.onPownPlanned = [this](size_t batches) { setSteps(50 + static_cast<int64_t>(batches) * 25); };
  auto out = conv.Convert(ctx, Args.Name, kept);
  if (!out) {
    AppendConversionTransaction(ctx, "Failed conversion", *Wallet, kept);
    return SendErrorAddon(ctx, out.error(), "Your coin files were moved to the Imported folder");
  }
  AppendConversionTransaction(ctx, "Successful conversion", *Wallet, kept);
  // The value is the conversion's; the grades are those the renewed coins were filed by.
  result.Total = Coins(out->TotalCoins);
  result.Authentic = Coins(out->Pown.TotalAuthentic);
  result.Fracked = Coins(out->Pown.TotalFracked);
  result.Limbo = Coins(out->Pown.TotalLimbo);
  result.Counterfeit = Coins(out->Pown.TotalCounterfeit);
  result.Unknown = Coins(out->Pown.TotalUnknown);
  for (auto& n : out->NotFiledCoins) notFiled_.push_back(std::move(n));

  ImportResponse resp;
  resp.ReceiptID = AppendTransaction(ctx, Args.Tag, *Wallet, out->Coins, "Deposit Files", notFiled_);
  result.AlreadyExists = Coins(duplicates);
  result.NotFiled = convert::NotFiledLines(notFiled_);
  resp.PownResults = std::move(result);
  sendAnswer(resp);
}

void ImportCall::importStreamed(const Context& ctx, std::vector<ImportSource> sources, std::vector<CoinId> ids) {
  const auto& log = logger::L(ctx);
  // A coin given twice in this request is imported once; a coin the wallet holds in Suspect, Bank
  // or Fracked (under any file name) is dropped.
  auto held = HeldCoins(ctx, *Wallet, {wallets::FOLDER_SUSPECT, wallets::FOLDER_BANK, wallets::FOLDER_FRACKED});
  if (!held) return SendError(ctx, held.error());
  std::set<CoinKey> seen;
  uint64_t duplicates = 0;
  std::vector<bool> keep(ids.size(), false);
  size_t kept = 0;
  for (size_t i = 0; i < ids.size(); i++) {
    const CoinKey k{ids[i].Denomination, ids[i].Sn};
    if (!seen.insert(k).second) {
      log.Warnf("Coin {} is given more than once. Importing it once", ids[i].Sn);
      continue;
    }
    if (held->contains(k)) {
      log.Warnf("Coin {} already exists in the wallet", ids[i].Sn);
      duplicates += ids[i].Value;
      continue;
    }
    keep[i] = true;
    kept++;
  }
  seen.clear();
  held->clear();
  log.Debugf("Total coins after checking for duplicates: {}", kept);
  SendProgress("Generating Pans", 0);

  // Every coin is made durable in Suspect, one pown batch at a time, before any source file
  // leaves its place: a crash in between leaves both, and a later import drops the coins as held
  // while the suspect kind resumes them. The other way round a crash would leave the coins
  // nowhere but in Imported. Between the two only each coin's Suspect file name and the fields
  // its file does not hold are kept; the pown reads each batch back from its Suspect files.
  const size_t per = novka::NotesPerBatch(novka::MaxCoinsPerRequest(novka::kPownCoinBytes));
  std::vector<SuspectRef> saved;
  saved.reserve(kept);
  std::vector<std::string> paths;
  {
    std::vector<Zelmark> batch;
    batch.reserve(std::min(per, kept));
    auto save = [&]() -> Result<> {
      if (batch.empty()) return {};
      if (saved.empty()) log.Debug("New pown");
      if (auto r = Wallet->PutInSuspect(ctx, batch); !r) return r;
      for (const auto& c : batch) saved.push_back(SuspectRef::Of(c));
      batch.clear();
      return {};
    };
    // The second reading of bytes already checked: its log lines were written by the first.
    const Context quiet{std::make_shared<const logger::Ilogger>()};
    size_t consumed = 0;
    for (auto& src : sources) {
      if (consumed < src.end) {
        // The item is read again rather than kept: the request's bytes are not held twice.
        auto data = src.file ? ReadRequestFile(src.item->Data, kMaxItemFileBytes) : utils::DecodeStdBase64(src.item->Data);
        auto got = data ? unpacker::MainUnpacker::New().Unpack(quiet, *data) : Result<std::vector<Zelmark>>(Fail(data.error()));
        if (!got || got->size() != src.end - consumed)
          return SendError(ctx, perror::New(4123, "Failed to unpack coin: the item changed while it was read"));
        for (auto& c : *got) {
          if (!keep[consumed++]) continue;
          c.GenerateMyPans();
          log.Debugf("Ready to pown coin {}", c.Sn);
          batch.push_back(std::move(c));
          if (batch.size() == per)
            if (auto r = save(); !r) return SendError(ctx, r.error());
        }
      }
      // The item's path is taken, not copied: nothing reads the item after this.
      if (src.file) paths.push_back(std::move(src.item->Data));
    }
    if (auto r = save(); !r) return SendError(ctx, r.error());
  }
  // What the request held is read: only the coins' Suspect names and the sources' paths go on.
  sources = {};
  ids = {};
  keep = {};
  Args.Items = {};
  if (auto f = fault(ImportStep::SuspectSaved); !f) return SendError(ctx, f.error());
  for (const auto& p : paths) log.Debugf("Moving original file to the Imported: {}", p);
  for (const auto& r : Wallet->PutAllInImported(ctx, paths))
    if (!r) log.Warnf("Failed to move file to Imported: {}", r.error().Message);
  paths = {};
  // The request and the reading of its items freed much memory, most of it in the heap of the
  // thread that parsed the request, where this thread never takes it: it goes back to the system
  // before the pown and the answer need theirs.
  ::malloc_trim(0);
  if (auto f = fault(ImportStep::SourcesMoved); !f) return SendError(ctx, f.error());
  SendProgress("Powning", 0);

  novka::PownOutput total;
  std::optional<CoinResults> results;  // none until a batch gives its coins
  if (kept > 0) {
    const int64_t steps = static_cast<int64_t>((kept + per - 1) / per) * zelmark::TOTAL_NOVKAS;
    setSteps(steps);
    log.Debugf("Set iterfations for {} coins to {}", kept, steps);
  }
  for (size_t first = 0; first < saved.size(); first += per) {
    auto batch = ReadBackSuspects(ctx, *Wallet, std::span(saved).subspan(first, std::min(per, saved.size() - first)));
    if (!batch) return SendError(ctx, batch.error());
    auto o = servers.Pown(ctx, ProgressChannel, *batch,
                          [this](const Context& c, std::vector<Zelmark>& b) { return BatchFunction(c, b); });
    if (!o) return SendError(ctx, o.error());
    if (!results && o->Coins) results.emplace().Reserve(kept);
    AddPown(total, *o, results);
  }
  saved = {};
  // The batches' memory is free now; given back, the answer and the transaction do not come on
  // top of it.
  ::malloc_trim(0);

  // The coins' results are held once, packed: the transaction's lines (one per coin in order) are
  // written from them and let go, then the answer's text.
  const auto receipt =
      AppendRecordedTransaction(ctx, Args.Tag, *Wallet, results ? *results : CoinResults{}, "Deposit Files", notFiled_);
  ImportResult result;
  if (kept > 0) FillFromPown(result, total);
  result.AlreadyExists = Coins(duplicates);
  result.NotFiled = convert::NotFiledLines(notFiled_);
  std::string text = ImportResultText(result, kept > 0 && results ? &*results : nullptr);
  results.reset();
  SendResultText(ResponseText(std::move(text), receipt));
}

void ImportCall::ImportLeftOvers(const Context& ctx, wallets::Wallet& w) {
  const auto& log = logger::L(ctx);
  log.Debug("import leftovers");
  auto read = w.ReadCoinsInFolder(ctx, wallets::FOLDER_SUSPECT);
  if (!read) return SendError(ctx, read.error());
  auto graded = GradedCopies(ctx, w);
  if (!graded) return SendError(ctx, graded.error());
  std::vector<Zelmark> kept;
  std::set<CoinKey> seen;
  for (auto& c : read->first) {
    const CoinKey k{c.Denomination, c.Sn};
    if (auto g = graded->find(k); g != graded->end()) {
      // A crash between the filing of a batch and the removal of its Suspect copies leaves the
      // coin in both places; the filed copy is the newer one when it holds, server by server,
      // the old or the proposed number of the Suspect copy. The Suspect copy then goes.
      log.Warnf("Coin {} already exists in the wallet", c.Sn);
      SettleFiledCopy(ctx, w, c, g->second);
      continue;
    }
    if (!seen.insert(k).second) continue;
    kept.push_back(std::move(c));
  }
  if (kept.empty()) {
    log.Debug("No lefover coins");
    // The sweep touches only what this operation read and settled: the Suspect copies of coins
    // filed already went above, copies that do not match their filed coin stay for the user,
    // and files that are not readable coins are not this operation's to move.
    RemoveWriteLeftovers(ctx, w, wallets::FOLDER_SUSPECT);
    ImportResponse resp;
    return sendAnswer(resp);
  }
  log.Debugf("Ready to pown {} coins", kept.size());
  for (auto& c : kept) {
    log.Debugf("Ready to pown coin {} ", c.Sn);
    bool changed = false;
    for (auto& p : c.Pans)
      if (zelmark::IsZeroNumber(p)) {
        p = zelmark::GeneratePan();
        changed = true;
      }
    // A new proposed number is written into the coin's file (replaced by rename) before any
    // server sees it.
    if (changed)
      if (auto r = RewriteSuspect(ctx, w, c); !r) return SendError(ctx, r.error());
  }
  SendProgress("Powning leftovers", 0);

  // The servers that took the proposed numbers before the interruption hold them now: Find makes
  // those the coins' numbers, so the pown below passes at every server that holds either.
  const int64_t steps = static_cast<int64_t>(novka::FindBatches(kept).size()) * zelmark::TOTAL_NOVKAS + PownSteps(kept);
  setSteps(steps);
  log.Debugf("Iterfations for {} coins to {}", kept.size(), steps);
  if (auto f = servers.Find(ctx, ProgressChannel, kept); !f) return SendError(ctx, f.error());
  auto o = servers.Pown(ctx, ProgressChannel, kept,
                        [this](const Context& c, std::vector<Zelmark>& b) { return BatchFunction(c, b); });
  if (!o) return SendError(ctx, o.error());

  ImportResponse resp;
  resp.ReceiptID = AppendTransaction(ctx, "Leftovers in Suspect", w, kept, "Leftovers", notFiled_);
  std::set<CoinKey> unfiled;
  for (const auto& n : notFiled_) unfiled.emplace(n.Denomination, n.Sn);
  uint64_t amount = 0;
  for (const auto& c : kept)
    if (PassCount(c) >= 14 && !unfiled.contains(CoinKey{c.Denomination, c.Sn})) amount += c.GetValue();
  log.Debugf("amount {}", amount);
  ImportResult result;
  FillFromPown(result, *o);
  result.Unknown = 0;
  result.WrongType = 0;
  result.NotFiled = convert::NotFiledLines(notFiled_);
  resp.PownResults = std::move(result);
  sendAnswer(resp);
}

}  // namespace zm::importer
