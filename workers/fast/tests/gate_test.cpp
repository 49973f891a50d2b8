// The gate with its margins, kept tail and final-burst splice; the pause limit; the soft clip.
#include "gate.h"
#include "post_signals.h"

#include <gtest/gtest.h>

using namespace ovfast;
using namespace posttest;

namespace {

constexpr int kSr = 24000;
constexpr size_t kW = 240;  // one 10 ms window

// A take laid out in windows: words are loud noise (RMS about 0.17), anything else holds
// a constant level so the gain the gate applied can be read back sample by sample.
struct stretch {
  size_t windows;
  double level;  // < 0: a word of noise with that negated amplitude
};

std::vector<float> layout(std::initializer_list<stretch> parts, uint32_t seed = 1) {
  std::vector<float> x;
  for (const stretch &p : parts) {
    if (p.level < 0) {
      const std::vector<float> word = noise(p.windows * kW, -p.level, seed++);
      x.insert(x.end(), word.begin(), word.end());
    } else {
      x.insert(x.end(), p.windows * kW, float(p.level));
    }
  }
  return x;
}

constexpr double kWord = -0.3;

// The gain the gate applied to sample i of a stretch of constant level.
double gain_at(const std::vector<float> &in, const std::vector<float> &out, size_t i) { return out[i] / in[i]; }

TEST(Gate, InnerPausesFrom150msAreGated) {
  for (size_t q : {14u, 15u, 20u}) {
    const std::vector<float> x = layout({{50, kWord}, {q, 0.001}, {50, kWord}});
    std::vector<float> y = x;
    gate(y, kSr, "a b.", false, gate_settings{});
    if (q < 15) {
      EXPECT_EQ(y, x) << q;
      continue;
    }
    // Ramps of 600 samples: down from 3 windows into the run, up to 3 windows before its end.
    const size_t a = (50 + 3) * kW, b = (50 + q - 3) * kW;
    for (size_t i = 50 * kW; i < (50 + q) * kW; ++i) {
      const double down = i < a ? 0 : std::min(double(i - a) / 600, 1.0);
      const double up = i >= b ? 0 : std::min(double(b - i) / 600, 1.0);
      ASSERT_NEAR(gain_at(x, y, i), 1 - std::min(down, up), 1e-6) << q << " at " << i;
    }
    EXPECT_TRUE(std::equal(x.begin(), x.begin() + 50 * kW, y.begin())) << "words untouched";
    EXPECT_TRUE(std::equal(x.end() - 50 * kW, x.end(), y.end() - 50 * kW));
  }
}

TEST(Gate, LeadingSilenceIsClosedFromItsFirstSample) {
  const std::vector<float> x = layout({{20, 0.001}, {60, kWord}});
  std::vector<float> y = x;
  gate(y, kSr, "word", false, gate_settings{});
  const size_t b = (20 - 3) * kW;
  for (size_t i = 0; i < 20 * kW; ++i)
    ASSERT_NEAR(gain_at(x, y, i), i >= b ? 1.0 : 1 - std::min(double(b - i) / 600, 1.0), 1e-6) << i;
}

TEST(Gate, TrailingSilenceKeepsItsTailThenFades) {
  struct Case {
    double tail_level;
    size_t kept;  // windows
  } cases[] = {
      {0.004, 12},  // above a quarter of the threshold: the whole 120 ms
      {0.001, 3},   // below it: cut short from the third window on
  };
  for (const Case &c : cases) {
    const std::vector<float> x = layout({{50, kWord}, {40, c.tail_level}});
    std::vector<float> y = x;
    gate(y, kSr, "word", false, gate_settings{});
    const size_t a = (50 + c.kept) * kW;
    for (size_t i = 50 * kW; i < x.size(); ++i)
      ASSERT_NEAR(gain_at(x, y, i), 1 - std::min(i < a ? 0.0 : double(i - a) / 1440, 1.0), 1e-6)
          << c.tail_level << " at " << i;
  }
}

TEST(Gate, SoftMarginsFollowTheDecayIntoAPause) {
  // The pause starts with a decay; the soft margin keeps it open until it falls below
  // a quarter of the threshold (window 6 of the run).
  const auto x = layout({{50, kWord}, {1, 0.008}, {1, 0.007}, {1, 0.006}, {1, 0.005}, {1, 0.004}, {1, 0.003},
                         {20, 0.001}, {50, kWord}});
  struct Case {
    bool natural, softgate;
    size_t margin;
  } cases[] = {{false, false, 3}, {false, true, 6}, {true, false, 6}};
  for (const Case &c : cases) {
    std::vector<float> y = x;
    gate_settings g;
    g.soft = c.softgate;
    gate(y, kSr, "a b", c.natural, g);
    const size_t a = (50 + c.margin) * kW;
    EXPECT_NEAR(gain_at(x, y, a - 1), 1.0, 1e-6) << c.margin;
    EXPECT_NEAR(gain_at(x, y, a + 300), 0.5, 1e-6) << c.margin;
  }
}

TEST(Gate, FinalStopBurstOfANaturalPackIsKeptAndTheGapShortened) {
  // A vowel, 300 ms of closure, a faint 20 ms release burst (below the gate's threshold),
  // then silence.
  const auto x = layout({{50, kWord}, {30, 0}, {2, -0.01}, {10, 0}});
  const size_t burst = 80 * kW;
  struct Case {
    const char *text;
    bool natural;
    size_t removed;  // samples
    bool burst_kept;
  } cases[] = {
      {"Please stop.", true, 19 * kW, true},  // the gap after the 30 ms tail goes from 27 windows to 8
      {"Let it go.", true, 0, false},
      {"Please stop.", false, 0, false},
  };
  for (const Case &c : cases) {
    std::vector<float> y = x;
    gate(y, kSr, c.text, c.natural, gate_settings{});
    ASSERT_EQ(y.size(), x.size() - c.removed) << c.text;
    const size_t at = burst - c.removed;
    if (c.burst_kept) {
      EXPECT_NEAR(rms(y, at, at + 2 * kW), rms(x, burst, burst + 2 * kW), 1e-6) << c.text;
      EXPECT_TRUE(std::equal(x.begin(), x.begin() + 50 * kW, y.begin()));
    } else {
      EXPECT_EQ(rms(y, at, at + 2 * kW), 0.0) << c.text;
    }
  }
}

TEST(Gate, LeftAlone) {
  const std::vector<float> x = layout({{20, 0.001}, {50, kWord}, {20, 0.001}, {50, kWord}, {20, 0.001}});
  for (double db : {0.0, -10.0, std::nan("")}) {
    std::vector<float> y = x;
    gate_settings g;
    g.gate = db;
    gate(y, kSr, "a", true, g);
    EXPECT_EQ(y, x) << db;
  }
  const std::vector<float> brief = layout({{5, 0.001}, {10, kWord}, {5, 0.001}});  // 200 ms
  std::vector<float> y = brief;
  gate(y, kSr, "a", false, gate_settings{});
  EXPECT_EQ(y, brief);
}

TEST(Gate, ExtremeSettingsNeverFail) {
  const auto x = layout({{20, 0.001}, {50, kWord}, {30, 0.001}, {50, kWord}, {30, 0}, {2, -0.01}, {10, 0}});
  struct Case {
    double gate, run, margin, ramp, tail, fade;
  } cases[] = {
      {26, 1e300, 1e300, 1e300, 1e300, 1e300},
      {26, -1e300, -1e300, -1e300, -1e300, -1e300},
      {1e300, 150, 30, 25, 120, 60},
      {26, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    std::vector<float> y = x;
    gate(y, kSr, "stop.", true, gate_settings{c.gate, c.run, c.margin, c.ramp, c.tail, c.fade, true});
    EXPECT_LE(y.size(), x.size());
    for (float v : y) ASSERT_TRUE(std::isfinite(v));
  }
  for (double max_ms : {1e300, 1e-300}) {
    std::vector<float> y = x;
    pause_limit(y, kSr, max_ms);
    EXPECT_LE(y.size(), x.size());
  }
}

TEST(Gate, StopConsonantEndings) {
  struct Case {
    const char *text;
    bool stop;
  } cases[] = {
      {"Please stop.", true}, {"Let it go.", false}, {"bad", true}, {"BIG!", true}, {"walk?\xE2\x80\x9D", true},
      {"a cat\xE2\x80\xA6", true}, {"make", true}, {"the tube", true}, {"ke", false}, {"the", false},
      {"more", false}, {"", false}, {"...", false}, {"kab \xC2\xBB", true},
      {"\xD9\x83\xD8\xAA\xD8\xA8", true},              // كتب
      {"\xD9\x83\xD8\xAA\xD8\xA8\xD9\x92", true},      // كتبْ: the letter under the sukun
      {"\xD9\x83\xD8\xAA\xD8\xA8\xD9\x8E", false},     // كتبَ: ends on a vowel mark
      {"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85\xD8\x9F", false},  // سلام؟
      {"\xD9\x87\xD9\x84 \xD8\xAA\xD8\xAD\xD9\x82\xD9\x82\xD8\x8C", true},  // ends in ق then ،
      {"ab\xE0", false},  // a cut sequence decodes to what was read: not a letter we stop on
  };
  for (const Case &c : cases) EXPECT_EQ(ends_with_stop(c.text), c.stop) << c.text;
}

TEST(PauseLimit, LongPausesInsideSpeechAreShortened) {
  const auto take = [](size_t pause_windows) {
    return layout({{100, 0}, {50, kWord}, {pause_windows, 0}, {50, kWord}, {100, 0}});
  };
  // P = 9600 samples, crossfade 192: a pause is cut when longer than 9984 samples, down to
  // P minus the crossfade.
  struct Case {
    size_t pause;  // windows
    double max_ms;
    size_t removed;
  } cases[] = {
      {100, 400, 24000 - 9600 + 192},
      {41, 400, 0},
      {42, 400, 10080 - 9600 + 192},
      {100, 0, 0},
      {100, -5, 0},
  };
  for (const Case &c : cases) {
    const std::vector<float> x = take(c.pause);
    std::vector<float> y = x;
    pause_limit(y, kSr, c.max_ms);
    ASSERT_EQ(y.size(), x.size() - c.removed) << c.pause << " " << c.max_ms;
    const size_t edge = 150 * kW;  // leading silence and first word; the same at the end
    EXPECT_TRUE(std::equal(x.begin(), x.begin() + long(edge), y.begin()));
    EXPECT_TRUE(std::equal(x.end() - long(edge), x.end(), y.end() - long(edge)));
  }
  std::vector<float> brief = noise(4 * kW - 1, 0.3), same = brief;
  pause_limit(brief, kSr, 400);
  EXPECT_EQ(brief, same);
}

TEST(SoftClip, BendsPeaksAbove09) {
  struct Case {
    float in, out;
  } cases[] = {{1.2f, 0.99951f}, {-0.95f, -0.94621f}, {0.9f, 0.9f}, {-0.9f, -0.9f}, {0.5f, 0.5f}, {0, 0}, {50, 1.0f}};
  std::vector<float> x;
  for (const Case &c : cases) x.push_back(c.in);
  soft_clip(x);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], cases[i].out, 1e-5) << cases[i].in;
}

}  // namespace
