// The voices run directly in ONNX Runtime: the exact phoneme path of the Arabic packs and
// the natural packs. Dispatch calls these once it has decided the request may use them.
#pragma once

#include "ort_binding.h"
#include "worker_state.h"

#include <string>
#include <vector>

namespace ovfast {

// The exact path for a phoneme text; false leaves the output empty and synthesis falls
// back to sherpa-onnx. key names the cache entry, folder the pack.
bool exact_path(fast_worker &w, const std::string &key, const std::string &folder,
                const std::string &ph, int sid, float speed, std::vector<float> &out);

// The natural path; on false the message says why. drop_floor is set for the chain.
bool natural_path(fast_worker &w, const synth_request &s, const std::string &text, float speed,
                  std::vector<float> &out, float &drop_floor, std::string &message);

}  // namespace ovfast
