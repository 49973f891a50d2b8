#include "json_value.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ot {

namespace {

void skipSpace(const std::string& t, size_t& pos) {
  while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t' || t[pos] == '\n' || t[pos] == '\r')) ++pos;
}

// Up to four hexadecimal characters from pos, read the way strtoul reads them.
uint32_t hex4(const std::string& t, size_t pos) {
  std::string digits = pos < t.size() ? t.substr(pos, 4) : std::string();
  return static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
}

}  // namespace

const JValue& JValue::operator[](const std::string& key) const {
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
  const size_t n = t.size();
  if (pos >= n || t[pos] != '"') return false;
  ++pos;
  while (pos < n && t[pos] != '"') {
    char c = t[pos];
    if (c != '\\') {
      out += c;
      ++pos;
      continue;
    }
    if (pos + 1 >= n) {  // a backslash at the very end
      pos = n;
      return true;
    }
    char e = t[pos + 1];
    pos += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = hex4(t, pos);
        pos = std::min(pos + 4, n);
        if (cp >= 0xD800 && cp <= 0xDBFF && pos + 6 <= n && t[pos] == '\\' && t[pos + 1] == 'u') {
          uint32_t low = hex4(t, pos + 2);
          pos += 6;
          cp = cp * 1024u + low - 0x35FDC00u;
        }
        appendUtf8(out, cp);
        break;
      }
      default: out += e; break;
    }
  }
  pos = std::min(pos + 1, n);
  return true;
}

bool JValue::parseValue(const std::string& t, size_t& pos, JValue& v, int depth) {
  if (depth > kMaxDepth) return false;
  const size_t n = t.size();
  skipSpace(t, pos);
  if (pos >= n) return true;
  const char c = t[pos];
  if (c == '"') {
    v.tag = 3;
    parseString(t, pos, v.str);
  } else if (c == '[') {
    v.tag = 4;
    ++pos;
    skipSpace(t, pos);
    if (pos < n && t[pos] == ']') {
      ++pos;
      return true;
    }
    while (true) {
      v.arr.emplace_back();
      if (!parseValue(t, pos, v.arr.back(), depth + 1)) return false;
      skipSpace(t, pos);
      if (pos >= n) break;
      if (t[pos] == ',') {
        ++pos;
        if (pos >= n) break;
        continue;
      }
      if (t[pos] == ']') ++pos;
      break;
    }
  } else if (c == '{') {
    v.tag = 5;
    ++pos;
    skipSpace(t, pos);
    if (pos < n && t[pos] == '}') {
      ++pos;
      return true;
    }
    while (true) {
      skipSpace(t, pos);
      std::string key;
      if (!parseString(t, pos, key)) break;
      skipSpace(t, pos);
      if (pos < n && t[pos] == ':') ++pos;
      JValue& member = v.obj[key];
      member = JValue();  // a repeated key keeps its last value
      if (!parseValue(t, pos, member, depth + 1)) return false;
      skipSpace(t, pos);
      if (pos >= n) break;
      if (t[pos] == ',') {
        ++pos;
        if (pos >= n) break;
        continue;
      }
      if (t[pos] == '}') ++pos;
      break;
    }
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
    v.num = std::strtod(start, &end);
    pos += static_cast<size_t>(end - start);
  }
  return true;
}

void JValue::appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string jstr(const std::string& s) {
  std::string out = "\"";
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
  if (!(x >= -1e300 && x <= 1e300)) return "0";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.6g", x);
  return buf;
}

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
