// Pitch-range change of a finished take: every voiced stretch moves away from (factor
// above 1) or towards (below 1) the take's median pitch, in proportion to how clearly it
// is voiced, by pitch-synchronous overlap-add. The sample count never changes.
#pragma once

#include <vector>

namespace ovfast {

void psola_range(std::vector<float> &x, int sr, double r);

}  // namespace ovfast
