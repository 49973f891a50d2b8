#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

namespace ov {
namespace {

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  TempDir dir("test");
  fs::path target = dir.path() / "project.json";
  atomicWrite(target, "first");
  atomicWrite(target, "second, longer");
  EXPECT_EQ(readFile(target), "second, longer");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Files, FailedAtomicWriteKeepsTheOldFile) {
  TempDir dir("test");
  fs::path target = dir.path() / "keep.txt";
  atomicWrite(target, "good");
  // A folder in the target's place cannot be replaced by a file.
  fs::path blocked = dir.path() / "sub";
  fs::create_directories(blocked / "inner");
  EXPECT_THROW(atomicWrite(blocked, "x"), std::system_error);
  EXPECT_THROW(atomicWrite(dir.path() / "missing-folder" / "f", "x"), std::system_error);
  EXPECT_EQ(readFile(target), "good");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2);
}

TEST(Files, AtomicFileCommitsOnlyOnRequest) {
  TempDir dir("test");
  fs::path target = dir.path() / "book.m4b";
  atomicWrite(target, "old");
  {
    AtomicFile f(target);
    EXPECT_EQ(f.tempPath().parent_path(), target.parent_path());
    atomicWrite(f.tempPath(), "half");  // an encoder that then fails
  }
  EXPECT_EQ(readFile(target), "old");
  {
    AtomicFile f(target);
    atomicWrite(f.tempPath(), "new");
    f.commit();
  }
  EXPECT_EQ(readFile(target), "new");
}

TEST(Files, TwoWritersOfOneFileUseDifferentTemporaries) {
  AtomicFile a("/tmp/x.bin"), b("/tmp/x.bin");
  EXPECT_NE(a.tempPath(), b.tempPath());
}

TEST(Files, TempDirNameAndRemoval) {
  fs::path kept;
  {
    TempDir dir("export");
    kept = dir.path();
    const std::regex form("ovab-export-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(kept.filename().string(), form)) << kept;
    fs::create_directories(kept / "a" / "b");
    atomicWrite(kept / "a" / "b" / "c.wav", "x");
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(Files, UuidsAreUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(newUuid()).second);
}

TEST(Files, ReadFileOfMissingFileThrows) { EXPECT_THROW(readFile("/nonexistent/ov/file"), std::system_error); }

}  // namespace
}  // namespace ov
