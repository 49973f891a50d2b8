/*
 * Pins down how the worker reads requests and writes replies as JSON. Text goes through
 * JValue::parseValue, which advances a cursor passed by reference and is lenient: in these cases
 * only excessive nesting makes it return false, while broken text still yields a partial value.
 * Lookups on that value fall back to defaults instead of failing. The writing half checks string
 * escaping, number formatting and the chained object builder against exact bytes.
 */
#include "json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A refused parse is recorded as a non-fatal failure, so the caller still gets a value to check.
// The final cursor is dropped, so text left over behind the value goes unnoticed here.
ot::JValue parse(const std::string& text) {
  ot::JValue v;
  size_t pos = 0;
  EXPECT_TRUE(ot::JValue::parseValue(text, pos, v));
  return v;
}

TEST(JsonValue, ReadsRequestKeysWithTheirDefaults) {
  ot::JValue v = parse(R"({"cmd":"chat","id":"7","n":2.5,"t":true,"f":false,"s":"x","a":[1,"b"],"o":{"k":null}})");
  // Tag 5 is an object and 3, further down, a string; 0 covers both an explicit null and a key
  // that is absent.
  EXPECT_EQ(v.tag, 5);
  EXPECT_EQ(v.text("cmd"), "chat");
  EXPECT_EQ(v.text("n", "dflt"), "dflt");      // a number is no text
  EXPECT_EQ(v.number("n", 0), 2.5);
  EXPECT_EQ(v.number("t", 9), 1.0);            // true counts as 1
  EXPECT_EQ(v.number("f", 9), 0.0);            // false as 0
  EXPECT_EQ(v.number("s", 9), 9.0);            // a string as absent
  EXPECT_EQ(v.number("missing", 4), 4.0);
  ASSERT_EQ(v.elements("a").size(), 2u);
  EXPECT_EQ(v.elements("a")[1].str, "b");
  EXPECT_TRUE(v.elements("s").empty());
  EXPECT_EQ(v["o"]["k"].tag, 0);
  EXPECT_EQ(v["a"]["k"].tag, 0);  // lookups on non-objects never fail
  EXPECT_EQ(parse("[1]")["cmd"].tag, 0);
}

// A surrogate pair joins into one character: d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 =
// U+1F600, four bytes in UTF-8.
TEST(JsonValue, ResolvesStringEscapes) {
  struct Case {
    const char* json;
    // A std::string, because the cut-off hex case expects one NUL byte, which a plain C string
    // could not hold.
    std::string bytes;
  } cases[] = {
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0001")", "\x01"},
      {R"("\u20ac")", "\xE2\x82\xAC"},
      {R"("\ud83d")", "\xED\xA0\xBD"},       // a lone high surrogate keeps its bit pattern
      {R"("\q")", "q"},                       // an unknown escape is the character itself
      {R"("abc)", "abc"},                     // unterminated
      {"\"ab\\", "ab"},                       // a backslash at the very end
      {R"("\u00)", std::string("\0", 1)},    // cut-off hex digits
  };
  for (const Case& c : cases) {
    ot::JValue v = parse(c.json);
    EXPECT_EQ(v.tag, 3) << c.json;
    EXPECT_EQ(v.str, c.bytes) << c.json;
  }
}

TEST(JsonValue, MalformedInputGivesAPartialValueAndNeverFails) {
  for (const char* text : {"garbage", "{", "{\"cmd\"", "{\"cmd\":", "[1,2", "{\"a\" 1,", "]", "-", "{,}", "[,,,]", "\"", "tru"}) {
    ot::JValue v;
    size_t pos = 0;
    EXPECT_TRUE(ot::JValue::parseValue(text, pos, v)) << text;
    // The cursor may stop at the end of the text but must not pass it.
    EXPECT_LE(pos, std::string(text).size()) << text;
  }
  ot::JValue v = parse(R"({"cmd" "ping", "id":"x"})");  // a missing colon is tolerated
  EXPECT_EQ(v.text("cmd"), "ping");
  EXPECT_EQ(v.text("id"), "x");
}

TEST(JsonValue, DeepNestingIsRefusedInsteadOfExhaustingTheStack) {
  // Unclosed brackets alone are tolerated, as "[1,2" shows above, so it is the depth that must
  // cause this refusal.
  std::string deep(100000, '[');
  ot::JValue v;
  size_t pos = 0;
  EXPECT_FALSE(ot::JValue::parseValue(deep, pos, v));
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  ot::JValue w;
  pos = 0;
  EXPECT_FALSE(ot::JValue::parseValue(objects, pos, w));
  // The limit is inclusive: exactly kMaxDepth levels still parse.
  std::string fine = std::string(ot::JValue::kMaxDepth, '[') + std::string(ot::JValue::kMaxDepth, ']');
  ot::JValue x;
  pos = 0;
  EXPECT_TRUE(ot::JValue::parseValue(fine, pos, x));
}

TEST(JsonValue, WritesStringLiterals) {
  EXPECT_EQ(ot::jstr("a\"b"), R"("a\"b")");
  EXPECT_EQ(ot::jstr("\\/"), R"("\\/")");
  EXPECT_EQ(ot::jstr("\t\n\r"), R"("\t\n\r")");
  EXPECT_EQ(ot::jstr("\x01\x1f"), R"("\u0001\u001f")");
  EXPECT_EQ(ot::jstr("\x7f\xD8\xB9"), "\"\x7f\xD8\xB9\"");  // DEL and Arabic pass unchanged
}

TEST(JsonValue, FormatsNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no infinity or NaN, so they become 0, as does a magnitude of 1e301, while 1e300 is
  // still written. Six significant digits are kept: 1234567 gives 1.23457e+06.
  struct Case {
    double x;
    const char* text;
  } cases[] = {{1e301, "0"}, {-1e301, "0"}, {inf, "0"}, {std::nan(""), "0"}, {0.5, "0.5"},
               {1234567, "1.23457e+06"}, {12.34, "12.34"}, {1e300, "1e+300"}, {-3, "-3"}};
  for (const Case& c : cases) EXPECT_EQ(ot::numText(c.x), c.text) << c.x;
}

TEST(JsonValue, BuildsReplyObjects) {
  // Members come out in call order, and raw inserts its text without quoting it.
  std::string line = ot::JObj().str("id", "a").boolean("ok", true).num("n", 2).raw("w", "[1]").done();
  EXPECT_EQ(line, R"({"id":"a","ok":true,"n":2,"w":[1]})");
  EXPECT_EQ(ot::JObj().done(), "{}");
}

TEST(JsonValue, TrimsOnlySpaceTabAndLineEnds) {
  EXPECT_EQ(ot::trim(" \t\r\nab c\n "), "ab c");
  EXPECT_EQ(ot::trim("   "), "");
  // Vertical tab and form feed count as white space for isspace, but must survive here.
  EXPECT_EQ(ot::trim("\vx\f"), "\vx\f");
}

}  // namespace
