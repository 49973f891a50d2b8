/*
 * Finds ONNX Runtime by trying a list of paths, then fetches its function table through the one
 * exported entry point. The table is null unless the lookup reports found.
 */
#include "onnx_runtime.h"

#include <cstdio>
#include <cstdlib>

#include "dynamic_library.h"

namespace ot {

std::vector<std::string> ortLibraryCandidates() {
  std::vector<std::string> out;
  const char* env = std::getenv("OV_ORT_LIB");
  if (env && *env) out.emplace_back(env);
  out.emplace_back("@executable_path/../../lib/orvane-studio/libonnxruntime.so");
  out.emplace_back("@executable_path/libonnxruntime.so");
  out.emplace_back("libonnxruntime.so");
  return out;
}

OrtLookup findOrtApi(const OrtApi** api) {
  *api = nullptr;
  void* lib = nullptr;
  for (const std::string& path : ortLibraryCandidates()) {
    lib = openLibrary(path);
    // The first library that opens settles the search; later candidates are not tried even if it
    // lacks the entry point or the version.
    if (lib) break;
  }
  if (!lib) return OrtLookup::notFound;
  using GetApiBase = const OrtApiBase* (*)();
  auto getBase = reinterpret_cast<GetApiBase>(librarySymbol(lib, "OrtGetApiBase"));
  if (!getBase) return OrtLookup::noEntryPoint;
  const OrtApiBase* base = getBase();
  // GetApi returns null when the library does not know the requested version.
  if (base) *api = base->GetApi(kOrtApiVersion);
  return *api ? OrtLookup::found : OrtLookup::tooOld;
}

bool ortOk(const OrtApi* api, OrtStatus* status) {
  if (!status) return true;
  // The message belongs to the status, so it is printed before the release.
  std::fprintf(stderr, "ovtext: tashkeel: %s\n", api->GetErrorMessage(status));
  api->ReleaseStatus(status);
  return false;
}

}  // namespace ot
