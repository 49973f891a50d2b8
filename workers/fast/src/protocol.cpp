#include "protocol.h"

#include <cstdio>
#include <cstdlib>

namespace ovfast {

std::string req::str(const std::string &key, const std::string &def) const {
  auto it = strs.find(key);
  return it == strs.end() ? def : it->second;
}

double req::num(const std::string &key, double def) const {
  auto it = nums.find(key);
  return it == nums.end() ? def : it->second;
}

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void skip_blanks(const std::string &s, size_t &i) {
  while (i < s.size() && is_blank(s[i])) ++i;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(const std::string &s, size_t &i, uint32_t &out) {
  if (i + 4 > s.size()) return false;
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(s[i + k]);
    if (h < 0) return false;
    v = v * 16 + uint32_t(h);
  }
  i += 4;
  out = v;
  return true;
}

bool read_string(const std::string &s, size_t &i, std::string &out) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  out.clear();
  while (true) {
    if (i >= s.size()) return false;
    char c = s[i++];
    if (c == '"') return true;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i >= s.size()) return false;
    char e = s[i++];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp;
        if (!read_hex4(s, i, cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          i += 2;
          uint32_t low;
          if (!read_hex4(s, i, low)) return false;
          // The low half is not checked; unsigned arithmetic keeps any value defined.
          cp = (cp - 0xD800) * 1024 + (low - 0xDC00) + 0x10000;
        }
        put_utf8(out, cp);
        break;
      }
      default: out.push_back(e); break;
    }
  }
}

}  // namespace

bool parse(const std::string &line, req &out) {
  size_t i = 0;
  skip_blanks(line, i);
  if (i >= line.size() || line[i] != '{') return false;
  ++i;
  while (true) {
    skip_blanks(line, i);
    if (i < line.size() && line[i] == '}') return true;
    std::string key;
    if (!read_string(line, i, key)) return false;
    skip_blanks(line, i);
    if (i >= line.size() || line[i] != ':') return false;
    ++i;
    skip_blanks(line, i);
    if (i < line.size() && line[i] == '"') {
      std::string value;
      if (!read_string(line, i, value)) return false;
      out.strs[key] = value;
    } else {
      size_t end = i;
      while (end < line.size() && line[end] != ',' && line[end] != '}') ++end;
      size_t stop = end;
      while (stop > i && is_blank(line[stop - 1])) --stop;
      std::string value = line.substr(i, stop - i);
      double v;
      if (value == "true") v = 1;
      else if (value == "false" || value == "null") v = 0;
      else v = std::atof(value.c_str());
      out.nums[key] = v;
      i = end;
    }
    skip_blanks(line, i);
    if (i >= line.size()) return false;
    if (line[i] == '}') return true;
    if (line[i] != ',') return false;
    ++i;
  }
}

std::string esc(const std::string &s) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

void put_utf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp <= 0xFFFF) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | ((cp >> 18) & 0x07)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

void reply(const std::string &line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace ovfast
