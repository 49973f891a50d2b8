// libFuzzer target: the readable text of a web page and the character references. Any
// input ends in a title and text of valid UTF-8, or in the time limit's error.
#include <chrono>
#include <string>

#include "platform/json.h"
#include "readable_text.h"
#include "timed_regex.h"
#include "unicode_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string page = ov::text::sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    ov::Scan::Readable r = ov::Scan::readable(page, std::chrono::seconds(5));
    (void)ov::toJson(ov::Json{{"title", r.title}, {"text", r.text}});
  } catch (const ov::RegexTimeout&) {
  }
  (void)ov::toJson(ov::Json(ov::Scan::decode(page)));
  return 0;
}
