#pragma once
// ONNX Runtime found at run time: the worker carries no link to it, so a studio without the
// library still starts and only diacritization with the CATT models fails.
#include <onnxruntime_c_api.h>

#include <string>
#include <vector>

namespace ot {

// The API table version the CATT engine is written against.
constexpr uint32_t kOrtApiVersion = 17;

// Where the library is looked for, in order: $OV_ORT_LIB when set and not empty, the
// private library folder beside the workers, the worker's own folder, then the loader's
// own search.
std::vector<std::string> ortLibraryCandidates();

enum class OrtLookup { found, notFound, noEntryPoint, tooOld };

// Opens the first candidate that opens and asks it for the API table.
OrtLookup findOrtApi(const OrtApi** api);

// True for no status; otherwise writes "ovtext: tashkeel: <message>", releases the status
// and returns false.
bool ortOk(const OrtApi* api, OrtStatus* status);

}  // namespace ot
