/*
 * Checks how the program ends, which fatal error it remembers and how it makes its root folders.
 * Exit and ExitError end the process, so they run in a forked child whose status and output
 * RunChild hands back. The recorded error and the config values are global, and the fixture clears
 * both around each test.
 */
#include "core/core.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "config/config.hpp"

namespace fs = std::filesystem;
using namespace zm;

namespace {

// A status of -1 means the child did not end by exiting, for example because a signal killed it.
struct ChildResult {
  int status = -1;
  std::string out;
};

// Runs fn in a child process with standard output on a pipe; the exit status and the output.
ChildResult RunChild(const std::function<void()>& fn) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // Output still buffered at the fork would be copied into the child and turn up in the pipe when
  // the child flushes.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    ::dup2(p[1], STDOUT_FILENO);
    // Expected not to return; status 99 shows that it did.
    fn();
    ::_exit(99);
  }
  ::close(p[1]);
  ChildResult r;
  // The pipe is read to its end before waiting, since a child blocked on a full pipe would never
  // exit. The end is only seen because the parent has closed its own write end.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetToBuiltIn();
    core::ClearFatalError();
    char tmpl[] = "/tmp/zm-core-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
    config::ResetToBuiltIn();
    core::ClearFatalError();
  }
  std::string dir_;
};

}  // namespace

TEST_F(CoreTest, ExitErrorPrintsTheRecordAndALineBreakWithStatus1) {
  struct Case {
    ProgramError err;
    std::string out;
  };
  // Missing details print as null, not as an empty list. A plain error has no code of its own and
  // goes out as 4100 with "Internal Error: " in front.
  const Case cases[] = {
      {perror::New(4121, "Command is required"), "{\"code\":4121,\"message\":\"Command is required\",\"details\":null}\n"},
      {perror::NewWithDetails(4104, "x", {"a"}), "{\"code\":4104,\"message\":\"x\",\"details\":[\"a\"]}\n"},
      {config::PlainError("stat /nope: No such file or directory"),
       "{\"code\":4100,\"message\":\"Internal Error: stat /nope: No such file or directory\",\"details\":null}\n"},
  };
  for (const auto& c : cases) {
    auto r = RunChild([&] { core::ExitError(c.err); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(CoreTest, ExitFlushesBufferedOutputAndWorksFromAnotherThread) {
  auto r = RunChild([] {
    // With no line break and a pipe as output, this text stays in the buffer until Exit flushes
    // it.
    std::printf("partial line");
    std::thread([] { core::Exit(3); }).join();
  });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "partial line");
}

// Each SetError replaces the one before. The plain error is stored as it is, and only ExitRecord
// turns it into code 4100.
TEST_F(CoreTest, TheLastRecordedFailureWins) {
  EXPECT_FALSE(core::FatalError());
  core::SetError(perror::New(4103, "Failed to parse config: x"));
  core::SetError(config::PlainError("Invalid number of LocalNOVKA servers in the config file"));
  auto f = core::FatalError();
  ASSERT_TRUE(f);
  EXPECT_TRUE(config::IsPlainError(*f));
  EXPECT_EQ(core::ExitRecord(*f).Code, 4100);
  EXPECT_EQ(core::ExitRecord(*f).Message, "Internal Error: Invalid number of LocalNOVKA servers in the config file");
  core::SetError(perror::New(4165, "Too few Seeds initialized"));
  EXPECT_EQ(core::FatalError()->Code, 4165);
}

TEST_F(CoreTest, CreateRootFolderMakesRootAndTemplates) {
  config::ROOT_PATH.store(dir_ + "/zelmark_desktop");
  ASSERT_TRUE(core::CreateRootFolder());
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/zelmark_desktop/Templates").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(core::GetTemplateDirPath(), dir_ + "/zelmark_desktop/Templates");
  EXPECT_EQ(core::GetCoinTemplatePath(), dir_ + "/zelmark_desktop/Templates/userbg.png");
  // A second time changes nothing and succeeds.
  std::ofstream(dir_ + "/zelmark_desktop/Templates/keep") << "x";
  ASSERT_TRUE(core::CreateRootFolder());
  EXPECT_TRUE(fs::exists(dir_ + "/zelmark_desktop/Templates/keep"));
}

// Only the last level of the root path is created, so a missing parent is an error and nothing is
// left behind.
TEST_F(CoreTest, CreateRootFolderWithAMissingParentFailsWith4099) {
  config::ROOT_PATH.store(dir_ + "/missing/zelmark_desktop");
  auto r = core::CreateRootFolder();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4099);
  EXPECT_EQ(r.error().Message,
            "Failed to create folder: mkdir " + dir_ + "/missing/zelmark_desktop: No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

// A path that already exists counts as success, even when it is a file, so success does not prove
// that there is a folder.
TEST_F(CoreTest, MkDirLeavesAnExistingFileAlone) {
  std::string file = dir_ + "/plain";
  std::ofstream(file) << "data";
  ASSERT_TRUE(core::MkDir(file));
  EXPECT_TRUE(fs::is_regular_file(file));
  ASSERT_TRUE(core::MkDir(Context{}, dir_ + "/new"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/new"));
}

TEST_F(CoreTest, UIHandleIsStored) {
  int x = 0;
  core::SetUIHandle(&x);
  EXPECT_EQ(core::UIHandle(), &x);
  // The handle points to a local variable, so it is cleared before that variable goes away.
  core::SetUIHandle(nullptr);
}
