// The wallet's JSON written as text as it goes gives the bytes of its tree's dump.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils/jsontext.hpp"
#include "wallets/walletjson.hpp"

namespace zm::wallets {
namespace {

std::string Streamed(const Wallet& w) {
  std::string out;
  utils::JsonWriter jw(out);
  WriteJson(jw, w);
  return out;
}

// The float fields are overwritten with the given double, so the JSON texts are compared on
// exactly that value. Without details the optional is reset, which covers a missing list as well
// as a filled one.
transactions::Transaction Entry(std::string message, bool details, double amount) {
  auto t = transactions::New(static_cast<uint64_t>(amount * 1e8), std::move(message), "Import", "me <a&b>", "r1");
  t.AmountFloat = amount;
  t.RunningBalanceFloat = amount * 3;
  if (!details) t.Details.reset();
  else t.AddDetail(255, 12345, "ppppppppppppppppppppppppp", "pass");
  return t;
}

Wallet Empty() {
  Wallet w;
  w.Name = "Default";
  return w;
}

TEST(WalletJsonText, SameBytesAsTheTree) {
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so both ways of writing must treat broken
  // text alike.
  const std::string invalid = std::string("bad \xff\xfe utf8 \xc3", 12);
  struct Case {
    const char* what;
    Wallet w;
  };
  std::vector<Case> cases;
  cases.push_back({"empty record", Empty()});
  {
    Wallet w = Empty();
    // The remainder gives counts of 0, 1 and 2 (249 gets 0, 250 gets 1, 248 gets 2), so zero
    // counts are among the input.
    for (uint8_t dn : {248, 249, 250, 251, 252, 253, 254, 255, 0, 1, 2, 3, 4, 5, 6}) w.Denominations[dn] = dn % 3;
    w.AmountStatsFloat = {{"bank", 1.5}, {"fracked", 0}, {"limbo", 1e-8}};
    // Present but empty, unlike a list that was never loaded; the two states must each match the
    // tree.
    w.Transactions.emplace();
    w.UnopenedLockers.emplace();
    cases.push_back({"empty lists", w});
  }
  {
    Wallet w = Empty();
    w.Name = "quote\" back\\slash <tag> & \x01 ctrl";
    w.Email = "ünïcødé ✓ 𝄞";
    w.PasswordHash = invalid;
    w.BalanceFloat = 12345.67891234;
    w.Denominations = {{0, 3}, {1, 0}, {6, 1}, {255, 7}};
    w.Transactions = std::vector<transactions::Transaction>{Entry("first \"one\"", false, 0.29),
                                                           Entry(invalid, true, 1e6), Entry("", true, 0)};
    w.AmountStatsFloat = {{"bank", 0.1}, {"z<>&", 2}};
    zelmark::Zelmark c;
    c.Denomination = 1;
    c.Sn = 77;
    w.EncryptionCoin = c;
    w.UnopenedLockers = std::vector<std::string>{"AB-1", "with \"quote\"", invalid};
    cases.push_back({"varied texts", w});
  }
  for (const auto& c : cases) {
    // Whole texts are compared, so key order, escapes, separators and number formats must all
    // agree.
    EXPECT_EQ(Streamed(c.w), utils::DumpJson(c.w.ToJson())) << c.what;
  }
}

// One writer runs through the whole array, so the separators between wallets are checked along
// with the wallets themselves.
TEST(WalletJsonText, ListOfWalletsAsTheArrayOfTrees) {
  std::vector<Wallet> list(3, Empty());
  list[1].Name = "x\xff";
  list[2].Transactions = std::vector<transactions::Transaction>{Entry("m", true, 2)};
  std::string out;
  utils::JsonWriter jw(out);
  jw.BeginArray();
  nlohmann::ordered_json tree = nlohmann::ordered_json::array();
  for (const auto& w : list) {
    WriteJson(jw, w);
    tree.push_back(w.ToJson());
  }
  jw.EndArray();
  EXPECT_EQ(out, utils::DumpJson(tree));
  out.clear();
  // A new writer for the empty array, as the first one has already finished its own document.
  utils::JsonWriter none(out);
  none.BeginArray().EndArray();
  EXPECT_EQ(out, utils::DumpJson(nlohmann::ordered_json::array()));
}

// JSON has no number for NaN or infinity. The text must still equal the tree's dump, and the flag
// tells the caller that a value was lost; a wallet with finite figures must leave it unset.
TEST(WalletJsonText, NonFiniteFloatIsReported) {
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Wallet w = Empty();
    w.BalanceFloat = v;
    std::string out;
    utils::JsonWriter jw(out);
    WriteJson(jw, w);
    EXPECT_TRUE(jw.NonFinite());
    EXPECT_EQ(out, utils::DumpJson(w.ToJson()));
  }
  std::string out;
  utils::JsonWriter jw(out);
  WriteJson(jw, Empty());
  EXPECT_FALSE(jw.NonFinite());
}

}  // namespace
}  // namespace zm::wallets
