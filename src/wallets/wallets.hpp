// The wallet store: wallets are folders of coin files in the selected storage location, with
// their subfolders by grade and purpose, config.toml, .encryption, transactions.csv, Receipts and
// unopened.db. A Wallet is a snapshot made by the operation that loaded it; it keeps the storage
// location it was loaded from and builds every path from it, so a change of the selected location
// takes effect for the next operation that opens a wallet, never during a running one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "transactions/transactions.hpp"
#include "walletinterface/walletinterface.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::wallets {

using zelmark::Zelmark;

inline constexpr const char* DEFAULT_WALLET = "Default";
inline constexpr const char* FOLDER_BANK = "Bank";
inline constexpr const char* FOLDER_FRACKED = "Fracked";
inline constexpr const char* FOLDER_COUNTERFEIT = "Counterfeit";
inline constexpr const char* FOLDER_LIMBO = "Limbo";
inline constexpr const char* FOLDER_IMPORT = "Import";
inline constexpr const char* FOLDER_EXPORT = "Export";
inline constexpr const char* FOLDER_TRASH = "Trash";
inline constexpr const char* FOLDER_IMPORTED = "Imported";
inline constexpr const char* FOLDER_SENT = "Sent";
inline constexpr const char* FOLDER_SUSPECT = "Suspect";
inline constexpr const char* FOLDER_RECEIPTS = "Receipts";
inline constexpr const char* TRANSACTIONS_FILE = "transactions.csv";
inline constexpr const char* UNOPENED_FILE = "unopened.db";
inline constexpr const char* CONFIG_FILE = "config.toml";
inline constexpr const char* ENCRYPTION_FILE = ".encryption";

// The subfolders CreateWallet makes, in order.
inline constexpr const char* WALLET_FOLDERS[] = {FOLDER_BANK,  FOLDER_FRACKED, FOLDER_COUNTERFEIT, FOLDER_LIMBO,
                                                 FOLDER_IMPORT, FOLDER_EXPORT, FOLDER_TRASH,     FOLDER_IMPORTED,
                                                 FOLDER_SENT,  FOLDER_SUSPECT};

// A wallet name: not empty, no "/" or NUL, not "." or "..", at most 255 bytes.
bool IsValidWalletName(std::string_view name);
// The same check as an error (4100 "Invalid wallet name").
Result<> ValidateWalletName(std::string_view name);

// The parts of an internal coin file name, and the listed coin built from it: what the name says,
// with empty authenticity and proposed numbers until ReadCoin reads its file. None (with the
// debug line of the skip) when the name is not a coin file name.
std::optional<Zelmark> CoinFromIntName(const Context& ctx, std::string_view name, std::string_view folder);

// The points of a move of coin files (MoveCoinFiles) at which a test can stop it.
enum class MoveStep {
  Rewritten,   // every changed coin rewritten where it lies; none moved yet
  FirstMoved,  // the first coin renamed into its target, the others not yet
};
using MoveFault = std::function<Result<>(MoveStep)>;
// Test seam: the fault of every move that names none of its own; an error ends the move there
// as a crash would, leaving the files as they stand.
void SetMoveFaultForTesting(MoveFault fault);

// A coin file found in a folder, known by its name alone: what a walk of a wallet needs to
// choose coins and find duplicates without building a record per file.
struct CoinName {
  uint8_t Denomination = 0;
  uint32_t Sn = 0;
  std::string Name;  // the file name, without folder
  // Denomination and serial number in one value, for hash sets of coins.
  uint64_t Key() const { return CoinKeyOf(Denomination, Sn); }
  static uint64_t CoinKeyOf(uint8_t dn, uint32_t sn) { return (uint64_t{dn} << 32) | sn; }
};
// The identity of an internal coin file name, accepting exactly the names CoinFromIntName
// accepts (with the same debug lines for the others).
std::optional<CoinName> ParseCoinName(const Context& ctx, std::string_view name);

// A coin of a wallet listing, known by its file name alone: what a walk of a wallet needs to
// count coins and choose among them, a few dozen bytes. An operation turns the coins it picks
// into records (Record) and reads only their files.
struct ListedCoin {
  uint32_t Sn = 0;
  uint8_t Denomination = 0;
  uint8_t FolderIndex = 0;   // into WALLET_FOLDERS
  uint8_t GradeStatus = 0;   // the grade the pown string of the name says
  std::string Name;          // the file name, without folder

  const char* Folder() const { return WALLET_FOLDERS[FolderIndex]; }
  int GetGradeStatus() const { return GradeStatus; }
  uint64_t GetValue() const;
  uint64_t Key() const { return CoinName::CoinKeyOf(Denomination, Sn); }
  // The coin record its name describes, as CoinFromIntName makes it: no numbers yet.
  Zelmark Record(const Context& ctx) const;
};
// The listed coin of an internal coin file name in one of the wallet's folders; none for a
// name that is not a coin file name or a folder that is not the wallet's.
std::optional<ListedCoin> ListCoin(const Context& ctx, std::string_view name, std::string_view folder);

// The coin keys (CoinName::Key) a listing has met, for its duplicate check (wallets.cpp).
class KeySet;

// What a listing of a wallet keeps: the figures alone (counts per denomination, amounts per
// folder, balance: what the wallet's answer shows), or the listed coins too (what an operation
// chooses from). Figures walk each folder once as it gives its names; coins also sort them.
enum class Listing { Figures, Coins };

struct WConfig {
  std::string Email;
  std::string PasswordHash;
};

class Wallet {
 public:
  std::string Name;
  // The storage location the wallet was opened in (set by Load, GetWallets, New and CreateWallet).
  std::string Location;
  std::string Email;
  std::string PasswordHash;
  uint64_t Balance = 0;
  double BalanceFloat = 0;
  std::map<uint8_t, int> Denominations;
  std::map<uint8_t, std::vector<ListedCoin>> CoinsByDenomination;
  std::optional<std::vector<transactions::Transaction>> Transactions;
  std::map<std::string, uint64_t> AmountStats;
  std::map<std::string, double> AmountStatsFloat;
  std::optional<Zelmark> EncryptionCoin;
  std::optional<std::vector<std::string>> UnopenedLockers;
  // True when Balance was last computed from Bank and Fracked alone (UpdateBalance); the
  // transaction log is reconciled against it only then.
  bool BalanceFromFolders = false;

  // name, email, password_hash, balance, denominations, transactions, amount_stats,
  // encryption_coin, unopened_lockers.
  nlohmann::ordered_json ToJson() const;

  // ---- store (wallets.cpp) ----
  // The wallet's folder: its location, "/", its name. A record made without a location (none
  // was selected when it was made) looks the selected one up.
  Result<std::string> Root(const Context& ctx = {}) const;
  Result<> UpdateContents(const Context& ctx, Listing what = Listing::Coins);
  Result<> UpdateBalance(const Context& ctx, Listing what = Listing::Coins);
  Result<> LoadLimbo(const Context& ctx);
  Result<> UpdateContentsInDir(const Context& ctx, const std::string& dir, bool loadLimbo);
  void CalcBalance();
  Result<> RenameWallet(const Context& ctx, const std::string& newName);
  Result<> DeleteWallet(const Context& ctx);
  Result<WConfig> ReadConfig(const Context& ctx) const;
  Result<> SaveConfig(const Context& ctx) const;
  Result<std::pair<uint8_t, uint32_t>> GetCachedEncryption(const Context& ctx) const;
  Result<> SaveCachedEncryption(const Context& ctx, uint8_t dn, uint32_t sn) const;

  // ---- coin files (coins.cpp) ----
  Result<std::string> CoinPath(const Zelmark& coin, const std::string& folder) const;
  Result<std::string> CoinCurrentPath(const Context& ctx, const Zelmark& coin) const;
  Result<std::string> CoinOrigPath(const Context& ctx, const Zelmark& coin) const;
  std::string GetTargetDir(const Context& ctx, const Zelmark& coin) const;
  bool CoinExists(const Context& ctx, const Zelmark& coin, const std::string& folder) const;
  bool CoinExistsInWallet(const Context& ctx, const Zelmark& coin) const;
  bool CoinExistsInTheWalletAndAuthentic(const Context& ctx, const Zelmark& coin) const;
  Result<> SaveCoin(const Context& ctx, const Zelmark& coin, const std::string& folder) const;
  Result<> SaveCoinWithPans(const Context& ctx, const Zelmark& coin, const std::string& folder) const;
  Result<> SaveGradedCoin(const Context& ctx, const Zelmark& coin) const;
  Result<> RemoveCoin(const Context& ctx, const Zelmark& coin) const;
  Result<> RemoveDupCoin(const Context& ctx, const Zelmark& coin, const std::string& folder) const;
  Result<> ReadCoin(const Context& ctx, Zelmark& coin) const;
  // Reads the files of the given listed coins (an operation reads the coins it picked, not the
  // wallet): the first that cannot be read ends it with 4097.
  Result<> ReadCoins(const Context& ctx, std::span<Zelmark> coins) const;
  // The records of listed coins with their files read, in order: the first that cannot be read
  // ends it with 4097.
  Result<std::vector<Zelmark>> ReadListed(const Context& ctx, std::span<const ListedCoin> coins) const;
  // Reads every listed coin's file, keeping none of them: 4097 on the first that cannot be read.
  Result<> ReadAllCoinContents(const Context& ctx) const;
  Result<std::pair<std::vector<Zelmark>, uint64_t>> ReadCoinsInFolder(const Context& ctx,
                                                                      const std::string& folder) const;
  // The coin files of a folder by name, in ascending name order; an absent folder lists
  // nothing. No file is read and no record made.
  Result<std::vector<CoinName>> ListCoinNames(const Context& ctx, const std::string& folder) const;
  // One walk of a folder's coin files in the order the folder gives them, each handed to fn by
  // its denomination, serial number and name; nothing is sorted or kept. An absent folder walks
  // nothing.
  Result<> EachCoinName(const Context& ctx, const std::string& folder,
                        const std::function<void(uint8_t dn, uint32_t sn, std::string_view name)>& fn) const;
  // The first name, in ascending order, under which the coin (dn, sn) lies in the folder; none when
  // it lies there under none. Only the names that carry its serial number are taken apart.
  Result<std::optional<std::string>> FindCoinName(const Context& ctx, const std::string& folder, uint8_t dn,
                                                  uint32_t sn) const;
  Result<> UpdateStatusCommon(const Context& ctx, std::span<Zelmark> coins, bool needRemove, bool keepLimbo) const;
  Result<> UpdateStatus(const Context& ctx, std::span<Zelmark> coins) const;
  Result<> UpdateStatusKeepLimbo(const Context& ctx, std::span<Zelmark> coins) const;
  Result<> UpdateStatusForNewCoin(const Context& ctx, std::span<Zelmark> coins) const;
  Result<> SetCoinsFolder(const Context& ctx, std::span<Zelmark> coins, const std::string& folder) const;
  // SetCoinsFolder for a batch; when the batch fails, the coins not yet moved are moved one at a
  // time, so that every coin that can move does. The first single failure is the answer.
  Result<> SetCoinsFolderEach(const Context& ctx, std::span<Zelmark> coins, const std::string& folder) const;
  // Files regraded coins by their grades (UpdateStatusKeepLimbo) as one batch, leaving alone those
  // whose file keeps its folder and name; when the batch fails, one coin at a time, so that every
  // coin that can move does. A coin that cannot move stays where it lies (logged). The records
  // get the folders and names their coins moved to.
  void FileRegraded(const Context& ctx, std::span<Zelmark> coins) const;
  // Moves each coin's own file, at from[i], into the folder targets[i] (empty: left in place)
  // under its internal name, so that the coin lies in exactly one folder at every instant:
  //  1. a coin whose bytes change (a Limbo or Suspect target keeps the proposed numbers, others
  //     do not) is rewritten where it lies: every temporary written, all made durable together,
  //     each renamed over its file;
  //  2. each file is renamed into its target, replacing an older copy only in Sent and
  //     Counterfeit; one folder sync per folder touched.
  // A name taken in a target that replaces nothing ends the call with 4128 before anything is
  // written. A coin whose file is gone gets a new file in its target. A failure leaves the coins
  // before it moved and the others where they lie (perhaps rewritten); moved records get their
  // new Folder and file name.
  Result<> MoveCoinFiles(const Context& ctx, std::span<Zelmark> coins, const std::vector<std::string>& from,
                         const std::vector<std::string>& targets, const MoveFault& fault = {}) const;
  Result<> UpdateCoins(const Context& ctx, std::span<Zelmark> coins) const;
  Result<> PutInSuspect(const Context& ctx, std::span<Zelmark> coins) const;
  Result<> PutInImported(const Context& ctx, const std::string& path) const;
  // Moves many source files into Imported in one step: a rename where the file lies on the same
  // file system (one folder sync for all), else a copy; the copies are made durable together and
  // only then are their sources removed. One result per path, in order.
  std::vector<Result<>> PutAllInImported(const Context& ctx, const std::vector<std::string>& paths) const;
  Result<> MoveFile(const Context& ctx, const std::string& src, const std::string& dst) const;
  Result<> EmptyFolder(const Context& ctx, const std::string& folder) const;
  // moved (when given) gets one flag per coin, and firstCause the first failed move's error.
  Result<uint64_t> MoveCoins(const Context& ctx, const Wallet& dst, std::span<const Zelmark> coins,
                             std::vector<bool>* moved = nullptr, std::string* firstCause = nullptr) const;
  // The same for listed coins, by their file names (no file read).
  Result<uint64_t> MoveCoins(const Context& ctx, const Wallet& dst, std::span<const ListedCoin> coins,
                             std::vector<bool>* moved = nullptr, std::string* firstCause = nullptr) const;
  Result<> MoveCoin(const Context& ctx, const Zelmark& coin, const Wallet& dst, const std::string& folder) const;

  // ---- transaction log and receipts (transactions.cpp) ----
  Result<std::string> AppendNewTransaction(const Context& ctx, uint64_t amount, const std::string& type,
                                           const std::string& message, const std::string& from,
                                           std::span<const Zelmark> coins, bool negative);
  // The same with the coins' detail lines already made, for an operation that does not keep the
  // coins of the entry until it is written.
  Result<std::string> AppendDetailedTransaction(const Context& ctx, uint64_t amount, const std::string& type,
                                                const std::string& message, const std::string& from,
                                                std::vector<transactions::TransactionDetail> details, bool negative);
  Result<> AppendTransaction(const Context& ctx, const transactions::Transaction& t);
  Result<> DoAppendTransaction(const Context& ctx, const transactions::Transaction& t);
  Result<> LoadTransactions(const Context& ctx);
  Result<transactions::GetReceiptOutput> GetReceipt(const Context& ctx, const std::string& receiptID);
  Result<std::optional<transactions::Transaction>> GetLastTransaction(const Context& ctx);
  Result<> DeleteTransactionsAndReceipts(const Context& ctx);
  Result<> InitTransactionsFile(const Context& ctx);
  Result<std::string> GetTransactionFilePath(const Context& ctx = {}) const;
  Result<std::string> GetReceiptsDir(const Context& ctx = {}) const;

  // ---- unopened locker codes (unopened.cpp) ----
  Result<> AppendNewLockerCode(const Context& ctx, const std::string& code);
  Result<> DoAppendUnopenedLockerCode(const Context& ctx, const std::string& code);
  Result<> SyncUnopenedLockerCodes(const Context& ctx, const std::vector<std::string>& codes);
  // Rewrites unopened.db without the given codes, re-read under the lock the appends take, so that
  // a code appended meanwhile stays.
  Result<> DropUnopenedLockerCodes(const Context& ctx, const std::vector<std::string>& used);
  Result<> LoadUnopenedLockers(const Context& ctx);
  Result<> InitUnopenedLockersFile(const Context& ctx);
  Result<> DeleteUnopenedLockers(const Context& ctx);
  Result<std::string> GetUnopenedLockersFilePath(const Context& ctx = {}) const;

 private:
  // What a move between wallets needs of one coin: its file's folder and name (or why there is none).
  struct MoveEntry {
    uint32_t Sn;
    uint64_t Value;
    std::string Folder;
    Result<std::string> Name;
  };
  Result<uint64_t> moveToWallet(const Context& ctx, const Wallet& dst, size_t count,
                                const std::function<MoveEntry(size_t)>& entry, std::vector<bool>* moved,
                                std::string* firstCause) const;
  // UpdateContentsInDir with the keys of the coins listed so far in have (and added to it).
  Result<> listDir(const Context& ctx, const std::string& dir, bool loadLimbo, KeySet& have,
                   Listing what = Listing::Coins);
  // Balance and BalanceFloat from the counts per denomination.
  void BalanceFromCounts();
  Result<> fileCoins(const Context& ctx, std::span<Zelmark> coins, const std::vector<std::string>& targets,
                     bool needRemove, bool replace) const;
};

// ---- operations of the package (wallets.cpp) ----
Result<> Init(const Context& ctx = {});
Result<std::vector<Wallet>> GetWallets(const Context& ctx);
// With full, what the listing keeps is what (the wallet's answer needs its figures only).
Result<Wallet> Load(const Context& ctx, const std::string& name, bool full, Listing what = Listing::Coins);
// The same in a given storage location (the one a listing read).
Result<Wallet> LoadIn(const Context& ctx, const std::string& location, const std::string& name, bool full,
                      Listing what = Listing::Coins);
Result<> CreateWallet(const Context& ctx, const std::string& name, const std::string& email,
                      const std::string& password);
Result<> MkDir(const Context& ctx, const std::string& path);
// A fresh record in the selected location (or in the given one).
Wallet New(const Context& ctx, const std::string& name);
Wallet New(const Context& ctx, const std::string& name, const std::string& location);

// ---- start-up (settle.cpp) ----
// Settles the temporary files (".<name>.tmp-<hex>") that an earlier process left in the folders
// of the selected location's wallets: a temporary holding a whole coin file whose coin has no
// file under a final name in any folder of any wallet there is renamed into place (it can be
// that coin's only copy), and one beside a minted coin's Limbo copy that holds no numbers yet
// replaces that copy; only then are the others removed. Runs under the data root's lock,
// before any operation, so that no live write's temporary is touched. Answers (renamed, removed).
// With keepNames the names its walk reads of Bank, Fracked and Limbo serve the walks of those
// folders that follow at once while the folders stay as they were (keptnames.hpp).
std::pair<size_t, size_t> SettleTemporaries(const Context& ctx, bool keepNames = false);

// The WI implementation: CreateWallet with an empty e-mail and password.
class WIIMPL : public walletinterface::WI {
 public:
  Result<> CreateWallet(const Context& ctx, const std::string& name) override;
};

}  // namespace zm::wallets
