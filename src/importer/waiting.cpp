/*
 * Tells which coins a wallet holds from the names in its folders, and carries coins through
 * Suspect while keeping little of each in memory. SuspectRef::Of keeps what the file lacks,
 * ReadBackSuspects later finds and unpacks the files, and Restore puts the kept fields back. A ref
 * stores no path: it rebuilds the file name from its fields, so the file must keep that name until
 * it is read. Functions that return a Result stop at the first error, while the two clean-up
 * functions return nothing to their caller.
 */
#include "importer/waiting.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "locations/durable.hpp"
#include "utils/readfile.hpp"

namespace zm::importer {

namespace fs = std::filesystem;
using utils::ReadRequestFile;
using zelmark::Zelmark;

namespace {
// Calls f with the name of every file in the folder; a missing folder holds none.
template <typename F>
Result<> ForEachName(const std::string& dir, F&& f) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return Fail(4113, "Failed to read folder " + dir + ": " + ec.message());
  }
  // Entries are not filtered by type, so f must cope with names that are no coin's. A failed
  // increment ends the loop and leaves ec set for the check below.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) f(it->path().filename().string());
  if (ec) return Fail(4113, "Failed to read folder " + dir + ": " + ec.message());
  return {};
}
}  // namespace

Result<std::set<CoinKey>> HeldCoins(const Context& ctx, const wallets::Wallet& w,
                                    std::initializer_list<const char*> folders) {
  auto root = w.Root(ctx);
  if (!root) return Fail(root.error());
  std::set<CoinKey> held;
  for (const char* f : folders) {
    auto r = ForEachName(*root + "/" + f, [&](const std::string& n) {
      if (auto c = wallets::ParseCoinName(ctx, n)) held.emplace(c->Denomination, c->Sn);
    });
    if (!r) return Fail(r.error());
  }
  return held;
}

Result<std::map<CoinKey, Zelmark>> GradedCopies(const Context& ctx, const wallets::Wallet& w) {
  auto root = w.Root(ctx);
  if (!root) return Fail(root.error());
  std::map<CoinKey, Zelmark> out;
  for (const char* f : {wallets::FOLDER_BANK, wallets::FOLDER_FRACKED}) {
    auto r = ForEachName(*root + "/" + f, [&](const std::string& n) {
      // emplace keeps the first record of a key, so a coin present in both folders is represented
      // by its Bank copy.
      if (auto c = wallets::CoinFromIntName(ctx, n, f)) out.emplace(CoinKey{c->Denomination, c->Sn}, std::move(*c));
    });
    if (!r) return Fail(r.error());
  }
  return out;
}

void SettleFiledCopy(const Context& ctx, const wallets::Wallet& w, const Zelmark& suspect, Zelmark filed) {
  const auto& log = logger::L(ctx);
  // filed may come from a file name alone, so its numbers are loaded into this by-value copy
  // before they are compared.
  if (auto r = w.ReadCoin(ctx, filed); !r) {
    log.Warnf("Coin {} in {} cannot be read ({}); its copy stays in Suspect", suspect.Sn, filed.Folder,
              r.error().Message);
    return;
  }
  // Old and proposed numbers may be mixed across servers, but a single position that matches
  // neither keeps the Suspect copy.
  for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++)
    if (filed.Ans[i] != suspect.Ans[i] && filed.Ans[i] != suspect.Pans[i]) {
      log.Warnf("Coin {} in {} does not match its copy in Suspect; the copy stays", suspect.Sn, filed.Folder);
      return;
    }
  auto p = w.CoinOrigPath(ctx, suspect);
  if (!p) return;
  log.Debugf("Removing the Suspect copy of coin {} filed in {}", suspect.Sn, filed.Folder);
  if (::unlink(p->c_str()) != 0) {
    log.Warnf("Failed to remove the Suspect copy of coin {}: {}", suspect.Sn, std::strerror(errno));
    return;
  }
  // Without this sync a power loss could bring the removed name back.
  durable::SyncDir(durable::DirOf(*p));
}

void RemoveWriteLeftovers(const Context& ctx, const wallets::Wallet& w, const char* folder) {
  auto root = w.Root(ctx);
  if (!root) return;
  const std::string dir = *root + "/" + folder;
  std::error_code ec;
  // Names are gathered first, so the folder does not change while it is being walked.
  std::vector<std::string> stale;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string n = it->path().filename().string();
    // Both marks are required: ".a.bin.tmp-0123456789ab" is taken, "a.bin" and ".a.bin" are not.
    if (n.size() > 1 && n[0] == '.' && n.find(".tmp-") != std::string::npos) stale.push_back(dir + "/" + n);
  }
  for (const auto& p : stale) {
    logger::L(ctx).Debugf("Removing the unfinished write {}", p);
    ::unlink(p.c_str());
  }
  if (!stale.empty()) durable::SyncDir(dir);
}

Result<> RewriteSuspect(const Context& ctx, const wallets::Wallet& w, const Zelmark& c) {
  auto p = w.CoinOrigPath(ctx, c);
  if (!p) return Fail(p.error());
  auto data = c.GetDataWithPans();
  if (!data) return Fail(data.error());
  // The write goes to a temporary that is renamed over the file, so a crash leaves either the old
  // contents or the new, never a partial file.
  return durable::WriteFileAtomic(*p, *data, 0600);
}

SuspectRef SuspectRef::Of(const Zelmark& c) {
  SuspectRef r;
  r.Sn = c.Sn;
  r.Denomination = c.Denomination;
  for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++) r.Statuses[i] = static_cast<uint8_t>(c.Statuses[i]);
  r.OwnPownString = c.PownString != c.GetPownString();
  r.Price = c.Price;
  // OwnPownString implies that texts is set; Restore relies on this when it dereferences the
  // pointer.
  if (r.OwnPownString || !c.GroupName.empty())
    r.texts = std::make_shared<const Texts>(Texts{c.GroupName, r.OwnPownString ? c.PownString : std::string()});
  return r;
}

// Sn and Denomination are not set here, so c must already carry them. The statuses go in before
// GetPownString and Grade are called on the record.
void SuspectRef::Restore(Zelmark& c) const {
  c.Price = Price;
  c.GroupName = texts ? texts->GroupName : std::string();
  for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++) c.Statuses[i] = Statuses[i];
  c.PownString = OwnPownString ? texts->PownString : c.GetPownString();
  c.Grade();
  c.Folder = wallets::FOLDER_SUSPECT;
  c.OrigFilename = c.GetIntName();  // the name PutInSuspect gave the file
}

// Runs a bare record through Restore, so the name comes from the same steps as that of a coin read
// back.
std::string SuspectRef::Name() const {
  Zelmark c;
  c.Denomination = Denomination;
  c.Sn = Sn;
  Restore(c);
  return c.OrigFilename;
}

// The result follows the order of refs and is all or nothing: one bad file fails the whole batch.
Result<std::vector<Zelmark>> ReadBackSuspects(const Context& ctx, const wallets::Wallet& w,
                                              std::span<const SuspectRef> refs) {
  auto root = w.Root(ctx);
  if (!root) return Fail(root.error());
  std::vector<std::string> paths;
  paths.reserve(refs.size());
  for (const auto& ref : refs) paths.push_back(*root + "/" + wallets::FOLDER_SUSPECT + "/" + ref.Name());
  // The files are read several at a time, then unpacked in order.
  std::vector<Result<zelmark::Bytes>> read(refs.size());
  // Each call writes only its own slot, so no lock is needed. With 130 refs, (130 + 63) / 64 gives
  // 3 threads, and the second takes items 1, 4, 7 and so on.
  durable::ForEachAtOnce(refs.size(), [&](size_t i) {
    read[i] = ReadRequestFile(paths[i], zelmark::HEADER_SIZE + zelmark::BODY_SIZE_WITH_PANS);
  });
  std::vector<Zelmark> out;
  out.reserve(refs.size());
  const Context quiet{std::make_shared<const logger::Ilogger>()};
  for (size_t i = 0; i < refs.size(); i++) {
    const auto& ref = refs[i];
    const std::string& path = paths[i];
    auto& data = read[i];
    // Errors are looked at in order, so when several reads fail the one reported is the earliest
    // ref's.
    if (!data) return Fail(4097, "Failed to read coin " + path + ": " + data.error().Message);
    auto coins = zelmark::NewFromBinary(quiet, *data);
    if (!coins || coins->size() != 1 || coins->front().Sn != ref.Sn)
      return Fail(4097, "Failed to read coin " + path + ": the file changed in Suspect");
    data = zelmark::Bytes{};  // read and unpacked: its bytes go at once
    Zelmark c = std::move(coins->front());
    ref.Restore(c);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zm::importer
