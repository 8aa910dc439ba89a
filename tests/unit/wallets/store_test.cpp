/*
 * Checks wallets as folders on disk: making, renaming, listing and deleting them, and reading
 * coins, balances and the cached encryption coin from them. Coin files are written empty, since
 * the listings take value, pown string and serial number from the name. Bank and Fracked make up
 * the balance, Limbo is reported apart until LoadLimbo adds it, and a coin found under two names
 * or in both folders counts once. UpdateBalance has two modes that must agree on the figures,
 * though only Listing::Coins keeps the coins.
 */
#include <sys/stat.h>

#include "fixture.hpp"

namespace zm::wallets::testing {
namespace {

TEST_F(WalletTest, InitMakesDefaultWallet) {
  for (const char* f : WALLET_FOLDERS) EXPECT_TRUE(fs::is_directory(Folder(f))) << f;
  EXPECT_TRUE(fs::is_directory(Folder("Receipts")));
  EXPECT_TRUE(fs::is_regular_file(Folder("transactions.csv")));
  struct stat st{};
  ASSERT_EQ(::stat(Folder("config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cfg = w_.ReadConfig({});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Email, "");
  EXPECT_EQ(cfg->PasswordHash, "");
  // A second Init must find the wallet already there and leave the locations file byte for byte
  // the same.
  const std::string loc = ReadFile(locations::LocationsFilePath());
  ASSERT_TRUE(Init({}));
  EXPECT_EQ(ReadFile(locations::LocationsFilePath()), loc);
  EXPECT_EQ(w_.Balance, 0u);
  // The three folder amounts and all 15 denominations have entries even when the folders are
  // empty.
  EXPECT_EQ(w_.AmountStatsFloat.size(), 3u);
  EXPECT_EQ(w_.Denominations.size(), 15u);
}

TEST_F(WalletTest, NamesRefused) {
  // The explicit length keeps the zero byte, at which a plain literal would end. 256 is one more
  // than the 255 bytes that common file systems allow in a name.
  const std::string bad[] = {"", ".", "..", "a/b", std::string("a\0b", 3), std::string(256, 'x')};
  for (const auto& n : bad) {
    EXPECT_FALSE(CreateWallet({}, n, "", "")) << n;
    EXPECT_FALSE(Load({}, n, false)) << n;
    EXPECT_FALSE(w_.RenameWallet({}, n)) << n;
  }
  // None of the refused renames may have moved the wallet's folder.
  EXPECT_TRUE(fs::is_directory(WalletDir()));
}

TEST_F(WalletTest, CreateExistingAndRename) {
  ASSERT_TRUE(CreateWallet({}, "B", "e@x", "pw"));
  EXPECT_EQ(CreateWallet({}, "B", "", "").error().Code, 4114);
  // A plain file under the wanted name blocks creation just as a folder does.
  WriteFile(locations::DefaultLocation() + "/file", "x");
  EXPECT_EQ(CreateWallet({}, "file", "", "").error().Code, 4114);
  auto b = Load({}, "B", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Email, "e@x");
  EXPECT_EQ(b->PasswordHash.size(), 40u);
  // Never onto an existing folder, even an empty one.
  fs::create_directories(locations::DefaultLocation() + "/Empty");
  // POSIX rename replaces an empty target folder without an error, so the refusal cannot be left
  // to the system call.
  EXPECT_EQ(b->RenameWallet({}, "Empty").error().Code, 4200);
  EXPECT_EQ(b->RenameWallet({}, "Default").error().Code, 4200);
  ASSERT_TRUE(b->RenameWallet({}, "C"));
  // Renaming moves the folder but leaves this object's Name as it was; the wallet has to be loaded
  // again under its new name.
  EXPECT_EQ(b->Name, "B");
  EXPECT_TRUE(Load({}, "C", false));
  EXPECT_EQ(Load({}, "B", false).error().Code, 4115);
}

TEST_F(WalletTest, ListingAndDelete) {
  fs::create_directories(locations::DefaultLocation() + "/.hidden");
  WriteFile(locations::DefaultLocation() + "/plain", "x");
  auto ws = GetWallets({});
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->size(), 2u);
  // Any folder counts as a wallet, even one starting with a dot, while the plain file is left out.
  // '.' sorts before 'D'.
  EXPECT_EQ((*ws)[0].Name, ".hidden");
  EXPECT_EQ((*ws)[1].Name, "Default");
  // Without Limbo a wallet is listed but cannot be opened with its contents.
  EXPECT_EQ(Load({}, ".hidden", true).error().Code, 4096);

  // A file in Bank, Fracked, Suspect or Limbo keeps the wallet; one in Counterfeit goes with it.
  for (const char* f : {"Bank", "Fracked", "Suspect", "Limbo"}) {
    // Even an empty file that is no coin blocks the deletion. It is removed again at the end of
    // each round, so that each folder is tested alone.
    WriteFile(Folder(f) + "/.x", "");
    EXPECT_EQ(w_.DeleteWallet({}).error().Code, 4116) << f;
    EXPECT_TRUE(fs::exists(Folder(f) + "/.x")) << f;
    fs::remove(Folder(f) + "/.x");
  }
  WriteFile(Folder("Counterfeit") + "/coin", "");
  ASSERT_TRUE(w_.DeleteWallet({}));
  EXPECT_FALSE(fs::exists(WalletDir()));
}

TEST_F(WalletTest, BalanceFromNames) {
  const std::string p25(25, 'p');
  WriteFile(Folder("Bank") + "/1.00_000_000.BTC." + p25 + ".10.extra.0..bin", "");
  WriteFile(Folder("Limbo") + "/1.00_000_000.BTC." + p25 + ".11.extra.0..bin", "");
  // These three names do not parse and count nothing: 24 letters instead of 25, one field too few
  // before "bin", and a serial number that is not a number.
  WriteFile(Folder("Bank") + "/1.00_000_000.BTC." + std::string(24, 'p') + ".12.extra.0..bin", "");
  WriteFile(Folder("Bank") + "/1.00_000_000.BTC." + p25 + ".13.extra.0.bin", "");
  WriteFile(Folder("Bank") + "/1.00_000_000.BTC." + p25 + ".x.extra.0..bin", "");
  // One coin left in Bank and Fracked by a filing cut short counts once.
  WriteFile(Folder("Fracked") + "/1.00_000_000.BTC." + std::string(24, 'p') + "f.10.extra.0..bin", "");
  WriteFile(Folder("Fracked") + "/10.00_000_000.BTC." + p25 + ".14.extra.abc.grp.bin", "");
  auto w = Load({}, "Default", true);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Denominations[0], 1);
  EXPECT_EQ(w->Denominations[1], 1);
  // One coin of 1 and one of 10 make 11, held in units of which 100000000 make 1. Limbo's coin is
  // not in it.
  EXPECT_EQ(w->Balance, 1100000000u);
  EXPECT_EQ(w->BalanceFloat, 11.0);
  EXPECT_EQ(w->AmountStatsFloat["Limbo"], 1.0);
  EXPECT_EQ(w->AmountStatsFloat["Bank"], 1.0);
  EXPECT_EQ(w->CoinsByDenomination[1][0].Record({}).GroupName, "grp");
  // The price field "abc" is not a number: it reads as 0 and does not cost the coin its place in
  // the list.
  EXPECT_EQ(w->CoinsByDenomination[1][0].Record({}).Price, 0);
  auto j = w->ToJson();
  EXPECT_EQ(j["balance"].get<double>(), 11.0);
  EXPECT_TRUE(j["encryption_coin"].is_null());
  EXPECT_TRUE(j["unopened_lockers"].is_array());
  // Adds Limbo's coin to the balance: 11 becomes 12.
  ASSERT_TRUE(w->LoadLimbo({}));
  EXPECT_EQ(w->Balance, 1200000000u);
}

// The wallet's answer lists figures only: counts, amounts and balance come out as a listing that
// keeps its coins gives them, duplicates, stray names and Limbo included.
TEST_F(WalletTest, FiguresAgreeWithTheListingOfCoins) {
  const std::string p25(25, 'p');
  auto coin = [&](const std::string& folder, int whole, int sn, const std::string& pown) {
    WriteFile(Folder(folder) + "/" + std::to_string(whole) + ".00_000_000.BTC." + pown + "." + std::to_string(sn) +
                  ".extra.0..bin",
              "");
  };
  struct Case {
    const char* what;
    std::function<void()> fill;
  };
  const std::vector<Case> cases = {
      {"empty folders", [] {}},
      {"stray names, a coin in Bank and Fracked, Limbo",
       [&] {
         coin("Bank", 1, 10, p25);
         coin("Limbo", 1, 11, p25);
         coin("Bank", 1, 12, std::string(24, 'p'));
         WriteFile(Folder("Bank") + "/notes.txt", "");
         WriteFile(Folder("Bank") + "/.1.00_000_000.BTC." + p25 + ".15.extra.0..bin.tmp-0a1b", "");
         coin("Fracked", 1, 10, std::string(24, 'p') + "f");
         coin("Fracked", 10, 14, p25);
       }},
      {"thousands of coins, some under two names or in two folders",
       [&] {
         // Every third serial number is a coin of 10, the others are coins of 1. The next two
         // loops use the same rule, so their files name the same coins again and not new ones of
         // another denomination.
         for (int sn = 1; sn <= 3000; sn++) coin("Bank", sn % 3 == 0 ? 10 : 1, sn, p25);
         for (int sn = 1; sn <= 3000; sn += 7) coin("Fracked", sn % 3 == 0 ? 10 : 1, sn, std::string(24, 'p') + "f");
         // A second name in Bank for some coins, differing only in the pown string.
         for (int sn = 2; sn <= 3000; sn += 101) coin("Bank", sn % 3 == 0 ? 10 : 1, sn, std::string(23, 'p') + "ff");
         for (int sn = 3001; sn <= 3100; sn++) coin("Fracked", 100, sn, std::string(24, 'p') + "e");
         for (int sn = 1; sn <= 50; sn++) coin("Limbo", 1, sn, std::string(25, 'u'));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one wallet, so its folders are made anew to keep one case's coins out of the
    // next.
    for (const char* f : {"Bank", "Fracked", "Limbo"}) {
      fs::remove_all(Folder(f));
      fs::create_directory(Folder(f));
    }
    c.fill();
    // Two fresh records, so that neither listing can lean on what the other has loaded.
    Wallet coins = New({}, "Default"), figures = New({}, "Default");
    ASSERT_TRUE(coins.UpdateBalance({}, Listing::Coins));
    ASSERT_TRUE(figures.UpdateBalance({}, Listing::Figures));
    EXPECT_EQ(figures.Denominations, coins.Denominations);
    EXPECT_EQ(figures.Balance, coins.Balance);
    EXPECT_EQ(figures.BalanceFloat, coins.BalanceFloat);
    EXPECT_EQ(figures.AmountStats, coins.AmountStats);
    EXPECT_EQ(figures.AmountStatsFloat, coins.AmountStatsFloat);
    EXPECT_EQ(figures.BalanceFromFolders, coins.BalanceFromFolders);
    // The sizes are summed because the map may have entries for denominations whose lists are
    // empty.
    size_t listed = 0;
    for (const auto& [dn, list] : figures.CoinsByDenomination) listed += list.size();
    EXPECT_EQ(listed, 0u);
  }
  // The last case's figures, counted by hand: 3000 coins in Bank (a second name for some counts
  // nothing), those also in Fracked count once, 100 more in Fracked.
  Wallet w = New({}, "Default");
  ASSERT_TRUE(w.UpdateBalance({}, Listing::Figures));
  EXPECT_EQ(w.Denominations[0], 2000);
  EXPECT_EQ(w.Denominations[1], 1000);
  EXPECT_EQ(w.Denominations[2], 100);
  // 2000 coins of 1, 1000 of 10 and 100 of 100 give 2000 + 10000 + 10000 = 22000, in units of
  // 100000000 each.
  EXPECT_EQ(w.Balance, (2000ull + 10000 + 10000) * 100000000ull);
  EXPECT_EQ(w.AmountStatsFloat["Limbo"], 50.0);
  // A folder the listing needs and cannot find fails both listings alike.
  fs::remove_all(Folder("Limbo"));
  auto a = New({}, "Default").UpdateBalance({}, Listing::Figures);
  auto b = New({}, "Default").UpdateBalance({}, Listing::Coins);
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().Code, 4096);
  EXPECT_EQ(a.error().Message, b.error().Message);
}

TEST_F(WalletTest, ListsCoinNamesWithoutRecords) {
  const std::string p25(25, 'p');
  const std::string a = "1.00_000_000.BTC." + p25 + ".13.extra.0..bin";
  const std::string b = "10.00_000_000.BTC." + p25 + ".14.extra.abc.grp.bin";
  // Written in reverse order, so the result shows sorting by name: '.' comes before '0', which
  // puts "1." ahead of "10.".
  WriteFile(Folder("Bank") + "/" + b, "");
  WriteFile(Folder("Bank") + "/" + a, "");
  WriteFile(Folder("Bank") + "/1.00_000_000.BTC." + std::string(24, 'p') + ".12.extra.0..bin", "");
  WriteFile(Folder("Bank") + "/notes.txt", "");
  auto names = w_.ListCoinNames({}, "Bank");
  ASSERT_TRUE(names) << names.error().Message;
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0].Name, a);
  EXPECT_EQ((*names)[0].Denomination, 0);
  EXPECT_EQ((*names)[0].Sn, 13u);
  EXPECT_EQ((*names)[1].Name, b);
  EXPECT_EQ((*names)[1].Key(), CoinName::CoinKeyOf(1, 14));
  // A missing folder lists as empty here, whereas UpdateBalance fails when Limbo is missing. A
  // name that is not one of the wallet's folders is an error.
  fs::remove_all(Folder("Fracked"));
  auto none = w_.ListCoinNames({}, "Fracked");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(w_.ListCoinNames({}, "../Bank"));
}

// A coin found by its denomination and serial number among names that carry other coins, the
// same number in another denomination or as part of a longer one, and a name that does not parse.
TEST_F(WalletTest, FindsACoinNameByItsIdentity) {
  const std::string p25(25, 'p');
  // Differs from p25 in the last letter only, and 'f' sorts before 'p', so this name comes first
  // of the two.
  const std::string f25 = std::string(24, 'p') + "f";
  auto name = [](const std::string& whole, const std::string& pown, const std::string& sn) {
    return whole + ".00_000_000.BTC." + pown + "." + sn + ".extra.0..bin";
  };
  for (const auto& n : {name("1", p25, "13"), name("1", f25, "13"), name("10", p25, "13"), name("1", p25, "113"),
                        name("1", std::string(24, 'p'), "14")})
    WriteFile(Folder("Bank") + "/" + n, "");
  struct Case {
    uint8_t dn;
    uint32_t sn;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {0, 13, name("1", f25, "13")},    // the first of its two names
      {1, 13, name("10", p25, "13")},   // the same number in another denomination
      {0, 113, name("1", p25, "113")},  // a number that ends in the other's digits
      {0, 3, std::nullopt},             // a part of other numbers only
      {0, 14, std::nullopt},            // its only name does not parse
  };
  for (const auto& c : cases) {
    auto found = w_.FindCoinName({}, "Bank", c.dn, c.sn);
    // Finding no coin is a success that holds nullopt; callers must tell it from an error, such as
    // the one for a bad folder name below.
    ASSERT_TRUE(found) << c.sn;
    EXPECT_EQ(*found, c.want) << int(c.dn) << ":" << c.sn;
  }
  EXPECT_FALSE(w_.FindCoinName({}, "../Bank", 0, 13));
}

// A listed coin says what the record of its name says: grade, identity, folder, and the record
// it turns into.
TEST(ListedCoin, AgreesWithTheRecordOfItsName) {
  // The strings run from all p's over a single differing letter to mixes near the middle, where 13
  // is the smallest majority of 25, and to one without any p.
  const std::vector<std::string> powns = {
      std::string(25, 'p'),
      std::string(24, 'p') + "f",
      std::string(24, 'p') + "e",
      std::string(14, 'p') + std::string(11, 'n'),
      std::string(13, 'p') + std::string(12, 'f'),
      std::string(13, 'p') + std::string(11, 'f') + "e",
      std::string(25, 'u'),
  };
  for (const auto& pown : powns) {
    SCOPED_TRACE(pown);
    const std::string name = "10.00_000_000.BTC." + pown + ".77.extra.5.grp.bin";
    auto listed = ListCoin({}, name, FOLDER_FRACKED);
    auto record = CoinFromIntName({}, name, FOLDER_FRACKED);
    ASSERT_TRUE(listed);
    ASSERT_TRUE(record);
    EXPECT_EQ(listed->GetGradeStatus(), record->GetGradeStatus());
    EXPECT_EQ(listed->Denomination, record->Denomination);
    EXPECT_EQ(listed->Sn, 77u);
    EXPECT_EQ(listed->GetValue(), record->GetValue());
    EXPECT_EQ(std::string(listed->Folder()), FOLDER_FRACKED);
    // The listed coin keeps enough of its name to build the full record later, and that record
    // must match the one parsed directly.
    auto again = listed->Record({});
    EXPECT_EQ(again.OrigFilename, name);
    EXPECT_EQ(again.Folder, FOLDER_FRACKED);
    EXPECT_EQ(again.GetPownString(), record->GetPownString());
    EXPECT_EQ(again.Price, 5);
    EXPECT_EQ(again.GroupName, "grp");
  }
  EXPECT_FALSE(ListCoin({}, "not.a.coin", FOLDER_BANK));
  // The name is a good one; the unknown folder alone makes the listing refuse it.
  EXPECT_FALSE(ListCoin({}, "10.00_000_000.BTC." + powns[0] + ".77.extra.5.grp.bin", "Elsewhere"));
}

TEST_F(WalletTest, EncryptionCache) {
  struct Case {
    std::string text;
    bool ok;
    uint8_t dn;
    uint32_t sn;
  };
  // The text is a denomination and a serial number around one colon. 7 is no denomination and
  // "6:7:8" has a part too many. With a line end after it, the serial number does not parse and
  // reads as 0, while the denomination still stands.
  const Case cases[] = {{"255:7", true, 255, 7},  {"7:7", false, 0, 0}, {"6:7:8", false, 0, 0},
                        {"3:7\n", true, 3, 0},    {"", false, 0, 0}};
  for (const auto& c : cases) {
    WriteFile(Folder(".encryption"), c.text);
    auto r = w_.GetCachedEncryption({});
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, std::make_pair(c.dn, c.sn));
    }
  }
  ASSERT_TRUE(w_.SaveCachedEncryption({}, 250, 99));
  // Written without a line end, which the reader would take as part of the serial number.
  EXPECT_EQ(ReadFile(Folder(".encryption")), "250:99");
  // Load fills EncryptionCoin from this file even without the wallet's contents; when the file is
  // missing, Load still succeeds and leaves the coin unset.
  auto w = Load({}, "Default", false);
  ASSERT_TRUE(w->EncryptionCoin);
  EXPECT_EQ(w->EncryptionCoin->Sn, 99u);
  fs::remove(Folder(".encryption"));
  EXPECT_FALSE(Load({}, "Default", false)->EncryptionCoin);
}

}  // namespace
}  // namespace zm::wallets::testing
