// Runs one test of this binary in a child process and kills it with SIGKILL: when it reports
// through the pipe that it reached the step it waits at, or after a delay.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zm::crash {

// The environment variable that carries the pipe's write end to the child.
inline constexpr const char* kChildPipe = "ZM_CRASH_CHILD_PIPE";

// Child side: tells the parent the step is reached and waits to be killed.
[[noreturn]] inline void ReachedAndWait() {
  const char* fd = std::getenv(kChildPipe);
  if (fd) {
    char b = 1;
    (void)!::write(std::atoi(fd), &b, 1);
  }
  for (;;) ::pause();
}

// Parent side: runs this binary with the gtest filter and the extra environment; waits for the
// child's report (waitForStep) or delayMs, then kills it. Answers whether the child was still
// running when killed.
inline bool RunChildAndKill(const std::string& filter, const std::vector<std::string>& extraEnv, bool waitForStep,
                            int delayMs) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::vector<std::string> env = extraEnv;
  env.push_back(std::string(kChildPipe) + "=" + std::to_string(fds[1]));
  for (char** e = environ; *e; e++) env.push_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string f = "--gtest_filter=" + filter;
  std::vector<char*> argv = {self.data(), f.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (waitForStep) {
    char b = 0;
    (void)!::read(fds[0], &b, 1);  // the step reached, or the child ended (EOF)
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  }
  ::close(fds[0]);
  int st = 0;
  const bool running = ::waitpid(pid, &st, WNOHANG) == 0;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  return running;
}

// n kill delays in milliseconds, drawn from [lo, hi] with the seed ZM_CRASH_SEED names (else
// the given one), so that a failing run can be repeated.
inline std::vector<int> RandomDelays(unsigned seed, int n, int lo, int hi) {
  const char* s = std::getenv("ZM_CRASH_SEED");
  std::mt19937 rng(s ? static_cast<unsigned>(std::atoi(s)) : seed);
  std::vector<int> out;
  for (int i = 0; i < n; i++) out.push_back(std::uniform_int_distribution<int>(lo, hi)(rng));
  return out;
}

}  // namespace zm::crash
