/*
 * Checks how a worker program is found, made runnable and given its command line. The first tests
 * drive runnableCopy over a temporary install tree: a program with its execute bit is used in
 * place, one without it is copied under the support folder beside a symlink to the private
 * libraries, and the installed path comes back when no copy can be made. The later ones compare
 * exact argument lists, thread counts, and lookup by install prefix or environment variable. The
 * lookup tests change process-wide settings, so each puts them back at its end.
 */
#include "engines/worker_launch.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "engines/support_folder.h"
#include "library/store.h"
#include "engines/text_engine.h"
#include "engines/voice_engine.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/main_queue.h"

namespace ov {
namespace {

void writeBytes(const fs::path& p, const std::string& bytes, mode_t mode) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // mode is set. The explicit chmod gives the exact mode whatever the umask, and also when the
  // file already existed.
  std::ofstream(p, std::ios::binary) << bytes;
  ::chmod(p.c_str(), mode);
}

mode_t modeOf(const fs::path& p) {
  // Zeroed first, so a path that cannot be read gives mode 0 and fails the comparison.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Marks a file or link with an old time stamp; a file written again loses it.
void backdate(const fs::path& p) {
  // Access and modification time are both set. Not following links matters for the library link:
  // the stamp must land on the link itself, not on the folder it points to.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}
bool backdated(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mtim.tv_sec == 1000000000;
}

class RunnableCopyTest : public ::testing::Test {
 protected:
  // Members are initialised in this order and the paths below are built from dir, so it has to
  // stay first.
  TempDir dir{"engines-launch"};
  fs::path installedExe = dir.path() / "prefix/libexec/orvane-studio/ovfast";
  fs::path privateLibs = dir.path() / "prefix/lib/orvane-studio";
  fs::path support = dir.path() / "support";
  fs::path copy = helpersExecutable(support, "ovfast");
  fs::path link = helpersLibrariesLink(support);

  // Makes the library folder but not the support folder, so a test can tell whether runnableCopy
  // wrote anything there.
  void SetUp() override { fs::create_directories(privateLibs); }
};

TEST_F(RunnableCopyTest, ExecutableInPlaceIsReturnedAndNothingIsWritten) {
  writeBytes(installedExe, "#!/bin/sh\n", 0755);
  EXPECT_EQ(runnableCopy(installedExe, privateLibs, support, "ovfast"), installedExe);
  EXPECT_FALSE(fs::exists(support / "helpers"));
}

TEST_F(RunnableCopyTest, NonExecutableInstalledProgramIsCopiedWithItsLibraryLink) {
  writeBytes(installedExe, "#!/bin/sh\necho one\n", 0644);

  EXPECT_EQ(runnableCopy(installedExe, privateLibs, support, "ovfast"), copy);
  EXPECT_EQ(copy, support / "helpers/libexec/orvane-studio/ovfast");
  EXPECT_EQ(readFile(copy), readFile(installedExe));
  EXPECT_EQ(modeOf(copy), 0755u);
  // read_symlink throws on anything that is not a link, so the test stops here first if there is
  // none.
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), privateLibs);

  // Unchanged bytes: the copy and the link are left as they are.
  backdate(copy);
  // Both stamps are set after the first call; a second call that rewrote the file or made the link
  // anew would give it a current time.
  backdate(link);
  EXPECT_EQ(runnableCopy(installedExe, privateLibs, support, "ovfast"), copy);
  EXPECT_TRUE(backdated(copy));
  EXPECT_TRUE(backdated(link));

  // A changed program replaces the copy.
  writeBytes(installedExe, "#!/bin/sh\necho two\n", 0644);
  // The new program is exactly as long as the old one ("one" became "two"), so comparing sizes
  // alone would keep the stale copy.
  EXPECT_EQ(runnableCopy(installedExe, privateLibs, support, "ovfast"), copy);
  EXPECT_EQ(readFile(copy), "#!/bin/sh\necho two\n");
  EXPECT_EQ(modeOf(copy), 0755u);
}

TEST_F(RunnableCopyTest, CopyThatLostItsModeIsMadeExecutableAgain) {
  writeBytes(installedExe, "#!/bin/sh\n", 0644);
  runnableCopy(installedExe, privateLibs, support, "ovfast");
  ::chmod(copy.c_str(), 0600);
  // The bytes still match here, so the mode has to be checked apart from the contents.
  EXPECT_EQ(runnableCopy(installedExe, privateLibs, support, "ovfast"), copy);
  EXPECT_EQ(modeOf(copy), 0755u);
}

TEST_F(RunnableCopyTest, LibraryLinkPointingElsewhereIsReplaced) {
  writeBytes(installedExe, "#!/bin/sh\n", 0644);
  struct Case {
    const char* name;
    // Puts something in the way at the link's path before runnableCopy runs. The real folder has a
    // child, so removing it as an empty folder would fail.
    std::function<void()> stand;
  };
  const Case cases[] = {
      {"link elsewhere", [&] { fs::create_directory_symlink(dir.path(), link); }},
      {"dangling link", [&] { fs::create_directory_symlink(dir.path() / "gone", link); }},
      {"a real folder", [&] { fs::create_directories(link / "inside"); }},
      {"a file", [&] { writeBytes(link, "x", 0644); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the link left by the round before. The parent is made again because creating a
    // symlink does not create the folders above it.
    fs::remove_all(support);
    fs::create_directories(link.parent_path());
    c.stand();
    EXPECT_EQ(runnableCopy(installedExe, privateLibs, support, "ovfast"), copy);
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), privateLibs);
  }
}

TEST_F(RunnableCopyTest, NoPrivateLibraryFolderMakesNoLink) {
  writeBytes(installedExe, "#!/bin/sh\n", 0644);
  EXPECT_EQ(runnableCopy(installedExe, std::nullopt, support, "ovfast"), copy);
  // symlink_status looks at the link itself, so even a dangling link would count as present and
  // fail this.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(RunnableCopyTest, CopyThatCannotBeMadeGivesTheInstalledPath) {
  writeBytes(installedExe, "#!/bin/sh\n", 0644);
  writeBytes(support, "not a folder", 0644);  // nothing can be created below it
  EXPECT_EQ(runnableCopy(installedExe, privateLibs, support, "ovfast"), installedExe);
}

// The copy resolves its private libraries through the link as the installed worker does.
TEST_F(RunnableCopyTest, CopyFindsThePrivateLibraryThroughTheLink) {
  const fs::path built = OV_FAKE_PREFIX;
  // SetUp already put an empty library folder in this prefix; removing it leaves just what the
  // built tree brings.
  fs::remove_all(dir.path() / "prefix");
  fs::copy(built, dir.path() / "prefix", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const fs::path exe = dir.path() / "prefix/libexec/orvane-studio/ov_fake_linked";
  ::chmod(exe.c_str(), 0644);

  fs::path runnable = runnableCopy(exe, privateLibs, support, "ov_fake_linked");
  ASSERT_EQ(runnable, helpersExecutable(support, "ov_fake_linked"));

  std::string out;
  bool ended = false;
  // Starts at a value other than success, so the 0 expected below has to come from the exit
  // callback. The callbacks hold these locals by reference, which is why they are declared before
  // proc.
  int status = -1;
  auto proc = ChildProcess::spawn({runnable.string(), {}, {}, {}, {}}, [&](std::string_view b) { out += b; }, {},
                                  [&](int s) {
                                    status = s;
                                    ended = true;
                                  });
  ASSERT_TRUE(proc);
  ASSERT_TRUE(MainQueue::runUntil([&] { return ended; }));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "private library found\n");
}

TEST(WorkerThreads, PhysicalCoreCountIsClampedToTwoToEight) {
  struct Case {
    int physical, active, expected;
  };
  // A positive physical count decides alone: {3, 1} gives 3 although one processor is active, and
  // {12, 1} is cut to 8. With 0 or less the active count steps in: {0, 6} gives 6, {-1, 12} gives
  // 8, and {0, 0} is raised to 2.
  const Case cases[] = {{1, 16, 2}, {2, 16, 2}, {3, 1, 3}, {8, 1, 8}, {12, 1, 8}, {64, 1, 8},
                        // A failing query falls back to the active processors, clamped alike.
                        {0, 1, 2}, {0, 6, 6}, {-1, 12, 8}, {0, 0, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(clampThreads(c.physical, c.active), c.expected) << c.physical << " " << c.active;
  // The real count depends on the machine running the test, so just its range is checked.
  EXPECT_GE(workerThreads(), 2);
  EXPECT_LE(workerThreads(), 8);
}

TEST(WorkerArguments, FastWorkerGetsFourOrSixWithTheArabicPairLast) {
  EXPECT_EQ(fastArguments("/m/voice-fast", std::nullopt, 4),
            (std::vector<std::string>{"--model-dir", "/m/voice-fast", "--threads", "4"}));
  // Without an Arabic folder the flag is left out entirely, not passed with an empty value.
  EXPECT_EQ(fastArguments("/m/voice-fast", "/m/voice-fast-ar", 8),
            (std::vector<std::string>{"--model-dir", "/m/voice-fast", "--threads", "8", "--ar-model-dir",
                                      "/m/voice-fast-ar"}));
}

TEST(WorkerArguments, ClonedVoiceWorkerGetsSevenOrNineWithGpuLayers) {
  // Seven is odd because --serve stands alone while the other flags each take a value.
  const std::vector<std::string> seven{"--model", "/m/t3.gguf", "--s3gen-gguf", "/m/s3.gguf", "--serve", "--threads",
                                       "6"};
  EXPECT_EQ(voiceArguments("/m/t3.gguf", "/m/s3.gguf", 6, false), seven);
  auto nine = seven;
  nine.insert(nine.end(), {"--n-gpu-layers", "99"});
  EXPECT_EQ(voiceArguments("/m/t3.gguf", "/m/s3.gguf", 6, true), nine);
  // No Linux machine gives the worker a GPU, arm64 included.
  EXPECT_FALSE(voiceGpuOffload());
}

TEST(WorkerArguments, TextWorkerGetsTheThreadCount) {
  EXPECT_EQ(textArguments(3), (std::vector<std::string>{"--threads", "3"}));
}

TEST(WorkerLookup, InstalledWorkersAndOverrides) {
  TempDir dir("engines-lookup");
  Install::setPrefix(dir.path());
  engines::setSupportFolderForTesting(dir.path() / "support");
  EXPECT_FALSE(runnableWorker("ovvoice"));
  EXPECT_FALSE(Install::privateLibraries());

  writeBytes(dir.path() / "libexec/orvane-studio/ovvoice", "#!/bin/sh\n", 0755);
  EXPECT_EQ(runnableWorker("ovvoice"), dir.path() / "libexec/orvane-studio/ovvoice");
  // Installing ovvoice must not make the fast worker appear: each program is looked up by its own
  // name.
  EXPECT_FALSE(VoiceEngine::fastExecutable());

  // An override is taken as given: neither tested nor copied.
  setenv("OV_VOICE_BIN", "/nowhere/ovvoice", 1);
  setenv("OV_TEXT_BIN", "/nowhere/ovtext", 1);
  EXPECT_EQ(VoiceEngine::executable(), fs::path("/nowhere/ovvoice"));
  EXPECT_EQ(TextEngine::executable(), fs::path("/nowhere/ovtext"));
  unsetenv("OV_VOICE_BIN");
  unsetenv("OV_TEXT_BIN");
  // The same call gave the override a moment ago, so the environment is read again on each lookup
  // and no earlier answer is kept.
  EXPECT_EQ(VoiceEngine::executable(), dir.path() / "libexec/orvane-studio/ovvoice");
  EXPECT_FALSE(TextEngine::executable());

  // The temporary prefix is deleted when this test ends, so later tests must not inherit it. A
  // failed EXPECT does not leave the test, so this is still reached.
  Install::setPrefix(std::nullopt);
  engines::setSupportFolderForTesting(std::nullopt);
}

TEST(WorkerLookup, CopiesLiveInTheLibrarySupportFolder) {
  TempDir dir("engines-lookup");
  Store::setTest(dir.path() / "root");
  Install::setPrefix(dir.path() / "prefix");
  // Without the execute bit the lookup has to make a copy, which shows where copies go. No support
  // folder is set for testing here, so the path comes from the Store root.
  writeBytes(dir.path() / "prefix/libexec/orvane-studio/ovtext", "#!/bin/sh\n", 0644);
  EXPECT_EQ(runnableWorker("ovtext"), dir.path() / "root/Support/helpers/libexec/orvane-studio/ovtext");
  Install::setPrefix(std::nullopt);
  Store::setTest(std::nullopt);
}

}  // namespace
}  // namespace ov
