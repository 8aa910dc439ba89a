// The resolver against the test network's DNS server, run in process on a free UDP port, and the
// latest-version service seen from a plain HTTP client.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "testnet/dns.hpp"
#include "testnet/latestversion.hpp"
#include "utils/dns.hpp"

namespace zm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test gets its own server, and the resolver finds it through ZM_DNS_SERVER. That variable
// belongs to the whole process, so two of these tests cannot run side by side in one process.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 leaves the choice to the system, so the server must be running before its port can go
    // into the variable.
    ASSERT_TRUE(dns_.Start(0));
    ::setenv("ZM_DNS_SERVER", ("127.0.0.1:" + std::to_string(dns_.Port())).c_str(), 1);
    dns_.SetRecords("a-only.test", testnet::DnsRecords{.a = {"127.0.0.7"}, .aaaa = {}, .mx = {}, .txt = {}});
    dns_.SetRecords("v6-only.test", testnet::DnsRecords{.a = {}, .aaaa = {"::1"}, .mx = {}, .txt = {}});
    // The higher preference stands first on purpose, so a resolver that returned the stored order
    // would fail RecordsByType.
    dns_.SetRecords("mx-only.test", testnet::DnsRecords{.a = {}, .aaaa = {}, .mx = {{5, "mx2.mx-only.test"}, {1, "mx1.mx-only.test"}}, .txt = {}});
    dns_.SetRecords("empty.test", {});
    // A single TXT string holds at most 255 bytes, so the 300-byte value has to be split on the
    // wire and joined again. The empty value must come back as an entry of its own.
    dns_.SetRecords("seeds.test", testnet::DnsRecords{.a = {}, .aaaa = {}, .mx = {}, .txt = {"one", std::string(300, 'x'), ""}});
  }
  void TearDown() override {
    ::unsetenv("ZM_DNS_SERVER");
    dns_.Stop();
  }
  testnet::DnsServer dns_;
};

TEST_F(ResolverTest, RecordsByType) {
  // SetUp does not add zelmark.test; it belongs to the table the server starts with.
  auto mx = utils::LookupMX("zelmark.test");
  ASSERT_TRUE(mx) << mx.error().Message;
  ASSERT_EQ(mx->size(), 1u);
  EXPECT_EQ((*mx)[0].Host, "mail.zelmark.test");

  // Case and the final dot must not matter: this finds the records stored as mx-only.test.
  auto ordered = utils::LookupMX("MX-Only.Test.");
  ASSERT_TRUE(ordered);
  ASSERT_EQ(ordered->size(), 2u);
  EXPECT_EQ((*ordered)[0].Host, "mx1.mx-only.test");
  EXPECT_EQ((*ordered)[0].Preference, 1);

  auto a = utils::LookupHost("a-only.test");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, std::vector<std::string>{"127.0.0.7"});
  auto v6 = utils::LookupHost("v6-only.test");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, std::vector<std::string>{"::1"});

  auto txt = utils::LookupTXT("seeds.test");
  ASSERT_TRUE(txt) << txt.error().Message;
  EXPECT_EQ(*txt, (std::vector<std::string>{"one", std::string(300, 'x'), ""}));
}

TEST_F(ResolverTest, NothingFoundIsAnEmptyList) {
  // One name is not in the table, the other is there without records. Both must succeed with an
  // empty list, so callers can tell "nothing there" from a failed look-up.
  for (const char* name : {"nowhere.test", "empty.test"}) {
    auto mx = utils::LookupMX(name);
    ASSERT_TRUE(mx) << name << ": " << mx.error().Message;
    EXPECT_TRUE(mx->empty());
    auto h = utils::LookupHost(name);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->empty());
  }
  auto h = utils::LookupHost("mx-only.test");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->empty());
}

TEST_F(ResolverTest, FailuresAreErrorsWithinTheBound) {
  // The name does have an MX record, so the error can only come from the server's failure reply.
  dns_.SetMode(testnet::DnsMode::ServFail);
  auto sf = utils::LookupMX("zelmark.test");
  ASSERT_FALSE(sf);
  EXPECT_EQ(sf.error().Code, 4100);

  dns_.SetMode(testnet::DnsMode::Silent);
  const auto t0 = Clock::now();
  auto silent = utils::LookupTXT("seeds.test", utils::DnsOptions{.timeout = 700ms, .useTcp = false});
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().Message.find("timed out"), std::string::npos) << silent.error().Message;
  // The lower limit, 100 ms under the timeout, shows that the call really waited. The upper one
  // catches a timeout applied anew to each try: three tries of 700 ms would take 2.1 s.
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 2s);
}

TEST_F(ResolverTest, MailDomain) {
  // An MX record or an address of either family is enough for a domain to exist.
  struct Case {
    const char* domain;
    bool exists;
  } cases[] = {
      {"zelmark.test", true}, {"mx-only.test", true}, {"a-only.test", true},
      {"v6-only.test", true}, {"empty.test", false},  {"nowhere.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::MailDomainExists(c.domain), c.exists) << c.domain;

  dns_.SetMode(testnet::DnsMode::Silent);
  const auto t0 = Clock::now();
  // The result is a plain bool, so a timeout reads the same as a missing domain. Separate waits of
  // 800 ms for MX, A and AAAA would take 2.4 s and break the limit.
  EXPECT_FALSE(utils::MailDomainExists("zelmark.test", utils::DnsOptions{.timeout = 800ms, .useTcp = false}));
  EXPECT_LT(Clock::now() - t0, 2s);  // one bound for the MX and the address look-ups together
}

TEST_F(ResolverTest, TableChangesAndReset) {
  ASSERT_TRUE(dns_.Remove("zelmark.test"));
  EXPECT_FALSE(utils::MailDomainExists("zelmark.test"));
  // Reset restores the starting table: the removed zelmark.test returns, and a-only.test, added by
  // SetUp, goes.
  dns_.Reset();
  EXPECT_TRUE(utils::MailDomainExists("zelmark.test"));
  EXPECT_FALSE(utils::MailDomainExists("a-only.test"));
}

TEST(ResolverServer, BadOverrideIsAnError) {
  ::setenv("ZM_DNS_SERVER", "not a server", 1);
  auto r = utils::LookupMX("zelmark.test");
  ::unsetenv("ZM_DNS_SERVER");
  // The variable is already cleared here, so a failed assertion cannot leave the bad address to
  // later tests.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message.find("invalid DNS server"), std::string::npos) << r.error().Message;
}

TEST(DnsRecordsBody, ParsesAndRefuses) {
  auto ok = testnet::ParseDnsRecords(nlohmann::json::parse(
      R"({"a":["10.0.0.1"],"aaaa":["fe80::1"],"mx":["mail.x.test","20 mx.x.test",{"preference":3,"host":"m.x.test"}],"txt":["t"]})"));
  ASSERT_TRUE(ok) << ok.error().Message;
  ASSERT_EQ(ok->mx.size(), 3u);
  // A bare host name gets preference 10; a number before the name, as in "20 mx.x.test", replaces
  // it.
  EXPECT_EQ(ok->mx[0].preference, 10);
  EXPECT_EQ(ok->mx[1].preference, 20);
  EXPECT_EQ(ok->mx[2].host, "m.x.test");
  // In turn: an octet above 255, text that is no IPv6 address, an MX entry that is neither string
  // nor object, and a string where a list belongs.
  for (const char* bad : {R"({"a":["300.0.0.1"]})", R"({"aaaa":["x"]})", R"({"mx":[7]})", R"({"txt":"t"})"})
    EXPECT_FALSE(testnet::ParseDnsRecords(nlohmann::json::parse(bad))) << bad;
}

TEST(LatestVersionService, ModesAndBody) {
  testnet::LatestVersionService svc;
  ASSERT_TRUE(svc.Start(0));
  httplib::Client cli("127.0.0.1", svc.Port());
  // This timeout of one second is what ends the request in Silent mode below; the 900 ms check
  // allows for timer slack.
  cli.set_read_timeout(1, 0);
  auto r = cli.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "24.11.19");

  // An argument of nullopt leaves that setting as it is, so the body and the mode can be changed
  // separately.
  svc.Set(std::string("24.11.20\n"), std::nullopt);
  r = cli.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "24.11.20\n");

  svc.Set(std::nullopt, testnet::LatestVersionMode::Close);
  EXPECT_FALSE(cli.Get("/"));
  svc.Set(std::nullopt, testnet::LatestVersionMode::Silent);
  const auto t0 = Clock::now();
  EXPECT_FALSE(cli.Get("/"));
  EXPECT_GE(Clock::now() - t0, 900ms);
  svc.Reset();
  r = cli.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "24.11.19");
  svc.Stop();  // a silent connection still open does not hold the stop
}

}  // namespace
}  // namespace zm
