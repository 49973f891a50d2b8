#include "platform/json.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(Json, IntegersAndDoublesStayApart) {
  Json event = {{"event", "export"}, {"progress", 0}, {"seconds", 0.0}, {"n", 3}};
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
  for (const char* good : {"{}", " {\"a\":[1,2]} \n", "3", "\"x\"", "null"}) {
    EXPECT_TRUE(parseJson(good)) << good;
  }
}

TEST(Json, CompactOutputKeepsUnicodeAndReplacesBrokenUtf8) {
  Json v = {{"t", "مرحبا"}};
  EXPECT_EQ(toJson(v), "{\"t\":\"مرحبا\"}");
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
  EXPECT_EQ(jsonString(Json::array({1}), "s", "fb"), "fb");
}

}  // namespace
}  // namespace ov
