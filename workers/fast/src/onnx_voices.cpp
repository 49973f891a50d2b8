#include "onnx_voices.h"

namespace ovfast {

// ONNX Runtime voices are not built into this worker yet: the exact path always falls
// back to sherpa-onnx, and a natural pack cannot be loaded.
bool ort_init() { return false; }

bool exact_path(fast_worker &, const std::string &, const std::string &, const std::string &, int,
                float, std::vector<float> &out) {
  out.clear();
  return false;
}

bool natural_path(fast_worker &, const synth_request &s, const std::string &, float,
                  std::vector<float> &out, float &drop_floor, std::string &message) {
  out.clear();
  drop_floor = 0;
  message = "pack " + s.model;
  return false;
}

}  // namespace ovfast
