// The import's Suspect folder: what the import keeps of a coin it saved there until its batch is
// powned, the reading back of those coins, the wallet's coins known by their file names, and the
// settling of copies that a crash left behind.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "wallets/wallets.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::importer {

// (denomination, serial number) of a coin.
using CoinKey = std::pair<uint8_t, uint32_t>;
// The coins whose files lie in the given folders of the wallet, by denomination and serial number.
Result<std::set<CoinKey>> HeldCoins(const Context& ctx, const wallets::Wallet& w,
                                    std::initializer_list<const char*> folders);
// The coin records of Bank and Fracked, by denomination and serial number (file names only).
Result<std::map<CoinKey, zelmark::Zelmark>> GradedCopies(const Context& ctx, const wallets::Wallet& w);

// What an import keeps of a coin saved in Suspect until its batch is powned: its file's name and
// the fields of its record that the file does not hold.
struct SuspectRef {
  uint32_t Sn = 0;
  uint8_t Denomination = 0;
  bool OwnPownString = false;  // PownString differs from the statuses' letters
  std::array<uint8_t, zelmark::TOTAL_NOVKAS> Statuses{};
  int64_t Price = 0;
  // The texts, held only for the few coins that have them (a coin to import has none).
  struct Texts {
    std::string GroupName;
    std::string PownString;  // only when OwnPownString
  };
  std::shared_ptr<const Texts> texts;
  static SuspectRef Of(const zelmark::Zelmark& c);
  // Gives a record read from the file those fields back, with its folder and file name.
  void Restore(zelmark::Zelmark& c) const;
  // The coin's file name in Suspect.
  std::string Name() const;
};
// Rebuilds the records of a batch saved in Suspect from their files and the fields kept beside.
Result<std::vector<zelmark::Zelmark>> ReadBackSuspects(const Context& ctx, const wallets::Wallet& w,
                                                       std::span<const SuspectRef> refs);

// Removes the Suspect copy of a coin that was filed already, when the filed copy is readable and
// holds at every server the Suspect copy's old or proposed number (what the pown's filing writes).
// Anything else is left where it is for the user to look at.
void SettleFiledCopy(const Context& ctx, const wallets::Wallet& w, const zelmark::Zelmark& suspect,
                     zelmark::Zelmark filed);
// Removes the temporaries of coin writes that a crash interrupted (".<name>.tmp-<hex>"): they were
// never put in place, the coin's real file lies elsewhere, and moved aside under another name
// they would look like a second copy of the coin. Every writer of a wallet's Suspect folder holds
// the wallet's lock, so a temporary seen while holding it is no live write's.
void RemoveWriteLeftovers(const Context& ctx, const wallets::Wallet& w, const char* folder);
// Writes a Suspect coin (with its proposed numbers) over its own file.
Result<> RewriteSuspect(const Context& ctx, const wallets::Wallet& w, const zelmark::Zelmark& c);

}  // namespace zm::importer
