// Reading outside files: only regular files, never blocking, never past the caller's limit.
#include "platform/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "in_child.h"
#include "platform/files.h"

namespace ov {
namespace {

// The errno a call throws, 0 when it does not.
int errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

TEST(RegularFile, ReadsRegularFilesUpToTheLimit) {
  TempDir dir("regular");
  atomicWrite(dir.path() / "ten.txt", "0123456789");
  fs::create_symlink(dir.path() / "ten.txt", dir.path() / "link.txt");
  EXPECT_EQ(readRegularFile(dir.path() / "ten.txt", 10), "0123456789");
  EXPECT_EQ(readRegularFile(dir.path() / "link.txt", 100), "0123456789");  // a link to a file is that file
  EXPECT_EQ(errorOf([&] { readRegularFile(dir.path() / "ten.txt", 9); }), EFBIG);
  EXPECT_EQ(errorOf([&] { requireRegularFile(dir.path() / "ten.txt"); }), 0);
}

// FIFOs, devices, folders and a huge sparse file: each refused at once with the usual error.
TEST(RegularFile, RefusesWhatCouldBlockOrNeverEnd) {
  TempDir dir("regular");
  const fs::path fifo = dir.path() / "pipe.txt", zeroLink = dir.path() / "zero.txt",
                 sparse = dir.path() / "sparse.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zeroLink);
  atomicWrite(sparse, "");
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{40} << 30), 0);  // 40 GB that take no disk

  struct Case {
    fs::path path;
    int error;
  };
  const std::vector<Case> cases = {
      {fifo, EINVAL},     {zeroLink, EINVAL},         {"/dev/zero", EINVAL}, {"/dev/null", EINVAL},
      {dir.path(), EINVAL}, {sparse, EFBIG}, {dir.path() / "missing.txt", ENOENT},
  };
  for (const Case& c : cases) {
    testing::ChildEnd end = testing::runInChild(
        [&] {
          int read = errorOf([&] { readRegularFile(c.path, 1 << 20); });
          int required = errorOf([&] { requireRegularFile(c.path); });
          // readFile has no limit: a sparse file is a regular file it may read.
          int whole = c.error == EFBIG ? EFBIG : errorOf([&] { readFile(c.path); });
          int copied = errorOf([&] { copyRegularFile(c.path, dir.path() / "copy.txt", 1 << 20); });
          bool allRight = read == c.error && whole == c.error && copied == c.error &&
                          (required == c.error || (c.error == EFBIG && required == 0)) &&
                          !fs::exists(dir.path() / "copy.txt") && !sameRegularContent(c.path, c.path, 1 << 20);
          return allRight ? 0 : 1;
        },
        30, 256u << 20);
    EXPECT_TRUE(end.passed()) << c.path << (end.exited ? " answered wrongly" : " did not answer");
  }
}

// The number of descriptors this process holds open.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A refusal closes what it opened: a listing that meets a FIFO or a folder every time must
// not run the studio out of descriptors.
TEST(RegularFile, RefusalsLeaveNoDescriptorOpen) {
  TempDir dir("regular");
  const fs::path fifo = dir.path() / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  atomicWrite(dir.path() / "ten.txt", "0123456789");
  const size_t before = openDescriptors();
  for (int round = 0; round < 50; ++round) {
    for (const fs::path& p : {fifo, dir.path(), fs::path("/dev/null")}) {
      EXPECT_EQ(errorOf([&] { readRegularFile(p, 100); }), EINVAL) << p;
      EXPECT_EQ(errorOf([&] { requireRegularFile(p); }), EINVAL) << p;
      EXPECT_EQ(errorOf([&] { openRegularFile(p); }), EINVAL) << p;
      EXPECT_EQ(errorOf([&] { copyRegularFile(p, dir.path() / "copy.txt", 100); }), EINVAL) << p;
      EXPECT_FALSE(sameRegularContent(p, dir.path() / "ten.txt", 100)) << p;
    }
    EXPECT_EQ(errorOf([&] { readRegularFile(dir.path() / "ten.txt", 9); }), EFBIG);
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(RegularFile, CopiesAndComparesRegularFilesOnly) {
  TempDir dir("regular");
  atomicWrite(dir.path() / "a.txt", "same bytes");
  atomicWrite(dir.path() / "b.txt", "same bytes");
  atomicWrite(dir.path() / "c.txt", "other byte");
  atomicWrite(dir.path() / "empty.txt", "");
  EXPECT_TRUE(sameRegularContent(dir.path() / "a.txt", dir.path() / "b.txt", 10));
  EXPECT_FALSE(sameRegularContent(dir.path() / "a.txt", dir.path() / "c.txt", 10));
  EXPECT_FALSE(sameRegularContent(dir.path() / "a.txt", dir.path() / "b.txt", 9));
  copyRegularFile(dir.path() / "a.txt", dir.path() / "copy.txt", 10);
  EXPECT_EQ(readFile(dir.path() / "copy.txt"), "same bytes");
  // Past the limit, or empty: refused, and what was there stays.
  EXPECT_EQ(errorOf([&] { copyRegularFile(dir.path() / "c.txt", dir.path() / "copy.txt", 9); }), EFBIG);
  EXPECT_EQ(errorOf([&] { copyRegularFile(dir.path() / "empty.txt", dir.path() / "copy.txt", 9); }), EFBIG);
  EXPECT_EQ(readFile(dir.path() / "copy.txt"), "same bytes");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 5u);  // no temporary left beside the copy
}

}  // namespace
}  // namespace ov
