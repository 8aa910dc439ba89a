// A stand-in for a desktop program (the dialog program, the opener) on PATH: a small script that
// records its argument vector, one argument per NUL-ended record, writes a chosen answer on its
// standard output and ends with a chosen status. A fake display socket lets the dialogs start.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zm::testing {

class StandIn {
 public:
  // A folder with the stand-in program `name`, put first on PATH for the test's life.
  explicit StandIn(const std::string& name) {
    char tmpl[] = "/tmp/zm-standin-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string script = dir_ + "/" + name;
    std::ofstream f(script);
    f << "#!/bin/sh\n"
         "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" << dir_ << "/args.tmp\"\n"
         "mv \"" << dir_ << "/args.tmp\" \"" << dir_ << "/args\"\n"
         "[ -f \"" << dir_ << "/sleep\" ] && sleep \"$(cat \"" << dir_ << "/sleep\")\"\n"
         "[ -f \"" << dir_ << "/out\" ] && cat \"" << dir_ << "/out\"\n"
         "[ -f \"" << dir_ << "/err\" ] && cat \"" << dir_ << "/err\" >&2\n"
         "[ -f \"" << dir_ << "/signal\" ] && kill -\"$(cat \"" << dir_ << "/signal\")\" $$\n"
         "exit \"$(cat \"" << dir_ << "/status\" 2>/dev/null || echo 0)\"\n";
    f.close();
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* p = std::getenv("PATH");
    oldPath_ = p != nullptr ? p : "";
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  ~StandIn() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  void Answer(const std::string& out, int status) {
    Write("out", out);
    Write("status", std::to_string(status));
  }
  void Write(const std::string& file, const std::string& text) { std::ofstream(dir_ + "/" + file) << text; }

  // The recorded arguments (after the program's name), once the program ran; waits up to 5 s.
  std::optional<std::vector<std::string>> Args(bool wait = false) const {
    const std::string path = dir_ + "/args";
    for (int i = 0; wait && i < 250 && !std::filesystem::exists(path); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> out;
    size_t i = 0;
    while (i < all.size()) {
      size_t j = all.find('\0', i);
      if (j == std::string::npos) j = all.size();
      out.push_back(all.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_, oldPath_;
};

// A listening Unix socket named by WAYLAND_DISPLAY (absolute), with DISPLAY unset, for the
// test's life: the display check passes, and the stand-in dialog program never opens it.
class FakeDisplay {
 public:
  FakeDisplay() {
    char tmpl[] = "/tmp/zm-display-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/wayland-0";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    Save("DISPLAY", display_);
    Save("WAYLAND_DISPLAY", wayland_);
    ::unsetenv("DISPLAY");
    ::setenv("WAYLAND_DISPLAY", path_.c_str(), 1);
  }
  ~FakeDisplay() {
    Restore("DISPLAY", display_);
    Restore("WAYLAND_DISPLAY", wayland_);
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  FakeDisplay(const FakeDisplay&) = delete;
  FakeDisplay& operator=(const FakeDisplay&) = delete;

 private:
  static void Save(const char* n, std::optional<std::string>& v) {
    if (const char* p = std::getenv(n)) v = p;
  }
  static void Restore(const char* n, const std::optional<std::string>& v) {
    if (v) ::setenv(n, v->c_str(), 1);
    else ::unsetenv(n);
  }
  std::string dir_, path_;
  int fd_ = -1;
  std::optional<std::string> display_, wayland_;
};

}  // namespace zm::testing
