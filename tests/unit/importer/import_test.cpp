// The import call: the refusals before anything is read, and against the test network the pown
// with filing, duplicates, conversion, and the resumption of coins left in Suspect by an
// interrupted import.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "../worker/fixture.hpp"
#include "../worker/testnet.hpp"
#include "config/config.hpp"
#include "importer/importer.hpp"
#include "locations/durable.hpp"
#include "tasks/tasks.hpp"
#include "utils/utils.hpp"

namespace zm::importer {
namespace {

using zelmark::Zelmark;
namespace fs = std::filesystem;

class ImportTestnet : public worker::testing::WalletFixture {
 protected:
  static void SetUpTestSuite() {
    tasks::InitTasks();
    net_.Start();
  }
  static void TearDownTestSuite() { net_.Stop(); }
  void SetUp() override {
    if (!net_.Running()) GTEST_SKIP() << "test network not built or did not start";
    WalletFixture::SetUp();
    net_.Post("/reset", {{"coins", false}});
    net_.UseIt();
    config::ENCRYPTION_DISABLED.store(true);
    mint_ = (root_ / "mint").string();
  }
  void TearDown() override {
    if (!net_.Running()) return;
    config::ENCRYPTION_DISABLED.store(false);
    config::MAX_NOTES_TO_SEND.store(1000);
    WalletFixture::TearDown();
  }

  nlohmann::json Mint(int count, nlohmann::json extra = nlohmann::json::object()) {
    extra["count"] = count;
    extra["dir"] = mint_;
    if (!extra.contains("den") && !extra.contains("layout")) extra["den"] = 0;
    return net_.Post("/mint", extra)["coins"];
  }
  static std::vector<ImportItem> Files(const nlohmann::json& minted) {
    std::vector<ImportItem> v;
    std::set<std::string> seen;
    for (const auto& c : minted)
      if (seen.insert(c["file"].get<std::string>()).second) v.push_back({"file", c["file"]});
    return v;
  }

  // Runs the call on this thread and waits for its task to end.
  tasks::TaskState Import(std::vector<ImportItem> items, std::function<void(ImportCall&)> adjust = {}) {
    auto t = tasks::CreateTask(ctx_);
    EXPECT_TRUE(t);
    auto call = std::make_shared<ImportCall>();
    call->ProgressChannel = (*t)->ProgressChannel;
    call->Args = {"Default", std::move(items), "tag"};
    call->Task = *t;
    if (adjust) adjust(*call);
    call->Run(ctx_);
    for (int i = 0; i < 6000 && (*t)->Status() == "running"; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    last_ = call;
    return (*t)->State();
  }

  void ExpectInBankWithServersNumbers(const nlohmann::json& minted) {
    Reload();
    auto bank = w_.ReadCoinsInFolder(ctx_, "Bank");
    ASSERT_TRUE(bank);
    std::map<std::pair<int, uint32_t>, Zelmark> by;
    for (auto& c : bank->first) by[{c.Denomination, c.Sn}] = c;
    for (const auto& m : minted) {
      auto it = by.find({m["den"].get<int>(), m["sn"].get<uint32_t>()});
      ASSERT_NE(it, by.end()) << m.dump();
      EXPECT_EQ(it->second.GetPownString(), std::string(25, 'p'));
      auto ans = net_.Ans(m["den"], m["sn"]);
      ASSERT_EQ(ans.size(), 25u);
      for (int r = 0; r < 25; r++) EXPECT_EQ(ans[r], zelmark::AnHex(it->second.Ans[r]));
    }
  }

  std::string mint_;
  std::shared_ptr<ImportCall> last_;
  static inline testnet_child::Testnet net_;
};

TEST_F(ImportTestnet, FilesArePownedFiledAndRecorded) {
  auto minted = Mint(5);
  auto items = Files(minted);
  items.push_back(items[0]);  // the same file twice: its coin is imported once
  auto st = Import(items);
  ASSERT_EQ(st.Status, "completed") << st.Data.dump();
  auto res = st.Data["pown_results"];
  EXPECT_EQ(res["total"], 5.0);
  EXPECT_EQ(res["authentic"], 5.0);
  EXPECT_EQ(res["already_exists"], 0.0);
  EXPECT_EQ(res["coins"].size(), 5u);
  EXPECT_EQ(st.Data["receipt_id"].get<std::string>().size(), 32u);
  ExpectInBankWithServersNumbers(minted);
  EXPECT_EQ(worker::testing::Names(Folder("Imported")).size(), 5u);
  EXPECT_TRUE(worker::testing::Names(Folder("Suspect")).empty());
  EXPECT_TRUE(fs::exists(Folder("Receipts") + "/" + st.Data["receipt_id"].get<std::string>() + ".txt"));
}

TEST_F(ImportTestnet, CoinsAlreadyInTheWalletAreDroppedWhateverTheirFileName) {
  auto minted = Mint(3);
  std::vector<std::string> copies;
  for (const auto& c : minted) {
    std::string p = c["file"].get<std::string>() + ".copy";
    fs::copy_file(c["file"].get<std::string>(), p);
    copies.push_back(p);
  }
  ASSERT_EQ(Import(Files(minted)).Status, "completed");
  std::map<std::pair<int, uint32_t>, std::vector<std::string>> before;
  for (const auto& c : minted) before[{c["den"], c["sn"]}] = net_.Ans(c["den"], c["sn"]);
  net_.Post("/reset", {{"coins", false}});  // clears the request log
  std::vector<ImportItem> items;
  for (auto& p : copies) items.push_back({"file", p});
  auto st = Import(items);
  ASSERT_EQ(st.Status, "completed") << st.Data.dump();
  EXPECT_EQ(st.Data["pown_results"]["total"], 0.0);
  EXPECT_EQ(st.Data["pown_results"]["already_exists"], 3.0);
  EXPECT_TRUE(net_.Get("/requests")["requests"].empty());
  for (const auto& c : minted) {
    std::pair<int, uint32_t> k{c["den"], c["sn"]};
    EXPECT_EQ(before[k], net_.Ans(c["den"], c["sn"]));
  }
  EXPECT_EQ(worker::testing::Names(Folder("Bank")).size(), 3u);
  EXPECT_EQ(worker::testing::Names(Folder("Imported")).size(), 6u);
}

TEST_F(ImportTestnet, RefusalsBeforeTheServers) {
  auto stack = Mint(2, {{"layout", "stack"}});
  auto bin = Mint(1);
  // A named pipe would hold the task for ever if it were opened for a blocking read.
  const std::string fifo = mint_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<ImportItem> items;
    int code;
    std::string msg;
  };
  std::vector<Case> cases = {
      {{{"suspect", ""}, {"file", bin[0]["file"]}}, 4208, "Suspect item can't be mixed with others"},
      {{{"file", stack[0]["file"]}, {"file", bin[0]["file"]}}, 4123, "You can't import coins of a mixed shardID"},
      {{{"file", mint_ + "/missing"}}, 4097, "Failed to read file: "},
      {{{"file", fifo}}, 4097, "Failed to read file: "},
      {{{"file", mint_}}, 4097, "Failed to read file: "},
      {{{"inline", "QUJD"}}, 4123, "Failed to unpack coin: "},
  };
  for (const auto& c : cases) {
    auto st = Import(c.items);
    ASSERT_EQ(st.Status, "error");
    EXPECT_EQ(st.Data["code"], c.code);
    EXPECT_EQ(st.Data["message"].get<std::string>().rfind(c.msg, 0), 0u) << st.Data.dump();
  }
  // Nothing was moved or filed.
  EXPECT_TRUE(fs::exists(bin[0]["file"].get<std::string>()));
  EXPECT_TRUE(worker::testing::Names(Folder("Imported")).empty());
}

TEST_F(ImportTestnet, TooManyOlderCoins) {
  auto stack = Mint(1537, {{"layout", "stack"}});
  auto st = Import(Files(stack));
  ASSERT_EQ(st.Status, "error");
  EXPECT_EQ(st.Data["code"], 4210);
  EXPECT_EQ(st.Data["message"], "Too many coins. We can only convert 1536 notes at a time");
}

TEST_F(ImportTestnet, OlderCoinsAreConvertedAndValuedByTheConversion) {
  auto old = Mint(3, {{"layout", "old"}});
  auto st = Import(Files(old));
  ASSERT_EQ(st.Status, "completed") << st.Data.dump();
  EXPECT_EQ(st.Data["pown_results"]["total"], 255.0);
  EXPECT_EQ(st.Data["pown_results"]["authentic"], 255.0);
  EXPECT_EQ(worker::testing::Names(Folder("Bank")).size(), 12u);
  std::ifstream in(Folder("transactions.csv"));
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("Successful conversion"), std::string::npos);
}

TEST_F(ImportTestnet, ProgressStepsOfABatchedPown) {
  config::MAX_NOTES_TO_SEND.store(10);
  auto minted = Mint(25);
  auto st = Import(Files(minted));
  ASSERT_EQ(st.Status, "completed") << st.Data.dump();
  EXPECT_EQ(st.TotalIterations, 75);
  EXPECT_EQ(worker::testing::Names(Folder("Bank")).size(), 25u);
}

// An import killed after the servers took the proposed numbers but before the batch was filed:
// the coins lie in Suspect with their old and proposed numbers.
TEST_F(ImportTestnet, InterruptedImportIsResumedFromSuspect) {
  auto minted = Mint(4);
  auto st = Import(Files(minted), [](ImportCall& c) {
    auto real = c.servers.Pown;
    c.servers.Pown = [real](const Context& ctx, const tasks::ProgressChan& ch, std::vector<Zelmark>& coins,
                            novka::BatchFunc) {
      (void)real(ctx, ch, coins, nullptr);  // the servers answer; the process "dies" before filing
      return Result<novka::PownOutput>(Fail(4100, "killed"));
    };
  });
  ASSERT_EQ(st.Status, "error");
  EXPECT_EQ(worker::testing::Names(Folder("Suspect")).size(), 4u);
  EXPECT_TRUE(worker::testing::Names(Folder("Bank")).empty());

  // Importing the same files again finds them as held (in Suspect).
  st = Import({{"suspect", ""}});
  ASSERT_EQ(st.Status, "completed") << st.Data.dump();
  EXPECT_EQ(st.Data["pown_results"]["authentic"], 4.0);
  EXPECT_EQ(st.Data["pown_results"]["counterfeit"], 0.0);
  ExpectInBankWithServersNumbers(minted);
  EXPECT_TRUE(worker::testing::Names(Folder("Suspect")).empty());
  EXPECT_TRUE(worker::testing::Names(Folder("Counterfeit")).empty());

  // Nothing left to redo.
  st = Import({{"suspect", ""}});
  ASSERT_EQ(st.Status, "completed");
  EXPECT_TRUE(st.Data["pown_results"].is_null());
  EXPECT_EQ(st.Data["receipt_id"], "");
}

// A crash after the coins reached Suspect and before the source files moved: both are in
// place; importing the files again drops the coins as held (and moves the files), and the
// suspect kind powns them. Stopped after the move, nothing lies only in Imported.
TEST_F(ImportTestnet, CrashBeforeOrAfterTheSourcesMovedLosesNothing) {
  for (auto step : {ImportStep::SuspectSaved, ImportStep::SourcesMoved}) {
    auto minted = Mint(3);
    auto st = Import(Files(minted), [step](ImportCall& c) {
      c.importFault = [step](ImportStep s) -> Result<> {
        if (s == step) return Fail(4100, "killed");
        return {};
      };
    });
    ASSERT_EQ(st.Status, "error");
    EXPECT_EQ(worker::testing::Names(Folder("Suspect")).size(), 3u);
    for (const auto& m : minted)
      EXPECT_EQ(fs::exists(m["file"].get<std::string>()), step == ImportStep::SuspectSaved);
    if (step == ImportStep::SuspectSaved) {
      st = Import(Files(minted));
      ASSERT_EQ(st.Status, "completed") << st.Data.dump();
      EXPECT_EQ(st.Data["pown_results"]["already_exists"], 3.0);
      EXPECT_EQ(st.Data["pown_results"]["total"], 0.0);
      for (const auto& m : minted) EXPECT_FALSE(fs::exists(m["file"].get<std::string>()));
    }
    st = Import({{"suspect", ""}});
    ASSERT_EQ(st.Status, "completed") << st.Data.dump();
    EXPECT_EQ(st.Data["pown_results"]["authentic"], 3.0);
    ExpectInBankWithServersNumbers(minted);
    EXPECT_TRUE(worker::testing::Names(Folder("Suspect")).empty());
    fs::remove_all(Folder("Bank"));
    fs::create_directories(Folder("Bank"));
  }
}

// A crash between the filing of a batch and the removal of its Suspect copies: the resume keeps
// the filed copy, removes the Suspect copy, and powns only the coins not filed yet. A Suspect
// copy whose numbers the filed copy does not continue is left alone. Unfinished writes in
// Suspect are dropped, never moved aside as coins.
TEST_F(ImportTestnet, ResumeSettlesCoinsFiledBeforeTheCrash) {
  config::MAX_NOTES_TO_SEND.store(2);
  auto minted = Mint(4);
  std::vector<std::string> suspectCopies;
  auto st = Import(Files(minted), [&](ImportCall& c) {
    auto real = c.servers.Pown;
    c.servers.Pown = [&, real](const Context& ctx, const tasks::ProgressChan& ch, std::vector<Zelmark>& coins,
                               novka::BatchFunc f) {
      // Copies of the Suspect files as they were before the pown: put back after the first
      // batch's filing, they stand for the removal the crash prevented.
      for (const auto& n : worker::testing::Names(Folder("Suspect")))
        fs::copy_file(Folder("Suspect") + "/" + n, root_ / n);
      suspectCopies = worker::testing::Names(Folder("Suspect"));
      int batches = 0;
      auto o = real(ctx, ch, coins, [&](const Context& bc, std::vector<Zelmark>& b) -> Result<> {
        if (batches++ > 0) return Fail(4100, "killed");
        return f(bc, b);
      });
      (void)o;
      return Result<novka::PownOutput>(Fail(4100, "killed"));
    };
  });
  ASSERT_EQ(st.Status, "error");
  ASSERT_EQ(worker::testing::Names(Folder("Bank")).size(), 2u);
  for (const auto& n : suspectCopies)
    if (!fs::exists(Folder("Suspect") + "/" + n)) fs::copy_file(root_ / n, Folder("Suspect") + "/" + n);
  ASSERT_EQ(worker::testing::Names(Folder("Suspect")).size(), 4u);
  std::ofstream(Folder("Suspect") + "/." + suspectCopies[0] + ".tmp-0123456789ab") << "unfinished";

  st = Import({{"suspect", ""}});
  ASSERT_EQ(st.Status, "completed") << st.Data.dump();
  EXPECT_EQ(st.Data["pown_results"]["total"], 2.0);
  EXPECT_EQ(st.Data["pown_results"]["authentic"], 2.0);
  ExpectInBankWithServersNumbers(minted);
  EXPECT_TRUE(worker::testing::Names(Folder("Suspect")).size() <= 1u);  // the unfinished write
  st = Import({{"suspect", ""}});
  ASSERT_EQ(st.Status, "completed");
  EXPECT_TRUE(worker::testing::Names(Folder("Suspect")).empty());
  EXPECT_TRUE(worker::testing::Names(Folder("Trash")).empty());
  EXPECT_EQ(worker::testing::Names(Folder("Bank")).size(), 4u);
}

// Progress counts the batches sent: Find and pown of the suspect kind, every step reported.
TEST_F(ImportTestnet, SuspectKindCountsFindAndPownBatches) {
  config::MAX_NOTES_TO_SEND.store(10);
  auto minted = Mint(25);
  auto st = Import(Files(minted), [](ImportCall& c) {
    auto real = c.servers.Pown;
    c.servers.Pown = [real](const Context& ctx, const tasks::ProgressChan& ch, std::vector<Zelmark>& coins,
                            novka::BatchFunc) {
      (void)real(ctx, ch, coins, nullptr);
      return Result<novka::PownOutput>(Fail(4100, "killed"));
    };
  });
  ASSERT_EQ(st.Status, "error");
  st = Import({{"suspect", ""}});
  ASSERT_EQ(st.Status, "completed") << st.Data.dump();
  EXPECT_EQ(st.TotalIterations, 150);  // 3 Find and 3 pown batches of 25 requests
  ExpectInBankWithServersNumbers(minted);
}

TEST_F(ImportTestnet, ThirteenSilentServersGiveLimboNoneCounterfeit) {
  config::DEFAULT_TIMEOUT_MULT.store(3);
  for (int i = 0; i < 13; i++) net_.Post("/faults", {{"server", i}, {"mode", "close"}});
  auto minted = Mint(2);
  auto st = Import(Files(minted));
  config::DEFAULT_TIMEOUT_MULT.store(100);
  ASSERT_EQ(st.Status, "completed") << st.Data.dump();
  EXPECT_EQ(st.Data["pown_results"]["limbo"], 2.0);
  EXPECT_EQ(worker::testing::Names(Folder("Limbo")).size(), 2u);
  EXPECT_TRUE(worker::testing::Names(Folder("Counterfeit")).empty());
  EXPECT_TRUE(worker::testing::Names(Folder("Suspect")).empty());
}

// An import started on another thread while the first import is stopped at a step: the second
// must wait for the first to end.
struct Beside {
  std::thread thread;
  tasks::TaskState state;
  std::atomic<bool> done{false};
};

void StartBeside(Beside& b, const Context& ctx, std::vector<ImportItem> items) {
  b.thread = std::thread([&b, ctx, items = std::move(items)] {
    auto t = tasks::CreateTask(ctx);
    auto call = std::make_shared<ImportCall>();
    call->ProgressChannel = (*t)->ProgressChannel;
    call->Args = {"Default", items, "tag"};
    call->Task = *t;
    call->Run(ctx);
    for (int i = 0; i < 6000 && (*t)->Status() == "running"; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    b.state = (*t)->State();
    b.done = true;
  });
}

TEST_F(ImportTestnet, TwoImportsOfTheSameCoinsRunOneAfterTheOther) {
  auto minted = Mint(4);
  auto first = Files(minted);
  std::vector<ImportItem> second;
  fs::create_directories(root_ / "copies");
  for (const auto& i : first) {
    auto to = root_ / "copies" / fs::path(i.Data).filename();
    fs::copy_file(i.Data, to);
    second.push_back({"file", to.string()});
  }
  Beside b;
  auto st1 = Import(first, [&](ImportCall& c) {
    c.importFault = [&](ImportStep s) -> Result<> {
      if (s != ImportStep::SourcesMoved) return {};
      StartBeside(b, ctx_, second);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_FALSE(b.done.load()) << "the second import ran beside the first";
      return {};
    };
  });
  b.thread.join();
  ASSERT_EQ(st1.Status, "completed") << st1.Data.dump();
  EXPECT_EQ(st1.Data["pown_results"]["authentic"], 4.0);
  ASSERT_EQ(b.state.Status, "completed") << b.state.Data.dump();
  EXPECT_EQ(b.state.Data["pown_results"]["already_exists"], 4.0);
  ExpectInBankWithServersNumbers(minted);
  EXPECT_EQ(worker::testing::Names(Folder("Bank")).size(), 4u);
  for (const char* f : {"Suspect", "Counterfeit", "Trash", "Limbo", "Fracked"})
    EXPECT_TRUE(worker::testing::Names(Folder(f)).empty()) << f;
}

// A suspect import asked for while a file import holds its fresh coins in Suspect waits, and then
// has nothing to redo: no coin of the file import is moved or lost.
TEST_F(ImportTestnet, SuspectImportBesideAFileImportLosesNothing) {
  auto minted = Mint(4);
  Beside b;
  auto st1 = Import(Files(minted), [&](ImportCall& c) {
    c.importFault = [&](ImportStep s) -> Result<> {
      if (s != ImportStep::SourcesMoved) return {};
      StartBeside(b, ctx_, {{"suspect", ""}});
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_FALSE(b.done.load()) << "the suspect import ran beside the file import";
      EXPECT_EQ(worker::testing::Names(Folder("Suspect")).size(), 4u);
      return {};
    };
  });
  b.thread.join();
  ASSERT_EQ(st1.Status, "completed") << st1.Data.dump();
  EXPECT_EQ(st1.Data["pown_results"]["authentic"], 4.0);
  ASSERT_EQ(b.state.Status, "completed") << b.state.Data.dump();
  EXPECT_TRUE(b.state.Data["pown_results"].is_null());
  ExpectInBankWithServersNumbers(minted);
  for (const char* f : {"Suspect", "Counterfeit", "Trash"})
    EXPECT_TRUE(worker::testing::Names(Folder(f)).empty()) << f;
}

// With nothing to redo, the suspect kind moves no file it did not read and settle: a file that is
// no coin and a coin file that cannot be read stay where they are.
TEST_F(ImportTestnet, SuspectSweepLeavesFilesItDidNotRead) {
  std::ofstream(Folder("Suspect") + "/notes.txt") << "mine";
  std::ofstream(Folder("Suspect") + "/1.00_000_000.BTC." + std::string(25, 'u') + ".77.extra.0..bin") << "torn";
  auto st = Import({{"suspect", ""}});
  ASSERT_EQ(st.Status, "completed") << st.Data.dump();
  EXPECT_TRUE(st.Data["pown_results"].is_null());
  EXPECT_EQ(worker::testing::Names(Folder("Suspect")).size(), 2u);
  EXPECT_TRUE(worker::testing::Names(Folder("Trash")).empty());
}

// A Bank that cannot be written: the batch's coins stay in Suspect, count as unknown, are listed as
// not filed and credit nothing. Once Bank can be written the suspect kind files and credits them,
// once.
TEST_F(ImportTestnet, CoinsNotFiledCountAsUnknownAndAreCreditedOnceWhenFiled) {
  auto minted = Mint(2);
  // Every move out of Suspect fails as a full disk would, once the coins are rewritten.
  wallets::SetMoveFaultForTesting([](wallets::MoveStep) -> Result<> { return Fail(4129, "no space left on device"); });
  auto st = Import(Files(minted));
  wallets::SetMoveFaultForTesting(nullptr);
  ASSERT_EQ(st.Status, "completed") << st.Data.dump();
  auto res = st.Data["pown_results"];
  EXPECT_EQ(res["total"], 2.0);
  EXPECT_EQ(res["authentic"], 0.0);
  EXPECT_EQ(res["unknown"], 2.0);
  EXPECT_EQ(res["not_filed"].size(), 2u);
  EXPECT_EQ(worker::testing::Names(Folder("Suspect")).size(), 2u);
  EXPECT_TRUE(worker::testing::Names(Folder("Bank")).empty());
  Reload();
  ASSERT_TRUE(w_.Transactions);
  ASSERT_EQ(w_.Transactions->size(), 1u);
  EXPECT_EQ(w_.Transactions->back().Amount, 0u);

  st = Import({{"suspect", ""}});
  ASSERT_EQ(st.Status, "completed") << st.Data.dump();
  EXPECT_EQ(st.Data["pown_results"]["authentic"], 2.0);
  ExpectInBankWithServersNumbers(minted);
  EXPECT_TRUE(worker::testing::Names(Folder("Suspect")).empty());
  Reload();
  ASSERT_EQ(w_.Transactions->size(), 2u) << "no adjustment: every coin credited once";
  EXPECT_EQ(w_.Transactions->back().Message, "Leftovers in Suspect");
  EXPECT_EQ(w_.Transactions->back().RunningBalance, w_.Balance);
}

}  // namespace
}  // namespace zm::importer
