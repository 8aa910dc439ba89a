/*
 * Starts child processes, captures their output and reaps them. RunProgram ties two pipes to the
 * child's output streams, drains both until they close and then waits for the exit. StartProgram
 * discards the streams and leaves the waiting to its caller. Both first record their redirections
 * in a Spawn, and its Start must come last because it appends the closing of all other
 * descriptors.
 */
#include "utils/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace zm::utils {

namespace {

constexpr size_t kMaxErr = 4096;

// err is the number returned by posix_spawnp, which reports failures that way and not through
// errno.
std::unexpected<ProgramError> SpawnError(const std::string& name, int err) {
  if (err == ENOENT) return Fail(4100, fmt::format("exec: \"{}\": executable file not found in $PATH", name));
  return Fail(4100, fmt::format("fork/exec {}: {}", name, std::strerror(err)));
}

// Closes a descriptor once.
struct Fd {
  // -1 stands for nothing open, which makes Close harmless when repeated and lets RunProgram close
  // early.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The spawn attributes and file actions of one child, released however the start ends.
struct Spawn {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  Spawn() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&fa);
    // The child starts with no blocked signal and every signal at its default action, whatever
    // the calling thread had set.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  // Starts the program; the error when it cannot.
  Result<pid_t> Start(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return Fail(4100, "exec: no program named");
    // File actions run in the order they were added. Closing from 3 upwards has to follow the
    // caller's dup2 actions, which still need the pipe ends.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow the strings of argv, which outlive the spawn call; the list must end
    // with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
    if (rc != 0) return SpawnError(argv[0], rc);
    return pid;
  }
};

// Blocks until the child has ended; a wait interrupted by a signal is started again.
int Reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return st;
}

}  // namespace

Result<RunOutput> RunProgram(const std::vector<std::string>& argv, size_t maxOut) {
  int outp[2], errp[2];
  // Close-on-exec keeps these ends out of children that other threads start meanwhile. The copies
  // made by dup2 at 1 and 2 do not carry the flag and stay open in the child.
  if (::pipe2(outp, O_CLOEXEC) != 0) return Fail(4100, fmt::format("pipe: {}", std::strerror(errno)));
  Fd outR(outp[0]), outW(outp[1]);
  if (::pipe2(errp, O_CLOEXEC) != 0) return Fail(4100, fmt::format("pipe: {}", std::strerror(errno)));
  Fd errR(errp[0]), errW(errp[1]);

  Spawn s;
  posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.fa, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&s.fa, errW.fd, 2);
  auto pid = s.Start(argv);
  if (!pid) return std::unexpected(pid.error());
  // While the parent holds a write end, its reader never sees end of file and the loop below would
  // not finish.
  outW.Close();
  errW.Close();

  RunOutput r;
  char buf[65536];
  while (outR.fd >= 0 || errR.fd >= 0) {
    // Both pipes are watched together, since a child blocked on one full pipe would never finish
    // the other. poll ignores negative descriptors, so a closed stream can keep its place.
    pollfd p[2] = {{outR.fd, POLLIN, 0}, {errR.fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; k++) {
      if (p[k].fd < 0 || p[k].revents == 0) continue;
      ssize_t n = ::read(p[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (k == 0 ? outR : errR).Close();
        continue;
      }
      std::string& dst = k == 0 ? r.out : r.err;
      const size_t cap = k == 0 ? maxOut : kMaxErr;
      // Reading goes on past the cap so that the child does not block. With maxOut 100000 and
      // 65536 bytes held, another 65536 adds only 34464.
      if (dst.size() < cap) dst.append(buf, std::min(static_cast<size_t>(n), cap - dst.size()));
    }
  }
  // After a failed poll the pipes may still be open; closing them first keeps the wait from
  // hanging on a child that is blocked writing.
  outR.Close();
  errR.Close();
  const int st = Reap(*pid);
  if (WIFEXITED(st)) {
    r.exited = true;
    r.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    r.signal = WTERMSIG(st);
  }
  return r;
}

Result<pid_t> StartProgram(const std::vector<std::string>& argv) {
  Spawn s;
  posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&s.fa, 2, "/dev/null", O_WRONLY, 0);
  return s.Start(argv);
}

int WaitProgram(pid_t pid) { return Reap(pid); }

std::string DescribeEnd(const RunOutput& r) {
  if (r.exited) return fmt::format("exit status {}", r.status);
  const char* name = ::sigabbrev_np(r.signal);
  // The abbreviation comes without its prefix, so signal 9 reads "signal: SIGKILL"; a number
  // without a name is printed as digits.
  return fmt::format("signal: {}", name != nullptr ? std::string("SIG") + name : std::to_string(r.signal));
}

}  // namespace zm::utils
