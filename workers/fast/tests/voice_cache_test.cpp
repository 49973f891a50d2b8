// Derived voice tables and their cache files beside the packs.
#include "recipes.h"
#include "voice_packs.h"

#include "fast_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace ovfast;
using namespace fasttest;

namespace {

// Voice v holds values from 0.01 * (v + 1) upward, with a ripple of at most 976e-6. The ripple is
// smaller than the 0.01 step, so no two voices share a value and a mixed-up voice index shows in a
// comparison.
std::vector<float> table_of(size_t voices) {
  std::vector<float> t(voices * kVoiceFloats);
  for (size_t i = 0; i < t.size(); ++i) t[i] = float((i / kVoiceFloats + 1) * 0.01 + (i % 977) * 1e-6);
  return t;
}

// The table is raw native floats with no header, so the file size alone tells how many voices it
// holds.
void write_table(const fs::path &p, const std::vector<float> &t) {
  fs::create_directories(p.parent_path());
  spit(p, std::string(reinterpret_cast<const char *>(t.data()), t.size() * 4));
}

std::vector<float> floats_of(const std::string &bytes) {
  // The division drops trailing bytes that do not fill a float, and the copy length comes from the
  // result, so it cannot read past the input.
  std::vector<float> f(bytes.size() / 4);
  std::memcpy(f.data(), bytes.data(), f.size() * 4);
  return f;
}

std::vector<std::string> names_in(const fs::path &dir) {
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets callers compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

std::string hex16(uint64_t v) {
  // Sixteen digits plus the terminating null. Zero padding keeps the length fixed: 1 gives
  // 0000000000000001, the form used by the stale names in the tests below.
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

TEST(VoiceCache, PackWithoutRecipesSpeaksItsOwnTable) {
  ov::TempDir dir("fast-cache");
  const fs::path pack = dir.path() / "my-voices";
  write_table(pack / "voices.bin", table_of(2));
  EXPECT_EQ(kokoro_voices_path(pack.string()), (pack / "voices.bin").string());
  EXPECT_EQ(names_in(pack), std::vector<std::string>{"voices.bin"});
}

TEST(VoiceCache, DerivedTableIsBuiltReusedRebuiltAndOldOnesGo) {
  ov::TempDir dir("fast-cache");
  const fs::path pack = dir.path() / "voice-fast-ar-ps";
  const std::vector<float> source = table_of(29);
  write_table(pack / "voices.bin", source);
  // Three leftovers with near-identical prefixes. Only voices.ov- belongs to the table built here,
  // so only that one may be deleted; the listing below proves the other two stay.
  spit(pack / "voices.ov-0000000000000001.bin", "old recipes");
  spit(pack / "voices.oen-0000000000000001.bin", "extended");
  spit(pack / "voice.ov-0000000000000001.bin", "supertonic");

  const std::string want = (pack / ("voices.ov-" + hex16(kokoro_cache_key(pack.string())) + ".bin")).string();
  ASSERT_EQ(kokoro_voices_path(pack.string()), want);
  std::vector<float> blended = source;
  // The expected table comes from the same blend function, run in place on a copy. This checks
  // that the cache stores its result faithfully, not that the blend arithmetic is right.
  ASSERT_TRUE(apply_blends(pack.string(), blended.data(), blended.size()));
  EXPECT_EQ(floats_of(slurp(want)), blended);
  EXPECT_EQ(names_in(pack), (std::vector<std::string>{"voice.ov-0000000000000001.bin", "voices.bin",
                                                      "voices.oen-0000000000000001.bin",
                                                      fs::path(want).filename().string()}));

  // Same size and a time no older than the source: reused as it is.
  std::string marked(slurp(want).size(), 'x');
  // The filler has the right size but wrong content, so a rebuild would be visible as changed
  // bytes.
  spit(want, marked);
  // Equal times are the boundary case: the cache still counts as fresh.
  fs::last_write_time(want, fs::last_write_time(pack / "voices.bin"));
  EXPECT_EQ(kokoro_voices_path(pack.string()), want);
  EXPECT_EQ(slurp(want), marked);

  // A newer source is rebuilt under the same name.
  fs::last_write_time(pack / "voices.bin", fs::last_write_time(want) + std::chrono::seconds(5));
  EXPECT_EQ(kokoro_voices_path(pack.string()), want);
  EXPECT_EQ(floats_of(slurp(want)), blended);

  // So is a cache of the wrong size.
  spit(want, "short");
  // The cache is made newer than its source, so only its size can trigger the rebuild.
  fs::last_write_time(want, fs::last_write_time(pack / "voices.bin") + std::chrono::seconds(5));
  EXPECT_EQ(kokoro_voices_path(pack.string()), want);
  EXPECT_EQ(floats_of(slurp(want)), blended);
}

TEST(VoiceCache, UnusableSourcesFallBackToThePackTable) {
  ov::TempDir dir("fast-cache");
  const fs::path pack = dir.path() / "voice-fast-ar-ps";
  fs::create_directories(pack);
  // One byte more than a single voice, so the size is not a multiple of a voice either.
  spit(pack / "voices.bin", std::string(kVoiceBytes + 1, '\0'));  // not whole floats
  EXPECT_EQ(kokoro_voices_path(pack.string()), (pack / "voices.bin").string());
  EXPECT_EQ(extra_voices(pack.string()), "");
  // One voice fewer than the 29 that the tests above build from successfully.
  write_table(pack / "voices.bin", table_of(28));  // too few voices for the recipes
  EXPECT_EQ(kokoro_voices_path(pack.string()), (pack / "voices.bin").string());
  EXPECT_EQ(extra_voices(pack.string()), "");
  // Neither refusal may leave a cache or temporary file behind.
  EXPECT_EQ(names_in(pack), std::vector<std::string>{"voices.bin"});
}

TEST(VoiceCache, ExtendedArabicTableMixesArabicAndRemadeEnglishVoices) {
  ov::TempDir dir("fast-cache");
  const fs::path ar = dir.path() / "voice-fast-ar-ps", en = dir.path() / "voice-fast";
  const std::vector<float> arabic = table_of(29);
  write_table(ar / "voices.bin", arabic);
  EXPECT_EQ(extra_voices(ar.string()), "") << "the English pack is missing";

  std::vector<float> english = table_of(94);
  // The shift puts every English value above 0.5, while the Arabic ones end below 0.3, so a voice
  // taken from the wrong pack cannot pass. The file is written before the blends run: disk keeps
  // the raw voices, memory the remade ones.
  for (float &v : english) v += 0.5f;
  write_table(en / "voices.bin", english);
  ASSERT_TRUE(apply_blends(en.string(), english.data(), english.size()));

  const std::string path = extra_voices(ar.string());
  ASSERT_EQ(path, (ar / ("voices.oen-" + hex16(extended_cache_key(ar.string())) + ".bin")).string());
  const std::vector<float> out = floats_of(slurp(path));
  ASSERT_EQ(out.size(), arabic.size());
  auto A = [&](size_t v, size_t i) { return arabic[v * kVoiceFloats + i]; };
  auto E = [&](size_t v, size_t i) { return english[v * kVoiceFloats + i]; };
  auto O = [&](size_t v, size_t i) { return out[v * kVoiceFloats + i]; };
  // With rows of 256 floats, these positions fall in columns 5, 100 and 200, so both halves of a
  // row are sampled, near the start of a voice and deep inside it.
  for (size_t i : {size_t(5), size_t(300 * 256 + 100), size_t(300 * 256 + 200)}) {
    // The halves of a row are mixed from different voices. The expected sums add in double and
    // round to float once, since the comparison is exact.
    const bool first = i % kVoiceDims < kHalfDims;
    // Row 3: 20 x 0.5, 2 x 0.5 | 20 x 0.5, 24 x 0.5.
    EXPECT_EQ(O(3, i), first ? float(double(0.5f * A(20, i)) + double(0.5f * A(2, i)))
                             : float(double(0.5f * A(20, i)) + double(0.5f * A(24, i))));
    // Row 2: English voice 2 as remade by the English recipes, then Arabic voices.
    if (first) {
      EXPECT_EQ(O(2, i), E(2, i));
    }
    // The last voice has no row of its own and repeats row 0.
    EXPECT_EQ(O(28, i), O(0, i));
  }
  // The English voice 2 of the table is the remade one, not the one on disk.
  const std::vector<float> raw = floats_of(slurp(en / "voices.bin"));
  // Guards the check above: if the recipes left voice 2 unchanged, reading the raw file would pass
  // unnoticed.
  EXPECT_NE(O(2, 5), raw[2 * kVoiceFloats + 5]);
}

// A small style file: N voices, first tensor 2 x 3, second 1 x 4 per voice.
std::string style_file(int64_t n, std::vector<float> &first, std::vector<float> &second) {
  first.resize(size_t(n) * 6);
  second.resize(size_t(n) * 4);
  for (size_t i = 0; i < first.size(); ++i) first[i] = float(i) * 0.25f - 3;
  for (size_t i = 0; i < second.size(); ++i) second[i] = float(i) * -0.5f + 1;
  // Six 64-bit sizes make a 48-byte header, followed by the whole first tensor and then the whole
  // second. Ten voices give 48 + 240 + 160 = 448 bytes.
  const int64_t h[6] = {n, 2, 3, n, 1, 4};
  std::string b(reinterpret_cast<const char *>(h), sizeof h);
  b.append(reinterpret_cast<const char *>(first.data()), first.size() * 4);
  b.append(reinterpret_cast<const char *>(second.data()), second.size() * 4);
  return b;
}

TEST(VoiceCache, SupertonicStyleGetsTheMixedVoicesAppended) {
  ov::TempDir dir("fast-cache");
  const fs::path pack = dir.path() / "st";
  fs::create_directories(pack);
  std::vector<float> f1, f2;
  spit(pack / "voice.bin", style_file(10, f1, f2));
  spit(pack / "voice.ov-0000000000000001.bin", "old");
  spit(pack / "voices.ov-0000000000000001.bin", "kokoro");

  const std::string path = supertonic_style_path(pack.string());
  ASSERT_EQ(path, (pack / ("voice.ov-" + hex16(supertonic_cache_key()) + ".bin")).string());
  const std::string b = slurp(path);
  // Ten own voices plus 14 mixes make 24, each with 6 + 4 floats: 48 + 960 = 1008 bytes.
  ASSERT_EQ(b.size(), 48 + 4 * 24 * (6 + 4));
  int64_t h[6];
  std::memcpy(h, b.data(), sizeof h);
  EXPECT_EQ(std::vector<int64_t>(h, h + 6), (std::vector<int64_t>{24, 2, 3, 24, 1, 4}));
  const std::vector<float> all = floats_of(b.substr(48));
  // Own voices first, unchanged, in both tensors.
  EXPECT_EQ(std::vector<float>(all.begin(), all.begin() + 60), f1);
  // The second tensor starts after all 24 voices of the first, at float 144, so appending voices
  // moves it.
  EXPECT_EQ(std::vector<float>(all.begin() + 24 * 6, all.begin() + 24 * 6 + 40), f2);
  // Mix 5 (4 x 1.7, 0 x -0.7) becomes voice 15.
  for (size_t i = 0; i < 6; ++i) {
    // Summed from zero in recipe order and in float, because another order could round differently
    // and the comparison is exact.
    float want = 0;
    want += 1.7f * f1[4 * 6 + i];
    want += -0.7f * f1[0 * 6 + i];
    EXPECT_EQ(all[15 * 6 + i], want);
  }
  for (size_t i = 0; i < 4; ++i) {
    float want = 0;
    want += 1.7f * f2[4 * 4 + i];
    want += -0.7f * f2[0 * 4 + i];
    // Voice 15 of the second tensor starts at float 144 + 60 = 204.
    EXPECT_EQ(all[24 * 6 + 15 * 4 + i], want);
  }
  EXPECT_FALSE(fs::exists(pack / "voice.ov-0000000000000001.bin"));
  EXPECT_TRUE(fs::exists(pack / "voices.ov-0000000000000001.bin"));

  // Reused while it is fresh and of the right size.
  std::string marked(b.size(), 'm');
  spit(path, marked);
  fs::last_write_time(path, fs::last_write_time(pack / "voice.bin"));
  EXPECT_EQ(supertonic_style_path(pack.string()), path);
  EXPECT_EQ(slurp(path), marked);
}

TEST(VoiceCache, UnusableStyleFilesAreSpokenAsTheyAre) {
  ov::TempDir dir("fast-cache");
  const fs::path pack = dir.path() / "st";
  fs::create_directories(pack);
  const std::string source = (pack / "voice.bin").string();
  std::vector<float> f1, f2;
  spit(source, style_file(9, f1, f2));  // nine voices: too few to mix
  EXPECT_EQ(supertonic_style_path(pack.string()), source);
  std::string b = style_file(10, f1, f2);
  spit(source, b + "x");  // wrong size
  EXPECT_EQ(supertonic_style_path(pack.string()), source);
  int64_t huge = int64_t(1) << 62;
  // Byte 8 is the second header size. Multiplying 2^62 by ten voices exceeds 64 bits, so a wrapped
  // product must not be taken for a valid size.
  std::memcpy(&b[8], &huge, 8);  // sizes that overflow
  spit(source, b);
  EXPECT_EQ(supertonic_style_path(pack.string()), source);
  spit(source, "short");
  EXPECT_EQ(supertonic_style_path(pack.string()), source);
  EXPECT_EQ(names_in(pack), std::vector<std::string>{"voice.bin"});
}

// Two writers building the same cache at once (the main thread and a loader thread) must
// each write a file of their own: a shared temporary name lets one rename the other's
// half-written file into place.
TEST(VoiceCache, ConcurrentBuildsNeverInstallAHalfWrittenCache) {
  ov::TempDir dir("fast-cache");
  const fs::path pack = dir.path() / "st";
  fs::create_directories(pack);
  std::vector<float> f1, f2;
  // A big style file, so writes take long enough to overlap.
  const int64_t n = 10;
  // The source is about 8 MB and the finished cache 19,201,008 bytes.
  std::vector<float> big1(size_t(n) * 200000, 0.5f), big2(size_t(n) * 10, 0.25f);
  const int64_t h[6] = {n, 1, 200000, n, 1, 10};
  std::string b(reinterpret_cast<const char *>(h), sizeof h);
  b.append(reinterpret_cast<const char *>(big1.data()), big1.size() * 4);
  b.append(reinterpret_cast<const char *>(big2.data()), big2.size() * 4);
  spit(pack / "voice.bin", b);
  const size_t want = 48 + 4 * size_t(n + 14) * (200000 + 10);
  for (int round = 0; round < 6; ++round) {
    // Without this, later rounds would find a fresh cache and build nothing.
    for (const auto &e : fs::directory_iterator(pack))
      if (e.path().filename() != "voice.bin") fs::remove(e.path());
    std::string got[2];
    // Each thread fills its own slot, read only after both joins, so no lock is needed.
    std::thread a([&] { got[0] = supertonic_style_path(pack.string()); });
    std::thread c([&] { got[1] = supertonic_style_path(pack.string()); });
    a.join();
    c.join();
    // Falling back to the source path is accepted; a returned cache must be complete.
    for (const std::string &p : got)
      if (p != (pack / "voice.bin").string()) {
        EXPECT_EQ(fs::file_size(p), want);
      }
    // A leftover temporary with another extension would fail here.
    for (const auto &e : fs::directory_iterator(pack))
      EXPECT_EQ(e.path().extension(), ".bin") << e.path();
  }
}

// A trailing slash is ignored, a folder directly under the root gives an empty string, a bare name
// gives the current folder, and a backslash also separates.
TEST(VoiceCache, ParentFolder) {
  const std::pair<const char *, const char *> cases[] = {
      {"/a/b/voice-fast/", "/a/b"}, {"/a/b/voice-fast", "/a/b"}, {"/voice-fast", ""},
      {"voice-fast", "."},          {"a\\b", "a"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(parent_folder(in), out) << in;
}

}  // namespace
