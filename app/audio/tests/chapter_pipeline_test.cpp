// Chapter assembly runs the book-wide steps as concurrent stages over successive blocks; the
// result must be exactly what the same steps give run one after another over the whole
// chapter on one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "audio/dsp.h"
#include "audio/room_reverb.h"
#include "audio/studio.h"
#include "audio/tone_eq.h"
#include "platform/files.h"
#include "test_audio.h"

namespace ov {
namespace {

constexpr double kSr = 44100;

// Lengths are clamped to between 0 and 60 seconds and cut to whole samples, so 500 ms is 22050
// samples and a negative length is none. The marks depend on the same rounding in the assembly
// under test.
size_t silence(double ms) { return size_t(std::clamp(ms, 0.0, 60000.0) / 1000 * kSr); }

// The chapter the slow way: every take in order, then each book-wide step over the whole
// buffer in turn, with the studio's public sample functions.
Studio::Marked wholeChapter(const Studio::Chapter& chapter, const Studio::Settings& s,
                            const std::optional<Samples>& bed) {
  Samples out;
  std::vector<size_t> starts;
  // Silence added after the last readable take; an overlap has to step back over it to reach the
  // sound itself.
  size_t lastGap = 0;
  for (const Studio::Item& item : chapter.items) {
    Samples take;
    try {
      take = AudioIO::read(item.path, kSr);
    } catch (const std::exception&) {
      // An unreadable take still gets a mark, which keeps marks in step with items, but it adds no
      // samples and no gap and leaves lastGap alone. In chapter() the 800 ms after missing.wav
      // therefore never appear.
      starts.push_back(out.size());
      continue;
    }
    // The order counts: tidying sees the take at its recorded level, and the gain comes before
    // speed, pitch and tone are applied.
    if (item.tidy) take = DSP::tidy(take, kSr, !item.keepGaps);
    if (std::fabs(item.gainDB) > 0.05) DSP::gain(take, item.gainDB);
    take = DSP::render(take, kSr, item.rate, item.pitch, Tone(item.warmth, item.clarity, 0));
    const size_t gap = silence(item.gapMs);
    if (item.overlapMs > 0 && !out.empty()) {
      // The overlap is measured from the end of the previous sound, not from the end of its
      // silence. After a 500 ms gap, an overlap of 350 ms goes back 850 ms, so the new take starts
      // 350 ms before the earlier one ends.
      const size_t back = lastGap + silence(item.overlapMs);
      // An overlap that reaches further back than the chapter is long starts at 0, because the
      // unsigned subtraction would wrap.
      const size_t start = out.size() > back ? out.size() - back : 0;
      // The buffer only grows. A short take that ends inside the earlier sound leaves the length
      // as it is, and the following gap is added after the longer of the two.
      if (start + take.size() > out.size()) out.resize(start + take.size(), 0.0f);
      for (size_t i = 0; i < take.size(); ++i) out[start + i] += take[i];
      starts.push_back(start);
    } else {
      starts.push_back(out.size());
      out.insert(out.end(), take.begin(), take.end());
    }
    out.resize(out.size() + gap, 0.0f);
    lastGap = gap;
  }
  Studio::Marked m;
  // With no samples at all the marks are dropped as well, even if unreadable takes had added some.
  if (out.empty()) return m;
  const double speed = std::clamp(double(s.speed), 0.25, 32.0);
  // Marks are taken before the book speed and the head silence are applied, so both are worked in
  // here: a take starting at sample 44100, at speed 2 with a head of 300 ms, is marked at 0.5 +
  // 0.3 = 0.8 s.
  for (size_t st : starts) m.marks.push_back(double(st) / kSr / speed + s.headMs / 1000);
  out = DSP::render(out, kSr, s.speed, 0, s.tone);
  if (bed) DSP::mixBedInPlace(out, *bed, kSr, s.musicDB, s.duckDB, s.fadeIn, s.fadeOut);
  if (s.ambPath) DSP::mixBedInPlace(out, AudioIO::read(*s.ambPath, kSr), kSr, s.ambDB, -4, s.ambFadeIn, s.ambFadeOut);
  // Loudness is measured after both beds are mixed in and before the head and tail are added, so
  // it covers the music but not the outer silence.
  const double level = DSP::loudness(out, kSr);
  // Near silence is left alone, since reaching the target would take an enormous gain. A chapter
  // measured at -20 with a target of -12 is raised by 8 dB.
  if (level > -69) DSP::gain(out, s.loudness - level);
  // The limiter comes after the gain because the gain can push peaks over the ceiling.
  DSP::limit(out, kSr, s.ceiling);
  m.samples.assign(silence(s.headMs), 0.0f);
  m.samples.insert(m.samples.end(), out.begin(), out.end());
  m.samples.resize(m.samples.size() + silence(s.tailMs), 0.0f);
  return m;
}

class ChapterPipelineTest : public ::testing::Test {
 protected:
  TempDir dir{"chapter-pipeline-test"};

  // Speech-like takes at the workers' 24000 Hz: a gliding tone with noise and a pause, loud
  // enough that the limiter has work to do.
  std::string take(const std::string& name, double seconds, double freq, uint32_t seed) {
    constexpr double rate = 24000;
    Samples s(size_t(seconds * rate));
    for (size_t i = 0; i < s.size(); ++i) {
      const double t = double(i) / rate;
      // Unsigned arithmetic wraps by definition, so a given seed yields the same noise on every
      // run. The chapter and the expected result are then built from identical takes.
      seed = seed * 1664525u + 1013904223u;
      // The upper 24 bits give a value from 0 up to 1, which is shifted and scaled to about ±0.05.
      const double noise = (double(seed >> 8) / double(1 << 24) - 0.5) * 0.1;
      // The pause starts 40% into the take and lasts half a second: 0.8 to 1.3 s in a two-second
      // take. In a take of 0.3 s it runs from 0.12 s to the end.
      const bool pause = t > seconds * 0.4 && t < seconds * 0.4 + 0.5;
      // With time squared in the phase, the pitch rises by 0.4 of freq per second, so a 180 Hz
      // take ends near 324 Hz after two seconds. Tone and noise together peak at about 0.75.
      s[i] = pause ? 0.0f : float(0.7 * std::sin(2 * std::numbers::pi * freq * (1 + 0.2 * t) * t) + noise);
    }
    const auto p = dir.path() / name;
    AudioIO::writeWAV(s, rate, p, 16);
    return p.string();
  }

  Studio::Chapter chapter() {
    const std::string a = take("a.wav", 2.0, 180, 1), b = take("b.wav", 1.5, 240, 2), c = take("c.wav", 2.5, 150, 3);
    Studio::Chapter ch;
    auto add = [&](const std::string& path, double gapMs) {
      Studio::Item i;
      i.path = path;
      i.gapMs = gapMs;
      ch.items.push_back(i);
      // The pointer is good only until the next add, which may move the items, so it is used
      // before then.
      return &ch.items.back();
    };
    add(a, 300);
    add(b, 500)->rate = 1.15f;
    add((dir.path() / "missing.wav").string(), 800);
    add(c, 400)->overlapMs = 350;
    Studio::Item* tidy = add(a, 200);
    tidy->tidy = true;
    tidy->pitch = 120;
    tidy->warmth = 0.4f;
    add(b, 600)->gainDB = 4;
    add(c, 0)->overlapMs = 900;  // starts inside the previous take
    return ch;
  }

  std::string bedFile(const std::string& name, double seconds, double freq) {
    const auto p = dir.path() / name;
    AudioIO::writeWAV(test::sine(freq, 0.4, seconds, kSr), 48000, p, 16);
    return p.string();
  }
};

// Each step carries its state from one block to the next: fed in uneven pieces (around the
// loudness meter's hop and block, and the pipeline's block) it gives the whole-buffer result.
TEST(ChapterStepsTest, PiecesEqualOneCall) {
  Samples x = test::sine(150, 0.6, 6.0, kSr);
  uint32_t seed = 9;
  for (size_t i = 0; i < x.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Every third run of 30000 samples becomes noise, starting with the first, so level and
    // spectrum change abruptly in the middle of pieces.
    if ((i / 30000) % 3 == 0) x[i] = float(seed >> 8) / float(1 << 24) - 0.5f;
  }
  const size_t sizes[] = {1, 7, 4409, 4410, 4411, 17639, 17641, 65536, 100000};
  // The signal is taken by value, so each step starts from an untouched copy of x.
  const auto inPieces = [&](Samples s, const std::function<void(float*, size_t, size_t)>& step) {
    size_t k = 0;
    for (size_t at = 0; at < s.size(); ++k) {
      // The sizes are used in turn and then again from the start. They add up to 214054, so the
      // 264600 samples of x need a second round, which ends in a cut piece of 2028.
      const size_t n = std::min(sizes[k % std::size(sizes)], s.size() - at);
      step(s.data() + at, n, at);
      at += n;
    }
    return s;
  };
  const size_t n = x.size();

  {
    Samples want = x;
    const double warmth = 0.3f, clarity = 0.2f;
    // The three filters run in the order and with the gains that the chain has to reproduce. The
    // results are compared exactly, so even a different order of float operations could show.
    ToneEQ::filterInPlace(want, ToneEQ::lowShelf(kSr, 180, 4 * warmth));
    ToneEQ::filterInPlace(want, ToneEQ::peaking(kSr, 3500, 1.2, 4 * clarity));
    ToneEQ::filterInPlace(want, ToneEQ::highShelf(kSr, 9000, 2 * clarity - 1.5 * warmth));
    ToneEQ::Chain eq(kSr, Tone(0.3f, 0.2f, 0));
    EXPECT_TRUE(inPieces(x, [&](float* p, size_t k, size_t) { eq.process(p, k); }) == want) << "tone";
  }
  {
    Samples want = x;
    smallRoom(want, kSr, 9);
    SmallRoom room(kSr, 9);
    EXPECT_TRUE(inPieces(x, [&](float* p, size_t k, size_t) { room.process(p, k); }) == want) << "room";
  }
  {
    const Samples bed = test::sine(330, 0.5, 0.7, kSr);
    Samples want = x;
    DSP::mixBedInPlace(want, bed, kSr, -20, -9, 1.5, 2.5);
    DSP::BedMixer mixer(bed, kSr, -20, -9, 1.5, 2.5);
    // The length is told only to pieces within the fade-out's reach of the end.
    const Samples got = inPieces(
        x, [&](float* p, size_t k, size_t at) { mixer.process(p, k, at + k + mixer.fadeOutLength() <= n ? 0 : n); });
    EXPECT_TRUE(got == want) << "bed";
  }
  {
    Samples want = x;
    DSP::edgeFades(want.data(), n, 0, n, kSr);
    EXPECT_TRUE(inPieces(x, [&](float* p, size_t k, size_t at) { DSP::edgeFades(p, k, at, n, kSr); }) == want)
        << "edge fades";
  }
  // 17640 samples are 400 ms, one full loudness block; one sample more and the whole signal cover
  // the cases beyond it.
  for (size_t len : {size_t(17640), size_t(17641), n}) {
    const Samples part(x.begin(), x.begin() + std::ptrdiff_t(len));
    DSP::LoudnessMeter meter(kSr);
    inPieces(part, [&](float* p, size_t k, size_t) {
      Samples w(k);
      // The weighted samples go to a separate buffer, so the signal itself stays unchanged, and
      // each piece is weighed before it is added.
      meter.weigh(p, w.data(), k);
      meter.add(w.data(), k);
    });
    EXPECT_EQ(meter.result(), DSP::loudness(part, kSr)) << len;
  }
}

TEST_F(ChapterPipelineTest, StagedAssemblyEqualsWholeBufferSteps) {
  const Studio::Chapter ch = chapter();
  const std::string amb = bedFile("amb.wav", 1.3, 70);
  const std::optional<Samples> music = test::sine(330, 0.5, 2.1, kSr);

  struct Case {
    const char* what;
    float speed;
    Tone tone;
    bool beds;
    double fadeOut;  // seconds; longer than the chapter reaches every sample
  } cases[] = {
      {"everything", 1, Tone(0.3f, 0.2f, 0.25f), true, 4},
      {"book speed", 1.1f, Tone(0.3f, -0.2f, 0.4f), true, 3},
      {"slow book", 0.9f, Tone(), true, 2},
      {"tone without room", 1, Tone(-0.5f, 0.6f, 0), true, 4},
      {"plain", 1, Tone(), false, 4},
      {"fade longer than the chapter", 1, Tone(0, 0, 0.3f), true, 500},
  };
  for (const auto& c : cases) {
    Studio::Settings s;
    s.speed = c.speed;
    s.tone = c.tone;
    // A loud target under a low ceiling makes the limiter work hard, so a difference in its state
    // between blocks would show in the samples.
    s.loudness = -12;
    s.ceiling = -6;
    s.headMs = 300;
    s.tailMs = 500;
    s.fadeIn = 1.5;
    s.fadeOut = c.fadeOut;
    s.ambFadeOut = c.fadeOut;
    if (c.beds) s.ambPath = amb;
    const std::optional<Samples> bed = c.beds ? music : std::nullopt;
    const Studio::Marked want = wholeChapter(ch, s, bed);
    const Studio::Marked got = Studio::chapterAudioMarked(ch, s, bed);
    // Two empty results would compare as equal, so the chapter must first prove to be more than
    // 4.5 s long.
    ASSERT_GT(want.samples.size(), 200000u) << c.what;
    ASSERT_EQ(got.samples.size(), want.samples.size()) << c.what;
    // Equality is exact, with no tolerance: splitting the work into stages and blocks must not
    // alter a single sample.
    EXPECT_TRUE(got.samples == want.samples) << c.what;
    EXPECT_EQ(got.marks, want.marks) << c.what;
  }
}

TEST_F(ChapterPipelineTest, ShortChaptersEqualWholeBufferSteps) {
  // Shorter than one loudness block, than the fades, than the room's tail.
  for (double seconds : {0.05, 0.3, 0.41, 1.2}) {
    Studio::Chapter ch;
    Studio::Item i;
    i.path = take("short.wav", seconds, 200, 7);
    i.gapMs = 0;
    ch.items = {i};
    Studio::Settings s;
    s.tone = Tone(0.2f, 0.2f, 0.3f);
    s.ambPath = bedFile("amb.wav", 0.2, 90);
    const Studio::Marked want = wholeChapter(ch, s, test::sine(330, 0.5, 0.7, kSr));
    const Studio::Marked got = Studio::chapterAudioMarked(ch, s, test::sine(330, 0.5, 0.7, kSr));
    EXPECT_TRUE(got.samples == want.samples) << seconds;
  }
}

TEST_F(ChapterPipelineTest, StoppingMidwayGivesNothingAndCanRunAgain) {
  Studio::Chapter ch = chapter();
  for (int i = 0; i < 3; ++i) ch.items.insert(ch.items.end(), ch.items.begin(), ch.items.begin() + 7);
  Studio::Settings s;
  s.tone = Tone(0.3f, 0.2f, 0.25f);
  s.ambPath = bedFile("amb.wav", 1.3, 70);
  for (int stopAt : {1, 9, 20, 28}) {
    // The counter is atomic because the callback may be asked from a thread other than the test's.
    std::atomic<int> polls = 0;
    // The callback answers true once, at the chosen poll. Any later poll would push the count past
    // stopAt and fail the check below, so assembly must not ask again after being told to stop.
    const Studio::Marked m = Studio::chapterAudioMarked(ch, s, std::nullopt, [&] { return ++polls == stopAt; });
    EXPECT_TRUE(m.samples.empty()) << stopAt;
    EXPECT_TRUE(m.marks.empty()) << stopAt;
    EXPECT_EQ(polls, stopAt);
  }
  // A full run after the stopped ones must still match, which shows that they left no state
  // behind.
  EXPECT_TRUE(Studio::chapterAudioMarked(ch, s, std::nullopt).samples == wholeChapter(ch, s, std::nullopt).samples);
}

}  // namespace
}  // namespace ov
