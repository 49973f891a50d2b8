#pragma once
// A reader of Apple's binary property lists ("bplist00"), enough for web archives:
// dictionaries, arrays, strings, data, numbers and booleans.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

struct PlistValue {
  enum class Kind { null, boolean, integer, real, date, data, string, array, dict, uid };
  Kind kind = Kind::null;
  bool boolean = false;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;  // data, or a string in UTF-8
  std::vector<PlistValue> items;
  std::vector<std::string> keys;  // a dictionary: keys[i] names values[i]
  std::vector<PlistValue> values;

  const PlistValue* find(std::string_view key) const;
};

// Throws DocumentError for anything that is not a well-formed binary property list.
PlistValue parseBinaryPlist(std::string_view bytes);

}  // namespace ov
