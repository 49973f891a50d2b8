#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <set>

#include "guarded_files.h"
#include "platform/dir_handle.h"
#include "platform/files.h"
#include "platform/temporary_name.h"
#include "store.h"
#include "test_files.h"

namespace ov {
namespace {

using testing::readBytes;
using testing::writeBytes;

const std::string kId = "0F3A9C2E-5B7D-4E11-9A2B-7C6D5E4F3A21";

class LeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempDir>("leftovertest", OV_BINARY_DIR);
    Store::setTest(root_->path() / "store");
    now_ = fs::file_time_type::clock::now();
  }
  void TearDown() override { Store::setTest(std::nullopt); }

  // A file (or with a trailing "/", a folder holding one) last changed minutes ago.
  fs::path leave(const fs::path& p, int minutesAgo) {
    const bool folder = p.filename().empty();
    const fs::path made = folder ? p.parent_path() : p;
    if (folder)
      writeBytes(made / "inside.bin", "partly unpacked");
    else
      writeBytes(made, "partial");
    fs::last_write_time(made, now_ - std::chrono::minutes(minutesAgo));
    return made;
  }

  std::unique_ptr<TempDir> root_;
  fs::file_time_type now_;
};

// Each name is this studio's temporary or not, old enough or not, held by a live run or not.
TEST_F(LeftoversTest, SweepTakesOnlyOwnStaleTemporaries) {
  const fs::path support = Store::support(), book = Store::bookDir("b1"), voice = Store::myVoices() / "anna";
  writeBytes(book / "project.json", "{}");
  writeBytes(voice / "voice.json", "{}");
  TempDir live("open", support);
  fs::last_write_time(live.path(), now_ - std::chrono::hours(5));
  struct Case {
    fs::path path;
    bool goes;
  } cases[] = {
      {leave(support / ("ovab-open-" + kId) / "", 120), true},
      {leave(support / ("ovab-open-" + kId.substr(0, 35) + "0") / "", 0), false},  // made a moment ago
      {leave(support / "ovab-open-notes" / "", 120), false},
      {leave(support / ("ovab-" + kId) / "", 120), false},
      {leave(book / (".project.json.tmp-" + kId), 120), true},
      {leave(book / "audio" / (".l1.wav.tmp-" + kId), 120), true},
      {leave(voice / (".voice.json.tmp-" + kId), 120), true},
      {leave(support / (".settings.json.tmp-" + kId), 120), true},
      {leave(book / "audio" / (".l2.wav.tmp-" + kId), 10), false},  // may still be written
      {leave(book / ".project.json.tmp-mine", 120), false},
      {leave(book / ("project.json.tmp-" + kId), 120), false},
      {leave(book / "original" / "deep" / (".x.tmp-" + kId), 120), false},  // below where temporaries go
      {book / "project.json", false},
      {live.path(), false},
  };
  EXPECT_EQ(Store::sweepLeftovers(now_), 5);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), !c.goes) << c.path;
}

// Each writer killed in the middle of its write (here by the limit on a file's size, with the
// signal's default action) leaves its temporary; the next start sweeps every one of them, and
// nothing that merely looks like one.
TEST_F(LeftoversTest, TemporariesOfEveryWriterKilledMidWriteAreSwept) {
  const fs::path book = Store::bookDir("b1"), audio = book / "audio", voice = Store::myVoices() / "anna";
  writeBytes(book / "project.json", "{}");
  writeBytes(audio / "l1.wav", "take");
  writeBytes(voice / "voice.json", "{}");
  const std::string big(2 << 20, 'x');
  // A take's request-own name, as the studio hands it to a worker.
  const std::string staged = (audio / temporaryName("l2.wav")).string();
  struct Writer {
    const char* name;
    std::function<void()> write;
  } writers[] = {
      {"atomicWrite", [&] { atomicWrite(voice / "voice.json", big); }},
      {"a held folder's write", [&] { DirHandle::open(book).writeFile("project.json", big); }},
      {"a worker's write to a request's own name", [&] { ovw::replace_file(staged, big.data(), big.size()); }},
      {"a worker's fallback temporary",
       [&] {
         std::string temp;
         const int fd = ovw::create_unique_temp(staged, temp);
         ovw::write_all(fd, big.data(), big.size());
       }},
  };
  for (const Writer& w : writers) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_DFL);
      rlimit limit{1 << 20, 1 << 20};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      w.write();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << w.name;
  }
  const auto names = [&] {
    std::set<std::string> out;
    for (const fs::path& folder : {book, audio, voice})
      for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  };
  const std::set<std::string> before = names();
  // One left by each (a worker's write to a name nothing holds goes through an unnamed file,
  // which leaves nothing where the file system has them).
  const auto temporaries =
      std::count_if(before.begin(), before.end(), [](const std::string& n) { return isTemporaryName(n); });
  EXPECT_GE(temporaries, 3) << ::testing::PrintToString(before);
  const std::set<std::string> lookalikes = {".l1.wav.12-0-00ab.part", ".voice.json.tmp-mine", "l3.wav.tmp-" + newUuid(),
                                            ".l4.wav.tmp-" + newUuid() + ".part"};
  for (const std::string& name : lookalikes) writeBytes(audio / name, "not a temporary");
  EXPECT_EQ(Store::sweepLeftovers(now_ + Store::kLeftoverAge + std::chrono::minutes(1)), temporaries);
  std::set<std::string> kept = {"project.json", "audio", "l1.wav", "voice.json"};
  kept.insert(lookalikes.begin(), lookalikes.end());
  EXPECT_EQ(names(), kept);
}

// A run killed while it unpacked leaves its staging folder unlocked: the next start takes it.
TEST_F(LeftoversTest, StagingFolderOfAKilledOpenIsSwept) {
  const fs::path support = Store::support();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* staging = new TempDir("open", support);  // never destroyed: the process is killed
    writeBytes(staging->path() / "archive" / "audio" / "l1.wav", std::string(1000, 'x'));
    ::raise(SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(support))
    if (e.path().filename().string().rfind("ovab-open-", 0) == 0) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(Store::sweepLeftovers(now_), 0);  // changed a moment ago
  EXPECT_EQ(Store::sweepLeftovers(now_ + std::chrono::minutes(2)), 1);
  EXPECT_FALSE(fs::exists(left[0]));
}

// A save names its partial file in a locked record; once the saver is gone, the partial
// file and libzip's temporary beside it go, whichever folder the user saved into.
TEST_F(LeftoversTest, PartialProjectFileOfADeadSaveIsSwept) {
  const fs::path dest = root_->path() / "Documents" / "My Book.ovab";
  writeBytes(dest, "the good old file");
  const fs::path others = root_->path() / "Documents" / ".My Book.ovab.ABCDEF12.saving.Xy12Zw";
  writeBytes(others, "another save's file");
  fs::path partial, record;
  {
    Store::SavingRecord saving;
    partial = saving.partialFor(dest);
    writeBytes(partial, "partial");
    writeBytes(partial.string() + ".aB3dE9", "libzip's partial");
    for (const auto& e : fs::directory_iterator(Store::support()))
      if (e.path().filename().string().rfind(".saving-", 0) == 0) record = e.path();
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(readBytes(record), partial.string());
    // While the save lives, nothing of it goes.
    EXPECT_EQ(Store::sweepLeftovers(now_ + std::chrono::hours(2)), 0);
    EXPECT_TRUE(fs::exists(partial));
    // A copy of the record as a killed save leaves it: no lock held.
    fs::copy_file(record, record.string() + "-copy");
  }
  EXPECT_FALSE(fs::exists(record));  // an ended save takes its record away
  fs::rename(record.string() + "-copy", record);
  fs::last_write_time(record, now_ - std::chrono::minutes(5));
  EXPECT_EQ(Store::sweepLeftovers(now_), 3);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(partial.string() + ".aB3dE9"));
  EXPECT_EQ(readBytes(dest), "the good old file");
  EXPECT_EQ(readBytes(others), "another save's file");

  // A record that names a file not called as its save's partial file takes only itself.
  const fs::path forged = Store::support() / (".saving-" + kId);
  writeBytes(forged, dest.string());
  fs::last_write_time(forged, now_ - std::chrono::minutes(5));
  EXPECT_EQ(Store::sweepLeftovers(now_), 1);
  EXPECT_EQ(readBytes(dest), "the good old file");
}

}  // namespace
}  // namespace ov
