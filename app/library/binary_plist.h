#pragma once
// A reader of Apple's binary property lists ("bplist00"), enough for web archives:
// dictionaries, arrays, strings, data, numbers and booleans.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

// Objects are shared, not copied: an object that the file references many times is read
// once, so what parsing holds stays in proportion to the file.
struct PlistValue {
  using Ref = std::shared_ptr<const PlistValue>;
  enum class Kind { null, boolean, integer, real, date, data, string, array, dict, uid };
  Kind kind = Kind::null;
  bool boolean = false;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;  // data, or a string in UTF-8
  std::vector<Ref> items;
  std::vector<Ref> keys;  // a dictionary: the string keys[i] names values[i]
  std::vector<Ref> values;

  const PlistValue* find(std::string_view key) const;
};

// Throws DocumentError for anything that is not a well-formed binary property list.
PlistValue::Ref parseBinaryPlist(std::string_view bytes);

}  // namespace ov
