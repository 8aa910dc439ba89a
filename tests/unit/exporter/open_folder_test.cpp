// Outside -cli an export opens its folder with xdg-open: a stand-in of that name on PATH records
// the arguments it was started with, so the test sees what the desktop would be asked to open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "../worker/fixture.hpp"
#include "api/export.hpp"
#include "config/config.hpp"

namespace zm::api {
namespace {

namespace fs = std::filesystem;
using worker::testing::Names;

class OpenFolderTest : public worker::testing::WalletFixture {
 protected:
  void SetUp() override {
    WalletFixture::SetUp();
    // The export templates the start-up would copy into the data root.
    fs::create_directories(root_ / "Templates");
    for (const auto& e : fs::directory_iterator(fs::path(ZM_BINARY_DIR) / "backassets"))
      fs::copy_file(e.path(), root_ / "Templates" / e.path().filename());
    bin_ = root_ / "bin";
    record_ = root_ / "opened.txt";
    fs::create_directories(bin_);
    {
      std::ofstream f(bin_ / "xdg-open");
      // One line per argument, written whole before the file is renamed into place.
      f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record_.string()
        << ".tmp'\nmv '" << record_.string() << ".tmp' '" << record_.string() << "'\n";
    }
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    const char* p = std::getenv("PATH");
    savedPath_ = p ? p : "";
    ::setenv("PATH", (bin_.string() + ":" + savedPath_).c_str(), 1);
    savedCli_ = config::CmdCli.load();
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    config::CmdCli.store(savedCli_);
    WalletFixture::TearDown();
  }

  // The arguments the stand-in was started with; empty when it did not run within 10 s.
  std::string Opened(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (fs::exists(record_)) {
        std::ifstream in(record_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

  // Runs an export of 2 into folder; its last progress batch ("completed" or "error").
  tasks::ProgressBatch Export(const std::string& folder) {
    ExportCall call;
    call.ProgressChannel = std::make_shared<tasks::ProgressQueue>(1000);
    call.Args.Name = "Default";
    call.Args.AmountFloat = 2;
    call.Args.Type = "bin";
    call.Args.Tag = "t";
    call.Args.Folder = folder;
    call.Run(ctx_);
    call.ProgressChannel->Close();
    tasks::ProgressBatch last;
    while (auto b = call.ProgressChannel->Receive()) last = std::move(*b);
    return last;
  }

  fs::path bin_, record_;
  std::string savedPath_;
  bool savedCli_ = false;
};

TEST_F(OpenFolderTest, ExportOutsideCliOpensItsFolder) {
  AddCoins(0, 2, 10);
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  config::CmdCli.store(false);
  auto last = Export(out.string());
  ASSERT_EQ(last.Status, "completed") << last.Code << " " << last.Message;
  ASSERT_EQ(Names(out.string()), std::vector<std::string>{"2.00000000.Zelmark.t.bin"});
  EXPECT_EQ(Opened(), out.string() + "\n");
}

TEST_F(OpenFolderTest, ExportInCliOpensNothing) {
  AddCoins(0, 2, 10);
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  config::CmdCli.store(true);
  auto last = Export(out.string());
  ASSERT_EQ(last.Status, "completed") << last.Code << " " << last.Message;
  ASSERT_EQ(Names(out.string()).size(), 1u);
  EXPECT_EQ(Opened(std::chrono::milliseconds(500)), "");
}

TEST_F(OpenFolderTest, LeadingDashIsNoOption) {
  OpenFolder(ctx_, "-x");
  EXPECT_EQ(Opened(), "./-x\n");
}

}  // namespace
}  // namespace zm::api
