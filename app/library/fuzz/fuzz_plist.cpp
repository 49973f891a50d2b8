// libFuzzer target: the binary property list reader on its own. Any input must end in a
// value or a DocumentError; the value is walked once per shared object, as a reader would.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "attributed_text.h"
#include "binary_plist.h"

namespace {

size_t walk(const ov::PlistValue& v, std::unordered_set<const ov::PlistValue*>& seen) {
  if (!seen.insert(&v).second) return 0;
  size_t bytes = v.bytes.size();
  for (const auto& list : {&v.items, &v.keys, &v.values}) {
    for (const ov::PlistValue::Ref& e : *list) bytes += walk(*e, seen);
  }
  if (v.kind == ov::PlistValue::Kind::dict) (void)v.find("WebMainResource");
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    ov::PlistValue::Ref root = ov::parseBinaryPlist(bytes);
    std::unordered_set<const ov::PlistValue*> seen;
    // Shared objects count once: what parsing holds stays in proportion to the input.
    if (walk(*root, seen) > (size_t{64} << 20) + 8 * size) __builtin_trap();
  } catch (const ov::DocumentError&) {
  }
  return 0;
}
