#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <set>
#include <thread>

namespace ov {
namespace {

// 8-4-4-4-12 upper-case hex digits, version 4, RFC 4122 variant.
bool looksLikeUuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !(std::isdigit(static_cast<unsigned char>(s[i])) || (s[i] >= 'A' && s[i] <= 'F'))) return false;
  }
  return s[14] == '4' && std::string("89AB").find(s[19]) != std::string::npos;
}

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
    const std::string name = kept.filename().string();
    ASSERT_EQ(name.rfind("ovab-export-", 0), 0u) << name;
    EXPECT_TRUE(looksLikeUuid(name.substr(12))) << name;
    fs::create_directories(kept / "a" / "b");
    atomicWrite(kept / "a" / "b" / "c.wav", "x");
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(Files, UuidsAreUniqueAndWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = newUuid();
    EXPECT_TRUE(looksLikeUuid(id)) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(Files, ReadFileOfMissingFileThrows) { EXPECT_THROW(readFile("/nonexistent/ov/file"), std::system_error); }

}  // namespace
}  // namespace ov
