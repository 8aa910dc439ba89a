// The mint killed with SIGKILL: a child process (this test binary run again with one test
// selected) mints three coins into the Default wallet against the test network while the parent
// kills it, at each step of the mint and after a few delays. After a fix every coin the servers
// created is in exactly one folder (in Limbo without numbers when the servers' answer was lost),
// and no coin in Bank or Fracked holds numbers the servers do not.
#include <gtest/gtest.h>
#include <httplib.h>


#include "mint/mint.hpp"
#include "netcrash.hpp"

namespace zm::mint {
namespace {

namespace fs = std::filesystem;
constexpr const char* kAdminKey = "ZM_CRASH_ADMIN_KEY";

// The steps the child stops at: the mint's own, then two of the filing out of Limbo.
constexpr int kRewritten = 2, kPartlyFiled = 3;

TEST(CrashChild, Mint) {
  int step = -1;
  if (!crash::ChildSetUp(step)) GTEST_SKIP() << "run by the crash tests only";
  config::ADMIN_KEY.store(std::getenv(kAdminKey) ? std::getenv(kAdminKey) : "");
  Context ctx;
  ASSERT_TRUE(wallets::Init(ctx));
  auto m = New(nullptr);
  m.mintFault = [step](MintStep s) -> Result<> {
    if (static_cast<int>(s) == step) crash::ReachedAndWait();
    return {};
  };
  m.fileFault = [step](worker::BreakStep s) -> Result<> {
    if ((s == worker::BreakStep::NewRewritten && step == kRewritten) ||
        (s == worker::BreakStep::NewPartlyFiled && step == kPartlyFiled))
      crash::ReachedAndWait();
    return {};
  };
  auto r = m.Mint(ctx, "Default", {{0, 3}});
  EXPECT_TRUE(r) << r.error().Message;
}

class MintCrash : public crash::NetCrash {
 protected:
  std::string AdminKey() {
    httplib::Client c("127.0.0.1", net_.Get("/status")["control_port"].get<int>());
    auto r = c.Get("/config");
    if (!r) return "";
    auto at = r->body.find("admin_key = \"");
    return at == std::string::npos ? "" : r->body.substr(at + 13, 32);
  }
};

TEST_F(MintCrash, KilledAtEveryStepAndAfterDelaysLosesNothing) {
  const std::string key = AdminKey();
  ASSERT_EQ(key.size(), 32u);
  config::ADMIN_KEY.store(key);
  const auto moments = crash::WithDelays({
      {static_cast<int>(MintStep::LimboWritten), 0, "new coins in Limbo, nothing sent"},
      {static_cast<int>(MintStep::ServersCreated), 0, "the servers created the coins, nothing filed"},
      {kRewritten, 0, "Limbo copies rewritten with the servers' numbers, none moved"},
      {kPartlyFiled, 0, "one coin filed, two in Limbo"},
  }, 17, 8, 1, 15);
  int killed = 0;
  for (const auto& m : moments) {
    fs::remove_all(Folder(""));
    ASSERT_TRUE(wallets::Init(ctx_));
    net_.Reset();
    Reload();
    const bool running = RunAndKill("CrashChild.Mint", m.step, m.delayMs, {std::string(kAdminKey) + "=" + key});
    if (m.step >= 0) {
      EXPECT_TRUE(running) << m.name << ": the mint ended before the step";
    }
    killed += running ? 1 : 0;
    ExpectCrashInvariant(m.name);
  }
  config::ADMIN_KEY.store("");
  EXPECT_GE(killed, 4);
  std::cout << "mint crash test: " << moments.size() << " moments, " << killed << " killed while running\n";
}

}  // namespace
}  // namespace zm::mint
