// Invitations: the key id of a code, the parts of a key and the secret built from them, and an
// invitation deposited on the test network's coin servers and accepted from there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../common/testnet_process.hpp"
#include "chat/chatcoin/zelmark.hpp"
#include "chat/invite/invite.hpp"
#include "chat/loftravaults/loftravaults.hpp"
#include "config/config.hpp"
#include "monitor/monitor.hpp"
#include "novka/keydeposit.hpp"
#include "novka/serverlist.hpp"
#include "utils/utils.hpp"

namespace zm::chat::invite {
namespace {

namespace stdfs = std::filesystem;
using packet::Bytes;
using testnet_process::kTestnetBinary;
using testnet_process::TestnetBuilt;

const Context ctx;

// Puts piece i at offset 4 * i of the 16-byte key. It needs at least four pieces of at most 4
// bytes; a longer one would run into its neighbour or past the end.
Key KeyOf(const std::vector<Bytes>& pieces) {
  Key k{};
  for (size_t i = 0; i < 4; i++) std::copy(pieces[i].begin(), pieces[i].end(), k.begin() + 4 * i);
  return k;
}

TEST(InviteKeyID, IsTheDigestOfTheFirstTwoParts) {
  auto id = GetKeyIDFromCode(ctx, "ABC-DEFG");
  ASSERT_TRUE(id);
  EXPECT_EQ(utils::ToHex(*id), utils::GetMD5("ABC-DEFG"));
  auto longer = GetKeyIDFromCode(ctx, "ABC-DEFG-XYZ");
  ASSERT_TRUE(longer);
  // The third part does not enter the digest, so both codes lead to the same deposit.
  EXPECT_EQ(*longer, *id);
  // "ABCDEFG" has the right letters but no dash, so it has no second part.
  for (const char* bad : {"", "ABCDEFG"}) {
    auto r = GetKeyIDFromCode(ctx, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Code, 4205);
    EXPECT_EQ(r.error().Message, "Invalid code");
  }
}

TEST(InviteKey, UsableOnlyWithFourDistinctNonZeroPieces) {
  // B, C and D contain zero bytes without being zero: a piece counts as zero only when all 4 bytes
  // are.
  const Bytes A{1, 2, 3, 4}, B{0, 0, 0, 1}, C{9, 0, 0, 0}, D{0xff, 0, 0, 0}, Z{0, 0, 0, 0};
  struct Case {
    std::vector<Bytes> pieces;
    bool usable;
  } cases[] = {
      {{A, B, C, D}, true},
      {{A, B, C, Z}, false},
      {{Z, B, C, D}, false},
      {{A, A, C, D}, false},
      {{A, B, C, A}, false},
  };
  // The last case repeats the first piece at the end, so comparing neighbours alone would miss it.
  for (const auto& c : cases) EXPECT_EQ(KeyUsable(KeyOf(c.pieces)), c.usable) << utils::ToHex(KeyOf(c.pieces));
  // DrawKey is random, so one draw would prove little; a usable key is expected from each of 50.
  for (int i = 0; i < 50; i++) EXPECT_TRUE(KeyUsable(DrawKey()));
}

TEST(InviteKey, PartsAreSortedAndTheSecretIgnoresPieceOrder) {
  // A begins with 0x80 and must sort last, which holds only if bytes compare as unsigned. B and D
  // differ in the last byte alone, so the order has to look at all four.
  const Bytes A{0x80, 0, 0, 0}, B{0x01, 0xff, 0xff, 0xff}, C{0x7f, 0xff, 0xff, 0xff}, D{0x01, 0xff, 0xff, 0xfe};
  // Ascending: D < B < C < A.
  const std::string want = utils::ToHex(Bytes{0x01, 0xff, 0xff, 0xfe, 0x01, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff,
                                               0x80, 0, 0, 0});
  std::vector<Bytes> pieces{A, B, C, D};
  // next_permutation stops at the last order in sequence, so starting from the sorted one is what
  // makes the loop visit all 24.
  std::sort(pieces.begin(), pieces.end());
  do {
    auto parts = SortedParts(KeyOf(pieces));
    ASSERT_EQ(parts.size(), 25u);
    EXPECT_EQ(parts[0], Bytes(4, 0));
    // Part 0 is zero and the other 24 form four runs of six: (i - 1) / 6 gives D for parts 1 to 6,
    // B for 7 to 12, C for 13 to 18 and A for 19 to 24.
    for (int i = 1; i < 25; i++) EXPECT_EQ(parts[i], (std::vector<Bytes>{D, B, C, A}[(i - 1) / 6])) << i;
    // Takes the first part of each run. One part from each is enough to rebuild the secret.
    EXPECT_EQ(SecretFromPieces({parts[1], parts[7], parts[13], parts[19]}), want);
    EXPECT_EQ(SecretFromPieces(pieces), want);
  } while (std::next_permutation(pieces.begin(), pieces.end()));
}

// Against the test network's 25 coin servers, with an identity coin in a data root of its own.
class InviteTestnet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning quietly is enough here, because SetUp then skips each test. A failed start is kept
    // in why_ and reported there.
    if (!TestnetBuilt()) return;
    net_.Start({"--servers", "25", "--port-base", "0", "--control", "0"}, why_);
  }
  static void TearDownTestSuite() { net_.Stop(); }

  void SetUp() override {
    if (!TestnetBuilt()) GTEST_SKIP() << "test network not built: " << kTestnetBinary;
    ASSERT_TRUE(net_.Running()) << "the test network did not start: " << why_;
    net_.CheckedPost("/reset", R"({"coins":true})");
    // The addresses are stored before the server list is initialised, and the monitor task runs
    // once the switches below are set, so both work with the test's settings.
    config::LocalNovkas.store(net_.Addresses());
    novka::InitNOVKAList();
    config::HTTP_MODE.store(false);
    config::SERIAL_MODE.store(false);
    config::COIN_ID.store(6);
    config::ENCRYPTION_DISABLED.store(true);
    config::DEFAULT_TIMEOUT_MULT.store(5);
    monitor::DoMonitorLocalTask(ctx);
    root_ = stdfs::temp_directory_path() / ("zm-invite-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::create_directories(root_);
    config::ROOT_PATH.store(root_.string());
    // Forgets a coin cached by an earlier test. Without this, the test that expects no identity
    // coin could find one.
    loftravaults::ResetForTests();
  }
  void TearDown() override {
    // These settings are process-wide, so later tests in the same program would otherwise run with
    // short timeouts and without encryption.
    config::DEFAULT_TIMEOUT_MULT.store(100);
    config::ENCRYPTION_DISABLED.store(false);
    loftravaults::ResetForTests();
    std::error_code ec;
    // root_ is empty when SetUp skipped before naming a directory. With ec, a failed removal does
    // not throw.
    if (!root_.empty()) stdfs::remove_all(root_, ec);
  }

  // Writes a valid coin file with random numbers that the servers were never told; an invitation
  // needs its serial number. A failing ASSERT ends this helper but not the test that called it.
  void WriteIDCoin(uint32_t sn) {
    auto coin = chatcoin::NewFromData(sn);
    // 16 random bytes become the 32 hex digits that GetData insists on.
    for (auto& an : coin.Ans) an = utils::ToHex(utils::GenerateRandomBytes(16));
    auto data = coin.GetData();
    ASSERT_TRUE(data) << data.error().Message;
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before Invite opens it.
    std::ofstream(root_ / ".chat.id.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
  }
  // Looks at what the servers themselves hold for a code, without going through InviteAccept. The
  // entry of a server without a deposit is null.
  nlohmann::json Deposit(const std::string& code) {
    auto id = GetKeyIDFromCode(ctx, code);
    EXPECT_TRUE(id);
    return net_.CheckedGet("/keys/" + utils::ToHex(*id));
  }

  static inline testnet_process::TestnetProcess net_;
  static inline std::string why_;
  stdfs::path root_;
};

TEST_F(InviteTestnet, AcceptanceRebuildsTheInvitersSecretAndSerialNumber) {
  WriteIDCoin(30123);
  // An empty code asks for a drawn one, three characters, a dash and four more.
  auto made = Invite(ctx, "");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Code.size(), 8u);
  EXPECT_EQ(made->Code[3], '-');
  EXPECT_EQ(made->Secret.size(), 32u);
  auto deposit = Deposit(made->Code);
  for (int i = 0; i < 25; i++) EXPECT_EQ(deposit["servers"][i]["sn"], 30123) << i;
  // Server 0 gets the zero part of SortedParts, so it learns nothing of the key but does hold the
  // serial number.
  EXPECT_EQ(deposit["servers"][0]["part"], "00000000");

  // Acceptance is given the code alone; the serial number and the secret have to come back from
  // the servers.
  auto got = InviteAccept(ctx, made->Code);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got->Sn, 30123u);
  EXPECT_EQ(got->Secret, made->Secret);

  // A code given by the user is the code deposited under.
  auto own = Invite(ctx, "K7M-Q2XH");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Code, "K7M-Q2XH");
  // A new key is drawn for each invitation, even from the same coin.
  EXPECT_NE(own->Secret, made->Secret);
  EXPECT_EQ(InviteAccept(ctx, "K7M-Q2XH")->Secret, own->Secret);
}

TEST_F(InviteTestnet, WithoutIdentityCoinNothingIsDeposited) {
  auto made = Invite(ctx, "ABC-DEFG");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().NotExist()) << made.error().Message();
  auto deposit = Deposit("ABC-DEFG");
  // The coin is needed before the first deposit, so a failed invitation leaves nothing on any
  // server.
  for (int i = 0; i < 25; i++) EXPECT_TRUE(deposit["servers"][i].is_null()) << i;
}

TEST_F(InviteTestnet, AcceptanceFailures) {
  // Nothing deposited under the code.
  auto none = InviteAccept(ctx, "ABC-DEFG");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code, 4104);

  // A deposit that names serial number 0 names no inviter.
  auto id = GetKeyIDFromCode(ctx, "ZZZ-2222");
  ASSERT_TRUE(id);
  auto post = novka::NewPostKey(nullptr);
  // The parts come from a usable key and the servers accept the deposit, so the serial number is
  // the one thing left for InviteAccept to refuse.
  ASSERT_TRUE(post.Run(ctx, 0, 0, Bytes(id->begin(), id->end()), SortedParts(DrawKey())));
  auto zero = InviteAccept(ctx, "ZZZ-2222");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Code, 4104);
  EXPECT_EQ(zero.error().Message, "Failed to combine results from NOVKA servers");

  auto empty = InviteAccept(ctx, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Code, 4205);
}

}  // namespace
}  // namespace zm::chat::invite
