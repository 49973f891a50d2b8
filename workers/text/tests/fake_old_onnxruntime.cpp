// A stand-in for an ONNX Runtime too old for the API table the CATT engine asks for: its
// entry point exists, but it offers no table of that version.
#include <onnxruntime_c_api.h>

namespace {

const OrtApi* ORT_API_CALL noApi(uint32_t) NO_EXCEPTION { return nullptr; }
const char* ORT_API_CALL version() NO_EXCEPTION { return "1.0.0"; }

const OrtApiBase kBase = {noApi, version};

}  // namespace

extern "C" ORT_EXPORT const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION { return &kBase; }
