// Statement endings, the end-rise measurement, the end fall and the drop and calm step.
#include "intonation.h"
#include "post_signals.h"

#include <gtest/gtest.h>

using namespace ovfast;
using namespace posttest;

namespace {

// Synthetic buzzes with a known pitch curve go through the sentence-ending check, the end-rise
// measurement and the two steps that rewrite samples in place, and the results are compared with
// values worked out from that curve. The builders below are shared: one makes a steady or gliding
// tone, one adds 200 ms of silence to it, and one swings the pitch about 150 Hz. Cases that must
// do nothing compare the whole buffer exactly with a copy taken beforehand, so a single altered
// sample fails them.
constexpr int kSr = 24000;

// Whitespace at the very end and closing quotes or brackets after the full stop are passed over,
// but a space between the stop and a closing mark makes the answer false. The order of mixed
// closers matters too: a curly quote followed by » is accepted, the reverse is not. An ellipsis
// after the stop also makes it false.
TEST(StatementEnd, Endings) {
  struct Case {
    const char *text;
    bool want;
  } cases[] = {
      {"It is done.", true},
      {"He said \"go.\"", true},
      {"(as here.) \t\r\n", true},
      {"a list.]'", true},
      {"«Fin.»", true},
      {"\xE2\x80\x9C" "End.\xE2\x80\x9D", true},
      {"End.\xE2\x80\x9D\xC2\xBB", true},
      {"End.\xC2\xBB\xE2\x80\x9D", false},
      {"Really?", false},
      {"And then.\xE2\x80\xA6", false},
      {"Fin. \xC2\xBB", false},
      {"\xC2\xBB", false},
      {"", false},
      {" \"')] ", false},
      {".", true},
  };
  for (const Case &c : cases) EXPECT_EQ(statement_end(c.text), c.want) << c.text;
}

// A buzz steady at `hz` that glides up `semitones` over its last 400 ms.
std::vector<float> glide(int sr, double seconds, double semitones, double hz = 150) {
  return buzz(size_t(seconds * sr), sr, [=](double t) {
    // The max holds the pitch flat until 400 ms before the end, then u climbs from 0 to 1. With 6
    // semitones from 100 Hz the last pitch is 100·2^0.5, about 141.4 Hz. A tone shorter than 400
    // ms starts partway along the glide: at 0.01 s long, u begins at 0.975.
    const double u = std::max(0.0, (t - (seconds - 0.4)) / 0.4);
    return hz * std::exp2(semitones * u / 12);
  });
}

TEST(EndRise, SteadyAndGlidingTones) {
  struct Case {
    int sr;
    double semitones;
    // The result is a slope in semitones per second: 6 semitones over the last 0.4 s is 6 / 0.4 =
    // 15, and a falling glide gives the same figure with a minus sign.
    double want, tol;
  } cases[] = {
      {24000, 0, 0, 1e-6}, {44100, 0, 0, 1e-6}, {16000, 0, 0, 1e-6},
      {24000, 6, 15, 1.5}, {44100, 6, 15, 1.5}, {16000, 6, 15, 1.5}, {24000, -6, -15, 1.5},
  };
  for (const Case &c : cases) {
    // At 100 Hz every analysis hop holds whole periods, so a steady tone measures the same
    // pitch in every frame.
    const std::vector<float> x = glide(c.sr, 2.0, c.semitones, 100);
    EXPECT_NEAR(end_rise(x.data(), x.size(), c.sr), c.want, c.tol) << c.sr << " " << c.semitones;
  }
}

TEST(EndRise, TrailingSilenceIsSkipped) {
  std::vector<float> x = glide(kSr, 1.6, 6);
  // These 4800 zeros would push part of the glide out of a window counted from the end of the
  // buffer, so the slope stays at 15 only if the measurement is anchored to the end of the speech.
  x.resize(x.size() + kSr / 5, 0.0f);
  EXPECT_NEAR(end_rise(x.data(), x.size(), kSr), 15, 1.5);
}

// The comparisons are exact because 0.0 is the answer for "no measurement", not a small slope. A
// null pointer with length 0 must give it as well.
TEST(EndRise, NothingToMeasure) {
  const std::vector<float> silence(kSr * 2, 0.0f), hiss = noise(kSr * 2, 0.3);
  std::vector<float> brief(kSr, 0.0f);  // 10 ms of voice: fewer than 6 voiced frames
  const std::vector<float> b = glide(kSr, 0.01, 6);
  std::copy(b.begin(), b.end(), brief.begin() + kSr / 2);
  const std::vector<float> tiny = glide(kSr, 0.03, 0);
  for (const std::vector<float> *x : std::vector<const std::vector<float> *>{&silence, &hiss, &brief, &tiny})
    EXPECT_EQ(end_rise(x->data(), x->size(), kSr), 0.0);
  EXPECT_EQ(end_rise(nullptr, 0, kSr), 0.0);
}

// Speech of `seconds` followed by 200 ms of silence.
std::vector<float> spoken(double seconds) {
  std::vector<float> x = glide(kSr, seconds, 0);
  x.resize(x.size() + kSr / 5, 0.0f);
  return x;
}

TEST(EndFall, OnlyInsideItsRange) {
  const std::vector<float> x = spoken(1.0), short_take = glide(kSr, 0.4, 0);
  // Falls that are zero, too small, too large, negative or NaN leave the take alone, while 6.0 in
  // the next test is still applied. NaN fails every ordered comparison, so a range check written
  // as two rejections would let it through.
  for (double fall : {0.0, 0.05, 7.0, -3.0, std::nan("")}) {
    std::vector<float> y = x;
    end_fall(y, kSr, fall);
    EXPECT_EQ(y, x) << fall;
  }
  std::vector<float> y = short_take;
  end_fall(y, kSr, 3);
  EXPECT_EQ(y, short_take);
}

TEST(EndFall, LengthensTheLast400msAndKeepsTheSilence) {
  const std::vector<float> x = spoken(1.0);
  const size_t speech = kSr;  // the speech ends here; 4800 silent samples follow
  for (double fall : {3.0, 6.0}) {
    std::vector<float> y = x;
    end_fall(y, kSr, fall);
    // The read position advances by 2^(-fall·u²/12): the span takes ∫ 2^(fall·u²/12) du
    // of its length.
    double stretch = 0;
    // Midpoint rule for the integral above. It gives about 1.061 for a fall of 3 and 1.129 for 6,
    // so the 9600-sample span grows by about 585 and 1230 samples.
    for (int i = 0; i < 100000; ++i) {
      const double u = (i + 0.5) / 100000;
      stretch += std::exp2(fall * u * u / 12) / 100000;
    }
    const double span = 0.4 * kSr;
    const double want = double(x.size()) + span * (stretch - 1);
    EXPECT_NEAR(double(y.size()), want, 3) << fall;
    // The whole growth happens inside the span, so the silence has to reappear shifted by exactly
    // this many samples.
    const size_t grown = y.size() - x.size();
    EXPECT_TRUE(std::equal(x.begin(), x.begin() + long(speech - size_t(span)), y.begin())) << "earlier speech kept";
    EXPECT_TRUE(std::equal(x.begin() + long(speech), x.end(), y.begin() + long(speech + grown))) << "silence kept";
    // The end of speech is lower by about `fall` semitones.
    const double before = pitch_of(x, speech - 1200, speech, kSr);
    const double after = pitch_of(y, speech + grown - 1200, speech + grown, kSr);
    // The last 50 ms include pitches from just before the full fall is reached, so the measured
    // drop comes out a little short of it; the tolerance covers that.
    EXPECT_NEAR(12 * std::log2(after / before), -fall, 0.6) << fall;
  }
}

// 1.5 s of speech whose pitch swings between 120 and 180 Hz, then 200 ms of silence.
std::vector<float> swinging() {
  // Two swings a second make three whole cycles in 1.5 s, spread evenly about 150 Hz, which is why
  // 150 can stand for the median in the checks below.
  std::vector<float> x = buzz(size_t(1.5 * kSr), kSr, [](double t) { return 150 + 30 * std::sin(2 * M_PI * 2 * t); });
  x.resize(x.size() + kSr / 5, 0.0f);
  return x;
}

// Mean distance in semitones of the pitch of 50 ms stretches from 150 Hz.
double pitch_spread(const std::vector<float> &x, size_t from, size_t to) {
  double sum = 0;
  int count = 0;
  // Taking the absolute value keeps excursions above and below 150 Hz from cancelling. The range
  // must hold at least one 1200-sample stretch, or the mean becomes 0 / 0.
  for (size_t at = from; at + 1200 <= to; at += 600, ++count) sum += std::fabs(12 * std::log2(pitch_of(x, at, at + 1200, kSr) / 150));
  return sum / count;
}

TEST(DropAndCalm, WhenItRuns) {
  const std::vector<float> x = swinging();
  struct Case {
    const char *text;
    // A drop or a floor acts only on a statement, while calm also acts on a question. Whatever
    // runs, the number of samples stays the same, unlike with the end fall.
    double drop, calm, floor;
    bool changes;
  } cases[] = {
      {"Is it?", 3, 0, 0, false},
      {"It is.", 0, 0, 0, false},
      {"It is.", 0.05, 0, 0, false},
      {"It is.", 7, 0, 0, false},
      {"It is.", 0, 0.01, 0, false},
      {"It is.", 3, 0, 0, true},
      {"It is.", 0, 0, 4, true},
      {"Is it?", 0, 0, 4, false},
      {"Is it?", 3, 0.2, 0, true},
  };
  for (const Case &c : cases) {
    std::vector<float> y = x;
    drop_and_calm(y, kSr, c.text, c.drop, c.calm, c.floor, false);
    EXPECT_EQ(y.size(), x.size());
    EXPECT_EQ(y != x, c.changes) << c.text << " drop " << c.drop << " calm " << c.calm << " floor " << c.floor;
  }
  const std::vector<float> short_take = glide(kSr, 0.4, 0);
  std::vector<float> y = short_take;
  drop_and_calm(y, kSr, "It is.", 3, 0.3, 0, false);
  EXPECT_EQ(y, short_take);
}

TEST(DropAndCalm, CalmCompressesWithoutDroppingAQuestion) {
  const std::vector<float> x = swinging();
  std::vector<float> y = x;
  drop_and_calm(y, kSr, "Is it?", 3, 0.5, 0, false);
  const size_t speech = size_t(1.5 * kSr);
  const double before = pitch_spread(x, 2400, speech - 2400), after = pitch_spread(y, 2400, speech - 2400);
  // calm 0.5 halves every excursion from the median, in semitones.
  EXPECT_NEAR(after / before, 0.5, 0.15) << before;
  const double was = pitch_of(x, speech - 2400, speech - 1200, kSr);
  // Halving a distance in semitones is a geometric mean with the median: about 125.7 Hz in this
  // stretch should become 150·√(125.7/150), about 137.3 Hz.
  EXPECT_NEAR(pitch_of(y, speech - 2400, speech - 1200, kSr), 150 * std::sqrt(was / 150), 4)
      << "not dropped: only pulled halfway to the median";
}

TEST(DropAndCalm, DropPullsTheEndOfAStatementDown) {
  const std::vector<float> x = spoken(1.5);
  for (bool natural : {false, true}) {
    std::vector<float> y = x;
    drop_and_calm(y, kSr, "It is done.", 3, 0, 0, natural);
    const size_t end = size_t(1.5 * kSr);
    const double start = pitch_of(y, end - size_t(0.45 * kSr), end - size_t(0.4 * kSr), kSr);
    const double last = pitch_of(y, end - 1200, end, kSr);
    EXPECT_NEAR(start, 150, 3) << "the drop starts 450 ms before the end";
    EXPECT_NEAR(12 * std::log2(last / 150), -3, 0.7) << natural;
    // The kept part stops 500 ms before the end, 50 ms ahead of the start of the drop, so changes
    // just before that start are tolerated.
    EXPECT_TRUE(std::equal(x.begin(), x.begin() + long(end - size_t(0.5 * kSr)), y.begin()))
        << "earlier speech untouched";
  }
}

}  // namespace
