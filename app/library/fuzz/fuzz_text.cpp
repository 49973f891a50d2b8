// libFuzzer target: text decoding, Markdown and recognising a document from its bytes.
#include "document_readers.h"
#include "fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string text = ov::Manuscript::decodeText(bytes);
  (void)ov::toJson(ov::Json(ov::Manuscript::markdown(text)));
  return ov::fuzz::run(data, size, [](std::string_view b) { return ov::Manuscript::readDocument(b, ""); });
}
