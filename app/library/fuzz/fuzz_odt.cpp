// libFuzzer target: the odt reader. Input that is not a zip archive is taken as the
// document's content.xml.
#include "document_readers.h"
#include "fuzz_entry.h"
#include "zip_wrap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return ov::fuzz::run(data, size, [](std::string_view b) {
    if (b.substr(0, 2) == "PK") return ov::readOdt(b);
    return ov::readOdt(ov::fuzz::zipWith("content.xml", b));
  });
}
