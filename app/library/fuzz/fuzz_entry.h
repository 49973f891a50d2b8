#pragma once
// Shared body of the reader fuzz targets: any input must end in a reading or a
// DocumentError, and whatever text comes out must survive heading marking and JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "attributed_text.h"
#include "manuscript.h"
#include "platform/json.h"

namespace ov::fuzz {

template <typename Reader>
int run(const uint8_t* data, size_t size, Reader reader) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    DocumentReading r = reader(bytes);
    std::string text = Manuscript::markHeadings(r.body);
    (void)toJson(Json{{"text", text}, {"title", r.title.value_or("")}, {"author", r.author.value_or("")}});
  } catch (const DocumentError&) {
  }
  return 0;
}

}  // namespace ov::fuzz
