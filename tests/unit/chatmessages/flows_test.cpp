// The person-to-person flows against the test network's chat servers: two wallets, each with
// its own data root and identity coin, taking turns in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "../common/chat_testnet.hpp"
#include "chat/contacts/contacts.hpp"
#include "chat/loftravaults/loftravaults.hpp"
#include "chat/messages/local.hpp"
#include "chat/messages/messages.hpp"
#include "chat/storage/storage.hpp"
#include "config/config.hpp"
#include "utils/utils.hpp"

namespace zm::chat::messages {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testnet_process::TestnetProcess;

// A message opens only if both wallets hold the same secret for each other; kOtherSecret stands
// for a contact or invitation that does not match.
const std::string kSecret = "0123456789abcdef0123456789abcdef";
const std::string kOtherSecret = "fedcba9876543210fedcba9876543210";
constexpr uint32_t kA = 30101, kB = 30102;

// Builds headers with ids counting up from 1 and the given lengths. The other fields are the same
// throughout, because the batches are cut by length alone.
std::vector<MessageHeader> H(std::initializer_list<uint32_t> lengths) {
  std::vector<MessageHeader> out;
  uint32_t id = 1;
  for (uint32_t l : lengths) out.push_back({id++, l, 5, 0, 0});
  return out;
}

// Batches keeps the order and fills each batch while the sum stays at or below 1373: 1000 + 300 =
// 1300 fits, and 100 more would make 1400, so it starts the next one. A header longer than the
// limit gets a batch of its own instead of being dropped, and its neighbours are not joined across
// it.
TEST(MessageBatches, SumsUpTo1373) {
  struct Case {
    std::vector<MessageHeader> headers;
    std::vector<std::vector<uint32_t>> want;
  } cases[] = {
      {H({1000, 300, 100}), {{1000, 300}, {100}}},
      {H({1373, 1}), {{1373}, {1}}},
      {H({2000, 10}), {{2000}, {10}}},
      {H({10, 2000, 10}), {{10}, {2000}, {10}}},
      {H({4294967295u, 4294967295u}), {{4294967295u}, {4294967295u}}},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<uint32_t>> got;
    for (const auto& b : Batches({}, c.headers)) {
      got.emplace_back();
      for (const auto& h : b) got.back().push_back(h.Length);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Both wallets live in one process, but the data root is a global setting, so only one of them is
// current at a time. Be() switches between them, and Contact, Receive, Send and Stored call it and
// leave their wallet current. A test that goes on to call a flow directly has to choose the wallet
// again first.
class ChatFlows : public testnet_process::ChatSuite<ChatFlows> {
 public:
  static constexpr const char* kTag = "chatflows";
  static constexpr int kDelayMs = 2;

 protected:
  void SetUp() override {
    // The skip comes before any global is saved or changed. TearDown still runs after a skipped
    // SetUp, which is why it looks at net_ first and returns without restoring values that were
    // never saved.
    if (!ResetNet()) GTEST_SKIP() << "the test network is not built";
    // The process id keeps parallel runs apart, and the counter keeps the tests of one run apart.
    base_ = stdfs::temp_directory_path() / ("zm-chatflows-" + std::to_string(::getpid()) + "-" + std::to_string(++runs_));
    oldRoot_ = config::ROOT_PATH.load();
    mult_ = config::DEFAULT_TIMEOUT_MULT.load();
    config::DEFAULT_TIMEOUT_MULT.store(20);  // 2000 ms per agent
    // The wallet made last stays current, so after SetUp that is kB.
    for (uint32_t sn : {kA, kB}) MakeWallet(sn);
  }
  void TearDown() override {
    if (!net_) return;
    // Reset before the data root changes, in the same order as in Be(), so that nothing kept for
    // the test's wallet lives on under the restored root.
    loftravaults::ResetForTests();
    config::ROOT_PATH.store(oldRoot_);
    config::DEFAULT_TIMEOUT_MULT.store(mult_);
    stdfs::remove_all(base_);
  }

  stdfs::path Root(uint32_t sn) const { return base_ / std::to_string(sn); }

  // A data root with an identity coin the servers know.
  void MakeWallet(uint32_t sn) {
    stdfs::create_directories(Root(sn));
    auto z = chatcoin::NewFromData(sn);
    z.coinID2 = chatcoin::kIdCoinID2;
    // Each value is 32 hex digits: the serial number in 8 and the index in 24. Wallet 30101 starts
    // all of its values with 00007595, so no two wallets or positions share one.
    for (int i = 0; i < 25; i++) z.Ans[static_cast<size_t>(i)] = fmt::format("{:08x}{:024x}", sn, i);
    auto data = z.GetData();
    ASSERT_TRUE(data);
    std::ofstream(Root(sn) / ".chat.id.bin", std::ios::binary).write(reinterpret_cast<const char*>(data->data()),
                                                                     static_cast<std::streamsize>(data->size()));
    std::vector<std::string> ans(z.Ans.begin(), z.Ans.end());
    // The servers are given the same 25 values that went into the coin file; without this they
    // would not know the coin.
    net_->CheckedPost("/chat/coins", json{{"coins", {{{"sn", sn}, {"ans", ans}}}}}.dump());
    // The switch has to come before storage::Init, which prepares the message store of the current
    // data root.
    Be(sn);
    storage::Init();
  }
  // The wallet whose data root and identity coin the flows use from now on.
  void Be(uint32_t sn) {
    loftravaults::ResetForTests();
    config::ROOT_PATH.store(Root(sn).string());
  }
  // A serial number of 0 makes the contact a pending invitation. Wallet "me" stays current
  // afterwards.
  void Contact(uint32_t me, const std::string& name, uint32_t sn, const std::string& secret) {
    Be(me);
    ASSERT_TRUE(contacts::CreateContact({}, {name, sn, secret}));
  }
  // Both sides get the same secret under their own name for the other. It ends with kB current, so
  // a test that sends next calls Be(kA).
  void Friends() {
    Contact(kA, "bob", kB, kSecret);
    Contact(kB, "alice", kA, kSecret);
  }
  void Fault(const std::string& body) { net_->CheckedPost("/chat/faults", body); }
  // Counts what the servers have logged; 0 shows that a flow was refused before anything left the
  // process.
  size_t Requests() { return net_->CheckedGet("/chat/requests")["requests"].size(); }
  // Reads the messages that wallet "me" holds with the partner, and leaves "me" current. A failed
  // read is recorded as a test failure and gives an empty list, so the caller can go on.
  std::vector<storage::StorageMessage> Stored(uint32_t me, uint32_t partner) {
    Be(me);
    auto l = storage::GetMessages({}, partner, 0);
    EXPECT_TRUE(l);
    return l ? *l : std::vector<storage::StorageMessage>{};
  }
  // B's poll and download of everything waiting.
  std::vector<Message> Receive() {
    Be(kB);
    auto headers = Poll({});
    EXPECT_TRUE(headers) << headers.error().Message;
    // Nothing waiting ends here with an empty list, without a download request.
    if (!headers || headers->empty()) return {};
    auto got = Get({}, *headers);
    EXPECT_TRUE(got) << got.error().Message;
    return got ? *got : std::vector<Message>{};
  }
  // Sends from kA to kB. A refusal is recorded as a failure but does not stop the test, which then
  // fails at its own checks too.
  std::string Send(const std::string& text) {
    Be(kA);
    auto r = Post({}, kB, text);
    EXPECT_TRUE(r) << r.error().Message;
    return text;
  }

  // Static because gtest builds a new fixture object for each test, while the count has to go on
  // through the whole run.
  static int runs_;
  stdfs::path base_;
  std::string oldRoot_;
  int64_t mult_ = 100;
};

int ChatFlows::runs_ = 0;

TEST_F(ChatFlows, TextTravelsAndIsStoredOnBothSides) {
  Friends();
  Be(kA);
  auto a = Post({}, kB, "hello bob");
  auto b = Post({}, kB, "hello bob");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 25u);
  // Both posts carry the same text, but each is sealed under its own nonce, so the stripes differ
  // as well.
  EXPECT_NE(*a, *b);
  auto sent = Stored(kA, kB);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].IsOutgoing);
  EXPECT_EQ(sent[0].Message, "hello bob");
  // A sent text is recorded under ID "0" and index -1, while a received one is recorded under the
  // id the servers gave it.
  EXPECT_EQ(sent[0].ID, "0");
  EXPECT_EQ(sent[0].NovkaIDX, -1);

  Be(kB);
  auto headers = Poll({});
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 2u);
  for (const auto& h : *headers) {
    EXPECT_EQ(h.From, kA);
    // The header tells the length of one stripe, not of the text: the 9 bytes of "hello bob" plus
    // the seal's overhead, turned into a stripe length.
    EXPECT_EQ(h.Length, StripeLength(9 + kSealOverhead));
  }
  auto got = Get({}, *headers);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  for (const auto& m : *got) {
    EXPECT_EQ(m.Data, "hello bob");
    EXPECT_EQ(m.Sn, kA);
  }
  auto received = Stored(kB, kA);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_FALSE(received[1].IsOutgoing);
  EXPECT_EQ(received[1].Message, "hello bob");
  EXPECT_EQ(received[1].ID, std::to_string((*got)[1].ID));
  // Fetched: no longer listed, though a get still answers it.
  Be(kB);
  auto again = Poll({});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  auto twice = Get({}, *headers);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->size(), 2u);
}

TEST_F(ChatFlows, WhatCannotBeSentIsRefusedBeforeSending) {
  Friends();
  // This contact exists so that the range rule answers for 16777216. Without it the case would end
  // at the missing contact and never reach that rule.
  Contact(kA, "ghost", 16777216, kSecret);
  Be(kA);
  struct Case {
    uint32_t to;
    size_t length;
    int code;
    std::string message;
  } cases[] = {
      {kA, 1, 4128, "Sending to yourself is not implemented"},
      {kB + 7, 1, 4213, "Contact with such SN does not exist"},
      {16777216, 1, 4100, "Recipient's serial number 16777216 is too large: a message can be sent to at most 16777215"},
      {kB, kMaxPayload + 1, 4100, ""},
  };
  for (const auto& c : cases) {
    auto r = Post({}, c.to, std::string(c.length, 'x'));
    ASSERT_FALSE(r) << c.to;
    EXPECT_EQ(r.error().Code, c.code);
    // Where no text is given, only the code is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Message, c.message);
    }
  }
  EXPECT_EQ(Requests(), 0u);
  EXPECT_TRUE(Stored(kA, kB).empty());

  // Fewer than 13 servers take it: 4167, nothing stored.
  Fault(R"({"server":[0,1,2,3,4,5,6,7,8,9,10,11,12],"mode":"error"})");
  Be(kA);
  // Thirteen of the 25 servers answer with an error, which leaves 12, one short of what a post
  // needs.
  auto r = Post({}, kB, "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4167);
  EXPECT_EQ(r.error().Message, "Failed to post message: Not enough valid responses from the NOVKA servers");
  // A text is recorded only after enough servers have taken it, so a failed post leaves no trace
  // in the history.
  EXPECT_TRUE(Stored(kA, kB).empty());
}

TEST_F(ChatFlows, TheLongestStripeOnePostCarries) {
  Friends();
  Be(kA);
  std::string text(kMaxPayload, 'z');
  // A zero as the last byte checks that removing the stripes' padding does not eat into a text
  // that itself ends in zeros.
  text.back() = 0;
  auto r = Post({}, kB, text);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ((*r)[0].size(), 65485u);
  // One byte above the limit is refused. The single message received below shows that it did not
  // reach the recipient.
  auto tooLong = Post({}, kB, text + "z");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Code, 4100);
  auto got = Receive();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, text);
}

TEST_F(ChatFlows, MissingAndAlteredStripes) {
  Friends();
  // Servers 5 and 10 keep nothing: both rebuilt from parity.
  Fault(R"({"server":[5,10],"mode":"nochunk"})");
  Send("through the parity");
  auto got = Receive();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, "through the parity");
  // Raw keeps the stripes as the servers returned them. Its empty place shows that the text really
  // came through the parity and that the rebuild did not write into Raw.
  EXPECT_TRUE(got[0].Raw[5].empty());

  // Nine data stripes missing.
  chat_->Reset();
  Fault(R"({"server":[5,6,7,8,10,11,12,13,15],"mode":"nochunk"})");
  Send("lost for good");
  got = Receive();
  ASSERT_EQ(got.size(), 1u);
  // A message that cannot be put together does not fail the whole download: it stays in the list,
  // with a fixed text in place of its own.
  EXPECT_EQ(got[0].Data, kFailedToAssemble);

  // One server alters its stripe: never an altered text.
  chat_->Reset();
  Fault(R"({"server":5,"mode":"flipbit"})");
  Send("altered on the way");
  got = Receive();
  ASSERT_EQ(got.size(), 1u);
  // The altered stripe is present, so no parity is asked for and the message is put together with
  // a wrong bit in it. The seal's tag then refuses it, and a fixed text is shown.
  EXPECT_EQ(got[0].Data, kFailedToDecrypt);
  auto stored = Stored(kB, kA);
  ASSERT_FALSE(stored.empty());
  // The fixed text is stored like any received message. Resetting the servers does not clear the
  // wallet's store, so this round's message is the last of several.
  EXPECT_EQ(stored.back().Message, kFailedToDecrypt);
}

TEST_F(ChatFlows, PendingInvitations) {
  // A knows B; B holds no contact for A but two pending invitations, of which only the second
  // (in code-name order) holds A's secret.
  Contact(kA, "bob", kB, kSecret);
  // The invitation with the wrong secret comes first by name, so the download has to go on to the
  // next one after a failed opening.
  Contact(kB, "carol", 0, kOtherSecret);
  Contact(kB, "dave", 0, kSecret);
  Send("first from alice");
  auto got = Receive();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, "first from alice");
  Be(kB);
  auto list = contacts::ListContacts({}, true);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].CodeName, "carol");
  EXPECT_EQ((*list)[0].Sn, 0u);
  EXPECT_EQ((*list)[1].CodeName, "dave");
  // Opening the message with this secret also tied the invitation to its sender: its serial number
  // went from 0 to kA. The one that did not fit keeps 0 and can still be used.
  EXPECT_EQ((*list)[1].Sn, kA);
  // From now on A is a known contact of B.
  Send("second from alice");
  got = Receive();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, "second from alice");

  // A sender that no contact names and no invitation fits.
  MakeWallet(30103);
  // The sender seals with kOtherSecret while the recipient's only invitation holds kSecret, so
  // nothing there opens the text.
  Contact(kA, "zoe", 30103, kOtherSecret);
  Contact(30103, "someone", 0, kSecret);
  // The Contact call above left wallet 30103 current, and without this line it would be sending to
  // itself.
  Be(kA);
  ASSERT_TRUE(Post({}, 30103, "nobody knows me"));
  Be(30103);
  auto headers = Poll({});
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 1u);
  auto unknown = Get({}, *headers);
  ASSERT_TRUE(unknown);
  // A text from an unknown sender is still returned, with a fixed text as its data, and is not an
  // error.
  EXPECT_EQ(unknown->at(0).Data, kUnknownSender);
}

TEST_F(ChatFlows, AFailingBatchStoresNothing) {
  Friends();
  // Three texts whose stripes are too long to share a download request.
  for (int k = 0; k < 3; k++) Send(std::string(11000, static_cast<char>('a' + k)));
  Be(kB);
  auto headers = Poll({});
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 3u);
  // The script below depends on one request per message. If two of them shared a batch, the
  // scripted second reply would fall on another request.
  ASSERT_EQ(Batches({}, *headers).size(), 3u);
  // 13 servers give the first batch what they hold, then fail the second.
  auto held = net_->CheckedGet("/chat/messages?to=" + std::to_string(kB))["messages"];
  for (int i = 0; i < 13; i++) {
    // The stripe that server i really holds for the first header, wrapped by hand in hex as the
    // server would answer it: "0001", the sender in 3 bytes (30101 is 007595), the id and time in
    // 4 bytes each, the server's index in 2 and then the stripe.
    std::string body;
    for (const auto& m : held)
      if (m["server"] == i && m["id"] == (*headers)[0].ID)
        body = fmt::format("0001{:06x}{:08x}{:08x}{:04x}{}", kA, m["id"].get<uint32_t>(), m["time"].get<uint32_t>(), i,
                           m["chunk"].get<std::string>());
    // Stops here if a server holds no stripe, because an empty scripted reply would already spoil
    // the first batch.
    ASSERT_FALSE(body.empty());
    // Replies are used up in order, so the first batch succeeds and the second is refused. With 13
    // servers failing only 12 are left, which is too few.
    net_->CheckedPost("/chat/script", json{{"server", i},
                                           {"command", 174},
                                           {"replies", {{{"status", 250}, {"body", body}}, {{"status", 252}}}}}
                                          .dump());
  }
  auto r = Get({}, *headers);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4167);
  EXPECT_TRUE(r.error().Message.starts_with("Failed to get messages: "));
  // The first batch had arrived whole by then. It is not recorded either, because storing waits
  // until all the batches are in; otherwise a retry with the same headers would record it twice.
  EXPECT_TRUE(Stored(kB, kA).empty());
  EXPECT_FALSE(stdfs::exists(storage::GetMessageFilename(kA, 0)));
  // Without the fault all three arrive and are stored.
  for (int i = 0; i < 13; i++) net_->CheckedPost("/chat/script", json{{"server", i}, {"command", 174}, {"replies", json::array()}}.dump());
  Be(kB);
  auto all = Get({}, *headers);
  ASSERT_TRUE(all);
  // The failed attempt lost nothing: the same headers bring all three messages.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(Stored(kB, kA).size(), 3u);
}

TEST_F(ChatFlows, ASecondPollReturnsEmptyAtOnce) {
  Friends();
  Send("wait for it");
  Fault(R"({"mode":"slow","delay_ms":1500})");
  config::DEFAULT_TIMEOUT_MULT.store(60);  // 6000 ms per agent: the slow servers are waited for
  Be(kB);
  // The first poll runs on its own thread and is held up by the 1500 ms delay. The 300 ms sleep
  // lets it get under way, so the second call falls in the middle of it.
  auto first = std::async(std::launch::async, [] { return Poll({}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto second = Poll({});
  ASSERT_TRUE(second);
  // An overlapping poll is a success with nothing in it. It neither waits for the running one nor
  // reports an error, so an empty answer does not prove that nothing is waiting.
  EXPECT_TRUE(second->empty());
  auto r = first.get();
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->size(), 1u);
  // The flag is given back: the next poll asks the servers again.
  Fault(R"({"mode":"ok"})");
  auto third = Poll({});
  ASSERT_TRUE(third);
  // Polling does not take a message off the servers' list; only a download does. That is why the
  // message seen by the first poll is listed again.
  EXPECT_EQ(third->size(), 1u);
}

// Writes the content and gives out the path. The file stays after the object is gone; those made
// here lie in base_ and are removed with it in TearDown.
class TempFile {
 public:
  explicit TempFile(const stdfs::path& p, std::string_view content) : p_(p) {
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // any flow reads the file.
    std::ofstream(p_, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  const stdfs::path& path() const { return p_; }

 private:
  stdfs::path p_;
};

TEST_F(ChatFlows, Files) {
  Friends();
  std::string random(20000, '\0');
  auto bytes = utils::GenerateRandomBytes(random.size());
  std::copy(bytes.begin(), bytes.end(), random.begin());
  // Each comes back byte for byte under "data"; "message" holds the same bytes as text.
  const std::pair<std::string, std::string> cases[] = {
      {"note.txt", std::string("some text\n") + '\0' + '\0'},
      {"random.bin", random},
      {"latin.txt", std::string("caf\xc3\xa9 \xff") + '\0'},
      {"empty", ""},
  };
  std::vector<MessageHeader> headers;
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    TempFile f(base_ / name, content);
    Be(kA);
    auto r = PostFile({}, kB, f.path().string());
    ASSERT_TRUE(r) << r.error().Message;
    auto sent = Stored(kA, kB);
    ASSERT_FALSE(sent.empty());
    // The sender's history holds the path and the size, not the content. For note.txt that is 10
    // characters and 2 zero bytes, so it ends in "(12 b) ".
    EXPECT_EQ(sent.back().Message, fmt::format("{} ({} b) ", f.path().string(), content.size()));

    Be(kB);
    auto waiting = Poll({});
    ASSERT_TRUE(waiting);
    // Exactly one each time, because the file of the round before was downloaded and is no longer
    // listed.
    ASSERT_EQ(waiting->size(), 1u);
    headers.push_back(waiting->at(0));
    auto got = GetFile({}, waiting->at(0));
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(got->Data, content);
    ASSERT_TRUE(got->File);
    EXPECT_EQ(std::string(got->File->begin(), got->File->end()), content);
    nlohmann::ordered_json j = *got;
    // "data" is Base64, so bytes such as 0xff, which are not valid UTF-8, and trailing zeros come
    // through JSON unchanged.
    auto back = utils::DecodeStdBase64(j["data"].get<std::string>());
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), content);
  }
  // A downloaded file is not recorded; a text carries no "data".
  EXPECT_TRUE(Stored(kB, kA).empty());
  Send("plain text");
  auto texts = Receive();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_FALSE(nlohmann::ordered_json(texts[0]).contains("data"));

  // A header no server reports.
  Be(kB);
  auto none = GetFile({}, {12345, 10, kA, 0, 0});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code, 4167);
  EXPECT_EQ(none.error().Message, "Failed to get messages: Not enough valid responses from the NOVKA servers");

  // A file from a sender that is only a pending invitation.
  ASSERT_TRUE(contacts::DeleteContact({}, kA));
  ASSERT_TRUE(contacts::CreateContact({}, {"alice", 0, kSecret}));
  // This file was downloaded above, and the servers still answer for its header. Unlike a text, a
  // file is not tried against the pending invitations: the matching secret does not help, and the
  // result is an error instead of a fixed text.
  auto pending = GetFile({}, headers.at(0));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().Code, 4100);
  EXPECT_EQ(pending.error().Message, "File sent from unknown contact " + std::to_string(kA));
}

TEST_F(ChatFlows, FilesThatAreNotSent) {
  Friends();
  const auto fifo = base_ / "fifo";
  // Opening a fifo for reading normally waits for a writer, and there is none here. A check that
  // opened it in the plain way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big = base_ / "big";
  std::ofstream(big).close();
  stdfs::resize_file(big, kMaxPayload + 1);  // sparse: nothing of it is read
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {fifo.string(), "Failed to read file"},
      {base_.string(), "Failed to read file"},
      {(base_ / "missing").string(), "Failed to read file"},
      {big.string(), ""},
  };
  Be(kA);
  for (const auto& c : cases) {
    auto r = PostFile({}, kB, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Code, 4100) << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Message, c.message);
    } else {
      // Only the start of this text is checked.
      EXPECT_TRUE(r.error().Message.starts_with("File is too large")) << r.error().Message;
    }
  }
  EXPECT_EQ(Requests(), 0u);
  EXPECT_TRUE(Stored(kA, kB).empty());
}

}  // namespace
}  // namespace zm::chat::messages
