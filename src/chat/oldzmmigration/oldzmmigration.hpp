// The migration of older wallets: the coin files that three older wallet programs keep in the
// user's home folder are counted, and on request paid as raw bytes to chat server 3, which credits
// the chat token ledger; the paid files then move into AlienCoinsSent in the data root.
//
// Only regular files are counted or taken, and only the files that count: oldest-layout files
// whose name begins with a decimal number, second-generation ".bin" files, locker files whose
// name gives a denomination. Sizes come from the listing, so a request whose files are too large
// is refused before any of them is read. One migration runs at a time; a second waits.
//
// Before a kind is paid, the paths of its files are recorded durably in ".alien.paid" in the
// data root; a path leaves the record once its file is in AlienCoinsSent, or again when the
// payment failed. Counts and collections skip recorded files, so a file paid but not moved (a
// failed move, a crash between the payment and the moves) is never counted or paid again. A file
// whose name holds a line feed cannot be recorded and is never counted or taken.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/loftravaults/loftravaults.hpp"
#include "perror/perror.hpp"

namespace zm::chat::oldzmmigration {

struct MigrationResponse {
  uint32_t ZelmarkCount = 0;
  uint32_t BrellikCount = 0;
  double LockerCoinCount = 0;
};
// {"zelmark_count","brellik_count","locker_coin_count"}
void to_json(nlohmann::ordered_json& j, const MigrationResponse& r);

// The three kinds of older wallets.
enum class Kind { ZM, ZM2, ZMLocker };

// The largest number of bytes one kind's files may hold together.
inline constexpr uint64_t kMaxKindBytes = 64500;

// A coin file of an older wallet, as listed.
struct OldFile {
  std::string Path;
  std::string Name;
  uint64_t Size = 0;
  // What the file counts: whole coins (oldest), 1 (second generation), base units (locker).
  uint64_t Amount = 0;
};

// The current user's home folder ($HOME), "/" and the layout's first folder; empty when there
// is no home folder (and then there are no older wallets).
std::string GetHome(std::string_view folder);
// The folder of a kind's wallet Default, subfolder "Bank" or "Fracked"; empty without a home.
std::string KindFolder(Kind kind, std::string_view subfolder);
// The files of the folder that count for the kind, in name order; a folder that cannot be listed
// gives none.
std::vector<OldFile> ListKind(const Context& ctx, Kind kind, std::string_view subfolder);

struct Collected {
  std::vector<OldFile> Files;
  uint64_t Amount = 0;
};
// The files that make up the requested amount, in name order: the oldest and the locker kind
// stop before a file once the amount is reached (the last file taken may overshoot), the second
// generation takes as many files as requested.
Collected CollectKind(const Context& ctx, Kind kind, std::string_view subfolder, uint64_t requested);

// The folder's count (whole coins, files) or value (base units).
uint64_t CheckKind(const Context& ctx, Kind kind, std::string_view subfolder);
MigrationResponse CheckMigration(const Context& ctx);

// A locker value in whole coins as base units, cut toward zero; 4110 for a value that is
// negative, not finite, or too large for 64 bits.
Result<uint64_t> LockerUnits(double value);

// 4210 "Too many coins. Try to select less of them" when the files' listed sizes add up to more
// than kMaxKindBytes.
Result<> CheckSize(const Context& ctx, const std::vector<OldFile>& files);
// The files' bytes, read whole and concatenated in order. A file that is no longer a regular file
// or that has grown past the limit fails.
loftravaults::IdResult<std::vector<uint8_t>> GetData(const Context& ctx, const std::vector<OldFile>& files);

// ROOT_PATH "/AlienCoinsSent".
std::string SentFolder();
// Moves the file into AlienCoinsSent as prefix "_" name; across file systems by copy (temporary
// file, fsync, rename), then removal of the original.
Result<> MoveToSent(const Context& ctx, std::string_view prefix, const std::string& path);

// ROOT_PATH "/.alien.paid": the paths of files paid but not (yet) moved, one per line.
std::string PaidRecordPath();
// The recorded paths; a missing or unreadable record holds none.
std::set<std::string> PaidFiles();
// Adds the files' paths to the record (replaced whole, durably) / takes the paths out of it.
loftravaults::IdResult<> RecordPaid(const Context& ctx, const std::vector<OldFile>& files);
loftravaults::IdResult<> ForgetPaid(const Context& ctx, const std::vector<std::string>& paths);

// Pays the requested coins of each kind to chat server 3 and credits the ledger. The answer lists
// the paths of the files that were paid but could not be moved into AlienCoinsSent (they stay
// recorded as paid).
loftravaults::IdResult<std::vector<std::string>> Migrate(const Context& ctx, uint32_t zmCount, uint32_t zm2Count,
                                                         double lockerValue);

}  // namespace zm::chat::oldzmmigration
