/*
 * Checks how a wallet keeps coins as files by running its calls against real folders and comparing
 * listings, bytes and error codes. Staged writes coins into Suspect and grades them in memory; a
 * filing call then moves each file to the folder its grade selects and updates the coin's Folder
 * and OrigFilename. Failure cases use process-wide hooks or limits, which each test resets before
 * its first ASSERT on the outcome, since a failed ASSERT returns at once and would leave them in
 * force for later tests.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>

#include "fixture.hpp"

namespace zm::wallets::testing {
namespace {

// With the default dn of 0 a coin is worth 100000000 units in these tests; dn 3 is a thousand
// times that.
Zelmark Coin(uint32_t sn, const std::string& pown, uint8_t dn = 0) {
  return zelmark::NewFromData(6, dn, sn, pown);
}

// Each pown string has 25 characters, one result per position. FRACKED is 24 p and one f,
// COUNTERFEIT 12 f and 13 u; the filing tests tie these strings to Bank, Limbo, Fracked and
// Counterfeit.
const std::string P25(25, 'p');
const std::string U25(25, 'u');
const std::string FRACKED = std::string(24, 'p') + "f";
const std::string COUNTERFEIT = std::string(12, 'f') + std::string(13, 'u');

// Coins written into Suspect, then graded by the given pown strings (as a pown would).
std::vector<Zelmark> Staged(const Wallet& w, const std::vector<std::string>& powns) {
  std::vector<Zelmark> coins;
  // Serial numbers run 100, 101, 102 and so on, which keeps the file names distinct even when all
  // the pown strings are equal.
  for (size_t i = 0; i < powns.size(); i++) coins.push_back(Coin(100 + uint32_t(i), ""));
  for (auto& c : coins) c.GenerateMyPans();
  // EXPECT is used here because ASSERT needs a function returning void.
  EXPECT_TRUE(w.PutInSuspect({}, coins));
  for (size_t i = 0; i < coins.size(); i++) {
    // Only the record in memory changes here; the file in Suspect keeps the name it was written
    // under until a filing call handles it.
    EXPECT_TRUE(coins[i].SetPownString(powns[i]));
    coins[i].Grade();
  }
  return coins;
}

TEST_F(WalletTest, CoinFileWrittenByTheProgram) {
  Zelmark c = Coin(1234, P25, 3);
  ASSERT_TRUE(w_.SaveCoin({}, c, "Bank"));
  const std::string path = Folder("Bank") + "/1_000.00_000_000.BTC." + P25 + ".1234.extra.0..bin";
  const std::string bytes = ReadFile(path);
  ASSERT_EQ(bytes.size(), 439u);
  // The explicit length 8 is needed because the literal holds zero bytes: without it the string
  // would end after the first two.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x09\x01\x00\x06\x00\x00\x00\x01", 8));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Saving again never replaces the file.
  Zelmark other = c;
  // The name does not depend on Ans, so this copy collides with the first file, while its
  // different content would show up in the byte comparison if the file were replaced.
  other.Ans[0] = zelmark::ZERO_NUMBER;
  auto again = w_.SaveCoin({}, other, "Bank");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code, 4128);
  EXPECT_EQ(ReadFile(path), bytes);

  // The name and folder alone give the starting record; ReadCoin then has to fill in Ans from the
  // file's content.
  Zelmark listed = *CoinFromIntName({}, fs::path(path).filename().string(), "Bank");
  ASSERT_TRUE(w_.ReadCoin({}, listed));
  EXPECT_EQ(listed.Ans, c.Ans);
  EXPECT_EQ(listed.Denomination, 3);
  EXPECT_EQ(listed.GetPownString(), P25);
}

TEST_F(WalletTest, ReadCoinChecksTheFile) {
  Zelmark c = Coin(5, P25);
  // ReadCoin takes no folder argument, so the coin itself must say where its file lies.
  c.Folder = "Bank";
  ASSERT_TRUE(w_.SaveCoin({}, c, "Bank"));
  const std::string path = Folder("Bank") + "/" + c.GetIntName();
  Zelmark wrongSn = c;
  wrongSn.Sn = 6;
  // The copy's name says serial number 6 while its content still says 5, and ReadCoin must notice
  // the mismatch.
  fs::copy_file(path, Folder("Bank") + "/" + wrongSn.GetIntName());
  auto r = w_.ReadCoin({}, wrongSn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4148);

  // Two coins in one file.
  auto d = c.GetData().value();
  auto body = c.GetContentData().value();
  // Byte 7 holds the number of coins. A second body is appended as well, so the content really
  // matches a count of 2 and the refusal is about the count.
  d[7] = 2;
  d.insert(d.end(), body.begin(), body.end());
  WriteFile(path, std::string(d.begin(), d.end()));
  auto two = w_.ReadCoin({}, c);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Code, 4100);
  EXPECT_EQ(two.error().Message, "The number of coins is not equal to one. It is 2");
}

TEST_F(WalletTest, FilingByGrade) {
  auto coins = Staged(w_, {P25, FRACKED, COUNTERFEIT, U25});
  ASSERT_EQ(Names(Folder("Suspect")).size(), 4u);
  ASSERT_TRUE(w_.UpdateStatus({}, coins));
  EXPECT_TRUE(Names(Folder("Suspect")).empty());
  EXPECT_EQ(Names(Folder("Bank")), std::vector<std::string>{coins[0].GetIntName()});
  EXPECT_EQ(Names(Folder("Fracked")), std::vector<std::string>{coins[1].GetIntName()});
  EXPECT_EQ(Names(Folder("Counterfeit")), std::vector<std::string>{coins[2].GetIntName()});
  EXPECT_EQ(Names(Folder("Limbo")), std::vector<std::string>{coins[3].GetIntName()});
  EXPECT_EQ(coins[0].Folder, "Bank");
  EXPECT_EQ(coins[0].OrigFilename, coins[0].GetIntName());
  // The Limbo file is 400 bytes longer than the Bank one, as much as 25 numbers of 16 bytes take.
  EXPECT_EQ(ReadFile(Folder("Limbo") + "/" + coins[3].GetIntName()).size(), 839u);
  EXPECT_EQ(ReadFile(Folder("Bank") + "/" + coins[0].GetIntName()).size(), 439u);

  // A second filing of the same coins: each already lies under its current name.
  auto r = w_.UpdateStatus({}, coins);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4128);

  // The record names its new file, so a later filing removes the right one.
  ASSERT_TRUE(coins[1].SetPownString(P25));
  // Filing goes by the grade, so the coin has to be graded again after its pown string changes.
  coins[1].Grade();
  // This is a copy: the filing updates the element in one, while coins[1] keeps its old Folder.
  std::vector<Zelmark> one{coins[1]};
  ASSERT_TRUE(w_.UpdateStatus({}, one));
  EXPECT_TRUE(Names(Folder("Fracked")).empty());
  EXPECT_EQ(Names(Folder("Bank")).size(), 2u);
}

TEST_F(WalletTest, FilingRefusedBeforeAnythingIsWritten) {
  auto coins = Staged(w_, {P25, P25});
  Zelmark dup = coins[1];
  // This occupies the name coins[1] would get in Bank.
  ASSERT_TRUE(w_.SaveCoin({}, dup, "Bank"));
  auto r = w_.UpdateStatus({}, coins);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4128);
  // Both coins stay, although the name of coins[0] was free: one collision refuses the whole
  // batch.
  EXPECT_EQ(Names(Folder("Suspect")).size(), 2u);
  EXPECT_EQ(Names(Folder("Bank")).size(), 1u);
}

TEST_F(WalletTest, CounterfeitDuplicateReplaced) {
  auto coins = Staged(w_, {COUNTERFEIT});
  ASSERT_TRUE(w_.SaveCoin({}, coins[0], "Counterfeit"));
  // The target name is taken here too, but in Counterfeit the filing goes ahead and one file
  // remains.
  ASSERT_TRUE(w_.UpdateStatus({}, coins));
  EXPECT_EQ(Names(Folder("Counterfeit")).size(), 1u);
  EXPECT_TRUE(Names(Folder("Suspect")).empty());
}

// A batch large enough to be written and renamed several files at a time: a write failing for
// one coin leaves every coin in Suspect and no temporary behind; filed, each coin lies in its
// folder with its own bytes.
TEST_F(WalletTest, LargeBatchFiledSeveralFilesAtATime) {
  std::vector<std::string> powns;
  // Multiples of 3 from 0 to 297 are fracked, which gives 100 for Fracked and 200 for Bank.
  for (int i = 0; i < 300; i++) powns.push_back(i % 3 == 0 ? FRACKED : P25);
  auto coins = Staged(w_, powns);
  ASSERT_EQ(Names(Folder("Suspect")).size(), 300u);
  const auto before = Names(Folder("Suspect"));

  // The hook returns false to make a write fail. Matching one name picks the same coin whatever
  // order the writes run in, and the lambda only reads shared data, so concurrent calls do not
  // race.
  durable::SetWriteFaultForTesting([&](const std::string& p) { return p.find(before[150]) == std::string::npos; });
  auto r = w_.UpdateStatus({}, coins);
  durable::SetWriteFaultForTesting(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4129);
  EXPECT_EQ(Names(Folder("Suspect")), before);
  for (const auto& e : fs::directory_iterator(Folder("Suspect")))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
  for (const auto& c : coins) EXPECT_EQ(c.Folder, "Suspect");

  ASSERT_TRUE(w_.UpdateStatus({}, coins));
  EXPECT_TRUE(Names(Folder("Suspect")).empty());
  EXPECT_EQ(Names(Folder("Bank")).size(), 200u);
  EXPECT_EQ(Names(Folder("Fracked")).size(), 100u);
  for (const auto& c : coins) {
    auto data = c.GetData();
    ASSERT_TRUE(data);
    EXPECT_EQ(ReadFile(Folder(c.Folder) + "/" + c.GetIntName()), std::string(data->begin(), data->end())) << c.Sn;
  }
}

// The files a filing rewrites are held open until their replacements are in place; under a low
// open-file limit a filing of more coins than the limit still files every coin.
TEST_F(WalletTest, FilingMoreCoinsThanTheOpenFileLimitFilesThemAll) {
  std::vector<std::string> powns(600, P25);
  auto coins = Staged(w_, powns);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise it back. 600
  // coins are well over 256 descriptors.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto r = w_.UpdateStatus({}, coins);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_TRUE(Names(Folder("Suspect")).empty());
  EXPECT_EQ(Names(Folder("Bank")).size(), 600u);
}

// A filing whose helper threads the system refuses past the first two still files every coin:
// the calling thread takes their share.
TEST_F(WalletTest, FilingFilesEveryCoinWhenHelperThreadsAreRefused) {
  std::vector<std::string> powns(600, P25);
  auto coins = Staged(w_, powns);
  std::atomic<int> starts{0};
  // The first two requests for a thread are granted and the third and later ones refused. The
  // counter is atomic so it stays right whichever thread asks.
  durable::SetThreadFaultForTesting([&] { return ++starts <= 2; });
  auto r = w_.UpdateStatus({}, coins);
  durable::SetThreadFaultForTesting(nullptr);
  ASSERT_TRUE(r) << r.error().Message;
  // Proves that at least one thread was really refused; otherwise the test could pass without
  // reaching that path.
  EXPECT_GT(starts.load(), 2);
  EXPECT_TRUE(Names(Folder("Suspect")).empty());
  EXPECT_EQ(Names(Folder("Bank")).size(), 600u);
  for (const auto& c : coins) EXPECT_EQ(c.Folder, "Bank");
}

TEST_F(WalletTest, KeepLimboAndNewCoins) {
  auto coins = Staged(w_, {U25});
  // The plain UpdateStatus would file this coin in Limbo; this variant leaves it in Suspect.
  ASSERT_TRUE(w_.UpdateStatusKeepLimbo({}, coins));
  EXPECT_EQ(coins[0].Folder, "Suspect");
  EXPECT_EQ(Names(Folder("Suspect")).size(), 1u);
  EXPECT_TRUE(Names(Folder("Limbo")).empty());

  // These coins never went through PutInSuspect, so there is no earlier file for the filing to
  // take away.
  std::vector<Zelmark> fresh{Coin(7, P25), Zelmark{}};
  fresh[1] = Coin(8, P25);
  fresh[1].SetDetectStatus(0, 9);  // no grade word: Trash
  fresh[1].Grade();
  ASSERT_TRUE(w_.UpdateStatusForNewCoin({}, fresh));
  EXPECT_EQ(fresh[0].Folder, "Bank");
}

TEST_F(WalletTest, InjectedWriteFailureLeavesEveryCoinInOneFolder) {
  auto coins = Staged(w_, {P25, P25, FRACKED});
  const auto before = Names(Folder("Suspect"));
  int writes = 0;
  // The first write succeeds and the second fails, so a file already written for an earlier coin
  // has to be cleaned up as well.
  durable::SetWriteFaultForTesting([&](const std::string&) { return ++writes != 2; });
  auto r = w_.UpdateStatus({}, coins);
  durable::SetWriteFaultForTesting(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4129);
  EXPECT_EQ(Names(Folder("Suspect")), before);
  EXPECT_TRUE(Names(Folder("Bank")).empty()) << "no temporary file is left behind";
  EXPECT_TRUE(Names(Folder("Fracked")).empty());
  for (const auto& c : coins) EXPECT_EQ(c.Folder, "Suspect");
  // The same filing succeeds afterwards.
  ASSERT_TRUE(w_.UpdateStatus({}, coins));
  EXPECT_EQ(Names(Folder("Bank")).size(), 2u);
  EXPECT_TRUE(Names(Folder("Suspect")).empty());
}

TEST_F(WalletTest, UpdateCoinsRewritesInPlace) {
  auto coins = Staged(w_, {P25});
  ASSERT_TRUE(w_.UpdateStatus({}, coins));
  coins[0].Ans[3] = *zelmark::AnFromHex(std::string(32, 'c'));
  ASSERT_TRUE(w_.UpdateCoins({}, coins));
  Zelmark back = coins[0];
  // Clearing the value in memory makes sure the one compared below comes from the file.
  back.Ans[3] = zelmark::ZERO_NUMBER;
  ASSERT_TRUE(w_.ReadCoin({}, back));
  EXPECT_EQ(zelmark::AnHex(back.Ans[3]), std::string(32, 'c'));
  EXPECT_EQ(Names(Folder("Bank")).size(), 1u);
  // A failed rewrite keeps the old file.
  coins[0].Ans[3] = *zelmark::AnFromHex(std::string(32, 'd'));
  durable::SetWriteFaultForTesting([](const std::string&) { return false; });
  EXPECT_FALSE(w_.UpdateCoins({}, coins));
  durable::SetWriteFaultForTesting(nullptr);
  ASSERT_TRUE(w_.ReadCoin({}, back));
  EXPECT_EQ(zelmark::AnHex(back.Ans[3]), std::string(32, 'c'));
  Zelmark missing = Coin(999, P25);
  std::vector<Zelmark> m{missing};
  // This coin was never saved, and a rewrite must report the absent file instead of creating it.
  EXPECT_EQ(w_.UpdateCoins({}, m).error().Code, 4130);
}

TEST_F(WalletTest, SuspectDuplicateGoesToTrashWithoutReplacing) {
  std::vector<Zelmark> a{Coin(50, "")};
  ASSERT_TRUE(w_.PutInSuspect({}, a));
  ASSERT_TRUE(w_.PutInSuspect({}, a));
  ASSERT_TRUE(w_.PutInSuspect({}, a));
  EXPECT_EQ(Names(Folder("Suspect")).size(), 1u);
  // The first copy stays in Suspect and the next two go to Trash, where they must also get
  // different names to both survive.
  EXPECT_EQ(Names(Folder("Trash")).size(), 2u);
}

TEST_F(WalletTest, SentAndMoveCoins) {
  auto coins = Staged(w_, {P25, P25});
  ASSERT_TRUE(w_.UpdateStatus({}, coins));
  ASSERT_TRUE(CreateWallet({}, "Other", "", ""));
  auto other = *Load({}, "Other", false);
  std::vector<Zelmark> limbo{coins[0]};
  // Only the record claims Limbo; the file is still in Bank, so the refusal rests on the Folder
  // field and the move below can still succeed.
  limbo[0].Folder = "Limbo";
  EXPECT_EQ(w_.MoveCoins({}, other, limbo).error().Code, 4133);
  auto moved = w_.MoveCoins({}, other, std::span<const Zelmark>(coins.data(), 1));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 100000000u);
  EXPECT_EQ(Names(WalletDir("Other") + "/Bank").size(), 1u);
  // The span is const, so coins[0] still says Bank after the move. The repeat is refused because
  // the name is already taken in the other wallet.
  auto again = w_.MoveCoins({}, other, std::span<const Zelmark>(coins.data(), 1));
  EXPECT_EQ(again.error().Code, 4128);

  std::vector<Zelmark> sent{coins[1]};
  ASSERT_TRUE(w_.SetCoinsFolder({}, sent, "Sent"));
  EXPECT_TRUE(Names(Folder("Bank")).empty());
  EXPECT_EQ(Names(Folder("Sent")).size(), 1u);
}

// A batch moved to another wallet: a coin whose file cannot be renamed is named in the answer and
// left out; the others move, each into exactly one folder.
TEST_F(WalletTest, MoveCoinsMovesTheRestWhenOneFileIsGone) {
  auto coins = Staged(w_, {P25, P25, P25});
  ASSERT_TRUE(w_.UpdateStatus({}, coins));
  ASSERT_TRUE(CreateWallet({}, "Other", "", ""));
  auto other = *Load({}, "Other", false);
  fs::remove(Folder("Bank") + "/" + coins[1].GetIntName());
  std::vector<bool> moved;
  std::string cause;
  // With the two out parameters a partial move counts as success: moved has one entry per coin in
  // input order, cause tells why one was left out, and the value sums only the coins that moved,
  // here two of three.
  auto value = w_.MoveCoins({}, other, coins, &moved, &cause);
  ASSERT_TRUE(value) << value.error().Message;
  EXPECT_EQ(*value, 2 * 100000000u);
  EXPECT_EQ(moved, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(cause.starts_with("Failed to rename: ")) << cause;
  EXPECT_TRUE(Names(Folder("Bank")).empty());
  EXPECT_EQ(Names(WalletDir("Other") + "/Bank").size(), 2u);
}

TEST_F(WalletTest, ImportedAndEmptyFolder) {
  const std::string src = (root_ / "coins.bin").string();
  WriteFile(src, "abc");
  ASSERT_TRUE(w_.PutInImported({}, src));
  EXPECT_FALSE(fs::exists(src));
  WriteFile(src, "def");
  auto r = w_.PutInImported({}, src);
  // Within the same second the name is taken: refused, nothing replaced.
  if (!r) {
    EXPECT_EQ(r.error().Code, 4128);
    EXPECT_TRUE(fs::exists(src));
  }
  WriteFile(Folder("Suspect") + "/x", "1");
  WriteFile(Folder("Suspect") + "/y", "2");
  // EmptyFolder has to create Trash again before it can move files there.
  fs::remove_all(Folder("Trash"));
  ASSERT_TRUE(w_.EmptyFolder({}, "Suspect"));
  EXPECT_TRUE(Names(Folder("Suspect")).empty());
  EXPECT_EQ(Names(Folder("Trash")).size(), 2u);
  ASSERT_TRUE(w_.EmptyFolder({}, "Suspect"));
  // A folder name that would lead out of the wallet is refused.
  EXPECT_FALSE(w_.EmptyFolder({}, ".."));
}

TEST_F(WalletTest, ReadCoinsInFolderCountsUnreadable) {
  Zelmark c = Coin(1, P25);
  ASSERT_TRUE(w_.SaveCoin({}, c, "Bank"));
  // The name is well formed but the content is not, so the coin's value can only come from its
  // name: 10 coins of 100000000 units make the 1000000000 expected below.
  WriteFile(Folder("Bank") + "/10.00_000_000.BTC." + P25 + ".2.extra.0..bin", "garbage");
  // A name that does not parse adds nothing to either result and does not fail the call.
  WriteFile(Folder("Bank") + "/not-a-coin", "x");
  auto r = w_.ReadCoinsInFolder({}, "Bank");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.size(), 1u);
  EXPECT_EQ(r->second, 1000000000u);
}

TEST_F(WalletTest, GroupNameCannotLeaveTheFolder) {
  Zelmark c = Coin(1, P25);
  // The group name becomes part of the file name, so slashes in it would change the path; the
  // folder argument below is held to the same rule.
  c.GroupName = "../../x";
  EXPECT_FALSE(w_.SaveCoin({}, c, "Bank"));
  EXPECT_FALSE(w_.SaveCoin({}, Coin(2, P25), "../Bank"));
}

}  // namespace
}  // namespace zm::wallets::testing
