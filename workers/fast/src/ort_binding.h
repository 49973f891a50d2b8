// The worker's binding to ONNX Runtime: the runtime that sherpa-onnx already brought into
// the process, its API table and the one environment every session is made in; and the
// token files that the ONNX voices share.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ovfast {

extern bool gOrtTried;
extern const OrtApi *gOrt;
extern OrtEnv *gEnv;

// True when the API table and the environment exist. Only the first call looks.
bool ort_init();

// True for a null status; otherwise prints "ovfast: <message>" on standard error,
// releases the status and returns false.
bool ort_ok(OrtStatus *status);

// A session over model bytes in memory, with the thread count (at least 1) and every
// graph optimisation; null on failure (reported).
OrtSession *ort_session(const std::string &model, int threads);

// "tokens.txt": per line, the token before the last space and its id after it; an empty
// token is the space; a later line wins.
std::map<std::string, int64_t> parse_tokens(const std::string &text);

// The next UTF-8 character's length from its lead byte, cut short at the end of the text.
size_t utf8_length(const std::string &s, size_t at);

// Owns a value and releases it through the API table.
struct ort_value {
  OrtValue *v = nullptr;
  ort_value() = default;
  ort_value(const ort_value &) = delete;
  ort_value &operator=(const ort_value &) = delete;
  ~ort_value() {
    if (v) gOrt->ReleaseValue(v);
  }
};

// A float tensor over caller-owned data: the data must outlive the value.
bool ort_tensor(OrtMemoryInfo *mem, float *data, size_t count, const int64_t *shape, size_t dims,
                ort_value &out);
bool ort_tensor(OrtMemoryInfo *mem, int64_t *data, size_t count, const int64_t *shape, size_t dims,
                ort_value &out);

// Appends the float samples of a model output; false (reported when the runtime failed)
// for an output that is not a float tensor.
bool append_float_output(const OrtValue *value, std::vector<float> &out);

}  // namespace ovfast
