// The store against another process that swaps a library folder for a link out of it while
// the store works: what lies outside is never written, read into a book, or removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/files.h"
#include "platform/tests/full_disk.h"
#include "platform/tests/swapping_folder.h"
#include "store.h"
#include "test_files.h"

namespace ov {
namespace {

using testing::readBytes;
using testing::writeBytes;

class StoreRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempDir>("storerace", OV_BINARY_DIR);
    Store::setTest(root_->path() / "store");
    outside_ = root_->path() / "outside";
    writeBytes(outside_ / "project.json", R"({"id":"b","title":"The person's own file"})");
    for (int i = 0; i < 50; ++i) writeBytes(outside_ / ("take" + std::to_string(i) + ".wav"), "RIFF");
    before_ = test::snapshot(outside_);
  }
  void TearDown() override { Store::setTest(std::nullopt); }
  void expectOutsideUntouched() { EXPECT_EQ(test::snapshot(outside_), before_); }

  std::unique_ptr<TempDir> root_;
  fs::path outside_;
  std::map<std::string, std::string> before_;
};

constexpr int kRounds = 300;

TEST_F(StoreRaceTest, CleaningTakesNeverRemovesThroughASwappedAudioFolder) {
  ASSERT_TRUE(Store::saveBook("b", R"({"id":"b"})"));
  const fs::path audio = Store::books() / "b" / "audio";
  writeBytes(audio / "l1.wav", "RIFF");
  test::SwappingFolder swap(audio, outside_);
  for (int i = 0; i < kRounds; ++i) Store::cleanAudio("b", {"l1.wav"});
  swap.stop();
  EXPECT_GT(swap.swaps(), 0);
  expectOutsideUntouched();
  EXPECT_TRUE(fs::exists(audio / "l1.wav") || fs::exists(audio.string() + ".swap/l1.wav"));
}

TEST_F(StoreRaceTest, SavingNeverWritesThroughASwappedBookFolder) {
  ASSERT_TRUE(Store::saveBook("b", R"({"id":"b"})"));
  const fs::path book = Store::books() / "b";
  test::SwappingFolder swap(book, outside_);
  for (int i = 0; i < kRounds; ++i) {
    Store::saveBook("b", R"({"id":"b","round":)" + std::to_string(i) + "}", nullptr, i % 2 == 0);
    Store::loadBook("b");
  }
  swap.stop();
  EXPECT_GT(swap.swaps(), 0);
  expectOutsideUntouched();
}

TEST_F(StoreRaceTest, VoiceDescriptionIsNeverReadOrWrittenThroughASwappedFolder) {
  const fs::path voice = Store::myVoices() / "v1";
  writeBytes(voice / "voice.json", R"({"name":"Mine"})");
  writeBytes(outside_ / "voice.json", R"({"name":"Theirs"})");
  before_ = test::snapshot(outside_);
  test::SwappingFolder swap(voice, outside_);
  int theirs = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto held = Store::openUserVoice("u:v1");
    if (!held) continue;
    Store::VoiceMeta meta = Store::readVoiceMetaIn(*held);
    if (meta.meta.value("name", "") == "Theirs") ++theirs;
    meta.meta["round"] = i;
    held->writeFile("voice.json", meta.meta.dump());
  }
  swap.stop();
  EXPECT_GT(swap.swaps(), 0);
  EXPECT_EQ(theirs, 0);
  expectOutsideUntouched();
}

TEST_F(StoreRaceTest, TheLeftoverSweepNeverRemovesThroughASwappedFolder) {
  ASSERT_TRUE(Store::saveBook("b", R"({"id":"b"})"));
  // Named as the studio names its temporaries, and old enough to be swept were it in the library.
  const fs::path stale = outside_ / ".project.json.tmp-0B22A215-06B9-4C62-98CF-DE157483EE6C";
  writeBytes(stale, "{}");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(3));
  before_ = test::snapshot(outside_);
  test::SwappingFolder swap(Store::books() / "b", outside_);
  for (int i = 0; i < 100; ++i) Store::sweepLeftovers();
  swap.stop();
  EXPECT_GT(swap.swaps(), 0);
  expectOutsideUntouched();
}

// Another process keeps trading a book's folder and a stray file between the book's name and
// another while the book goes to the Trash: what goes is the folder the store checked, or
// nothing, and the answer says which. The stray file never goes.
TEST_F(StoreRaceTest, TrashTakesTheCheckedFolderOrNothing) {
  int trashed = 0, refused = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (int i = 0; i < 60 && std::chrono::steady_clock::now() < end; ++i) {
    const std::string id = "t" + std::to_string(i);
    ASSERT_TRUE(Store::saveBook(id, R"({"id":")" + id + "\"}"));
    const fs::path folder = Store::books() / id, other = Store::books() / (id + ".swap");
    writeBytes(other, "not a book");
    struct stat book {};
    ASSERT_EQ(::lstat(folder.c_str(), &book), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      for (long k = 0; k < 5'000'000 && !stop; ++k)
        if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    });
    while (swaps == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    std::string why;
    const bool ok = Store::trashBook(id, &why);
    stop = true;
    swapper.join();
    const auto isBook = [&book](const fs::path& p) {
      struct stat st {};
      return ::lstat(p.c_str(), &st) == 0 && st.st_dev == book.st_dev && st.st_ino == book.st_ino;
    };
    const bool stayed = isBook(folder) || isBook(other);
    EXPECT_NE(ok, stayed) << "round " << i << ": " << (ok ? "answered ok" : why);
    const auto isStray = [](const fs::path& p) {
      std::error_code ec;
      return fs::is_regular_file(fs::symlink_status(p, ec)) && readBytes(p) == "not a book";
    };
    EXPECT_TRUE(isStray(folder) || isStray(other)) << "round " << i;
    ++(ok ? trashed : refused);
  }
  EXPECT_GT(trashed, 0);
  std::printf("trash during a swap: %d trashed, %d refused\n", trashed, refused);
}

// What the bridge checks, the store checks for itself.
TEST_F(StoreRaceTest, TheStoreKeepsDamagedBooksAndTrashesOnlyBookFolders) {
  const fs::path b = Store::books();
  writeBytes(b / "torn" / "project.json", R"({"id":"torn","title":"Ha)");
  EXPECT_FALSE(Store::saveBook("torn", R"({"id":"torn"})"));
  EXPECT_EQ(readBytes(b / "torn" / "project.json"), R"({"id":"torn","title":"Ha)");
  EXPECT_TRUE(Store::saveBook("torn", R"({"id":"torn"})", nullptr, /*replaceDamaged=*/true));
  EXPECT_EQ(readBytes(b / "torn" / "project.json"), R"({"id":"torn"})");

  writeBytes(b / "stray.txt", "not a book");
  writeBytes(b / ".orvane-studio-running", "");
  for (const std::string& id :
       {std::string("stray.txt"), std::string(".orvane-studio-running"), std::string("torn\0x", 6)}) {
    std::string why;
    EXPECT_FALSE(Store::trashBook(id, &why)) << id;
    EXPECT_FALSE(why.empty()) << id;
  }
  EXPECT_TRUE(fs::exists(b / "stray.txt"));
  EXPECT_TRUE(fs::exists(b / ".orvane-studio-running"));
  EXPECT_TRUE(fs::exists(b / "torn"));
}

// A name with NUL would be read by the system only up to it: such an id names no book.
TEST_F(StoreRaceTest, IdsHoldingNulAreRefused) {
  ASSERT_TRUE(Store::saveBook("ab", R"({"id":"ab"})"));
  const std::string nul("a\0b", 3);
  EXPECT_FALSE(Store::saveBook(nul, R"({"id":"x"})"));
  EXPECT_EQ(readBytes(Store::books() / "ab" / "project.json"), R"({"id":"ab"})");
  EXPECT_FALSE(Store::openBook(nul).has_value());
  EXPECT_EQ(Store::cleanAudio(nul, {}).removed, 0);
  EXPECT_FALSE(Store::voiceDir(std::string("u:v\0/../x", 10)).has_value());
}

// A save that fails on a full disk leaves the stored book as it was, and a new book no folder.
TEST_F(StoreRaceTest, ASaveOnAFullDiskLeavesNoEmptyFolders) {
  test::FullDisk disk(Store::books());
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  disk.fill();
  std::error_code why;
  EXPECT_FALSE(Store::saveBook("fresh", R"({"id":"fresh","pad":")" + std::string(100000, 'x') + "\"}", &why));
  EXPECT_EQ(why, std::errc::no_space_on_device);
  EXPECT_FALSE(fs::exists(Store::books() / "fresh"));
}

}  // namespace
}  // namespace ov
