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
          bool bothRight = read == c.error && (required == c.error || (c.error == EFBIG && required == 0));
          return bothRight ? 0 : 1;
        },
        30, 256u << 20);
    EXPECT_TRUE(end.passed()) << c.path << (end.exited ? " answered wrongly" : " did not answer");
  }
}

}  // namespace
}  // namespace ov
