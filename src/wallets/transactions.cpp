// The wallet's transaction log (transactions.csv, only ever appended) and its receipts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "locations/durable.hpp"
#include "utils/utils.hpp"
#include "wallets/wallets.hpp"

namespace zm::wallets {

namespace fs = std::filesystem;
using transactions::Transaction;

namespace {

// Appends of all wallets' logs, one at a time, so lines of two tasks never interleave.
std::mutex appendMu;

// Copies the text at once: strerror may reuse its buffer on a later call.
std::string ErrText(int e) { return std::strerror(e); }

// Creates an empty file when nothing lies at path.
int CreateEmpty(const std::string& path, unsigned mode) {
  // With neither O_EXCL nor O_TRUNC, a file that appeared since the caller looked is opened and
  // left as it is, so no logged line is lost here.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Returns 0 or an errno value. write may take just part of the data, so off moves on by what was
// taken and the loop sends the rest; a call interrupted by a signal before it wrote anything is
// repeated. After an error, the part already written stays in the file.
int WriteAll(int fd, std::string_view s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += size_t(n);
  }
  return 0;
}

// A last line without its line break (cut short by a crash, or a complete entry in a copied or
// hand-edited log) is ended by the next append, in the same write as the new entry. Nothing is
// ever cut: a torn line stays as a line the reader skips.
int LacksLineBreak(int fd, bool& lacks) {
  lacks = false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errno;
  // An empty log lacks nothing, so its first entry is not preceded by a blank line. This return
  // also keeps the offset st_size - 1 below from becoming -1.
  if (st.st_size == 0) return 0;
  char last = 0;
  // pread leaves the file offset alone. A read of 0 bytes is no system error and sets no errno, so
  // EIO stands in when errno is 0.
  if (::pread(fd, &last, 1, st.st_size - 1) != 1) return errno ? errno : EIO;
  lacks = last != '\n';
  return 0;
}

}  // namespace

Result<std::string> Wallet::GetTransactionFilePath(const Context& ctx) const {
  auto root = Root(ctx);
  if (!root) return root;
  return *root + "/" + TRANSACTIONS_FILE;
}

Result<std::string> Wallet::GetReceiptsDir(const Context& ctx) const {
  auto root = Root(ctx);
  if (!root) return root;
  return *root + "/" + FOLDER_RECEIPTS;
}

// Makes sure that the log and the receipts folder are there, and leaves existing ones untouched.
// AppendTransaction runs it before each append, and DeleteTransactionsAndReceipts runs it to start
// again with an empty log.
Result<> Wallet::InitTransactionsFile(const Context& ctx) {
  const auto& log = logger::L(ctx);
  auto path = GetTransactionFilePath(ctx);
  if (!path) return std::unexpected(path.error());
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) {
    // Only a missing file leads to creation; on another error, such as denied access, the log may
    // well exist, so the call fails instead.
    if (errno != ENOENT) {
      std::string err = ErrText(errno);
      log.Errorf("Failed to stat transactions file {}: {}", *path, err);
      return Fail(4100, "Failed to stat transactions file: " + err);
    }
    log.Debug("Transactions don't exist. Creating them");
    if (int e = CreateEmpty(*path, 0644); e != 0) {
      log.Errorf("Failed to create transactions file: {}", ErrText(e));
      return Fail(4100, "Failed to create transactions file: " + ErrText(e));
    }
  }
  auto rdir = GetReceiptsDir(ctx);
  if (!rdir) return std::unexpected(rdir.error());
  if (::stat(rdir->c_str(), &st) != 0 && errno == ENOENT) {
    log.Debug("Creating Receipts dir");
    if (::mkdir(rdir->c_str(), 0755) != 0) {
      log.Errorf("Failed to create receipts dir: {}", ErrText(errno));
      return Fail(4100, "Failed to create receipts dir: " + ErrText(errno));
    }
  }
  return {};
}

// Turns each coin into a receipt row from the state it has now, so the coins must already carry
// their final results when this is called.
Result<std::string> Wallet::AppendNewTransaction(const Context& ctx, uint64_t amount, const std::string& type,
                                                 const std::string& message, const std::string& from,
                                                 std::span<const Zelmark> coins, bool negative) {
  std::vector<transactions::TransactionDetail> details;
  details.reserve(coins.size());
  for (const auto& c : coins) details.push_back({c.Sn, c.Denomination, c.GetPownString(), c.GetGradeStatusString()});
  return AppendDetailedTransaction(ctx, amount, type, message, from, std::move(details), negative);
}

// Draws a new receipt ID, which names the receipt file and ties it to the log line, and returns it
// once both are written. A failed append is reported under 4157 with the inner message; a failure
// to draw the ID is passed on unchanged.
Result<std::string> Wallet::AppendDetailedTransaction(const Context& ctx, uint64_t amount, const std::string& type,
                                                      const std::string& message, const std::string& from,
                                                      std::vector<transactions::TransactionDetail> details,
                                                      bool negative) {
  const auto& log = logger::L(ctx);
  log.Debugf("Appending New Transaction {}: {}", amount, message);
  auto id = utils::GenerateReceiptID();
  if (!id) return std::unexpected(id.error());
  Transaction t = transactions::New(amount, message, type, from, *id);
  t.Negative = negative;
  t.Details = std::move(details);
  if (auto r = AppendTransaction(ctx, t); !r) {
    log.Warnf("Failed to save transaction for wallet {}:{}", Name, r.error().Message);
    return Fail(4157, "Failed to save transaction: " + r.error().Message);
  }
  return *id;
}

// Loading first brings the log in line with Balance before t is added, so Balance must not yet
// include t. With a log that sums to 100 and a deposit of 25, a Balance already at 125 would write
// an adjustment of 25 and then t, leaving the log at 150. t is not added to Transactions here; the
// next load reads it from the file.
Result<> Wallet::AppendTransaction(const Context& ctx, const Transaction& t) {
  const auto& log = logger::L(ctx);
  log.Debugf("Appending Transaction {}: {} receiptID {}", t.Amount, t.Message, t.ReceiptID);
  if (auto r = InitTransactionsFile(ctx); !r) return r;
  log.Debugf("Wallet Balance {} Amount {}", Balance, t.Amount);
  if (auto r = LoadTransactions(ctx); !r) {
    log.Debugf("Failed to get transactions for {}", Name);
    return r;
  }
  if (auto r = DoAppendTransaction(ctx, t); !r) {
    log.Debugf("Failed to append transaction for {}", Name);
    return r;
  }
  return {};
}

// Writes one receipt and one log line without looking at balances. It takes appendMu itself, and
// that mutex is not recursive, so a caller must not hold it; LoadTransactions calls this for its
// adjustments and therefore runs unlocked. The ID is checked first because it becomes part of a
// file name. If the log write fails, the receipt stays behind without a line.
Result<> Wallet::DoAppendTransaction(const Context& ctx, const Transaction& t) {
  const auto& log = logger::L(ctx);
  if (!transactions::IsValidReceiptID(t.ReceiptID)) return Fail(4100, "Invalid receipt id");
  auto path = GetTransactionFilePath(ctx);
  if (!path) return std::unexpected(path.error());
  auto rdir = GetReceiptsDir(ctx);
  if (!rdir) return std::unexpected(rdir.error());
  std::lock_guard g(appendMu);
  // The receipt first: a log line never names a receipt that was not written.
  const std::string receipt = *rdir + "/" + t.ReceiptID + ".txt";
  log.Debugf("logging transaction details to file {}", receipt);
  if (auto r = durable::WriteFileAtomic(receipt, transactions::FormatReceipt(t), 0644); !r) {
    log.Errorf("Failed to open GUID file {} for {}:{}", receipt, Name, r.error().Message);
    return r;
  }
  // O_APPEND puts each write at the current end of the file; read access is needed for the look at
  // the last byte.
  int fd = ::open(path->c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::string err = ErrText(errno);
    log.Errorf("Failed to open transactions file for {}:{}", Name, err);
    return Fail(4100, "Failed to open transactions file: " + err);
  }
  bool lacks = false;
  int e = LacksLineBreak(fd, lacks);
  if (e == 0) e = WriteAll(fd, (lacks ? "\n" : "") + transactions::FormatLine(t));
  // Success is reported only after fsync, so the entry is meant to survive a power loss. e keeps
  // the first error, which close could otherwise overwrite in errno.
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  ::close(fd);
  if (e != 0) {
    log.Errorf("Failed to write string to file {}:{}", *path, ErrText(e));
    return Fail(4100, "Failed to write transaction: " + ErrText(e));
  }
  return {};
}

// Replays the log from its first line to work out the balance after each entry, then compares the
// final sum with Balance. This is not a pure read: it can create a missing log and can append an
// adjustment, and so can GetReceipt and GetLastTransaction, which call it.
Result<> Wallet::LoadTransactions(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Debugf("Getting Transactions For Wallet {}", Name);
  auto path = GetTransactionFilePath(ctx);
  if (!path) return std::unexpected(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    // A missing log counts as an empty one. The stream stays in its failed state, so the loop
    // below is skipped and running stays 0; a failed open does not set the bad bit, so the later
    // check for read errors passes too.
    if (errno == ENOENT) {
      log.Warnf("Transaction file doesn't exist for {}", Name);
      if (int e = CreateEmpty(*path, 0644); e != 0) {
        log.Errorf("Failed to create transaction file for {}: {}", Name, ErrText(e));
        return Fail(4158, "Failed to get transactions: " + ErrText(e));
      }
    } else {
      std::string err = ErrText(errno);
      log.Errorf("Failed to open {}: {}", *path, err);
      return Fail(4158, "Failed to get transactions: " + err);
    }
  }
  std::vector<Transaction> list;
  uint64_t running = 0;
  std::string line;
  while (in && std::getline(in, line)) {
    // A skipped line adds nothing to running. If it held a real amount, that amount comes back as
    // part of the adjustment when the balance is counted from the folders.
    if (line.size() > 64 * 1024) {
      log.Debugf("Invalid transaction record, skipping it: {}", line.substr(0, 64));
      continue;
    }
    auto t = transactions::ParseLine(line);
    if (!t) {
      log.Debugf("Invalid transaction record, skipping it: {}", line);
      continue;
    }
    // Never wraps: a negative entry larger than the balance leaves 0.
    if (t->Negative) running = t->Amount > running ? 0 : running - t->Amount;
    else running = t->Amount > UINT64_MAX - running ? UINT64_MAX : running + t->Amount;
    // Entries of +100, -150 and +20 give running balances of 100, 0 and 20. At the upper end the
    // sum stops at UINT64_MAX.
    t->RunningBalance = running;
    t->RunningBalanceFloat = utils::GetBalanceFloat(running);
    list.push_back(std::move(*t));
  }
  // The end of the file does not set the bad bit, a read error does. Returning here matters: a sum
  // over half the log would otherwise be "corrected" by a false adjustment written to the file.
  if (in.bad()) {
    std::string err = ErrText(errno);
    log.Errorf("Failed to read {}: {}", *path, err);
    return Fail(4158, "Failed to scan transactions: " + err);
  }
  // Only a balance counted from Bank and Fracked is compared with the log.
  if (BalanceFromFolders && Balance != running) {
    log.Debugf("Balance needs to be ajusted. Running balance {}, balance {}", running, Balance);
    Transaction adj = transactions::New(0, "Balance Adjustment", "Adjustment", "", "-");
    // Amount is unsigned, so the direction goes into Negative. With running 100, a Balance of 130
    // gives +30 and a Balance of 80 gives 20 with Negative set. The next load then sums to Balance
    // and adds nothing.
    if (running < Balance) {
      adj.Amount = Balance - running;
    } else {
      adj.Amount = running - Balance;
      adj.Negative = true;
    }
    // The entry was built with amount 0, so the values that depend on the amount are filled in
    // now.
    adj.AmountFloat = utils::GetBalanceFloat(adj.Amount);
    adj.RunningBalance = Balance;
    adj.RunningBalanceFloat = utils::GetBalanceFloat(Balance);
    if (auto r = DoAppendTransaction(ctx, adj); !r) {
      log.Debugf("Failed to append adjustment for {}", Name);
      return r;
    }
    log.Debug("Adjusted");
    adj.Details.reset();
    list.push_back(std::move(adj));
  }
  // Set only at the end, so each error return above leaves the earlier list in place. After a
  // success Transactions holds a value, which GetReceipt and GetLastTransaction rely on when they
  // dereference it.
  Transactions = std::move(list);
  return {};
}

// Needs both halves: the log entry, which supplies the date, and the receipt file, which supplies
// the coin rows. The ID is checked before it is used in a path.
Result<transactions::GetReceiptOutput> Wallet::GetReceipt(const Context& ctx, const std::string& receiptID) {
  const auto& log = logger::L(ctx);
  if (!transactions::IsValidReceiptID(receiptID))
    return Fail(4197, "Transaction not found for receipt " + receiptID + " in wallet " + Name);
  if (auto r = LoadTransactions(ctx); !r) {
    log.Errorf("Failed to load transactions: {}", r.error().Message);
    return Fail(4158, "Failed to get transactions: " + r.error().Message);
  }
  // Points into Transactions, so it is valid only until the next load replaces that list.
  const Transaction* found = nullptr;
  for (const auto& t : *Transactions)
    if (t.ReceiptID == receiptID) {
      found = &t;
      break;
    }
  if (!found) {
    log.Errorf("Transaction not found {} in {}", receiptID, Name);
    return Fail(4197, "Transaction not found for receipt " + receiptID + " in wallet " + Name);
  }
  transactions::GetReceiptOutput out;
  out.Datetime = found->Datetime;
  auto rdir = GetReceiptsDir(ctx);
  if (!rdir) return std::unexpected(rdir.error());
  const std::string path = *rdir + "/" + receiptID + ".txt";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      log.Errorf("Receipt {} for wallet {} does not exist", receiptID, Name);
      return Fail(4197, "Receipt " + receiptID + " does not exist in wallet " + Name);
    }
    return Fail(4100, "Failed to stat receipt: " + ErrText(errno));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string err = ErrText(errno);
    log.Errorf("Failed to open {}: {}", path, err);
    return Fail(4158, "Failed to get receipt: " + err);
  }
  std::string line;
  while (std::getline(in, line)) {
    log.Debugf("Read text {}", line);
    // Starting with one empty field keeps empty columns: "7,1,,Limbo" gives four fields with the
    // third empty, while a blank line gives one and is skipped.
    std::vector<std::string> f(1);
    for (char c : line) {
      if (c == ',') f.emplace_back();
      else f.back() += c;
    }
    if (f.size() != 4) {
      log.Warnf("Invalid receipt record, skipping it: {}", line);
      continue;
    }
    transactions::TransactionDetail d;
    // stoul throws when it finds no number or one too large. The row is then kept with 0 in that
    // column, so the coin still counts in the totals.
    try {
      d.Sn = static_cast<uint32_t>(std::stoul(f[0]));
    } catch (...) {
      d.Sn = 0;
    }
    try {
      unsigned long dn = std::stoul(f[1]);
      // Values that do not fit are set to 0 instead of being cut to a byte, which would turn 300
      // into 44.
      d.Denomination = dn <= 255 ? static_cast<uint8_t>(dn) : 0;
    } catch (...) {
      d.Denomination = 0;
    }
    d.PownString = f[2];
    d.Result = f[3];
    // Counts every row of four fields. A result other than the four words below raises no other
    // total, so those can add up to less than TotalCoins.
    out.TotalCoins++;
    if (d.Result == "Authentic") out.TotalAuthentic++;
    else if (d.Result == "Fracked") out.TotalFracked++;
    else if (d.Result == "Counterfeit") out.TotalCounterfeit++;
    else if (d.Result == "Limbo") out.TotalLimbo++;
    out.TransactionDetails.push_back(std::move(d));
  }
  return out;
}

// The last entry may be an adjustment that this very load has just written. An empty log is a
// success with an empty optional, not an error.
Result<std::optional<Transaction>> Wallet::GetLastTransaction(const Context& ctx) {
  if (auto r = LoadTransactions(ctx); !r) return Fail(4158, "Failed to get transactions: " + r.error().Message);
  if (Transactions->empty()) return std::optional<Transaction>();
  return std::optional<Transaction>(Transactions->back());
}

// Leaves an empty log and an empty receipts folder. Balance is not touched, so if it is counted
// from the folders and stands at 500, the next load writes an adjustment of 500 as the first
// entry.
Result<> Wallet::DeleteTransactionsAndReceipts(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Debugf("Deleting Transactions For Wallet {}", Name);
  auto path = GetTransactionFilePath(ctx);
  if (!path) return std::unexpected(path.error());
  auto rdir = GetReceiptsDir(ctx);
  if (!rdir) return std::unexpected(rdir.error());
  // The log goes first: if removing the receipts fails halfway, no log line is left that names a
  // deleted receipt. A log that is already missing is an error here, and the receipts are then
  // kept.
  if (::unlink(path->c_str()) != 0) {
    std::string err = ErrText(errno);
    log.Errorf("Failed to delete transactions: {}", err);
    return Fail(4198, "Failed to delete transactions: " + err);
  }
  std::error_code ec;
  // The error_code form reports a failure through ec instead of throwing; a folder that does not
  // exist is no error.
  fs::remove_all(*rdir, ec);
  if (ec) {
    log.Errorf("Failed to delete receipts: {}", ec.message());
    return Fail(4199, "Failed to delete receipts: " + ec.message());
  }
  if (auto r = InitTransactionsFile(ctx); !r) return r;
  Transactions = std::vector<Transaction>{};
  return {};
}

}  // namespace zm::wallets
