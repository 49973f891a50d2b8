/*
 * Pins down the JSON helpers: which texts parse, how values are written back, and what the typed
 * reads return for a wrong type. A refused parse gives an empty result rather than an exception,
 * and the typed reads give the caller's fallback, so input of any shape can be handled without a
 * try block.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(Json, IntegersAndDoublesStayApart) {
  Json event = {{"event", "export"}, {"progress", 0}, {"seconds", 0.0}, {"n", 3}};
  // Keys come out sorted, not in the order given, so "n" precedes "progress"; 0.0 keeps its
  // fraction and reads back as a double.
  EXPECT_EQ(toJson(event), R"({"event":"export","n":3,"progress":0,"seconds":0.0})");
  auto back = parseJson(R"({"a":0,"b":0.5,"c":1e2})");
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)["a"].is_number_integer());
  EXPECT_TRUE((*back)["b"].is_number_float());
  EXPECT_TRUE((*back)["c"].is_number_float());
}

TEST(Json, StrictParseRefusesWhatIsNotOneValue) {
  for (const char* bad : {"", "{", "{} x", "{\"a\":1,}", "// c\n{}", "{'a':1}", "nan", "[1 2]"}) {
    EXPECT_FALSE(parseJson(bad)) << bad;
  }
  // A lone scalar is a whole document, and "null" gives a result that holds a JSON null, which is
  // not the empty result of a refusal.
  for (const char* good : {"{}", " {\"a\":[1,2]} \n", "3", "\"x\"", "null"}) {
    EXPECT_TRUE(parseJson(good)) << good;
  }
}

// Repeats the opening and closing text depth times around inner: "[", "]" and 2 give "[[1]]". An
// opening such as "[{\"k\":" adds two levels each time, so 50000 makes a hundred thousand.
std::string nested(const char* open, const char* close, int depth, const std::string& inner = "1") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// Nesting beyond the bound is refused at the parse, before anything recurses over the value;
// brackets inside strings and wide, shallow values are no nesting.
TEST(Json, NestingDeeperThanTheBoundIsRefused) {
  const std::string manyBrackets(100000, '[');
  // Over 100000 elements, yet never more than three levels deep.
  std::string wide = "[[]";
  for (int i = 0; i < 100000; ++i) wide += ",[[1]]";
  wide += "]";
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {
      {"arrays at the bound", nested("[", "]", kJsonMaxDepth), true},
      {"arrays one past the bound", nested("[", "]", kJsonMaxDepth + 1), false},
      {"objects at the bound", nested("{\"a\":", "}", kJsonMaxDepth), true},
      {"objects one past the bound", nested("{\"a\":", "}", kJsonMaxDepth + 1), false},
      {"a hundred thousand levels", nested("[{\"k\":", "}]", 50000), false},
      {"unclosed levels", manyBrackets, false},
      {"brackets in a string", "{\"t\":\"" + manyBrackets + "\"}", true},
      {"escaped quote, then brackets in the string", "[\"\\\"" + manyBrackets + "\"]", true},
      {"wide and shallow", wide, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parseJson(c.text);
    EXPECT_EQ(value.has_value(), c.parses);
    // Depth is the reason for each refusal in the table, so the two functions must agree; the
    // unclosed text counts as too deep although it is also unfinished.
    EXPECT_EQ(jsonTooDeep(c.text), !c.parses);
    if (value) {
      EXPECT_FALSE(toJson(*value).empty());
    }
  }
}

TEST(Json, CompactOutputKeepsUnicodeAndReplacesBrokenUtf8) {
  Json v = {{"t", "مرحبا"}};
  EXPECT_EQ(toJson(v), "{\"t\":\"مرحبا\"}");
  // The literal is split because a hex escape takes every hex digit after it, and "b" is one. The
  // stray byte is written as U+FFFD, the three bytes EF BF BD.
  Json broken = std::string("a\xff" "b");
  EXPECT_EQ(toJson(broken), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Json, TypedReadsNeverThrow) {
  Json o = {{"s", "x"}, {"i", 4}, {"d", 2.5}, {"w", 3.0}, {"b", true}, {"n", nullptr}};
  struct Case {
    const char* key;
    std::string str;
    double dbl;
    long long integer;
    bool flag;
  };
  // A whole double reads as an integer (3.0 gives 3) but 2.5 gives the fallback; a bool is no
  // number, and null counts as missing.
  const Case cases[] = {
      {"s", "x", -1, -1, false}, {"i", "?", 4, 4, false},     {"d", "?", 2.5, -1, false},
      {"w", "?", 3, 3, false},   {"b", "?", -1, -1, true},    {"n", "?", -1, -1, false},
      {"missing", "?", -1, -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonString(o, c.key, "?"), c.str) << c.key;
    EXPECT_EQ(jsonDouble(o, c.key, -1), c.dbl) << c.key;
    EXPECT_EQ(jsonInt(o, c.key, -1), c.integer) << c.key;
    EXPECT_EQ(jsonBool(o, c.key, false), c.flag) << c.key;
  }
  // An array has no keys, so the read falls back here too.
  EXPECT_EQ(jsonString(Json::array({1}), "s", "fb"), "fb");
}

}  // namespace
}  // namespace ov
