// The file store and the key deposit against the real test network (testnet/), started as a child
// process. Skipped when the test network binary has not been built.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "../common/testnet_process.hpp"
#include "config/config.hpp"
#include "fs/novkafs.hpp"
#include "fs/stripes.hpp"
#include "monitor/monitor.hpp"
#include "novka/filestore.hpp"
#include "novka/keydeposit.hpp"
#include "novka/serverlist.hpp"
#include "utils/utils.hpp"

namespace zm::fs {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using testnet_process::kTestnetBinary;
using testnet_process::TestnetBuilt;

// Puts the error code and message into the test output, which a bare ASSERT_TRUE on a result would
// not show.
template <class T>
::testing::AssertionResult Ok(const Result<T>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().Code << " " << r.error().Message;
}

// One network process serves the whole suite, while the settings, the reset and the temporary
// folder are made anew for each test. Tests may therefore leave faults and objects behind, but
// must not rely on those of an earlier test.
class TestnetFs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!TestnetBuilt()) return;
    // A failed start is only noted here, in why_; SetUp then reports it in each test.
    if (!net_.Start({"--servers", "25", "--port-base", "0", "--control", "0"}, why_)) return;
    auto r = net_.Request("GET", "/config");
    auto at = r.Body.find("admin_key = \"");
    // The searched text is 13 characters long, so the key is the 32 characters after its opening
    // quote. If it is not found, adminKey_ stays empty and the object tests fail on the missing
    // key.
    if (r.Ok() && at != std::string::npos) adminKey_ = r.Body.substr(at + 13, 32);
  }
  static void TearDownTestSuite() { net_.Stop(); }

  void SetUp() override {
    // A network that was not built skips the test, but one that was built and does not run is a
    // failure.
    if (!TestnetBuilt()) GTEST_SKIP() << "test network not built: " << kTestnetBinary;
    ASSERT_TRUE(net_.Running()) << "the test network did not start: " << why_;
    Post("/reset", R"({"coins":true})");
    config::LocalNovkas.store(net_.Addresses());
    novka::InitNOVKAList();
    config::HTTP_MODE.store(false);
    config::SERIAL_MODE.store(false);
    config::COIN_ID.store(6);
    config::ENCRYPTION_DISABLED.store(true);
    config::ADMIN_KEY.store(adminKey_);
    config::DEFAULT_TIMEOUT_MULT.store(5);
    // The settings above must be in place first, as this call already works under them.
    monitor::DoMonitorLocalTask(ctx);
    // A second reset drops whatever the preparation left in the request log, so that tests reading
    // the log see their own requests.
    Post("/reset", "{}");
    // The process id and the test name keep parallel runs out of each other's folders.
    tmp_ = stdfs::temp_directory_path() / ("zm-fs-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::create_directories(tmp_);
  }
  // GoogleTest calls this even when SetUp skipped or failed, hence the check for an empty tmp_.
  // The error_code form of remove_all keeps a failed cleanup from throwing.
  void TearDown() override {
    config::DEFAULT_TIMEOUT_MULT.store(100);
    config::ENCRYPTION_DISABLED.store(false);
    config::ADMIN_KEY.store("");
    novka::InitNOVKAList();
    std::error_code ec;
    if (!tmp_.empty()) stdfs::remove_all(tmp_, ec);
  }

  json Post(const std::string& path, const std::string& body) { return net_.CheckedPost(path, body); }
  json Get(const std::string& path) { return net_.CheckedGet(path); }
  void Fault(std::vector<int> servers, const std::string& mode) {
    Post("/faults", json{{"server", servers}, {"mode", mode}}.dump());
  }
  int Sent(int command) {
    int n = 0;
    // Held in a variable because the loop walks a reference into it; looping over
    // Get(...)["requests"] directly would leave that reference pointing into a destroyed
    // temporary.
    const json all = Get("/requests");
    for (const auto& r : all["requests"])
      if (r["group"] == 13 && r["command"] == command) n++;
    return n;
  }
  std::string WriteFile(const std::string& name, const std::vector<uint8_t>& data) {
    auto p = tmp_ / name;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path is handed to PutObject.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return p.string();
  }
  static std::vector<uint8_t> Random(size_t n) {
    // Seeded by the size, so two calls with the same n give the same bytes; a test that needs
    // different contents must ask for different sizes.
    std::mt19937 g(static_cast<unsigned>(n));
    std::vector<uint8_t> d(n);
    for (auto& b : d) b = static_cast<uint8_t>(g());
    // PutObject refuses a file that ends in a zero byte, so the last byte is fixed to a nonzero
    // one.
    if (!d.empty()) d.back() = 0x5A;
    return d;
  }

  // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object.
  static inline testnet_process::TestnetProcess net_;
  static inline std::string why_;
  static inline std::string adminKey_;
  Context ctx;
  stdfs::path tmp_;
};

TEST_F(TestnetFs, FoldersAndListing) {
  NOVKAFS store;
  // Creates the parent /docs as well, which is why making /docs next must fail.
  ASSERT_TRUE(Ok(store.MkDir(ctx, "/docs/inner")));
  auto again = store.MkDir(ctx, "/docs");
  ASSERT_FALSE(again);  // it exists
  EXPECT_EQ(again.error().Code, 4216);
  EXPECT_TRUE(again.error().Message.starts_with("Failed to create folder: "));
  ASSERT_TRUE(Ok(store.MkDir(ctx, "/b")));
  ASSERT_TRUE(Ok(store.PutObject(ctx, "/a.bin", WriteFile("a.bin", Random(100)))));
  auto ls = store.LsDir(ctx, "/");
  ASSERT_TRUE(ls) << ls.error().Message;
  // The ordered type keeps the keys in the order they were built, so the text below can be
  // compared exactly. The size of a.bin is that of one stripe, not of the file: (100 + 16 - 4) /
  // 16 = 7.
  nlohmann::ordered_json j = *ls;
  // Folders (type 1) before objects (type 2), then by name.
  EXPECT_EQ(j.dump(), R"({"items":[{"size":0,"type":1,"name":"b"},{"size":0,"type":1,"name":"docs"},{"size":7,"type":2,"name":"a.bin"}]})");
  // The folder still holds inner, and a folder that is not empty is refused; below, inner goes
  // first and then docs can follow.
  auto rm = store.RmDir(ctx, "/docs");
  ASSERT_FALSE(rm);
  EXPECT_TRUE(rm.error().Message.starts_with("Failed to remove folder:")) << rm.error().Message;
  // The text after the colon follows without a blank here, unlike the MkDir message above.
  EXPECT_FALSE(rm.error().Message.starts_with("Failed to remove folder: "));
  ASSERT_TRUE(Ok(store.RmDir(ctx, "/docs/inner")));
  ASSERT_TRUE(Ok(store.RmDir(ctx, "/docs")));
  auto all = store.LsDirAll(ctx, 0, "/");
  ASSERT_TRUE(all);
  // What is left at the root is the folder b and the object a.bin.
  EXPECT_EQ(all->Items.size(), 2u);
  bool unknown = false;
  auto log = Get("/requests");
  // Command 137 has to appear at least once among the requests of this test; if not, the start of
  // the log is printed.
  for (const auto& r : log["requests"]) unknown |= r["command"] == 137;
  EXPECT_TRUE(unknown) << log.dump().substr(0, 2000);
}

TEST_F(TestnetFs, MkDirWith13PassesAnd12Silent) {
  std::vector<int> silent;
  // Servers 13 to 24 stay silent, so 13 of the 25 can pass the request, and that must be enough.
  for (int i = 13; i < 25; i++) silent.push_back(i);
  Fault(silent, "silent");
  NOVKAFS store;
  EXPECT_TRUE(Ok(store.MkDir(ctx, "/x")));
  // With all servers answering again, at most these twelve could still accept the folder, which is
  // too few.
  Fault(silent, "ok");
  // Servers 0-12 hold it: a second MkDir gets 201 there and passes nowhere.
  EXPECT_FALSE(store.MkDir(ctx, "/x"));
}

TEST_F(TestnetFs, ObjectRoundTripWithLostStripes) {
  NOVKAFS store;
  auto data = Random(100 * 1024);
  ASSERT_TRUE(Ok(store.PutObject(ctx, "/docs/a.bin", WriteFile("a.bin", data))));
  auto got = store.GetObject(ctx, "/docs/a.bin");
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(*got, data);

  // These four are a whole row of data stripes. The row parity cannot help, but each stripe is the
  // only loss in its column and comes back from there.
  Fault({5, 6, 7, 8}, "silent");
  got = store.GetObject(ctx, "/docs/a.bin");
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(*got, data);
  Fault({5, 6, 7, 8}, "ok");

  // Stripe 5 loses its column parity 0 and its row parity 9 and is not on the diagonal, so no
  // complete group is left for it.
  Fault({0, 5, 9}, "silent");
  got = store.GetObject(ctx, "/docs/a.bin");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code, 4100);
  EXPECT_NE(got.error().Message.find("5 is missing. We failed to recover it from the checksums"), std::string::npos);
  // Faults stay until they are lifted; left on, these losses would add to the next one.
  Fault({0, 5, 9}, "ok");

  // A server that lost its stripe gives none; parity rebuilds it.
  ASSERT_TRUE(net_.Request("DELETE", "/fs?server=6&path=/docs/a.bin").Ok());
  got = store.GetObject(ctx, "/docs/a.bin");
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(*got, data);

  ASSERT_TRUE(Ok(store.RmObject(ctx, "/docs/a.bin")));
  got = store.GetObject(ctx, "/docs/a.bin");
  ASSERT_FALSE(got);
  // An object that is gone gives 4216, while one with too many lost stripes gave 4100 above.
  EXPECT_EQ(got.error().Code, 4216);
}

TEST_F(TestnetFs, StaleStripeOfAnotherLength) {
  NOVKAFS store;
  // 64 bytes make stripes of 5 bytes, and 1000 bytes make stripes of 63.
  auto first = Random(64);
  auto second = Random(1000);
  ASSERT_TRUE(Ok(store.PutObject(ctx, "/s.bin", WriteFile("first", first))));
  // Server 7 misses the second put and keeps its 5 byte stripe. The read has to treat that stripe
  // as lost and rebuild it, because AssembleMessage rejects nonempty chunks of different sizes.
  Fault({7}, "silent");
  ASSERT_TRUE(Ok(store.PutObject(ctx, "/s.bin", WriteFile("second", second))));
  Fault({7}, "ok");
  auto got = store.GetObject(ctx, "/s.bin");
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(*got, second);
}

TEST_F(TestnetFs, EmptyObjectAndRefusedPuts) {
  NOVKAFS store;
  ASSERT_TRUE(Ok(store.PutObject(ctx, "/empty", WriteFile("empty", {}))));
  auto fsView = Get("/fs?path=/empty");
  // An empty file is padded to 16 zero bytes, so each server stores a stripe of one byte rather
  // than nothing.
  EXPECT_EQ(fsView["servers"][0]["size"], 1);
  auto got = store.GetObject(ctx, "/empty");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  // Clears the requests of the accepted put, so that the count of command 134 below covers the
  // refused ones alone.
  Post("/reset", "{}");
  struct Case {
    std::vector<uint8_t> data;
    std::string text;
  };
  // Such a file would come back shorter, as trailing zeros are taken for padding, and is refused.
  // The large file consists of ones, so that its 2 MiB size is the only reason to refuse it.
  std::vector<uint8_t> zeroEnd = Random(50);
  zeroEnd.back() = 0;
  const Case cases[] = {
      {zeroEnd, "Failed to put object: The file ends in a zero byte"},
      {std::vector<uint8_t>(2 << 20, 1), "Failed to put object: The file is too large"},
  };
  for (const auto& c : cases) {
    auto r = store.PutObject(ctx, "/r", WriteFile("r", c.data));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, 4216);
    EXPECT_TRUE(r.error().Message.starts_with(c.text)) << r.error().Message;
  }
  // Both refusals must come before anything is sent.
  EXPECT_EQ(Sent(134), 0);
  auto missing = store.PutObject(ctx, "/r", (tmp_ / "nothing").string());
  ASSERT_FALSE(missing);
  // A file that cannot be read has its own code, 4097, apart from the 4216 of a refused one.
  EXPECT_EQ(missing.error().Code, 4097);
}

TEST_F(TestnetFs, AdminKeyOnlyForObjects) {
  NOVKAFS store;
  struct Case {
    std::string key;
    std::string text;
  };
  const Case cases[] = {
      {"", "Admin key is required but not defined in the config file"},
      {std::string(30, 'a'), "Failed to parse admin key"},
  };
  auto file = WriteFile("k", Random(10));
  for (const auto& c : cases) {
    config::ADMIN_KEY.store(c.key);
    Post("/reset", "{}");
    auto put = store.PutObject(ctx, "/k", file);
    auto get = store.GetObject(ctx, "/k");
    auto rm = store.RmObject(ctx, "/k");
    // Put and remove return the same type and share this loop; the get returns data and is checked
    // on its own below.
    for (const auto* r : {&put, &rm}) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().Code, 4216);
      EXPECT_NE(r->error().Message.find(c.text), std::string::npos) << r->error().Message;
    }
    ASSERT_FALSE(get);
    EXPECT_NE(get.error().Message.find(c.text), std::string::npos);
    // Must stay ahead of the folder calls, which do send requests. A missing or malformed key has
    // to stop the object calls locally.
    EXPECT_EQ(Get("/requests")["requests"].size(), 0u);
    // The key length, 0 or 30, gives each pass a folder name of its own.
    EXPECT_TRUE(Ok(store.MkDir(ctx, "/folder" + std::to_string(c.key.size()))));
    EXPECT_TRUE(Ok(store.LsDir(ctx, "/")));
  }
}

TEST_F(TestnetFs, PutSendsEachServerItsStripe) {
  NOVKAFS store;
  auto data = Random(300);
  ASSERT_TRUE(Ok(store.PutObject(ctx, "/p", WriteFile("p", data))));
  auto stripes = SplitMessageBitByBit(data);
  auto view = Get("/fs?path=/p");
  // Server i must hold chunk i exactly, since the position in the grid decides what a stripe can
  // repair.
  for (int i = 0; i < 25; i++) EXPECT_EQ(view["servers"][i]["hex"], utils::ToHex(stripes[i])) << i;
  // Shows that the comparison above means something: if the stripes were alike, sending them to
  // the wrong servers would go unseen.
  EXPECT_NE(stripes[5], stripes[6]);
}

TEST_F(TestnetFs, KeyDepositRoundTrip) {
  const packet::Bytes id(16, 0x42);
  const packet::Bytes A{1, 2, 3, 4}, B{5, 6, 7, 8}, C{9, 10, 11, 12}, D{13, 14, 15, 16};
  std::vector<packet::Bytes> parts;
  // Servers 0 to 5 get A, 6 to 11 B, 12 to 17 C and 18 to 23 D; server 24 gets four zero bytes.
  for (int i = 0; i < 24; i++) parts.push_back(std::vector<packet::Bytes>{A, B, C, D}[i / 6]);
  parts.push_back(packet::Bytes(4, 0));
  auto post = novka::NewPostKey(nullptr);
  ASSERT_TRUE(Ok(post.Run(ctx, 0, 4242, id, parts)));
  auto view = Get("/keys/" + utils::ToHex(id));
  EXPECT_EQ(view["servers"][0]["sn"], 4242);
  EXPECT_EQ(view["servers"][24]["part"], "00000000");
  auto get = novka::NewGetKey(nullptr);
  auto key = get.Run(ctx, id);
  ASSERT_TRUE(key) << key.error().Message;
  EXPECT_EQ(key->Denomination, 0);
  EXPECT_EQ(key->Sn, 4242u);
  // Reading folds the six copies of each part into one and leaves out the part of server 24, so 25
  // deposited parts come back as four.
  EXPECT_EQ(key->KeyParts, (std::vector<packet::Bytes>{A, B, C, D}));

  auto unknown = get.Run(ctx, packet::Bytes(16, 0x43));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Code, 4104);

  // The number of parts is right here, so the refusal comes from their length of 97 bytes.
  std::vector<packet::Bytes> longParts(25, packet::Bytes(97, 1));
  auto tooLong = post.Run(ctx, 0, 1, id, longParts);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Code, 4100);
}

}  // namespace
}  // namespace zm::fs
