#pragma once
// The worker's own JSON: a forgiving reader for request lines (it never fails; malformed
// input yields a partly filled value) and a builder that writes reply lines as text.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ot {

struct JValue {
  int32_t tag = 0;  // 0 null, 1 boolean, 2 number, 3 string, 4 array, 5 object
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<JValue> arr;
  std::map<std::string, JValue> obj;

  // The member under key, or a shared null value when there is none (or this is no object).
  const JValue& operator[](const std::string& key) const;

  // Request reads: text with a default, number with a default (true/false count as 1/0),
  // and an array key's elements (none unless the member is an array).
  std::string text(const std::string& key, const std::string& fallback = "") const;
  double number(const std::string& key, double fallback) const;
  const std::vector<JValue>& elements(const std::string& key) const;

  // Parses one value at pos and advances pos. Returns false only when the value nests
  // deeper than kMaxDepth; the caller then treats the whole line as unreadable.
  static bool parseValue(const std::string& text, size_t& pos, JValue& v, int depth = 0);
  static bool parseString(const std::string& text, size_t& pos, std::string& out);
  static void appendUtf8(std::string& out, uint32_t cp);

  // Requests nest two levels; a line of thousands of "[" must not exhaust the stack.
  static constexpr int kMaxDepth = 64;
};

// One code point as UTF-8 (the same encoder, under the name the diacritizers use).
inline void put8(std::string& out, uint32_t cp) { JValue::appendUtf8(out, cp); }

std::string jstr(const std::string& s);
// "%.6g", or "0" for values beyond +-1e300 and NaN.
std::string numText(double x);

struct JObj {
  std::string s = "{";
  bool first = true;
  JObj& raw(const std::string& key, const std::string& json);
  JObj& num(const std::string& key, double x) { return raw(key, numText(x)); }
  JObj& str(const std::string& key, const std::string& value) { return raw(key, jstr(value)); }
  JObj& boolean(const std::string& key, bool value) { return raw(key, value ? "true" : "false"); }
  std::string done() const { return s + "}"; }
};

// Without leading and trailing space, tab, carriage return and line feed.
std::string trim(const std::string& s);

}  // namespace ot
