/*
 * Turns text into JSON values and back, and reads typed members out of them with a fallback. Text
 * passes a nesting check before the parser sees it, and failing either gives nullopt. The typed
 * readers share one lookup that yields a null pointer for a non-object or an absent key.
 */
#include "json.h"

#include <cmath>

namespace ov {

bool jsonTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The 257th bracket open at once is the first to be refused.
      if (++depth > kJsonMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<Json> parseJson(std::string_view text) {
  if (jsonTooDeep(text)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                           /*ignore_comments=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string toJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

std::string jsonString(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

double jsonDouble(const Json& obj, std::string_view key, double fallback) {
  const Json* v = member(obj, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

long long jsonInt(const Json& obj, std::string_view key, long long fallback) {
  const Json* v = member(obj, key);
  if (!v) return fallback;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Whole doubles only: 3.0 gives 3, 3.5 the fallback. The bound stays below 2^63 (about
    // 9.22e18), past which the cast would be undefined.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(d);
  }
  return fallback;
}

bool jsonBool(const Json& obj, std::string_view key, bool fallback) {
  const Json* v = member(obj, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

}  // namespace ov
