// A stand-in for an ONNX Runtime that speaks on standard output when it is asked for its API
// (through stdio and through the descriptor itself, as libraries do), then offers no table of
// the version the worker asks for.
#include <onnxruntime_c_api.h>
#include <unistd.h>

#include <cstdio>

namespace {

const OrtApi* ORT_API_CALL noApi(uint32_t) NO_EXCEPTION {
  std::printf("onnxruntime: a warning on standard output\n");
  std::fflush(stdout);
  return nullptr;
}
const char* ORT_API_CALL version() NO_EXCEPTION { return "1.0.0"; }

const OrtApiBase kBase = {noApi, version};

}  // namespace

extern "C" ORT_EXPORT const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION {
  static const char kWord[] = "onnxruntime: loaded\n";
  if (::write(STDOUT_FILENO, kWord, sizeof kWord - 1) < 0) return &kBase;
  return &kBase;
}
