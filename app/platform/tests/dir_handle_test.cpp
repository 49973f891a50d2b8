// Moves that must never replace what is at the new name, also where the file system refuses
// RENAME_NOREPLACE; and the one rule temporaries are named by.
#include "platform/dir_handle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/files.h"
#include "platform/temporary_name.h"

namespace ov {
namespace {

// A file system that knows no RENAME_NOREPLACE (some network ones): EINVAL for that flag.
int refusingNoReplace(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (flags & RENAME_NOREPLACE) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(fromDir, from, toDir, to, flags);
}

class RefusedNoReplace {
 public:
  explicit RefusedNoReplace(bool on) {
    if (on) seams::setRenameat2(refusingNoReplace);
  }
  ~RefusedNoReplace() { seams::setRenameat2(nullptr); }
};

std::string contents(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec)) ? readFile(p) : "";
}

TEST(DirHandle, AMoveNeverReplacesWhatIsAtTheNewName) {
  struct Case {
    const char* what;
    bool refused;  // RENAME_NOREPLACE refused by the file system
    bool folder;   // the entry moved is a folder
    bool taken;    // something is at the new name already
  };
  const Case cases[] = {
      {"file to a free name", false, false, false},      {"file to a taken name", false, false, true},
      {"folder to a free name", false, true, false},     {"folder to a taken name", false, true, true},
      {"file, flag refused, free", true, false, false},  {"file, flag refused, taken", true, false, true},
      {"folder, flag refused, free", true, true, false}, {"folder, flag refused, taken", true, true, true},
  };
  for (const Case& c : cases) {
    TempDir dir("move");
    fs::create_directories(dir.path() / "from");
    fs::create_directories(dir.path() / "to");
    const fs::path entry = dir.path() / "from" / "book", target = dir.path() / "to" / "book";
    if (c.folder) {
      fs::create_directories(entry);
      atomicWrite(entry / "project.json", "moved");
    } else {
      atomicWrite(entry, "moved");
    }
    if (c.taken) atomicWrite(target, "was there");
    const DirHandle from = DirHandle::open(dir.path() / "from"), to = DirHandle::open(dir.path() / "to");
    RefusedNoReplace refusing(c.refused);
    const int err = moveWithoutReplacing(from.fd(), "book", to.fd(), "book");
    if (c.taken) {
      EXPECT_EQ(err, EEXIST) << c.what;
      EXPECT_EQ(contents(target), "was there") << c.what;
      EXPECT_TRUE(fs::exists(entry)) << c.what;
    } else {
      EXPECT_EQ(err, 0) << c.what;
      EXPECT_EQ(contents(c.folder ? target / "project.json" : target), "moved") << c.what;
      EXPECT_FALSE(fs::exists(entry)) << c.what;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "to"), {}), 1) << c.what;
  }
}

// Where the file system refuses RENAME_NOREPLACE, a copy made without replacing still lands.
TEST(DirHandle, ACopyThatMustNotReplaceLandsWhereTheFlagIsRefused) {
  TempDir dir("copy");
  atomicWrite(dir.path() / "source", "take");
  const DirHandle folder = DirHandle::open(dir.path());
  const int source = folder.openFile("source");
  RefusedNoReplace refusing(true);
  folder.copyFile(source, "copy", false);
  EXPECT_EQ(readFile(dir.path() / "copy"), "take");
  try {
    folder.copyFile(source, "copy", false);
    ADD_FAILURE() << "a copy replaced a file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
  }
  ::close(source);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2);  // no temporary left
}

TEST(TemporaryName, OneRuleNamesEveryTemporaryAndTellsThemApart) {
  const std::string longName(250, 'a');
  std::string accented;  // two-byte characters: cut between whole ones only
  for (int i = 0; i < 130; ++i) accented += "\xC3\xA9";
  for (const std::string& name : {std::string("project.json"), longName, accented, std::string(".a.wav.tmp-x")}) {
    const std::string temp = temporaryName(name);
    EXPECT_LE(temp.size(), 255u) << name;
    EXPECT_TRUE(isTemporaryName(temp)) << temp;
    EXPECT_TRUE(isTemporaryOf(temp, name)) << temp;
    EXPECT_FALSE(isTemporaryOf(temp, "x" + name)) << temp;
    EXPECT_EQ(temp.rfind("." + name.substr(0, 20), 0), 0u) << temp;
    // A temporary of a temporary (a worker's own, beside the file the studio asked for).
    const std::string inner = temporaryName(temp);
    EXPECT_LE(inner.size(), 255u);
    EXPECT_TRUE(isTemporaryOf(inner, temp)) << inner;
    // Valid UTF-8 however it is cut.
    EXPECT_TRUE(g_utf8_validate(temp.data(), static_cast<gssize>(temp.size()), nullptr)) << temp;
  }
  EXPECT_NE(temporaryName("a"), temporaryName("a"));
  EXPECT_EQ(temporaryPath("/books/b1/audio/l1.wav").rfind("/books/b1/audio/.l1.wav.tmp-", 0), 0u);
  const std::string id = "0F3A9C2E-5B7D-4E11-9A2B-7C6D5E4F3A21";
  const std::vector<std::string> others = {"project.json",
                                           ".project.json",
                                           ".project.json.tmp-mine",
                                           "project.json.tmp-" + id,
                                           ".tmp-" + id,
                                           ".x.tmp-" + id + "x",
                                           ".x.tmp-0f3a9c2e-5b7d-4e11-9a2b-7c6d5e4f3a21",
                                           ".l1.wav.12-0-00ab.part"};
  for (const std::string& other : others) EXPECT_FALSE(isTemporaryName(other)) << other;
}

}  // namespace
}  // namespace ov
