/*
 * Checks the Store's voice functions against a throwaway folder: mapping ids to folders, listing
 * finished and unfinished voices, naming new folders, and trimming a recording into a voice
 * sample. The fixture points the Store's static paths at that folder, so it has to be set up
 * before a test calls the Store and cleared afterwards. The trimming tests work on sample vectors
 * in memory and need no fixture. The last test joins the two, sending a WAV file through trimming
 * and reading the result back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <map>

#include "audio/audio_err.h"
#include "audio/audio_io.h"
#include "platform/files.h"
#include "platform/tests/in_child.h"
#include "store.h"
#include "test_files.h"

namespace ov {
namespace {

using testing::writeBytes;

class VoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempDir>("voicetest", OV_BINARY_DIR);
    Store::setTest(root_->path());
    Store::setResources(root_->path() / "share");
    fs::create_directories(root_->path() / "share" / "voices");
  }
  // The overrides are static and outlive the fixture object, so they are cleared here. Otherwise a
  // later test would still see this test's paths.
  void TearDown() override {
    Store::setTest(std::nullopt);
    Store::setResources(std::nullopt);
  }
  // Dereferences an optional, so it may be called only while a resource folder is set.
  fs::path builtin() { return *Store::builtinVoices(); }
  std::unique_ptr<TempDir> root_;
};

TEST_F(VoiceTest, VoiceIdsMapToPlainFolderNames) {
  EXPECT_EQ(Store::voiceDir("u:anna-1"), Store::myVoices() / "anna-1");
  EXPECT_EQ(Store::voiceDir("b:narrator"), builtin() / "narrator");
  // An unknown or missing prefix, an empty name, a dot name and a name with a slash all give no
  // folder. "u:.." would otherwise lead to the parent of the user's voices.
  for (const char* bad : {"x:anna", "u:", "u:.", "u:..", "u:a/b", "u:/", "anna", "b:", "b:../x"}) {
    EXPECT_EQ(Store::voiceDir(bad), std::nullopt) << bad;
  }
  Store::setResources(std::nullopt);
  Store::setResources(std::optional<fs::path>());
  // The id is well formed and mapped to a folder above; without a resource folder it has none.
  EXPECT_EQ(Store::voiceDir("b:narrator"), std::nullopt);
}

TEST_F(VoiceTest, ListingAndUnmadeVoices) {
  // The user folders below differ in which files they hold. With speaker_emb.npy a voice is
  // listed; with voice.json and sample.wav but no speaker_emb.npy it is unmade; "nosample", with
  // voice.json alone, is in neither list.
  writeBytes(builtin() / "narrator" / "voice.json", R"({"name":"Narrator","id":"other"})");
  writeBytes(builtin() / "empty" / "readme.txt", "x");
  fs::path mine = Store::myVoices();
  writeBytes(mine / "made-1" / "voice.json", R"({"name":"Made"})");
  writeBytes(mine / "made-1" / "speaker_emb.npy", "npy");
  writeBytes(mine / "made-1" / "sample.wav", "wav");
  writeBytes(mine / "made-1" / "preview-ar.m4a", "m4a");
  writeBytes(mine / "made-2" / "speaker_emb.npy", "npy");
  writeBytes(mine / "made-2" / "voice.json", "[not an object]");
  writeBytes(mine / "zed-2" / "voice.json", "{}");
  writeBytes(mine / "zed-2" / "sample.wav", "wav");
  writeBytes(mine / "anna-1" / "voice.json", "{}");
  writeBytes(mine / "anna-1" / "sample.wav", "wav");
  writeBytes(mine / "nosample" / "voice.json", "{}");

  auto voices = Store::listVoices();
  ASSERT_EQ(voices.size(), 3u);
  EXPECT_EQ(voices[0]["id"], "b:narrator");  // built-in first, stored "id" replaced
  EXPECT_EQ(voices[0]["builtin"], true);
  EXPECT_EQ(voices[0]["name"], "Narrator");
  EXPECT_EQ(voices[0]["dir"], (builtin() / "narrator").string());
  EXPECT_FALSE(voices[0].contains("sample"));
  std::map<std::string, Json> user;
  for (size_t i = 1; i < voices.size(); ++i) user[voices[i]["id"]] = voices[i];
  // Stops the test if an id is absent: operator[] would insert a null entry, on which the
  // contains() check below would pass.
  ASSERT_TRUE(user.count("u:made-1") && user.count("u:made-2"));
  EXPECT_EQ(user["u:made-1"]["builtin"], false);
  EXPECT_EQ(user["u:made-1"]["sample"], (mine / "made-1" / "sample.wav").string());
  EXPECT_EQ(user["u:made-1"]["preview_ar"], (mine / "made-1" / "preview-ar.m4a").string());
  EXPECT_FALSE(user["u:made-1"].contains("preview_en"));
  // id, dir, builtin over an empty dictionary, and why it is empty
  EXPECT_EQ(user["u:made-2"].size(), 4u);
  EXPECT_EQ(user["u:made-2"]["damaged"], "notJson");

  auto unmade = Store::unmadeVoices();
  ASSERT_EQ(unmade.size(), 2u);
  // Name order is expected, although zed-2 was written first.
  EXPECT_EQ(unmade[0], mine / "anna-1");
  EXPECT_EQ(unmade[1], mine / "zed-2");
}

// A voice description far larger than any the studio writes is not read (a sparse 3 GiB one
// took 3.25 GB and 100 s to list): the voice is listed with why its description is missing.
TEST_F(VoiceTest, OversizedDescriptionIsListedUnread) {
  const fs::path huge = Store::myVoices() / "huge-1";
  writeBytes(huge / "speaker_emb.npy", "npy");
  writeBytes(huge / "voice.json", "");
  // The off_t matters, as 3 << 30 overflows a 32-bit int. The child below gets 256 MiB, a twelfth
  // of the file's size.
  ASSERT_EQ(::truncate((huge / "voice.json").c_str(), off_t{3} << 30), 0);
  auto end = testing::runInChild(
      [&] {
        const auto voices = Store::listVoices();
        return voices.size() == 1 && voices[0]["damaged"] == "tooLarge" &&
                       Store::readVoiceMeta(huge).damage == "tooLarge"
                   ? 0
                   : 1;
      },
      10, 256u << 20);
  EXPECT_TRUE(end.passed()) << (end.exited ? "wrong listing" : "the listing did not answer within its memory");
}

TEST_F(VoiceTest, NewVoiceFolderNames) {
  struct Case {
    std::string name, base;
  } cases[] = {{"Anna Smith!", "annasmith"},
               {"!!!", "voice"},
               {"", "voice"},
               {std::string(40, 'A'), std::string(24, 'a')},
               {"صوت ليلى", "صوتليلى"}};
  for (const auto& c : cases) {
    fs::path dir = Store::newVoiceFolder(c.name);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(dir.parent_path(), Store::myVoices());
    std::string folder = dir.filename().string();
    // rfind at position 0 is a prefix test. It must hold before the substr below, which throws if
    // the folder name is shorter than the prefix.
    ASSERT_EQ(folder.rfind(c.base + "-", 0), 0u) << folder;
    std::string digits = folder.substr(c.base.size() + 1);
    while (!digits.empty() && digits.back() == 'x') digits.pop_back();  // a name taken this second
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << folder;
  }
  // Taken names get "x" appended until one is free.
  long long now = static_cast<long long>(std::time(nullptr));
  // The number in a name follows the clock, so the names of three seconds are taken in case it
  // ticks before the call. At 1700000123 the first two are "same-123" and "same-123x", which
  // leaves "same-123xx".
  for (long long t = now; t < now + 3; ++t) {
    for (const char* suffix : {"", "x"}) fs::create_directories(Store::myVoices() / ("same-" + std::to_string(t % 1000000) + suffix));
  }
  std::string taken = Store::newVoiceFolder("Same").filename().string();
  EXPECT_EQ(taken.substr(taken.size() - 2), "xx") << taken;
}

// A 220 Hz tone at 24000 samples a second in [from, to), with silence around it; to must not
// exceed n. The phase of 0.5 makes the first sample about 0.48 * amp instead of zero, so the sound
// starts exactly at from.
std::vector<float> toneBetween(size_t n, size_t from, size_t to, float amp) {
  std::vector<float> x(n, 0.0f);
  for (size_t i = from; i < to; ++i) x[i] = amp * static_cast<float>(std::sin(2 * M_PI * 220 * (i - from) / 24000.0 + 0.5));
  return x;
}

float peakOf(const std::vector<float>& x) {
  float p = 0;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

TEST(SampleTrim, SilentRecordingsAreRefused) {
  EXPECT_THROW(Store::trimSample({}), AudioErr);
  EXPECT_THROW(Store::trimSample(std::vector<float>(24000, 0.003f)), AudioErr);
  std::vector<float> quiet(24000, 0.0f);
  // One sample just above the refused level of 0.003 is enough to be accepted, and is then scaled
  // up to the 0.8 peak.
  quiet[100] = 0.0031f;
  auto y = Store::trimSample(quiet);
  EXPECT_NEAR(peakOf(y), 0.8f, 1e-5);
}

TEST(SampleTrim, KeepsTheVoicedStretchWithPadding) {
  // a tone from 2.0 s to 7.0 s of a 10 s recording gives 1.9 s to 7.1 s
  auto x = toneBetween(240000, 48000, 168000, 0.5f);
  auto y = Store::trimSample(x);
  // The padding is 0.1 s, or 2400 samples, a side: 170400 - 45600 = 124800. So y[2400] is the
  // first sample of the tone, scaled by about 1.6.
  EXPECT_EQ(y.size(), 124800u);
  EXPECT_NEAR(peakOf(y), 0.8f, 1e-4);
  EXPECT_FLOAT_EQ(y[2400], x[48000] * 0.8f / peakOf(x));

  // speech from the first to the last sample is kept whole
  auto whole = toneBetween(48000, 0, 48000, 0.3f);
  EXPECT_EQ(Store::trimSample(whole).size(), 48000u);

  // 60 s of continuous speech is cut to 25 s
  auto longer = toneBetween(60 * 24000, 0, 60 * 24000, 0.3f);
  EXPECT_EQ(Store::trimSample(longer).size(), 600000u);
}

TEST_F(VoiceTest, PrepareSampleWritesTheTrimmedWav) {
  auto x = toneBetween(240000, 48000, 168000, 0.5f);
  fs::path rec = root_->path() / "rec.wav";
  AudioIO::writeWAV(x, 24000, rec, 24);
  fs::path out = Store::myVoices() / "v" / "sample.wav";
  fs::create_directories(out.parent_path());
  // The length comes back in seconds: 124800 / 24000 = 5.2.
  EXPECT_NEAR(Store::prepareSample(rec, out), 5.2, 1e-9);
  auto y = AudioIO::read(out, 24000);
  EXPECT_EQ(y.size(), 124800u);
  // The tolerance is wider than for trimming in memory because the file's 16-bit samples round the
  // values.
  EXPECT_NEAR(peakOf(y), 0.8f, 1e-3);
  std::string head = testing::readBytes(out).substr(0, 36);
  EXPECT_EQ(head[34], 16);  // bits per sample

  fs::path silent = root_->path() / "silent.wav";
  AudioIO::writeWAV(std::vector<float>(24000, 0.0f), 24000, silent, 16);
  fs::path out2 = Store::myVoices() / "w" / "sample.wav";
  EXPECT_THROW(Store::prepareSample(silent, out2), AudioErr);
  EXPECT_FALSE(fs::exists(out2));
}

}  // namespace
}  // namespace ov
