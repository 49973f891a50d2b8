#pragma once
// Namespace-prefix-blind lookups in pugixml trees: office documents name their elements
// with conventional prefixes ("w:p", "text:p"), but only the local name is meaningful.
#include <pugixml.hpp>

#include <cstring>
#include <string_view>

namespace ov::xml {

inline std::string_view localName(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

inline bool is(const pugi::xml_node& n, std::string_view local) {
  return n.type() == pugi::node_element && localName(n.name()) == local;
}

inline pugi::xml_node child(const pugi::xml_node& n, std::string_view local) {
  for (auto c : n.children()) {
    if (is(c, local)) return c;
  }
  return {};
}

inline pugi::xml_attribute attr(const pugi::xml_node& n, std::string_view local) {
  for (auto a : n.attributes()) {
    if (localName(a.name()) == local) return a;
  }
  return {};
}

// All text below n, in document order (for metadata fields).
inline std::string allText(const pugi::xml_node& n) {
  std::string out;
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (it->type() == pugi::node_pcdata || it->type() == pugi::node_cdata) out += it->value();
  }
  return out;
}

// Deeply nested elements are cut off here rather than walked, so a hostile file cannot
// exhaust the stack.
inline constexpr int kMaxDepth = 256;

}  // namespace ov::xml
