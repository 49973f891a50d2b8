// The library lock: taken on plain files, refused with the reason for whatever stands in the
// lock file's place, and refused as "in use" while another holder has it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "library/store.h"
#include "library_lock.h"
#include "platform/files.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;

class LibraryLockTest : public ::testing::Test {
 protected:
  void SetUp() override { Store::setTest(dir_.path()); }
  void TearDown() override { Store::setTest(std::nullopt); }
  TempDir dir_{"library-lock"};
};

TEST_F(LibraryLockTest, WhatStandsInTheLockFilesPlaceIsNamedAndNeverLockedAround) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "It is a folder"},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); },
       "It is a link to nothing"},
      {"link to a file",
       [](const fs::path& p) {
         atomicWrite(p.parent_path() / "elsewhere", "");
         fs::create_symlink(p.parent_path() / "elsewhere", p);
       },
       "It is a link,"},
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "It is a named pipe"},
  };
  for (const fs::path& folder : {Store::books(), Store::support()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(folder.string() + ": " + c.what);
      const fs::path file = folder / LibraryLock::kFileName;
      fs::remove_all(Store::books() / LibraryLock::kFileName);
      fs::remove_all(Store::support() / LibraryLock::kFileName);
      c.plant(file);
      LockRefusal why;
      EXPECT_FALSE(LibraryLock::take(why).has_value());
      EXPECT_FALSE(why.inUse);
      EXPECT_TRUE(why.removeIt);
      EXPECT_EQ(why.file, file);
      EXPECT_NE(why.reason.find(c.said), std::string::npos) << why.reason;
      const RefusalText text = refusalText(why);
      EXPECT_EQ(text.title, "The library cannot be locked");
      // The path reads left to right also inside the Arabic text.
      EXPECT_NE(text.body.find("\u2066" + file.string() + "\u2069"), std::string::npos) << text.body;
      EXPECT_NE(text.body.find("Remove it"), std::string::npos) << text.body;
      fs::remove_all(file);
    }
  }
  LockRefusal why;
  EXPECT_TRUE(LibraryLock::take(why).has_value()) << why.reason;
  EXPECT_TRUE(fs::is_regular_file(Store::books() / LibraryLock::kFileName));
}

TEST_F(LibraryLockTest, AHeldLockIsInUseUntilItsHolderLetsGo) {
  LockRefusal why;
  {
    std::optional<LibraryLock> first = LibraryLock::take(why);
    ASSERT_TRUE(first.has_value()) << why.reason;
    EXPECT_FALSE(LibraryLock::take(why).has_value());
    EXPECT_TRUE(why.inUse);
    EXPECT_EQ(refusalText(why).title, "The library is in use");
  }
  // Only the support folder's lock held elsewhere: still in use, and the books lock is let go.
  const fs::path support = Store::support() / LibraryLock::kFileName;
  const int other = ::open(support.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(LibraryLock::take(why).has_value());
  EXPECT_TRUE(why.inUse);
  ::close(other);
  EXPECT_TRUE(LibraryLock::take(why).has_value());
}

TEST_F(LibraryLockTest, AFolderThatCannotHoldTheLockFileSaysWhy) {
  // The books folder's place taken by a file: the lock file cannot be made inside it.
  fs::remove_all(dir_.path() / "Books");
  atomicWrite(dir_.path() / "Books", "not a folder");
  LockRefusal why;
  EXPECT_FALSE(LibraryLock::take(why).has_value());
  EXPECT_FALSE(why.inUse);
  EXPECT_FALSE(why.removeIt);
  EXPECT_FALSE(why.reason.empty());
  EXPECT_NE(refusalText(why).body.find("Mend that"), std::string::npos);
}

}  // namespace
}  // namespace ov::shell
