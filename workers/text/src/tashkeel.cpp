#include "tashkeel.h"

#include "worker_state.h"

namespace ot {

// No diacritization engine is built into this worker yet: every folder is answered as one
// that holds neither the CATT models nor the Shakkala weights.
void tashkeel(const JValue& /*req*/, const std::string& id) { writeError(id, "model"); }

}  // namespace ot
