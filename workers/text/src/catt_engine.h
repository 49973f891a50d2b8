#pragma once
// The CATT diacritizer: the encoder "catt.onnx" and the per-letter classifier "dec.onnx",
// run through ONNX Runtime. Loaded once per process at the first request that names a
// folder holding "catt.onnx"; a failed load is not retried.
#include <onnxruntime_c_api.h>

#include <cstdint>
#include <map>
#include <string>

namespace ot {

struct CattState {
  bool tried = false;
  bool ready = false;
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtSession* encoder = nullptr;
  OrtSession* decoder = nullptr;
  std::string encoderInput;  // the token input, "src"
  std::string encoderMask;
  std::string encoderOutput;
  std::string decoderInput;
  std::string decoderOutput;
  std::map<uint32_t, int32_t> letters;
};

extern CattState C;

// The models under 1000000 and 1000 bytes are taken for an unfinished download.
constexpr size_t kCattEncoderMinBytes = 1000000;
constexpr size_t kCattDecoderMinBytes = 1000;

// Marks C tried and loads it from dir; true when C is ready.
bool loadCatt(const std::string& dir);

// One line with CATT's marks, or the line unchanged when it has no Arabic word or the
// models fail on it.
std::string cattDiacritizeLine(const std::string& text);

}  // namespace ot
