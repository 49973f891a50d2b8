#include "post_chain.h"

namespace ovfast {

// The chain steps are not built into this worker yet: the measurements report nothing
// to retune and the chain hands its input back unchanged.
bool statement_end(const std::string &) { return false; }

double end_rise(const float *, size_t, int) { return 0.0; }

void post_chain(const chain_input &, std::vector<float> &, int) {}

}  // namespace ovfast
