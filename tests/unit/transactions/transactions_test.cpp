/*
 * Checks the text and JSON forms of transaction records. A record is built with New, written as
 * one comma-separated line and parsed back, with commas, backslashes and line breaks in its text
 * fields. Lines with fewer fields are parsed as well, and receipt lines, receipt ids and the JSON
 * details are compared with exact expected values.
 */
#include <gtest/gtest.h>

#include "transactions/transactions.hpp"

namespace zm::transactions {
namespace {

TEST(Line, FieldsFromOutsideRoundTrip) {
  const std::string texts[] = {"plain", "a,b", "back\\slash", "new\nline\rcr", "\\,", "trail\\", ",,"};
  for (const auto& m : texts) {
    Transaction t = New(5, m, "ty,pe", "fr\\om", "0123456789abcdef0123456789abcdef");
    t.Negative = true;
    std::string line = FormatLine(t);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto back = ParseLine(line);
    ASSERT_TRUE(back) << line;
    std::string want = m;
    // A line break would split the record, so each one comes back as a space: "new\nline\rcr"
    // returns as "new line cr". The other texts must return unchanged.
    for (auto& c : want)
      if (c == '\n' || c == '\r') c = ' ';
    EXPECT_EQ(back->Message, want);
    EXPECT_EQ(back->Type, "ty,pe");
    EXPECT_EQ(back->From, "fr\\om");
    EXPECT_EQ(back->Amount, 5u);
    EXPECT_TRUE(back->Negative);
    EXPECT_FALSE(back->Details.has_value());
  }
}

TEST(Line, OlderForms) {
  struct Case {
    std::string line;
    bool ok;
    std::string msg, from;
    uint64_t amount;
    bool negative;
  };
  // The sign flag is the last field, and the origin, when present, stands just before it: six
  // fields give an empty From, seven fill it, five are refused.
  const Case cases[] = {
      {"m,100,7,rid,Type,1", true, "m", "", 7, true},
      {"m,100,7,rid,Type,orig,0", true, "m", "orig", 7, false},
      {"a\\,b,100,7,rid,Type,0", true, "a,b", "", 7, false},
      {"c:\\dir,100,x,rid,Type,0", true, "c:\\dir", "", 0, false},  // lone backslash, bad number
      {"m,100,7,rid,Type", false, "", "", 0, false},
  };
  for (const auto& c : cases) {
    auto t = ParseLine(c.line);
    ASSERT_EQ(t.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(t->Message, c.msg);
    EXPECT_EQ(t->From, c.from);
    EXPECT_EQ(t->Amount, c.amount);
    EXPECT_EQ(t->Negative, c.negative);
  }
}

TEST(Receipt, LinesAndIds) {
  Transaction t = New(0, "m", "t", "", "-");
  // A new transaction has a details list without entries, hence an empty receipt.
  EXPECT_EQ(FormatReceipt(t), "");
  t.AddDetail(248, 12, "ppppppppppppppppppppppppp", "Authentic");
  EXPECT_EQ(FormatReceipt(t), "12,248,ppppppppppppppppppppppppp,Authentic\n");
  EXPECT_TRUE(IsValidReceiptID("-"));
  EXPECT_TRUE(IsValidReceiptID("0123456789abcdef0123456789ABCDEF"));
  EXPECT_FALSE(IsValidReceiptID("../../etc/passwd"));
  EXPECT_FALSE(IsValidReceiptID(""));
}

TEST(Json, NullAndEmptyDetailsKeptApart) {
  Transaction t = New(100000000, "m", "t", "f", "-");
  EXPECT_TRUE(t.ToJson()["details"].is_array());
  // Unset details must become null in JSON, while an empty list stays an array.
  t.Details.reset();
  EXPECT_TRUE(t.ToJson()["details"].is_null());
  // The stored amount is an integer in units of one hundred-millionth, so 100000000 is shown as
  // 1.0.
  EXPECT_EQ(t.ToJson()["amount"].get<double>(), 1.0);
}

}  // namespace
}  // namespace zm::transactions
