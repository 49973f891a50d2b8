/*
 * Reads JSON requests by recursive descent and builds replies as text. One position is passed by
 * reference through the parser and moves forward as values are consumed; broken input ends the
 * current container early and keeps what was read. Only excessive nesting is reported as failure,
 * and it passes up through every level. Member lookups fall back to defaults, so callers need not
 * check that a key exists or has the right type.
 */
#include "json_value.h"

#include "json_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ot {

namespace {

void skipSpace(const std::string& t, size_t& pos) {
  while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t' || t[pos] == '\n' || t[pos] == '\r')) ++pos;
}

// Steps into the array or object whose opening bracket is at pos; false, with pos after the
// closing bracket, when it is empty.
bool openContainer(const std::string& t, size_t& pos, char close) {
  ++pos;
  skipSpace(t, pos);
  if (pos < t.size() && t[pos] == close) {
    ++pos;
    return false;
  }
  return true;
}

// After a member: true when a comma promises another; otherwise the container ends here,
// at its closing bracket (stepped over) or wherever the text breaks off.
bool nextMember(const std::string& t, size_t& pos, char close) {
  skipSpace(t, pos);
  if (pos >= t.size()) return false;
  // Looping on requires a comma to be stepped over, so every pass advances even if the value
  // itself consumed nothing. In "[1 2]" the array ends after 1, with pos left at the 2.
  if (t[pos] == ',') return ++pos < t.size();
  if (t[pos] == close) ++pos;
  return false;
}

}  // namespace

const JValue& JValue::operator[](const std::string& key) const {
  // Static, so the returned reference stays valid after the call; a found member's reference lasts
  // only as long as this object.
  static const JValue none;
  if (tag != 5) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : it->second;
}

std::string JValue::text(const std::string& key, const std::string& fallback) const {
  const JValue& m = (*this)[key];
  return m.tag == 3 ? m.str : fallback;
}

double JValue::number(const std::string& key, double fallback) const {
  const JValue& m = (*this)[key];
  if (m.tag == 2) return m.num;
  if (m.tag == 1) return m.b ? 1.0 : 0.0;
  return fallback;
}

const std::vector<JValue>& JValue::elements(const std::string& key) const {
  static const std::vector<JValue> empty;
  const JValue& m = (*this)[key];
  return m.tag == 4 ? m.arr : empty;
}

bool JValue::parseString(const std::string& t, size_t& pos, std::string& out) {
  static const ovw::StringRules lenient{.lenient = true};
  return ovw::read_json_string(t, pos, out, lenient) == nullptr;
}

bool JValue::parseValue(const std::string& t, size_t& pos, JValue& v, int depth) {
  if (depth > kMaxDepth) return false;
  const size_t n = t.size();
  skipSpace(t, pos);
  if (pos >= n) return true;
  const char c = t[pos];
  if (c == '"') {
    v.tag = 3;
    // The result is ignored here: a malformed string still counts as a string value, while a
    // malformed key ends its object.
    parseString(t, pos, v.str);
  } else if (c == '[') {
    v.tag = 4;
    if (!openContainer(t, pos, ']')) return true;
    do {
      v.arr.emplace_back();
      if (!parseValue(t, pos, v.arr.back(), depth + 1)) return false;
    } while (nextMember(t, pos, ']'));
  } else if (c == '{') {
    v.tag = 5;
    if (!openContainer(t, pos, '}')) return true;
    do {
      skipSpace(t, pos);
      std::string key;
      if (!parseString(t, pos, key)) break;
      skipSpace(t, pos);
      if (pos < n && t[pos] == ':') ++pos;
      // The map hands back the existing entry for a repeated key, and arrays are filled by
      // appending: without the reset, {"a":[1],"a":[2]} would give a both elements.
      JValue& member = v.obj[key];
      member = JValue();  // a repeated key keeps its last value
      if (!parseValue(t, pos, member, depth + 1)) return false;
    } while (nextMember(t, pos, '}'));
  } else if (t.compare(pos, 4, "true") == 0) {
    v.tag = 1;
    v.b = true;
    pos += 4;
  } else if (t.compare(pos, 5, "false") == 0) {
    v.tag = 1;
    v.b = false;
    pos += 5;
  } else if (t.compare(pos, 4, "null") == 0) {
    v.tag = 0;
    pos += 4;
  } else {
    v.tag = 2;
    const char* start = t.c_str() + pos;
    char* end = nullptr;
    // Text that is no number gives 0 and leaves end at start, so pos does not move.
    v.num = std::strtod(start, &end);
    pos += static_cast<size_t>(end - start);
  }
  return true;
}

void JValue::appendUtf8(std::string& out, uint32_t cp) { ovw::append_utf8(out, cp); }

std::string jstr(const std::string& s) {
  std::string out = "\"";
  // Unsigned matters: as negative chars, UTF-8 bytes from 0x80 up would pass the control character
  // test below and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string numText(double x) {
  // Written as a negated range so that NaN, which fails both comparisons, also gives "0".
  if (!(x >= -1e300 && x <= 1e300)) return "0";
  char buf[40];
  // Six significant digits: 1234567 comes out as 1.23457e+06.
  std::snprintf(buf, sizeof buf, "%.6g", x);
  return buf;
}

// The json argument goes in unescaped, so it must already be valid JSON; only the key is quoted
// here.
JObj& JObj::raw(const std::string& key, const std::string& json) {
  if (!first) s += ",";
  first = false;
  s += jstr(key);
  s += ":";
  s += json;
  return *this;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace ot
