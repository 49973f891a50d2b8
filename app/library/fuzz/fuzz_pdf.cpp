// libFuzzer target: PDF files through the glyph reader and the text reconstruction (the
// OCR fallback is left out: it reads pictures, not the file's structure).
#include <string>

#include "audio/audio_err.h"
#include "fuzz_entry.h"
#include "pdf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    ov::Pdf::Document doc(std::string(reinterpret_cast<const char*>(data), size));
    std::string text = ov::Pdf::rebuiltText(doc);
    (void)ov::toJson(ov::Json{{"text", ov::Manuscript::unwrapPDF(text)}, {"title", doc.title()}, {"author", doc.author()}});
  } catch (const ov::AudioErr&) {
  }
  return 0;
}
