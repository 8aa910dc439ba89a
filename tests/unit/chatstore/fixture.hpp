// A fresh data root per test, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.hpp"

namespace zm::chat::testing {

namespace fs = std::filesystem;

// Each test gets a folder of its own as data root, through the global config::ROOT_PATH, which is
// put back before the folder is deleted. A derived SetUp must call this one before it touches
// anything under the root.
class RootFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static int runs = 0;
    // The process id separates test programs, the counter the tests within one.
    dir_ = fs::temp_directory_path() / ("zm-chatstore-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
    fs::create_directories(dir_);
    oldRoot_ = config::ROOT_PATH.load();
    config::ROOT_PATH.store(dir_.string());
  }
  void TearDown() override {
    config::ROOT_PATH.store(oldRoot_);
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& rel) const { return (dir_ / rel).string(); }

  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    // A missing file also reads as empty.
    return s.str();
  }
  static void Write(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    // Zero stands for a file that cannot be examined.
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The mask drops the file type bits.
    return st.st_mode & 07777;
  }
  // The names in a folder (temporaries included).
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so sorting makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::string oldRoot_;
};

}  // namespace zm::chat::testing
