// The motion line of the backdrop check: median, maximum and the jumps it flags.
#include <gtest/gtest.h>

#include <vector>

#include "backdrop_check.h"

namespace ov::publishing {
namespace {

TEST(BackdropMotionLine, SummarisesMedianMaximumAndJumps) {
  std::vector<double> still(359, 0.0);
  std::vector<double> oneJump(359, 0.5);
  oneJump[99] = 9.0;  // frame 100 against frame 99
  std::vector<double> steady(359, 2.0);
  steady[10] = 11.9;  // not above six times the median
  steady[20] = 12.1;
  std::vector<double> manyJumps(359, 0.1);
  for (int k = 0; k < 20; ++k) manyJumps[static_cast<std::size_t>(10 * k)] = 5;

  struct Case {
    const char* design;
    std::vector<double> values;
    std::string line;
  };
  const Case cases[] = {
      {"paper", still, "paper      motion median 0.00 max 0.00  jumps: none"},
      {"rain", oneJump, "rain       motion median 0.50 max 9.00  jumps: 3.33s"},
      {"snow", steady, "snow       motion median 2.00 max 12.10  jumps: 0.70s"},
      {"geometric", manyJumps,
       "geometric  motion median 0.10 max 5.00  jumps: 0.03s 0.37s 0.70s 1.03s 1.37s 1.70s 2.03s 2.37s"},
      {"fireflies-x", {}, "fireflies-x motion median 0.00 max 0.00  jumps: none"},
  };
  for (const Case& c : cases) EXPECT_EQ(motionLine(c.design, c.values), c.line);
}

}  // namespace
}  // namespace ov::publishing
