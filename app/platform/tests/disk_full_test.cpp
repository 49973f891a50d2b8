// A write that fails for want of room is told apart from other failures, through the errors
// that wrap it; and a write on a full disk leaves the stored file as it was.
#include "platform/disk_full.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "full_disk.h"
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

}  // namespace
}  // namespace ov
