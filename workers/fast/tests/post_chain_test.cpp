// The chain as dispatch runs it: which keys reach which step, and per-source defaults.
#include "post_chain.h"
#include "post_signals.h"

#include <gtest/gtest.h>

using namespace ovfast;
using namespace posttest;

namespace {

constexpr int kSr = 24000;

// Fills the numeric keys alone; a key left out stays absent, which is how a case asks for the
// chain's default.
req keys(std::initializer_list<std::pair<const char *, double>> nums) {
  req r;
  for (const auto &[k, v] : nums) r.nums[k] = v;
  return r;
}

// Takes the signal by value because the chain works in place: the caller keeps the input to
// compare with the result.
std::vector<float> run(const req &r, std::vector<float> x, bool supertonic, bool natural, float drop_floor = 0,
                       const std::string &text = "It is.") {
  chain_input in{r, text, supertonic, natural, drop_floor};
  post_chain(in, x, kSr);
  return x;
}

TEST(PostChain, SourceDefaultsAndKeys) {
  // A steady 3 kHz tone in noise, the kind of narrow line the lines step must find.
  std::vector<float> lined = noise(2 * kSr, 0.05);
  add_sine(lined, kSr, 3000, 0.05);
  std::vector<float> bright(kSr, 0.0f);
  // A strong low tone and a weaker one at 11 kHz, just under the 12 kHz limit of this rate, give
  // the treble cut something to remove.
  add_sine(bright, kSr, 500, 0.3);
  add_sine(bright, kSr, 11000, 0.1);
  // A level 150 Hz pitch for 36000 samples, then 4800 samples of silence, so the voice has a clear
  // end before the buffer does.
  std::vector<float> voiced = buzz(size_t(1.5 * kSr), kSr, [](double) { return 150.0; });
  voiced.resize(voiced.size() + kSr / 5, 0.0f);

  // Gate and low cut off, so each case shows one step alone.
  const req bare = keys({{"gate", 0}, {"lowcut", 0}});
  const req lines_on = keys({{"gate", 0}, {"lowcut", 0}, {"lines", 8}});
  const req treble = keys({{"gate", 0}, {"lowcut", 0}, {"lines", 0}, {"treble", -40}});
  struct Case {
    const char *name;
    const req &r;
    const std::vector<float> &x;
    bool supertonic, natural;
    float drop_floor;
    bool changes;
  } cases[] = {
      {"lines on by default for Kokoro", bare, lined, false, false, 0, true},
      {"lines off by default for Supertonic", bare, lined, true, false, 0, false},
      {"lines off by default for natural", bare, lined, false, true, 0, false},
      {"lines asked of Supertonic", lines_on, lined, true, false, 0, true},
      {"treble for Kokoro", treble, bright, false, false, 0, true},
      {"no treble for Supertonic", treble, bright, true, false, 0, false},
      {"drop floor of a rising natural take", bare, voiced, false, true, 4, true},
      {"no drop floor", bare, voiced, false, true, 0, false},
  };
  for (const Case &c : cases) {
    // The comparison is exact: a step that is off must leave each sample bit for bit, and one that
    // is on must alter at least one.
    const std::vector<float> y = run(c.r, c.x, c.supertonic, c.natural, c.drop_floor);
    EXPECT_EQ(y != c.x, c.changes) << c.name;
  }
}

TEST(PostChain, KeysThatAreNotNumbersCountAsAbsent) {
  std::vector<float> x = noise(kSr, 0.002);
  // The tone fills only the middle half, 0.25 to 0.75 s, which leaves faint noise on both sides
  // for the gate to act on.
  add_sine(x, kSr, 300, 0.3, kSr / 4, 3 * kSr / 4);
  const std::vector<float> plain = run(req{}, x, false, false);
  EXPECT_NE(plain, x) << "the default gate and low cut apply";
  EXPECT_EQ(run(keys({{"gate", std::nan("")}, {"lowcut", std::nan("")}}), x, false, false), plain);
  // With the gate off and the low cut still at its default, a difference from the plain run can
  // come only from the gate.
  EXPECT_NE(run(keys({{"gate", 0}}), x, false, false), plain);
}

TEST(PostChain, SoftClipComesLast) {
  std::vector<float> x(kSr, 0.0f);
  add_sine(x, kSr, 200, 1.5);
  // The input peaks at 1.5. The upper bound shows that nothing after the clip raises the level
  // again, and the lower one that the peak is bent to near full scale rather than turned well
  // down.
  const std::vector<float> y = run(keys({{"gate", 0}, {"lowcut", 0}}), x, false, false);
  float peak = 0;
  for (float v : y) peak = std::max(peak, std::fabs(v));
  EXPECT_LE(peak, 1.0f);
  EXPECT_GT(peak, 0.99f);
}

}  // namespace
