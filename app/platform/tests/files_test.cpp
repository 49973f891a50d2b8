#include "platform/files.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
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

// A process that ends with a writer still at work (an export at quit) removes its temporary,
// and only those of writers not yet done: a committed file and other files stay.
TEST(Files, UncommittedTemporariesCanBeRemovedBeforeTheProcessEnds) {
  TempDir dir("test");
  const fs::path book = dir.path() / "Book.mp3", done = dir.path() / "Done.mp3";
  atomicWrite(book, "old book");
  atomicWrite(dir.path() / ".Other.mp3.tmp-kept", "not ours");
  AtomicFile finished(done);
  atomicWrite(finished.tempPath(), "done");
  finished.commit();
  auto writing = std::make_unique<AtomicFile>(book);
  atomicWrite(writing->tempPath(), "half a book");

  EXPECT_EQ(AtomicFile::removeUncommitted(), 1);
  EXPECT_FALSE(fs::exists(writing->tempPath()));
  EXPECT_EQ(readFile(book), "old book");
  EXPECT_EQ(readFile(done), "done");
  EXPECT_TRUE(fs::exists(dir.path() / ".Other.mp3.tmp-kept"));
  writing.reset();  // the writer's own end finds nothing left to remove
  EXPECT_EQ(AtomicFile::removeUncommitted(), 0);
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

// A temporary folder is locked while its owner lives; a killed owner's lock goes with it,
// so what it left can be told from what a live run is using.
TEST(Files, TempDirLockLastsAsLongAsItsOwner) {
  TempDir parent("locks");
  {
    TempDir mine("open", parent.path());
    EXPECT_TRUE(lockHeld(mine.path()));
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto* held = new TempDir("open", parent.path());  // never destroyed: the process is killed
    const std::string path = held->path().string();
    if (::write(ready[1], path.data(), path.size()) < 0) ::_exit(1);
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  std::string path(4096, '\0');
  const ssize_t n = ::read(ready[0], path.data(), path.size());
  ::close(ready[0]);
  ASSERT_GT(n, 0);
  path.resize(static_cast<size_t>(n));
  EXPECT_TRUE(lockHeld(path));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(lockHeld(path));
  EXPECT_TRUE(lockHeld(parent.path() / "missing"));  // nothing there to tell by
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
