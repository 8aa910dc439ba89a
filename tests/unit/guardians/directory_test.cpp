// A guardian's directory text: which lines count, the primary check and the digest on which
// guardians agree.
#include <gtest/gtest.h>

#include "novka/guardians.hpp"

namespace zm::novka {
namespace {

// 25 primary lines 10.1.1.i:500, then the extra lines.
std::string Directory(const std::vector<std::string>& extra, int skip = -1) {
  // The extra lines come after the base lines and so can override them; skip leaves out the
  // primary of one server to make an incomplete directory.
  std::string s;
  for (int i = 0; i < TOTAL_NOVKAS; i++)
    if (i != skip) s += "10.1.1." + std::to_string(i) + ":500 " + std::to_string(i) + "-0-0-P\n";
  for (const auto& e : extra) s += e + "\n";
  return s;
}

struct LineCase {
  const char* line;
  const char* primary3;  // server 3's primary after parsing
  const char* mirror3;   // server 3's mirror after parsing
};

TEST(GuardianDirectory, LineTable) {
  // A good P line replaces the primary of server 3, and an M line sets its mirror and leaves the
  // primary alone. Ports are parsed as numbers and written back, so 0443 becomes 443, and must lie
  // within 1 to 65535. Blanks around the line are cut, but between address and tag exactly one is
  // allowed.
  const LineCase cases[] = {
      {"10.0.0.5:443 3-0-0-P", "10.0.0.5:443", ""},
      {"10.0.0.5:0443 3-0-0-P", "10.0.0.5:443", ""},
      {"10.0.0.5:+443 3-0-0-P", "10.0.0.5:443", ""},  // a signed decimal, written back without sign
      {"10.0.0.5:65535 3-0-0-P", "10.0.0.5:65535", ""},
      {"  10.0.0.5:443 3-0-0-P \r", "10.0.0.5:443", ""},
      {"10.0.0.5:443 03-x-y-P", "10.0.0.5:443", ""},  // b and c are not read
      {"10.0.0.5:443 3-0-0-M", "10.1.1.3:500", "10.0.0.5:443"},
      {"10.0.0.5:44a 3-0-0-P", "10.1.1.3:500", ""},
      {"10.0.0.5: 3-0-0-P", "10.1.1.3:500", ""},
      {"10.0.0.5:0 3-0-0-P", "10.1.1.3:500", ""},
      {"10.0.0.5:65536 3-0-0-P", "10.1.1.3:500", ""},
      {"10.0.0.5:-443 3-0-0-P", "10.1.1.3:500", ""},
      {"10.0.0.5:443 3-0-0-X", "10.1.1.3:500", ""},
      {"10.0.0.5:443 3-0-0-PP", "10.1.1.3:500", ""},
      {"10.0.0.5:443 25-0-0-P", "10.1.1.3:500", ""},
      {"10.0.0.5:443 -1-0-0-P", "10.1.1.3:500", ""},
      {"10.0.0.5:443  3-0-0-P", "10.1.1.3:500", ""},  // two blanks
      {"10.0.0.5:443\t3-0-0-P", "10.1.1.3:500", ""},
      {"10.0.0.5:443 3-0-0", "10.1.1.3:500", ""},
      {"10.0.0.5:443 3-0-0-P extra", "10.1.1.3:500", ""},
      {"10.0.0.5:443:1 3-0-0-P", "10.1.1.3:500", ""},
      {"10.0.0.5 3-0-0-P", "10.1.1.3:500", ""},
      {"bad$host:443 3-0-0-P", "10.1.1.3:500", ""},
  };
  for (const auto& c : cases) {
    auto g = NewGuardian("g");
    // A bad line is skipped and does not fail the directory, since the 25 base lines are complete
    // without it.
    ASSERT_TRUE(g.SetNovkas({}, Directory({c.line}))) << c.line;
    EXPECT_EQ(g.PrimaryNovkas[3], c.primary3) << c.line;
    EXPECT_EQ(g.BackupNovkas[3], c.mirror3) << c.line;
    // No other server may change, which also catches an index such as 25 or -1 landing on the
    // wrong entry.
    for (int i = 0; i < TOTAL_NOVKAS; i++) {
      if (i == 3) continue;
      EXPECT_EQ(g.PrimaryNovkas[i], "10.1.1." + std::to_string(i) + ":500") << c.line;
      EXPECT_EQ(g.BackupNovkas[i], "") << c.line;
    }
  }
}

TEST(GuardianDirectory, HostNameIsResolvedToAnAddress) {
  auto g = NewGuardian("g");
  ASSERT_TRUE(g.SetNovkas({}, Directory({"localhost:443 3-0-0-P"})));
  // The resolver may give either address family, so both forms are accepted; the IPv6 one must be
  // in brackets to pass IsValidAddress.
  EXPECT_TRUE(g.PrimaryNovkas[3] == "127.0.0.1:443" || g.PrimaryNovkas[3] == "[::1]:443") << g.PrimaryNovkas[3];
  EXPECT_TRUE(IsValidAddress(g.PrimaryNovkas[3]));
}

TEST(GuardianDirectory, LastLineForAServerCounts) {
  auto g = NewGuardian("g");
  ASSERT_TRUE(g.SetNovkas({}, Directory({"10.0.0.5:443 3-0-0-P", "10.0.0.6:444 3-0-0-P"})));
  EXPECT_EQ(g.PrimaryNovkas[3], "10.0.0.6:444");
}

TEST(GuardianDirectory, MissingPrimaryIsNamed) {
  auto g = NewGuardian("g");
  // Server 7 has a mirror but no primary, and the mirror does not stand in for it.
  auto r = g.SetNovkas({}, Directory({"10.0.0.7:443 7-0-0-M"}, 7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4166);
  EXPECT_EQ(r.error().Message, "Primary Novka 7 not found");
  // The digest is set only for a complete directory, so a failed guardian has none to compare with
  // others.
  EXPECT_TRUE(g.Hash.empty());

  auto empty = NewGuardian("g");
  auto e = empty.SetNovkas({}, "");
  ASSERT_FALSE(e);
  // With several missing, the lowest number is the one named.
  EXPECT_EQ(e.error().Message, "Primary Novka 0 not found");
}

TEST(GuardianDirectory, AllPrimariesWithoutMirrorsIsValid) {
  auto g = NewGuardian("g");
  ASSERT_TRUE(g.SetNovkas({}, Directory({})));
  // The stored digest must equal the one computed from the finished lists, because agreement
  // between guardians rests on it.
  EXPECT_EQ(g.Hash, DirectoryHash(g.PrimaryNovkas, g.BackupNovkas));
  EXPECT_EQ(g.Hash.size(), 40u);
}

TEST(GuardianDirectory, OverLongLineEndsTheReading) {
  auto g = NewGuardian("g");
  // A valid line for server 24 follows the long one, yet 24 is reported missing, so reading stops
  // there and does not skip on. That 24 is named and not 0 shows that the lines before it were
  // kept.
  std::string body = Directory({}, 24) + std::string(kMaxDirectoryLine + 1, 'x') + "\n10.1.1.24:500 24-0-0-P\n";
  auto r = g.SetNovkas({}, body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "Primary Novka 24 not found");
}

TEST(GuardianDirectory, DigestSeparatesEntries) {
  // The names differ on purpose: a and c must still get the same digest, so a guardian's name is
  // no part of it.
  auto a = NewGuardian("a"), b = NewGuardian("b"), c = NewGuardian("c");
  ASSERT_TRUE(a.SetNovkas({}, Directory({"10.9.9.9:443 3-0-0-M"})));
  ASSERT_TRUE(b.SetNovkas({}, Directory({"10.9.9.9:443 4-0-0-M"})));
  ASSERT_TRUE(c.SetNovkas({}, Directory({"10.9.9.9:443 3-0-0-M"})));
  // The same mirror under another server is another directory.
  EXPECT_NE(a.Hash, b.Hash);
  EXPECT_EQ(a.Hash, c.Hash);
  // Moving text between neighbouring primaries is another directory too.
  std::vector<std::string> p1(25, "1.1.1.1:1"), p2 = p1, none(25, "");
  // p1 and p2 hold the same 25 addresses and differ only in which neighbour has port 11, so the
  // position of an entry has to count in the digest.
  p1[0] = "1.1.1.1:11";
  p2[1] = "1.1.1.1:11";
  EXPECT_NE(DirectoryHash(p1, none), DirectoryHash(p2, none));
}

TEST(GuardianAddress, ValidForms) {
  // This check is stricter than the directory parser, which takes "+443", host names and outer
  // blanks and normalises them first. Here the text must already be in its final form: a numeric
  // address, in brackets for IPv6, and a port from 1 to 65535 in plain digits.
  struct C {
    const char* a;
    bool ok;
  } cases[] = {
      {"10.0.0.5:443", true},  {"127.0.0.1:1", true},   {"[::1]:443", true},     {"1.2.3.4:65535", true},
      {"10.0.0.5:0", false},   {"10.0.0.5:65536", false}, {"10.0.0.5:+443", false}, {"10.0.0.5:", false},
      {"10.0.0.5", false},     {"host.name:443", false}, {"::1:443", false},      {"", false},
      {"10.0.0.5:44a", false}, {"10.0.0.256:1", false},  {" 10.0.0.5:443", false}, {"10.0.0.5:443 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidAddress(c.a), c.ok) << c.a;
}

}  // namespace
}  // namespace zm::novka
