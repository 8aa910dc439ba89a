// The start-up's settling of unfinished coin writes (".<name>.tmp-<hex>") in the wallets' folders.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace zm::wallets {
namespace {

namespace fs = std::filesystem;
using testing::Names;
using testing::WriteFile;

class Settle : public testing::WalletTest {
 protected:
  std::string Bytes(const zelmark::Zelmark& c, bool pans) {
    auto d = pans ? c.GetDataWithPans() : c.GetData();
    EXPECT_TRUE(d);
    return std::string(d->begin(), d->end());
  }
  static std::string Temp(const std::string& name, char hex) { return "." + name + ".tmp-" + std::string(12, hex); }
};

TEST_F(Settle, ATemporaryIsPutInPlaceOnlyWhenItIsItsCoinsOnlyWholeCopy) {
  ASSERT_TRUE(CreateWallet({}, "Other", "", ""));
  const std::string other = WalletDir("Other");
  struct Case {
    uint32_t sn;
    std::vector<std::pair<std::string, char>> temps;  // folder, hex of the temporary
    std::string finalIn;                              // a file under its final name already ("": none)
    bool whole;
    std::string expect;  // the one folder holding the coin's file afterwards ("": none)
  } cases[] = {
      {1, {{"Limbo", 'a'}}, "", true, "Limbo"},               // a minted coin's only copy
      {2, {{"Sent", 'a'}}, "Bank", true, "Bank"},             // the final file lies elsewhere
      {3, {{"Suspect", 'a'}}, "", false, ""},                  // cut short: no whole coin
      {4, {{"Fracked", 'a'}}, "Other/Bank", true, "Other/Bank"},  // in another wallet
      {5, {{"Bank", 'a'}, {"Limbo", 'b'}}, "", true, "Bank"},  // two temporaries: the first in order
  };
  for (const auto& c : cases) {
    auto coin = zelmark::NewFromData(6, 0, c.sn, std::string(25, 'p'));
    coin.GenerateMyPans();
    std::string bytes = Bytes(coin, true);
    if (!c.whole) bytes.resize(100);
    for (const auto& [f, hex] : c.temps) WriteFile(Folder(f) + "/" + Temp(coin.GetIntName(), hex), bytes);
    if (!c.finalIn.empty()) {
      const std::string dir = c.finalIn.starts_with("Other/") ? other + "/" + c.finalIn.substr(6) : Folder(c.finalIn);
      WriteFile(dir + "/" + coin.GetIntName(), Bytes(coin, false));
    }
  }
  WriteFile(Folder("Export") + "/" + Temp("1.00000000.Zelmark.t.bin", 'c'), "copy");

  auto [renamed, removed] = SettleTemporaries({});
  EXPECT_EQ(renamed, 2u);
  EXPECT_EQ(removed, 5u);
  for (const auto& c : cases) {
    auto coin = zelmark::NewFromData(6, 0, c.sn, std::string(25, 'p'));
    std::vector<std::string> where;
    for (const char* f : WALLET_FOLDERS) {
      if (fs::exists(Folder(f) + "/" + coin.GetIntName())) where.push_back(f);
      if (fs::exists(other + "/" + f + "/" + coin.GetIntName())) where.push_back(std::string("Other/") + f);
    }
    if (c.expect.empty()) {
      EXPECT_TRUE(where.empty()) << c.sn;
    } else {
      EXPECT_EQ(where, std::vector<std::string>{c.expect}) << c.sn;
    }
  }
  // The placed Limbo copy keeps its proposed numbers.
  auto limbo = zelmark::NewFromData(6, 0, 1, std::string(25, 'p'));
  EXPECT_EQ(testing::ReadFile(Folder("Limbo") + "/" + limbo.GetIntName()).size(),
            zelmark::HEADER_SIZE + zelmark::BODY_SIZE_WITH_PANS);
  for (const std::string& root : {WalletDir(), other})
    for (const char* f : WALLET_FOLDERS)
      for (const auto& n : Names(root + "/" + f)) EXPECT_NE(n[0], '.') << root << "/" << f << "/" << n;
}

// A minted coin killed while its Limbo copy was being rewritten with the servers' numbers: the
// copy still holds none, the unfinished write holds them and replaces it. An unfinished write that
// holds no numbers either leaves the copy as it is.
TEST_F(Settle, AnUnfinishedWriteWithNumbersReplacesAMintedCopyWithout) {
  for (bool numbered : {true, false}) {
    const uint32_t sn = numbered ? 11 : 12;
    auto waiting = zelmark::NewFromData(6, 0, sn, "");
    waiting.Ans.fill(zelmark::ZERO_NUMBER);
    const std::string name = waiting.GetIntName();
    WriteFile(Folder("Limbo") + "/" + name, Bytes(waiting, true));
    auto graded = waiting;
    if (numbered) {
      graded.GenerateMyPans();
      graded.Ans = graded.Pans;
    }
    WriteFile(Folder("Limbo") + "/" + Temp(name, 'd'), Bytes(graded, true));
    SettleTemporaries({});
    EXPECT_EQ(Names(Folder("Limbo")), std::vector<std::string>{name}) << numbered;
    EXPECT_EQ(testing::ReadFile(Folder("Limbo") + "/" + name), Bytes(graded, true)) << numbered;
    fs::remove(Folder("Limbo") + "/" + name);
  }
}

}  // namespace
}  // namespace zm::wallets
