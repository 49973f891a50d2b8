// libFuzzer target: the request-line readers of the three workers. The fast and cloned-voice
// workers read flat objects, the text worker its own forgiving values; whatever a line holds,
// the reply built from what was read is one line of valid UTF-8 that a strict parser takes.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "json_text.h"
#include "json_value.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

// A reply line as the workers write it, checked the way the studio reads it.
void checkReply(const std::string& id, const std::string& text) {
  const std::string line = ovw::valid_utf8("{\"id\":\"" + ovw::escape_json(id) + "\",\"text\":\"" + ovw::escape_json(text) + "\"}");
  check(line.find('\n') == std::string::npos, "a reply is one line");
  check(ovw::valid_utf8(line) == line, "replies are valid UTF-8");
  check(!nlohmann::json::parse(line, nullptr, false).is_discarded(), "a strict parser reads the reply");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);

  std::map<std::string, std::string> strings;
  std::map<std::string, double> numbers;
  if (ovw::parse_flat_object(line, strings, numbers)) {
    auto id = strings.find("id");
    auto text = strings.find("text");
    checkReply(id == strings.end() ? "" : id->second, text == strings.end() ? "" : text->second);
  }

  size_t pos = 0;
  ot::JValue request;
  if (ot::JValue::parseValue(line, pos, request)) {
    check(pos <= line.size(), "the reader stays inside the line");
    std::string joined;
    for (const ot::JValue& e : request.elements("lines")) joined += e.str;
    (void)request.number("max_tokens", 0);
    checkReply(request.text("id"), request.text("prompt") + joined);
  }
  return 0;
}
