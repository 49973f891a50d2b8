// The book job dictionary and chapter assembly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "audio/dsp.h"
#include "audio/studio.h"
#include "platform/files.h"
#include "test_audio.h"

namespace ov {
namespace {

// Takes and beds written at this rate match the rate the tests assemble at, so a length in seconds
// converts to an exact sample count: 0.5 s is 22050 samples.
constexpr double kSr = 44100;

// An empty job pins down each default, then a mixed job shows that a value of the wrong type falls
// back to its own default without disturbing its neighbours.
TEST(StudioParseTest, DefaultsAndTypes) {
  {
    const auto [s, chapters] = Studio::parse(Json::object());
    EXPECT_EQ(s.speed, 1);
    EXPECT_TRUE(s.tone.isFlat());
    EXPECT_EQ(s.loudness, -19);
    EXPECT_EQ(s.ceiling, -3);
    EXPECT_FALSE(s.musicPath);
    EXPECT_EQ(s.musicDB, -24);
    EXPECT_EQ(s.duckDB, -9);
    EXPECT_EQ(s.fadeIn, 3);
    EXPECT_EQ(s.fadeOut, 4);
    EXPECT_EQ(s.headMs, 700);
    EXPECT_EQ(s.tailMs, 2000);
    EXPECT_FALSE(s.ambPath);
    EXPECT_EQ(s.ambDB, -26);
    EXPECT_EQ(s.ambFadeIn, 3);
    EXPECT_EQ(s.ambFadeOut, 4);
    EXPECT_TRUE(chapters.empty());
  }
  // Wrong types are planted among good values: the text ceiling gives -3 and the boolean tailMs
  // gives 2000, since true does not pass for a number. The reverse holds for the second item,
  // where tidy given as 1 stays false.
  const auto [s, chapters] = Studio::parse(*parseJson(R"({
    "speed": 1.25, "tone": {"warmth": 0.5}, "loudness": -16, "ceiling": "high",
    "music": {"path": "/m.wav", "volumeDB": -20, "duckDB": -6, "fadeIn": 1, "fadeOut": 2},
    "ambience": {"path": "/a.wav", "volumeDB": -30, "duckDB": -1, "fadeOut": 5},
    "headMs": 500, "tailMs": true,
    "chapters": [{"title": "One", "items": [
      {"path": "/t1.wav", "gapMs": 250, "rate": 1.1, "pitch": -30, "gainDB": 2, "overlapMs": 100,
       "tidy": true, "warmth": 0.2, "clarity": -0.3, "keepGaps": true},
      {"path": 7, "gapMs": "long", "tidy": 1}]},
      {"items": "none"}]
  })"));
  EXPECT_FLOAT_EQ(s.speed, 1.25f);
  EXPECT_FLOAT_EQ(s.tone.warmth, 0.5f);
  EXPECT_EQ(s.tone.clarity, 0);
  EXPECT_EQ(s.loudness, -16);
  EXPECT_EQ(s.ceiling, -3);
  EXPECT_EQ(s.musicPath, "/m.wav");
  EXPECT_EQ(s.musicDB, -20);
  // The ambience also carries a duckDB, of -1; the music's -6 must survive it.
  EXPECT_EQ(s.duckDB, -6);
  EXPECT_EQ(s.fadeIn, 1);
  EXPECT_EQ(s.fadeOut, 2);
  EXPECT_EQ(s.ambPath, "/a.wav");
  EXPECT_EQ(s.ambDB, -30);
  // The ambience dictionary leaves fadeIn out, so this one field keeps its default while fadeOut
  // beside it is taken from the job.
  EXPECT_EQ(s.ambFadeIn, 3);
  EXPECT_EQ(s.ambFadeOut, 5);
  EXPECT_EQ(s.headMs, 500);
  EXPECT_EQ(s.tailMs, 2000);
  ASSERT_EQ(chapters.size(), 2u);
  EXPECT_EQ(chapters[0].title, "One");
  ASSERT_EQ(chapters[0].items.size(), 2u);
  const Studio::Item& a = chapters[0].items[0];
  EXPECT_EQ(a.path, "/t1.wav");
  EXPECT_EQ(a.gapMs, 250);
  EXPECT_FLOAT_EQ(a.rate, 1.1f);
  EXPECT_FLOAT_EQ(a.pitch, -30);
  EXPECT_EQ(a.gainDB, 2);
  EXPECT_EQ(a.overlapMs, 100);
  EXPECT_TRUE(a.tidy);
  EXPECT_FLOAT_EQ(a.warmth, 0.2f);
  EXPECT_FLOAT_EQ(a.clarity, -0.3f);
  EXPECT_TRUE(a.keepGaps);
  const Studio::Item& b = chapters[0].items[1];
  // A path that is not text becomes empty, but the item itself stays in the list.
  EXPECT_EQ(b.path, "");
  EXPECT_EQ(b.gapMs, 400);
  EXPECT_FALSE(b.tidy);
  EXPECT_EQ(chapters[1].title, "");
  EXPECT_TRUE(chapters[1].items.empty());
}

// One element of the wrong kind voids a whole chapter list, so the good chapter before "b" is lost
// too. Empty dictionaries do count as chapters, and a music bed counts only as a dictionary with a
// path that is not empty.
TEST(StudioParseTest, ListsAndBedsThatDoNotCount) {
  struct Case {
    const char* job;
    size_t chapters;
    bool music;
  } cases[] = {
      {R"({"chapters": [1]})", 0, false},
      {R"({"chapters": [{"title": "a"}, "b"]})", 0, false},
      {R"({"chapters": {"title": "a"}})", 0, false},
      {R"({"chapters": [{}, {}], "music": {"path": "", "volumeDB": -3}})", 2, false},
      {R"({"music": "/m.wav"})", 0, false},
      {R"({"music": {"path": "/m.wav"}})", 0, true},
  };
  for (const auto& c : cases) {
    const auto [s, chapters] = Studio::parse(*parseJson(c.job));
    EXPECT_EQ(chapters.size(), c.chapters) << c.job;
    EXPECT_EQ(s.musicPath.has_value(), c.music) << c.job;
    // This also covers the bed with an empty path: its volumeDB of -3 is dropped along with it,
    // and the default stays.
    EXPECT_EQ(s.musicDB, -24) << c.job;
  }
  EXPECT_TRUE(Studio::parse(Json::array()).second.empty());
  // An item list with one element that is not a dictionary counts as no items at all.
  EXPECT_TRUE(Studio::parse(*parseJson(R"({"chapters": [{"items": [{"path": "/a"}, 2]}]})")).second[0].items.empty());
}

// A negative silence is raised to 0, whereas an infinite value is treated as if it had not been
// given and takes the default.
TEST(StudioParseTest, SilencesFromThePageCannotGoWild) {
  const double inf = std::numeric_limits<double>::infinity();
  Json job = {{"headMs", -100}, {"tailMs", inf}, {"speed", -inf}, {"loudness", inf}};
  // The infinite gap takes the default 400. The rate 1e300 is finite as a double, so it is not
  // replaced, but it lies beyond the range of the float that holds it.
  job["chapters"] = Json::array({Json{{"items", Json::array({Json{{"gapMs", inf}, {"rate", 1e300}}})}}});
  const auto [s, chapters] = Studio::parse(job);
  EXPECT_EQ(s.headMs, 0);
  EXPECT_EQ(s.tailMs, 2000);
  EXPECT_EQ(s.speed, 1);
  EXPECT_EQ(s.loudness, -19);
  EXPECT_EQ(chapters[0].items[0].gapMs, 400);
  EXPECT_TRUE(std::isinf(chapters[0].items[0].rate));  // narrowed without overflow
}

class StudioAssemblyTest : public ::testing::Test {
 protected:
  TempDir dir{"studio-test"};

  // A take at the studio's rate, so its length in samples is exact.
  std::string take(const char* name, double seconds, double freq = 220) {
    const fs::path p = dir.path() / name;
    AudioIO::writeWAV(test::sine(freq, 0.4, seconds, kSr), kSr, p, 16);
    return p.string();
  }

  // The default gap of 400 ms is the one the parser gives an item without gapMs, so it adds 17640
  // samples after a take.
  static Studio::Item item(std::string path, double gapMs = 400, double overlapMs = 0) {
    Studio::Item i;
    i.path = std::move(path);
    i.gapMs = gapMs;
    i.overlapMs = overlapMs;
    return i;
  }

  // Builds the chapter directly, bypassing the parser and its checks. The nullopt stands where a
  // caller passes its decoded music bed, so these chapters have no music.
  static Studio::Marked assemble(std::vector<Studio::Item> items, Studio::Settings s = {}) {
    Studio::Chapter c;
    c.items = std::move(items);
    return Studio::chapterAudioMarked(c, s, std::nullopt);
  }
};

// Each take starts at the end of the body so far, and its gap is added after it. An overlap first
// cancels the gap before the take, then backs up further: 61740 - 17640 - 8820 = 35280, which is
// na - 8820. The start stops at 0. The 0.5 s take then ends at 57330, inside the body, which keeps
// its 61740 samples and gains the new gap. An unreadable take adds neither sound nor its gap, so
// the next overlap still cancels the gap of the first take.
TEST_F(StudioAssemblyTest, GapsOverlapsAndMarks) {
  const std::string a = take("a.wav", 1.0), b = take("b.wav", 0.5), missing = (dir.path() / "none.wav").string();
  // 700 / 1000 x 44100 is just under 30870 in binary floating point, and truncates.
  const size_t na = 44100, nb = 22050, head = 30869, tail = 88200, gap = 17640;
  struct Case {
    const char* what;
    std::vector<Studio::Item> items;
    std::vector<size_t> marks;  // samples into the chapter body
    size_t body;
  } cases[] = {
      {"gap", {item(a), item(b)}, {0, na + gap}, na + gap + nb + gap},
      {"negative gap", {item(a, -50), item(b, 0)}, {0, na}, na + nb},
      {"overlap backs over the gap", {item(a), item(b, 400, 200)}, {0, na - 8820}, na + gap + gap},
      {"overlap longer than the chapter", {item(a, 0), item(b, 0, 5000)}, {0, 0}, na},
      {"first take overlapping starts at 0", {item(a, 0, 300)}, {0}, na},
      {"unreadable take keeps its mark", {item(a), item(missing, 1000), item(b, 400, 200)},
       {0, na + gap, na - 8820}, na + gap + gap},
  };
  for (const auto& c : cases) {
    const Studio::Marked m = assemble(c.items);
    ASSERT_EQ(m.samples.size(), head + c.body + tail) << c.what;
    ASSERT_EQ(m.marks.size(), c.marks.size()) << c.what;
    // Marks are offset by the exact 0.7 s of head, not by the truncated 30869 samples; the
    // tolerance of 1e-9 is fine enough to tell the two apart.
    for (size_t i = 0; i < c.marks.size(); ++i)
      EXPECT_NEAR(m.marks[i], double(c.marks[i]) / kSr + 0.7, 1e-9) << c.what << " " << i;
  }
}

// An unreadable take keeps its mark only in a chapter that has some sound. With nothing readable
// the marks are empty as well.
TEST_F(StudioAssemblyTest, NothingReadableOrStoppedGivesNothing) {
  const std::string a = take("a.wav", 0.5);
  EXPECT_TRUE(assemble({item((dir.path() / "none.wav").string())}).marks.empty());
  EXPECT_TRUE(assemble({item((dir.path() / "none.wav").string())}).samples.empty());
  EXPECT_TRUE(assemble({}).samples.empty());
  Studio::Chapter c;
  c.items = {item(a), item(a)};
  int polls = 0;
  // The stop callback answers true at its second poll. The work done by then is discarded, and the
  // count of 2 shows that it is not asked again after saying stop.
  const Studio::Marked m = Studio::chapterAudioMarked(c, {}, std::nullopt, [&] { return ++polls == 2; });
  EXPECT_TRUE(m.samples.empty());
  EXPECT_TRUE(m.marks.empty());
  EXPECT_EQ(polls, 2);
}

TEST_F(StudioAssemblyTest, SpeedAndHeadMoveTheMarks) {
  const std::string a = take("a.wav", 1.0);
  Studio::Settings s;
  s.speed = 0.2f;  // marks use 0.25
  s.headMs = 700;
  const Studio::Marked slow = assemble({item(a), item(a)}, s);
  ASSERT_EQ(slow.marks.size(), 2u);
  EXPECT_NEAR(slow.marks[0], 0.7, 1e-9);
  // The second take starts 1.4 s into the unstretched body, which becomes 5.6 s at speed 0.25, and
  // the head brings it to 6.3 s. The head itself is not stretched.
  EXPECT_NEAR(slow.marks[1], (44100.0 + 17640) / kSr / 0.25 + 0.7, 1e-9);

  s.speed = 2;
  s.headMs = 0;
  s.tailMs = 0;
  const Studio::Marked fast = assemble({item(a), item(a)}, s);
  EXPECT_NEAR(fast.marks[1], (44100.0 + 17640) / kSr / 2, 1e-9);
  // The gap after the last take belongs to the body and is sped up with it: 2 x 61740 samples
  // halve to 61740.
  EXPECT_EQ(fast.samples.size(), size_t((44100.0 + 17640) * 2 / 2));
}

// Settings built by hand never pass through the parser, so the assembly has to bound them itself.
// It treats an infinite gap as none, where the parser would give 400 ms, and a NaN speed as 1.
TEST_F(StudioAssemblyTest, NonsenseSilencesAndSpeedsAreHarmless) {
  const std::string a = take("a.wav", 0.5);
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  Studio::Settings s;
  s.headMs = -300;
  s.tailMs = nan;  // the default 2000
  s.speed = std::nanf("");
  const Studio::Marked m = assemble({item(a, inf), item(a, -inf, 1e300)}, s);
  // Gaps of nothing, the second take backed over the whole first one, no head.
  EXPECT_EQ(m.samples.size(), 22050u + 88200u);
  EXPECT_EQ(m.marks, (std::vector<double>{0, 0}));
  // Huge silences are held to a minute.
  s = {};
  s.headMs = 1e15;
  s.tailMs = 0;
  // Head and gap are each held to 60 s, or 2646000 samples, which with the take makes 5314050.
  EXPECT_EQ(assemble({item(a, 1e12)}, s).samples.size(), size_t(60 * kSr) + 22050 + size_t(60 * kSr));
}

// There is no signal here to bring up to the loudness target, so the result must stay exactly
// zero.
TEST_F(StudioAssemblyTest, SilenceIsNotAmplified) {
  const fs::path p = dir.path() / "silent.wav";
  AudioIO::writeWAV(Samples(44100, 0.0f), kSr, p, 16);
  const Studio::Marked m = assemble({item(p.string())});
  ASSERT_FALSE(m.samples.empty());
  EXPECT_EQ(test::peakOf(m.samples), 0.0f);
}

// A chapter as the page sends it: three spoken takes with gaps and an overlap, a music bed
// decoded by the caller and an ambience bed by path.
TEST_F(StudioAssemblyTest, ChapterJobReachesItsTargets) {
  const fs::path t1 = dir.path() / "t1.wav", t2 = dir.path() / "t2.wav", t3 = dir.path() / "t3.wav";
  ASSERT_TRUE(test::speak(t1, "It was late in the evening when the letter came."));
  ASSERT_TRUE(test::speak(t2, "Nobody in the house dared to open it."));
  ASSERT_TRUE(test::speak(t3, "Then the clock struck nine."));
  const fs::path music = dir.path() / "music.wav", amb = dir.path() / "amb.flac";
  AudioIO::writeWAV(test::sine(330, 0.5, 2.0, kSr), kSr, music);
  // The 132300 noise samples are written as 48000 Hz, so this bed lasts about 2.76 s and has to be
  // converted to the studio rate.
  Samples noise(size_t(3 * kSr));
  uint32_t seed = 12345;
  for (float& v : noise) {
    seed = seed * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly, so the values run from -0.5 to just
    // below 0.5. The fixed seed repeats the same noise on every run.
    v = float(seed >> 8) / float(1 << 24) - 0.5f;
  }
  AudioIO::writeFLAC(noise, 48000, amb);

  Json job = {{"loudness", -20}, {"ceiling", -1}, {"headMs", 500}, {"tailMs", 1000},
              {"music", {{"path", music.string()}, {"volumeDB", -20}}},
              {"ambience", {{"path", amb.string()}, {"volumeDB", -30}}}};
  job["chapters"] = Json::array({Json{{"title", "Night"},
                                      {"items", Json::array({Json{{"path", t1.string()}, {"gapMs", 300}},
                                                             Json{{"path", t2.string()}, {"gapMs", 600}},
                                                             Json{{"path", t3.string()}, {"overlapMs", 250}}})}}});
  const auto [settings, chapters] = Studio::parse(job);
  ASSERT_EQ(chapters.size(), 1u);
  const std::optional<Samples> bed = AudioIO::read(*settings.musicPath, kSr);

  // The length of synthesised speech is not known beforehand, so it is measured, at the studio
  // rate, and the expected positions are built from it.
  const size_t n1 = AudioIO::read(t1, kSr).size(), n2 = AudioIO::read(t2, kSr).size(),
               n3 = AudioIO::read(t3, kSr).size();
  // The 600 ms gap after the second take (26460) is added and then cancelled by the overlap, which
  // backs up a further 250 ms (11025).
  const size_t start2 = n1 + 13230, start3 = start2 + n2 + 26460 - 26460 - 11025;
  // The third take may end before or after the second take's gap does, so the body reaches to the
  // later of the two. The last 17640 is the third take's default gap.
  const size_t body = std::max(start2 + n2 + 26460, start3 + n3) + 17640;

  const Studio::Marked m = Studio::chapterAudioMarked(chapters[0], settings, bed);
  ASSERT_EQ(m.samples.size(), 22050 + body + 44100);
  ASSERT_EQ(m.marks.size(), 3u);
  EXPECT_NEAR(m.marks[0], 0.5, 1e-9);
  EXPECT_NEAR(m.marks[1], 0.5 + double(start2) / kSr, 1e-9);
  EXPECT_NEAR(m.marks[2], 0.5 + double(start3) / kSr, 1e-9);

  EXPECT_NEAR(DSP::loudness(m.samples, kSr), -20, 0.3);
  EXPECT_LE(test::peakOf(m.samples), float(std::pow(10.0, -1.0 / 20)));
  // Head and tail are digital silence; the beds sound in the gap between the takes.
  EXPECT_EQ(test::peakOf(Samples(m.samples.begin(), m.samples.begin() + 22050)), 0.0f);
  EXPECT_EQ(test::peakOf(Samples(m.samples.end() - 44100, m.samples.end())), 0.0f);
  // The window covers samples 6000 to 10000 of a gap 13230 long, so it keeps clear of both takes
  // and only the beds can be heard in it.
  const size_t gapAt = 22050 + n1 + 6000;
  EXPECT_GT(test::rmsOf(m.samples, gapAt, gapAt + 4000), 1e-4);
}

TEST_F(StudioAssemblyTest, BedCacheDecodesOncePerPathAndHoldsFive) {
  // Writing to the same name again changes the file under an unchanged path. The levels compared
  // exactly are powers of two, which 16-bit samples can hold without rounding.
  auto bedFile = [&](const std::string& name, float level) {
    const fs::path p = dir.path() / name;
    AudioIO::writeWAV(Samples(4410, level), kSr, p, 16);
    return p.string();
  };
  const std::string first = bedFile("first.wav", 0.25f);
  ASSERT_EQ(Studio::cachedBed(first, kSr)->at(0), 0.25f);
  bedFile("first.wav", 0.5f);  // a changed file under a cached path is not noticed
  EXPECT_EQ(Studio::cachedBed(first, kSr)->at(0), 0.25f);
  // Five more paths: the cache is emptied on the way, so the first path is decoded afresh.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Studio::cachedBed(bedFile("bed" + std::to_string(i) + ".wav", 0.1f), kSr));
  EXPECT_EQ(Studio::cachedBed(first, kSr)->at(0), 0.5f);
  // A failure is not cached.
  const std::string later = (dir.path() / "later.wav").string();
  // Had this failure been remembered, the same path would still give nothing once the file exists.
  EXPECT_FALSE(Studio::cachedBed(later, kSr));
  bedFile("later.wav", 0.125f);
  EXPECT_EQ(Studio::cachedBed(later, kSr)->at(0), 0.125f);
}

TEST_F(StudioAssemblyTest, ChaptersAssembleSideBySide) {
  // Previews, exports and the book makers assemble on their own queues at once; only the
  // ambience cache is shared.
  const std::string a = take("a.wav", 0.5), b = take("b.wav", 0.3, 330);
  const fs::path amb = dir.path() / "amb.wav";
  AudioIO::writeWAV(test::sine(90, 0.3, 1.0, kSr), kSr, amb, 16);
  Studio::Settings s;
  s.ambPath = amb.string();
  s.tone = Tone(0.2f, 0.1f, 0.3f);
  Studio::Chapter c;
  c.items = {item(a), item(b, 400, 100)};
  c.items[1].rate = 1.2f;
  // This run comes before the threads and leaves the ambience bed in the cache, so they all read
  // the same shared entry.
  const Studio::Marked reference = Studio::chapterAudioMarked(c, s, std::nullopt);
  // Sized before any thread starts, so the vector never reallocates and each thread writes only
  // its own element.
  std::vector<Studio::Marked> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = Studio::chapterAudioMarked(c, s, std::nullopt); });
  // The results may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    // The comparison is exact, sample for sample, so any state leaking between the runs would
    // show.
    EXPECT_EQ(r.samples, reference.samples);
    EXPECT_EQ(r.marks, reference.marks);
  }
}

}  // namespace
}  // namespace ov
