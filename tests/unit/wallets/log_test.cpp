/*
 * Checks what a wallet keeps as lines of text: its transaction log with running balances and
 * receipts, and its unopened locker codes. The tests append through a Wallet, load the file again
 * and compare the parsed entries, often with the raw text beside them. Some edit the files by
 * hand, so that the reader and the next append meet torn lines, missing line ends or malformed
 * entries. Appends go through a wallet loaded without its contents, because a full load also
 * reconciles the log with the coins in the folders.
 */
#include <sys/stat.h>

#include "fixture.hpp"

namespace zm::wallets::testing {
namespace {

size_t LineCount(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

TEST_F(WalletTest, RunningBalancesAndReceipt) {
  std::vector<Zelmark> coins{zelmark::NewFromData(6, 0, 1, std::string(25, 'p')),
                             zelmark::NewFromData(6, 255, 2, std::string(24, 'p') + "f")};
  Wallet w = *Load({}, "Default", false);  // without contents: no reconciliation
  // The line break in the message has to become a space, since each entry is one line of the log;
  // the comma and the backslash come back unchanged.
  auto id = w.AppendNewTransaction({}, 100000000, "Deposit", "a,b\\c\nd", "tag", coins, false);
  ASSERT_TRUE(id) << id.error().Message;
  { auto x = w.AppendNewTransaction({}, 30000000, "Withdraw", "out", "", {}, true); ASSERT_TRUE(x) << x.error().Message; }
  ASSERT_TRUE(w.LoadTransactions({}));
  ASSERT_EQ(w.Transactions->size(), 2u);
  EXPECT_EQ((*w.Transactions)[0].Message, "a,b\\c d");
  EXPECT_EQ((*w.Transactions)[0].From, "tag");
  EXPECT_EQ((*w.Transactions)[0].RunningBalanceFloat, 1.0);
  // The last argument marks the entry as money going out: 100000000 - 30000000 leaves 70000000,
  // which is 0.7.
  EXPECT_EQ((*w.Transactions)[1].RunningBalanceFloat, 0.7);
  EXPECT_TRUE((*w.Transactions)[1].Negative);

  auto rc = w.GetReceipt({}, *id);
  ASSERT_TRUE(rc) << rc.error().Message;
  EXPECT_EQ(rc->TotalCoins, 2);
  // Of the two coins, the one with 25 p's counts as authentic and the one with a single f as
  // fracked.
  EXPECT_EQ(rc->TotalAuthentic, 1);
  EXPECT_EQ(rc->TotalFracked, 1);
  EXPECT_EQ(rc->TransactionDetails[1].Denomination, 255);
  EXPECT_EQ(LineCount(ReadFile(Folder("transactions.csv"))), 2u) << "a look-up adds no line";

  // An id that no entry has and a path leading out of the Receipts folder are refused with the
  // same code.
  EXPECT_EQ(w.GetReceipt({}, std::string(32, 'a')).error().Code, 4197);
  EXPECT_EQ(w.GetReceipt({}, "../../config.toml").error().Code, 4197);
  // The log still has the entry here; only the receipt's own file is gone.
  fs::remove(Folder("Receipts") + "/" + *id + ".txt");
  auto gone = w.GetReceipt({}, *id);
  EXPECT_EQ(gone.error().Message, "Receipt " + *id + " does not exist in wallet Default");
}

TEST_F(WalletTest, ReconciliationAgainstFolderBalance) {
  Wallet w = *Load({}, "Default", false);
  ASSERT_TRUE(w.AppendNewTransaction({}, 70000000, "Deposit", "m", "", {}, false));
  // The file is empty: the coin's value comes from its name.
  WriteFile(Folder("Bank") + "/1.00_000_000.BTC." + std::string(25, 'p') + ".10.extra.0..bin", "");
  // The log ends at 70000000 while Bank holds 100000000, so the full load must append a deposit of
  // the difference, 30000000.
  auto full = Load({}, "Default", true);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->Transactions->size(), 2u);
  const auto& adj = full->Transactions->back();
  EXPECT_EQ(adj.Message, "Balance Adjustment");
  EXPECT_EQ(adj.Type, "Adjustment");
  EXPECT_EQ(adj.Amount, 30000000u);
  EXPECT_FALSE(adj.Negative);
  EXPECT_EQ(adj.ReceiptID, "-");
  EXPECT_EQ(adj.RunningBalance, 100000000u);
  EXPECT_FALSE(adj.Details.has_value());
  EXPECT_TRUE(full->ToJson()["transactions"].back()["details"].is_null());
  EXPECT_TRUE(adj.ToJson()["details"].is_null());
  // Loaded again: balanced, nothing more is added.
  auto again = Load({}, "Default", true);
  EXPECT_EQ(again->Transactions->size(), 2u);
  // With limbo coins counted the balance is not the folder balance: no adjustment.
  WriteFile(Folder("Limbo") + "/1.00_000_000.BTC." + std::string(25, 'u') + ".11.extra.0..bin", "");
  // Limbo's coin raises the balance to 200000000 while the log still ends at 100000000.
  // Reconciling now would log a deposit that never happened.
  ASSERT_TRUE(again->LoadLimbo({}));
  ASSERT_TRUE(again->LoadTransactions({}));
  EXPECT_EQ(again->Transactions->size(), 2u);
  EXPECT_EQ(LineCount(ReadFile(Folder("transactions.csv"))), 2u);
}

// A line torn by a crash stays in the log as a line of its own, which the reader skips.
TEST_F(WalletTest, HalfWrittenLastLineRepaired) {
  Wallet w = *Load({}, "Default", false);
  ASSERT_TRUE(w.AppendNewTransaction({}, 5, "Deposit", "one", "", {}, false));
  {
    std::ofstream(Folder("transactions.csv"), std::ios::app) << "cut,17000,9";
  }
  // The append has to end the torn line first; otherwise "two" would run on from it and be skipped
  // along with it.
  ASSERT_TRUE(w.AppendNewTransaction({}, 6, "Deposit", "two", "", {}, false));
  ASSERT_TRUE(w.LoadTransactions({}));
  ASSERT_EQ(w.Transactions->size(), 2u);
  EXPECT_EQ((*w.Transactions)[1].Message, "two");
  // 5 + 6: the torn line adds nothing to the running balance.
  EXPECT_EQ((*w.Transactions)[1].RunningBalance, 11u);
  EXPECT_NE(ReadFile(Folder("transactions.csv")).find("cut,17000,9\n"), std::string::npos);
}

// A complete last entry without its line break (a copied or hand-edited log) is kept: the next
// append ends the line first and never cuts it.
TEST_F(WalletTest, AppendKeepsACompleteLastEntryWithoutLineBreak) {
  Wallet w = *Load({}, "Default", false);
  ASSERT_TRUE(w.AppendNewTransaction({}, 5, "Deposit", "one", "", {}, false));
  ASSERT_TRUE(w.AppendNewTransaction({}, 7, "Deposit", "two", "", {}, false));
  std::string text = ReadFile(Folder("transactions.csv"));
  ASSERT_EQ(text.back(), '\n');
  text.pop_back();
  WriteFile(Folder("transactions.csv"), text);
  // The reader must accept the last entry without its line end, or the next append would continue
  // from the wrong balance.
  ASSERT_TRUE(w.LoadTransactions({}));
  ASSERT_EQ(w.Transactions->size(), 2u);
  ASSERT_TRUE(w.AppendNewTransaction({}, 6, "Deposit", "three", "", {}, false));
  ASSERT_TRUE(w.LoadTransactions({}));
  ASSERT_EQ(w.Transactions->size(), 3u);
  EXPECT_EQ((*w.Transactions)[1].Message, "two");
  // 5 + 7 + 6; had "two" been dropped, this would be 11.
  EXPECT_EQ((*w.Transactions)[2].RunningBalance, 18u);
  EXPECT_EQ(ReadFile(Folder("transactions.csv")).substr(0, text.size()), text) << "the log only grows";
}

TEST_F(WalletTest, DeleteTransactions) {
  Wallet w = *Load({}, "Default", false);
  ASSERT_TRUE(w.AppendNewTransaction({}, 5, "Deposit", "one", "", {}, false));
  ASSERT_TRUE(w.DeleteTransactionsAndReceipts({}));
  // The log is emptied, not removed. Asking an empty log for its last transaction succeeds and
  // holds no value, so callers must check both.
  EXPECT_EQ(ReadFile(Folder("transactions.csv")), "");
  EXPECT_TRUE(Names(Folder("Receipts")).empty());
  auto last = w.GetLastTransaction({});
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->has_value());
}

TEST_F(WalletTest, UnopenedLockerCodes) {
  Wallet w = *Load({}, "Default", false);
  const std::string path = Folder("unopened.db");
  // Removed so that the append has to create the file; the mode checked below is then that of a
  // newly made one.
  fs::remove(path);
  ASSERT_TRUE(w.AppendNewLockerCode({}, "CODE1"));
  ASSERT_TRUE(w.AppendNewLockerCode({}, "CODE2"));
  EXPECT_EQ(*w.UnopenedLockers, (std::vector<std::string>{"CODE1", "CODE2"}));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFile(path);
  EXPECT_EQ(LineCount(text), 2u);
  EXPECT_EQ(text.rfind("CODE1,", 0), 0u);

  // A comma or a line break would split the code's line into other fields or entries, so such
  // codes are refused before they reach the file.
  for (const std::string bad : {"a,b", "a\nb", "a\rb", ""}) EXPECT_FALSE(w.AppendNewLockerCode({}, bad)) << bad;
  // Only lines of exactly two fields are read: "B,2,3" has three and "C" has one, which leaves A
  // and D.
  WriteFile(path, "A,1\nB,2,3\nC\nD,4\n");
  ASSERT_TRUE(w.LoadUnopenedLockers({}));
  EXPECT_EQ(*w.UnopenedLockers, (std::vector<std::string>{"A", "D"}));

  // With the write failing, the old file must stay byte for byte, including the lines that the
  // reader skips.
  durable::SetWriteFaultForTesting([](const std::string&) { return false; });
  EXPECT_FALSE(w.SyncUnopenedLockerCodes({}, {"X"}));
  durable::SetWriteFaultForTesting(nullptr);
  EXPECT_EQ(ReadFile(path), "A,1\nB,2,3\nC\nD,4\n");

  ASSERT_TRUE(w.SyncUnopenedLockerCodes({}, {}));
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_TRUE(w.UnopenedLockers->empty());
  // Loading creates a missing file and gives an empty list instead of an error.
  fs::remove(path);
  ASSERT_TRUE(w.LoadUnopenedLockers({}));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(w.UnopenedLockers->empty());
  ASSERT_TRUE(w.DeleteUnopenedLockers({}));
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace zm::wallets::testing
