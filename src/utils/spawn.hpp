// Child processes (the file dialog program, the desktop's opener): started with posix_spawnp from
// an argument vector, never through a shell, so every argument reaches the program unchanged;
// the child gets no descriptor of ours beyond the three standard ones, and is always reaped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "perror/perror.hpp"

namespace zm::utils {

// How a finished child ended and what it wrote.
struct RunOutput {
  std::string out;       // standard output, whole (up to the cap)
  std::string err;       // standard error, its first 4 KiB
  bool exited = false;   // ended by exit: status holds its exit status
  int status = 0;
  int signal = 0;        // ended by this signal when not exited
};

// Runs argv[0] (looked up on the search path) with the arguments, standard input from /dev/null,
// and waits for it. A program that cannot be started is the error ("exec: "zenity": executable
// file not found in $PATH"); output beyond maxOut bytes is read and dropped.
Result<RunOutput> RunProgram(const std::vector<std::string>& argv, size_t maxOut = 1 << 20);

// Starts argv[0] (looked up on the search path) with its standard streams on /dev/null and
// returns at once with its process id; the caller reaps it with WaitProgram.
Result<pid_t> StartProgram(const std::vector<std::string>& argv);

// Waits for a child started by StartProgram and reaps it; its raw wait status.
int WaitProgram(pid_t pid);

// The text of a finished run's end: "exit status 5", "signal: killed".
std::string DescribeEnd(const RunOutput& r);

}  // namespace zm::utils
