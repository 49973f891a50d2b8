/*
 * Finds the ONNX Runtime already in the process and wraps the calls the voices need. ort_init has
 * to return true before the session and tensor functions are used, because they call through gOrt
 * without checking it. Runtime failures pass through ort_ok, which reports them and turns them
 * into a bool. parse_tokens and utf8_length are plain text helpers that need no runtime.
 */
#include "ort_binding.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ovfast {

bool gOrtTried = false;
// Once ort_init has returned, this and gEnv are either both set or both null.
const OrtApi *gOrt = nullptr;
OrtEnv *gEnv = nullptr;

namespace {

using get_api_base_fn = const OrtApiBase *(*)();

// Only a runtime that is already loaded counts: a second copy beside the one sherpa-onnx
// uses would split the process between two runtimes.
void *loaded_symbol(const char *library) {
  void *h = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  void *sym = dlsym(h, "OrtGetApiBase");
  dlclose(h);  // drops only the reference that RTLD_NOLOAD added
  return sym;
}

}  // namespace

// Takes over the status: it must not be used afterwards. The message belongs to the status, so it
// is printed before the release.
bool ort_ok(OrtStatus *status) {
  if (!status) return true;
  std::fprintf(stderr, "ovfast: %s\n", gOrt->GetErrorMessage(status));
  gOrt->ReleaseStatus(status);
  return false;
}

bool ort_init() {
  // A failure is remembered too: a runtime loaded after the first call is not noticed.
  if (gOrtTried) return gOrt != nullptr;
  gOrtTried = true;
  // The global scope does not show a library that was opened with local visibility, so the lookups
  // by name follow.
  void *sym = dlsym(RTLD_DEFAULT, "OrtGetApiBase");
  if (!sym) sym = loaded_symbol("libonnxruntime.so");
  if (!sym) sym = loaded_symbol("libonnxruntime.dylib");
  if (!sym) return false;
  const OrtApiBase *base = reinterpret_cast<get_api_base_fn>(sym)();
  if (!base) return false;
  // GetApi returns null when the runtime is too old to offer this API version.
  const OrtApi *api = base->GetApi(17);
  if (!api) return false;
  // Set before the environment exists because ort_ok needs the table to report a failure; it is
  // taken back if that happens.
  gOrt = api;
  if (!ort_ok(gOrt->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "ovfast", &gEnv))) {
    gOrt = nullptr;
    gEnv = nullptr;
    return false;
  }
  return true;
}

OrtSession *ort_session(const std::string &model, int threads) {
  OrtSessionOptions *opts = nullptr;
  if (!ort_ok(gOrt->CreateSessionOptions(&opts))) return nullptr;
  // Failures of these two settings are reported but not fatal: the session is then made with the
  // default.
  ort_ok(gOrt->SetIntraOpNumThreads(opts, threads < 2 ? 1 : threads));
  ort_ok(gOrt->SetSessionGraphOptimizationLevel(opts, ORT_ENABLE_ALL));
  OrtSession *session = nullptr;
  const bool made = ort_ok(gOrt->CreateSessionFromArray(gEnv, model.data(), model.size(), opts, &session));
  gOrt->ReleaseSessionOptions(opts);
  return made ? session : nullptr;
}

std::map<std::string, int64_t> parse_tokens(const std::string &text) {
  std::map<std::string, int64_t> tokens;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The last space is the separator, so a token may itself be a space: "  3" and " 3" both map
    // the space to 3.
    const size_t sp = line.rfind(' ');
    if (sp == std::string::npos || sp + 1 >= line.size()) continue;
    const std::string token = sp == 0 ? std::string(1, ' ') : line.substr(0, sp);
    // The leading-integer rule: digits after an optional sign, anything else reads as 0.
    tokens[token] = std::strtoll(line.c_str() + sp + 1, nullptr, 10);
  }
  return tokens;
}

// at must be inside the text. Lead byte D9 gives 2, or 1 when it is the last byte.
size_t utf8_length(const std::string &s, size_t at) {
  const unsigned char c = static_cast<unsigned char>(s[at]);
  const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(len, s.size() - at);
}

// The runtime wants the size in bytes, and the shape must multiply out to count. out must be
// empty, since a value already held would be overwritten without being released.
bool ort_tensor(OrtMemoryInfo *mem, float *data, size_t count, const int64_t *shape, size_t dims,
                ort_value &out) {
  return ort_ok(gOrt->CreateTensorWithDataAsOrtValue(mem, data, count * sizeof(float), shape, dims,
                                                     ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &out.v));
}

bool ort_tensor(OrtMemoryInfo *mem, int64_t *data, size_t count, const int64_t *shape, size_t dims,
                ort_value &out) {
  return ort_ok(gOrt->CreateTensorWithDataAsOrtValue(mem, data, count * sizeof(int64_t), shape, dims,
                                                     ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &out.v));
}

bool append_float_output(const OrtValue *value, std::vector<float> &out) {
  OrtTensorTypeAndShapeInfo *info = nullptr;
  if (!ort_ok(gOrt->GetTensorTypeAndShape(value, &info))) return false;
  size_t count = 0;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  const bool read = ort_ok(gOrt->GetTensorShapeElementCount(info, &count)) &&
                    ort_ok(gOrt->GetTensorElementType(info, &type));
  // Released before the result is tested, so a failed query does not leak it.
  gOrt->ReleaseTensorTypeAndShapeInfo(info);
  if (!read) return false;
  // Reading any other element type as floats would run past the end of its data.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    std::fputs("ovfast: the model's output is not a float tensor\n", stderr);
    return false;
  }
  // An empty output is a success that appends nothing; natural_say then skips the chunk and its
  // gap.
  if (count == 0) return true;
  void *data = nullptr;
  // The C call takes a non-const value, but the data is just read. It belongs to the value, so it
  // is copied out here.
  if (!ort_ok(gOrt->GetTensorMutableData(const_cast<OrtValue *>(value), &data))) return false;
  const float *f = static_cast<const float *>(data);
  out.insert(out.end(), f, f + count);
  return true;
}

}  // namespace ovfast
