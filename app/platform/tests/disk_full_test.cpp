// A write that fails for want of room is told apart from other failures, through the errors
// that wrap it; and a write on a full disk leaves the stored file as it was.
#include "platform/disk_full.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "full_disk.h"
#include "in_child.h"
#include "platform/dir_handle.h"
#include "platform/files.h"

namespace ov {
namespace {

std::exception_ptr nested(int err) {
  try {
    try {
      throw std::system_error(err, std::generic_category(), "cannot write");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("saving the book"));
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(DiskFullTest, NoRoomOnTheDiskOrInTheQuotaIsToldApart) {
  struct Case {
    std::exception_ptr error;
    bool full;
  };
  const Case cases[] = {
      {std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())), true},
      {std::make_exception_ptr(std::system_error(EDQUOT, std::system_category())), true},
      {std::make_exception_ptr(std::filesystem::filesystem_error("copy", std::error_code(ENOSPC, std::generic_category()))),
       true},
      {nested(ENOSPC), true},
      {std::make_exception_ptr(std::system_error(EFBIG, std::generic_category())), true},
      {nested(EACCES), false},
      {std::make_exception_ptr(std::system_error(EIO, std::generic_category())), false},
      {std::make_exception_ptr(std::runtime_error("No space left on device")), false},
      {nullptr, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(isDiskFull(cases[i].error), cases[i].full) << i;
  EXPECT_FALSE(isDiskFull(std::error_code()));
  EXPECT_EQ(diskFullText("/books/b1"), "The disk is full: /books/b1");
}

TEST(DiskFullTest, AnAtomicWriteOnAFullDiskSaysSoAndKeepsTheStoredFile) {
  TempDir dir("disk-full");
  test::FullDisk disk(dir.path() / "small");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::filesystem::path stored = disk.path() / "project.json";
  atomicWrite(stored, "{\"id\":\"b1\"}");
  disk.fill();
  try {
    atomicWrite(stored, std::string(64 << 10, 'x'));
    FAIL() << "the write went through on a full disk";
  } catch (const std::exception& e) {
    EXPECT_TRUE(isDiskFull(e)) << e.what();
  }
  std::ifstream in(stored);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"id\":\"b1\"}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(disk.path()), {}), 2);  // no temporary left
}

// Under a limit on file size (ulimit -f), a write past it is a full disk, not the signal that
// would end the studio: the stored file stays, no temporary is left, the caller hears why.
TEST(DiskFullTest, AWriteOverTheFileSizeLimitIsToldAsAFullDisk) {
  struct Writer {
    const char* name;
    std::function<void(const std::filesystem::path&, const std::string&)> write;
  };
  const Writer writers[] = {
      {"atomicWrite", [](const std::filesystem::path& p, const std::string& data) { atomicWrite(p, data); }},
      {"DirHandle::writeFile",
       [](const std::filesystem::path& p, const std::string& data) {
         DirHandle::open(p.parent_path()).writeFile(p.filename().string(), data);
       }},
  };
  for (const Writer& writer : writers) {
    TempDir dir("file-size");
    const std::filesystem::path stored = dir.path() / "project.json";
    atomicWrite(stored, "{\"id\":\"b1\"}");
    const auto end = testing::runInChild(
        [&] {
          ignoreFileSizeSignal();
          rlimit limit{1 << 20, 1 << 20};
          if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
          try {
            writer.write(stored, std::string(2 << 20, 'x'));
          } catch (const std::exception& e) {
            return isDiskFull(e) ? 0 : 3;
          }
          return 4;  // written whole past the limit
        },
        60);
    EXPECT_TRUE(end.passed()) << writer.name << (end.exited ? ": exit " : ": signal ") << end.code;
    std::ifstream in(stored);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"id\":\"b1\"}") << writer.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << writer.name;
  }
}

}  // namespace
}  // namespace ov
