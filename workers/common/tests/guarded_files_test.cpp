#include "guarded_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "guarded-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto &entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
    return out;
  }
  static std::string content(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool replace(const fs::path &path, const std::string &data) {
    return ovw::replace_file(path.string(), data.data(), data.size());
  }

  fs::path dir;
};

// A new file and a replaced one both end up whole under their name, with nothing else beside
// them; a link in the file's place is replaced, never written through; so is a path through a
// folder held open (/proc/<pid>/fd/<n>), as the studio gives the workers its takes.
TEST_F(ReplaceFile, WritesTheWholeFileUnderItsNameAndNothingElse) {
  const fs::path take = dir / "take.wav";
  ASSERT_TRUE(replace(take, "first"));
  EXPECT_EQ(content(take), "first");
  ASSERT_TRUE(replace(take, "second, longer"));
  EXPECT_EQ(content(take), "second, longer");

  const fs::path elsewhere = dir / "elsewhere";
  { std::ofstream(elsewhere) << "untouched"; }
  fs::create_symlink(elsewhere, dir / "linked.wav");
  ASSERT_TRUE(replace(dir / "linked.wav", "own"));
  EXPECT_FALSE(fs::is_symlink(dir / "linked.wav"));
  EXPECT_EQ(content(dir / "linked.wav"), "own");
  EXPECT_EQ(content(elsewhere), "untouched");

  const int held = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string through = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held) + "/held.wav";
  EXPECT_TRUE(replace(through, "held"));
  ::close(held);
  EXPECT_EQ(content(dir / "held.wav"), "held");

  EXPECT_EQ(names(), (std::set<std::string>{"take.wav", "linked.wav", "elsewhere", "held.wav"}));
}

TEST_F(ReplaceFile, RefusesWhatIsNoFileAndSaysWhy) {
  fs::create_directory(dir / "folder.wav");
  errno = 0;
  EXPECT_FALSE(replace(dir / "folder.wav", "x"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(fs::is_directory(dir / "folder.wav"));

  errno = 0;
  EXPECT_FALSE(replace(dir / "missing" / "take.wav", "x"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(names(), std::set<std::string>{"folder.wav"});
}

// A writer killed in the middle of its write (here by the file size limit, as a worker is
// stopped under a line that was called off) leaves neither a partial file under the name nor a
// temporary beside it; an earlier file of that name keeps its bytes.
TEST_F(ReplaceFile, AWriterKilledInTheMiddleLeavesNothingBehind) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier file" : "a new file");
    const fs::path take = dir / (earlier ? "kept.wav" : "new.wav");
    if (earlier) {
      ASSERT_TRUE(replace(take, "the kept take"));
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit none{0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      const rlimit small{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &small);  // SIGXFSZ ends the process at its first write past it
      const std::string data(1 << 20, 'x');
      ovw::replace_file(take.string(), data.data(), data.size());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    if (earlier)
      EXPECT_EQ(content(take), "the kept take");
    else
      EXPECT_FALSE(fs::exists(take));
  }
  EXPECT_EQ(names(), std::set<std::string>{"kept.wav"});
}

// A worker that ignores the signal, as each does, hears of the limit on file size as a write
// that failed for want of room (EFBIG), keeps the earlier file and leaves no temporary.
TEST_F(ReplaceFile, PastTheFileSizeLimitTheWriteFailsAndKeepsTheEarlierFile) {
  const fs::path take = dir / "kept.wav";
  ASSERT_TRUE(replace(take, "the kept take"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ovw::ignore_file_size_signal();
    const rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const std::string data(1 << 20, 'x');
    const bool written = ovw::replace_file(take.string(), data.data(), data.size());
    ::_exit(written ? 1 : errno == EFBIG ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(content(take), "the kept take");
  EXPECT_EQ(names(), std::set<std::string>{"kept.wav"});
}

}  // namespace
