/*
 * Runs the CATT encoder and decoder through ONNX Runtime to pick a mark class for each letter of a
 * line. loadCatt must succeed first: it reads both model files, finds the runtime, then creates
 * the environment, the sessions and the tensor names, in that order, and keeps them in the shared
 * state C. cattDiacritizeLine then leaves the splitting and merging of text to cattDiacritize and
 * passes it classifyWindow, which sends one window of tokens through both sessions. A failed
 * runtime call ends the current step with false.
 */
#include "catt_engine.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "catt_text.h"
#include "onnx_runtime.h"
#include "read_all.h"
#include "worker_state.h"

namespace ot {

CattState C;

namespace {

// A name of a session's input or output; the allocator's copy is freed at once.
bool fetchName(const OrtApi* api, OrtSession* session, bool input, size_t index, std::string& out) {
  OrtAllocator* alloc = nullptr;
  if (!ortOk(api, api->GetAllocatorWithDefaultOptions(&alloc))) return false;
  char* name = nullptr;
  OrtStatus* st = input ? api->SessionGetInputName(session, index, alloc, &name)
                        : api->SessionGetOutputName(session, index, alloc, &name);
  if (!ortOk(api, st)) return false;
  out = name ? name : "";
  // The name has to go back to the allocator that made it, after it was copied into out.
  return ortOk(api, api->AllocatorFree(alloc, name));
}

bool createSessions(const std::string& encoderBytes, const std::string& decoderBytes) {
  const OrtApi* api = C.api;
  OrtSessionOptions* opts = nullptr;
  if (!ortOk(api, api->CreateSessionOptions(&opts))) return false;
  // The chain stops at the first failure, and the options are released either way. The thread
  // count is held to 1 through 4, so 0 becomes 1 and 16 becomes 4.
  bool ok = ortOk(api, api->SetIntraOpNumThreads(opts, std::clamp(gThreads, 1, 4))) &&
            ortOk(api, api->SetSessionGraphOptimizationLevel(opts, ORT_ENABLE_ALL)) &&
            ortOk(api, api->CreateSessionFromArray(C.env, encoderBytes.data(), encoderBytes.size(), opts, &C.encoder)) &&
            ortOk(api, api->CreateSessionFromArray(C.env, decoderBytes.data(), decoderBytes.size(), opts, &C.decoder));
  api->ReleaseSessionOptions(opts);
  return ok;
}

bool fetchNames() {
  const OrtApi* api = C.api;
  size_t inputs = 0;
  if (!ortOk(api, api->SessionGetInputCount(C.encoder, &inputs)) || inputs != 2) return false;
  if (!fetchName(api, C.encoder, true, 0, C.encoderInput) || !fetchName(api, C.encoder, true, 1, C.encoderMask) ||
      !fetchName(api, C.encoder, false, 0, C.encoderOutput) || !fetchName(api, C.decoder, true, 0, C.decoderInput) ||
      !fetchName(api, C.decoder, false, 0, C.decoderOutput)) {
    return false;
  }
  // The two inputs may come in either order: when the first is not "src", the second is taken for
  // the tokens and the first for the mask.
  if (C.encoderInput != "src") std::swap(C.encoderInput, C.encoderMask);
  return true;
}

// The four values and the memory information of one window, released together.
struct WindowValues {
  const OrtApi* api;
  OrtMemoryInfo* memory = nullptr;
  OrtValue* src = nullptr;
  OrtValue* mask = nullptr;
  OrtValue* encoded = nullptr;
  OrtValue* logits = nullptr;
  explicit WindowValues(const OrtApi* a) : api(a) {}
  // A copy would release the same handles a second time.
  WindowValues(const WindowValues&) = delete;
  WindowValues& operator=(const WindowValues&) = delete;
  ~WindowValues() {
    // Values not yet created are still null and are skipped, so a return at any point in
    // classifyWindow frees just what exists.
    for (OrtValue* v : {src, mask, encoded, logits}) {
      if (v) api->ReleaseValue(v);
    }
    if (memory) api->ReleaseMemoryInfo(memory);
  }
};

bool classifyWindow(const std::vector<int64_t>& tokens, std::vector<int>& classes) {
  const OrtApi* api = C.api;
  const size_t n = tokens.size();
  // The tensors refer to the memory of src and mask without copying it. Both are declared before
  // v, so they outlive the values that point at them.
  std::vector<int64_t> src(tokens);
  // The attention mask is full: every token of a window sees every other.
  std::vector<uint8_t> mask(n * n, 1);
  // One window is a batch of one: n = 3 gives tokens of shape 1 x 3 and a mask of shape 1 x 1 x 3
  // x 3 with 9 bytes.
  const int64_t srcShape[2] = {1, static_cast<int64_t>(n)};
  const int64_t maskShape[4] = {1, 1, static_cast<int64_t>(n), static_cast<int64_t>(n)};

  WindowValues v(api);
  if (!ortOk(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &v.memory))) return false;
  if (!ortOk(api, api->CreateTensorWithDataAsOrtValue(v.memory, src.data(), src.size() * sizeof(int64_t), srcShape, 2,
                                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v.src)) ||
      !ortOk(api, api->CreateTensorWithDataAsOrtValue(v.memory, mask.data(), mask.size(), maskShape, 4,
                                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, &v.mask))) {
    return false;
  }
  const char* encIn[2] = {C.encoderInput.c_str(), C.encoderMask.c_str()};
  const OrtValue* encVals[2] = {v.src, v.mask};
  const char* encOut = C.encoderOutput.c_str();
  // v.encoded is null here, so the runtime allocates the output itself; the decoder then takes
  // that value as its input directly.
  if (!ortOk(api, api->Run(C.encoder, nullptr, encIn, encVals, 2, &encOut, 1, &v.encoded))) return false;
  const char* decIn = C.decoderInput.c_str();
  const OrtValue* decVals[1] = {v.encoded};
  const char* decOut = C.decoderOutput.c_str();
  if (!ortOk(api, api->Run(C.decoder, nullptr, &decIn, decVals, 1, &decOut, 1, &v.logits))) return false;

  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (!ortOk(api, api->GetTensorTypeAndShape(v.logits, &info))) return false;
  size_t count = 0;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  bool ok = ortOk(api, api->GetTensorShapeElementCount(info, &count)) &&
            ortOk(api, api->GetTensorElementType(info, &type));
  api->ReleaseTensorTypeAndShapeInfo(info);
  if (!ok) return false;
  // The logits are read as floats: another element type would be read past its end.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    std::fprintf(stderr, "ovtext: tashkeel: the decoder's output is not a float tensor\n");
    return false;
  }
  void* data = nullptr;
  if (!ortOk(api, api->GetTensorMutableData(v.logits, &data))) return false;
  // The classes are worked out before v goes out of scope, because data belongs to v.logits.
  classes = cattTokenClasses(static_cast<const float*>(data), count, n);
  return true;
}

}  // namespace

bool loadCatt(const std::string& dir) {
  // Set before anything can fail, so a failed load is remembered as well.
  C.tried = true;
  C.letters = cattLetterMap();

  const std::string encoderBytes = readAll(dir + "/catt.onnx");
  const std::string decoderBytes = readAll(dir + "/dec.onnx");
  if (encoderBytes.size() < kCattEncoderMinBytes || decoderBytes.size() < kCattDecoderMinBytes) {
    std::fprintf(stderr, "ovtext: tashkeel: model files missing in %s\n", dir.c_str());
    return false;
  }

  switch (findOrtApi(&C.api)) {
    case OrtLookup::found: break;
    case OrtLookup::notFound: std::fprintf(stderr, "ovtext: tashkeel: ONNX Runtime not found\n"); return false;
    case OrtLookup::noEntryPoint: return false;
    case OrtLookup::tooOld: std::fprintf(stderr, "ovtext: tashkeel: ONNX Runtime too old\n"); return false;
  }

  if (!ortOk(C.api, C.api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "ovtext", &C.env))) return false;
  if (!createSessions(encoderBytes, decoderBytes)) return false;
  if (!fetchNames()) return false;
  // Set last: ready implies that both sessions and all five names are in place.
  C.ready = true;
  return true;
}

// Needs a loadCatt that returned true, since classifyWindow uses C.api and the sessions without
// checking them.
std::string cattDiacritizeLine(const std::string& text) { return cattDiacritize(text, C.letters, classifyWindow); }

}  // namespace ot
