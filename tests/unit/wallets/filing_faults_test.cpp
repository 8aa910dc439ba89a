#include <sys/stat.h>

#include "fixture.hpp"

namespace zm::wallets::testing {
namespace {

const std::string P25(25, 'p');

size_t CountLines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// A crash in the middle of an append leaves a last line without its end: the next code must not
// be glued onto it.
TEST_F(WalletTest, LockerCodeAfterTornLineIsKept) {
  Wallet w = *Load({}, "Default", false);
  const std::string path = Folder("unopened.db");
  WriteFile(path, "FIRST,1\nHALFCO");
  ASSERT_TRUE(w.AppendNewLockerCode({}, "SECOND"));
  ASSERT_TRUE(w.LoadUnopenedLockers({}));
  EXPECT_EQ(*w.UnopenedLockers, (std::vector<std::string>{"FIRST", "SECOND"}));
  EXPECT_EQ(CountLines(ReadFile(path)), 3u);
}

// When one coin's file cannot be read to be moved, the move stops before any coin moved: none of
// them lies in two folders, and each alone can still be filed.
TEST_F(WalletTest, UnreadableCoinFileStopsTheMoveBeforeAnyCoinLiesInTwoFolders) {
  std::vector<Zelmark> coins{zelmark::NewFromData(6, 0, 301, ""), zelmark::NewFromData(6, 0, 302, "")};
  for (auto& c : coins) c.GenerateMyPans();
  ASSERT_TRUE(w_.PutInSuspect({}, coins));
  // The first coin's old file cannot be removed (a folder lies under its name).
  const std::string stuck = Folder("Suspect") + "/" + coins[0].OrigFilename;
  fs::remove(stuck);
  fs::create_directory(stuck);
  for (auto& c : coins) {
    ASSERT_TRUE(c.SetPownString(P25));
    c.Grade();
  }
  auto r = w_.UpdateStatus({}, coins);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4129);
  EXPECT_TRUE(Names(Folder("Bank")).empty());
  EXPECT_EQ(Names(Folder("Suspect")).size(), 2u);
  ASSERT_TRUE(w_.UpdateStatus({}, std::span(coins).subspan(1, 1)));
  EXPECT_EQ(Names(Folder("Bank")).size(), 1u);
  EXPECT_EQ(Names(Folder("Suspect")), std::vector<std::string>{durable::BaseOf(stuck)});
}

// Importing a file picked from the wallet's own Bank: the coin is held already, and its file
// must stay in Bank instead of being moved into Imported.
TEST_F(WalletTest, OwnCoinFileIsNotMovedIntoImported) {
  Zelmark c = zelmark::NewFromData(6, 0, 77, P25);
  ASSERT_TRUE(w_.SaveCoin({}, c, "Bank"));
  const std::string own = Folder("Bank") + "/" + c.GetIntName();
  const std::string outside = (root_ / "other.bin").string();
  WriteFile(outside, "x");
  auto r = w_.PutAllInImported({}, {own, outside});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FALSE(r[0]);
  EXPECT_TRUE(r[1]);
  EXPECT_TRUE(fs::exists(own));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(Names(Folder("Imported")).size(), 1u);
  ASSERT_TRUE(w_.UpdateBalance({}));
  EXPECT_EQ(w_.Balance, c.GetValue());
}

}  // namespace
}  // namespace zm::wallets::testing
