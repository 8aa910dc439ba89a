// The data root's lock: held for the process's life, refused (naming the holder's pid) while
// another holds it. An flock taken on its own descriptor stands in for another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "locations/rootlock.hpp"

namespace zm::locations {
namespace {

namespace fs = std::filesystem;

TEST(RootLock, ASecondHolderIsRefusedByName) {
  const fs::path root = fs::temp_directory_path() / ("zm-rootlock-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string file = (root / ROOT_LOCK_FILE).string();
  int other = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::write(other, "4242", 4), 4);

  auto r = LockDataRoot(root.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4100);
  EXPECT_EQ(r.error().Message, "The data root " + root.string() + " is in use by another process (pid 4242)");
  EXPECT_FALSE(HoldsDataRoot(root.string()));

  ::close(other);  // the other process ends
  ASSERT_TRUE(LockDataRoot(root.string()));
  EXPECT_TRUE(HoldsDataRoot(root.string()));
  EXPECT_TRUE(LockDataRoot(root.string()));  // held already
  // Held now: another taker is refused, and the file names this process.
  other = ::open(file.c_str(), O_RDWR);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  char buf[32] = {};
  ASSERT_GT(::pread(other, buf, sizeof buf - 1, 0), 0);
  EXPECT_EQ(std::string(buf), std::to_string(::getpid()));
  ::close(other);
  fs::remove_all(root);
}

}  // namespace
}  // namespace zm::locations
