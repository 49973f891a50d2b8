// libFuzzer target: the rtf reader.
#include "document_readers.h"
#include "fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return ov::fuzz::run(data, size, [](std::string_view b) { return ov::readRtf(b); });
}
