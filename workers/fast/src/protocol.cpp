/*
 * Looks up request members and cuts text into pieces.
 */
#include "protocol.h"

namespace ovfast {

std::string req::str(const std::string &key, const std::string &def) const {
  // The key is noted before the lookup, so keys the request lacks are recorded too.
  if (asked) asked->insert(key);
  auto it = strs.find(key);
  return it == strs.end() ? def : it->second;
}

double req::num(const std::string &key, double def) const {
  if (asked) asked->insert(key);
  auto it = nums.find(key);
  return it == nums.end() ? def : it->second;
}

bool parse(const std::string &line, req &out) { return ovw::parse_flat_object(line, out.strs, out.nums); }

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    // Without a separator the whole text is the one piece; "a,,b" gives "a", "" and "b".
    size_t p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

}  // namespace ovfast
