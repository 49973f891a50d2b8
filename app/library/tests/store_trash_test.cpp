// A book goes to the Trash also where the file system refuses RENAME_NOREPLACE, and a Trash
// that fails says why, in a code and in the system's words.
#include <gtest/gtest.h>

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/dir_handle.h"
#include "platform/files.h"
#include "store.h"
#include "test_files.h"

namespace ov {
namespace {

using testing::readBytes;

int refusingNoReplace(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (flags & RENAME_NOREPLACE) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(fromDir, from, toDir, to, flags);
}

int refusingAll(int, const char*, int, const char*, unsigned) {
  errno = EACCES;
  return -1;
}

class StoreTrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempDir>("trashtest", OV_BINARY_DIR);
    Store::setTest(root_->path());
  }
  void TearDown() override {
    seams::setRenameat2(nullptr);
    Store::setTest(std::nullopt);
  }
  // The Trash's files folder (the home Trash: the test home is on the build's volume).
  static fs::path trashFiles() { return fs::path(g_get_user_data_dir()) / "Trash" / "files"; }
  std::unique_ptr<TempDir> root_;
};

TEST_F(StoreTrashTest, ABookGoesToTheTrashWhereTheFileSystemRefusesNoReplace) {
  const std::string id = "refused-" + newUuid();
  ASSERT_TRUE(Store::saveBook(id, R"({"id":")" + id + "\"}"));
  seams::setRenameat2(refusingNoReplace);
  std::string why, reason;
  ASSERT_TRUE(Store::trashBook(id, &why, &reason)) << reason << ": " << why;
  EXPECT_FALSE(fs::exists(Store::bookDir(id, false)));
  EXPECT_EQ(readBytes(trashFiles() / id / "project.json"), R"({"id":")" + id + "\"}");
  EXPECT_TRUE(fs::exists(trashFiles().parent_path() / "info" / (id + ".trashinfo")));

  // A book of the same name trashed again takes a name of its own: the first stays whole.
  fs::create_directories(Store::bookDir(id, false));  // put back by hand: it saves again
  ASSERT_TRUE(Store::saveBook(id, R"({"id":")" + id + "\",\"second\":true}"));
  ASSERT_TRUE(Store::trashBook(id, &why, &reason)) << reason << ": " << why;
  EXPECT_EQ(readBytes(trashFiles() / id / "project.json"), R"({"id":")" + id + "\"}");
  EXPECT_EQ(readBytes(trashFiles() / (id + ".2") / "project.json"), R"({"id":")" + id + "\",\"second\":true}");
}

TEST_F(StoreTrashTest, AFailedTrashSaysWhyAndKeepsTheBook) {
  const std::string id = "kept-" + newUuid();
  ASSERT_TRUE(Store::saveBook(id, R"({"id":")" + id + "\"}"));
  seams::setRenameat2(refusingAll);
  std::string why, reason;
  EXPECT_FALSE(Store::trashBook(id, &why, &reason));
  EXPECT_EQ(reason, "moveFailed");
  EXPECT_EQ(why, std::strerror(EACCES));
  EXPECT_EQ(readBytes(Store::bookDir(id, false) / "project.json"), R"({"id":")" + id + "\"}");
  EXPECT_FALSE(fs::exists(trashFiles().parent_path() / "info" / (id + ".trashinfo")));  // no claim left

  seams::setRenameat2(nullptr);
  EXPECT_FALSE(Store::trashBook("no-such-book", &why, &reason));
  EXPECT_EQ(reason, "notABook");
  EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace ov
