// The flat request reader, the escaper and the text helpers of the protocol.
#include "protocol.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ovfast;

namespace {

struct ParseCase {
  const char *line;
  bool ok;
};

TEST(Protocol, AcceptsAndRefusesLines) {
  const ParseCase cases[] = {
      {R"({"cmd":"ping"})", true},
      {R"({"cmd":"ping",})", true},  // a trailing comma before the brace
      {"{  }", true},
      {"{}", true},
      {R"(  {"cmd":"ping"} and then some text)", true},
      {R"({"cmd" "ping"})", false},  // no colon
      {R"(["cmd"])", false},
      {"   ", false},
      {R"({"cmd":"ping")", false},  // no closing brace
      {R"({"cmd":"pi)", false},     // unterminated string
      {R"({cmd:"ping"})", false},   // unquoted key
      {R"({"a":"\u12"})", false},   // short unicode escape
      {R"({"a":"x\)", false},       // backslash at the end
      {R"({"a":"x" "b":2})", false},
      {R"({"a":1 "b":2})", true},  // a bare value runs to the next comma or brace
  };
  for (const ParseCase &c : cases) {
    req r;
    EXPECT_EQ(parse(c.line, r), c.ok) << c.line;
  }
}

TEST(Protocol, KeepsStringsAndNumbersApart) {
  req r;
  ASSERT_TRUE(parse(R"({"cmd":"ping","id":7,"n":12abc,"t":true   ,"f":false,"z":null,"w":True,"e":,"q":"3"})", r));
  EXPECT_EQ(r.str("cmd"), "ping");
  EXPECT_EQ(r.str("id", "none"), "none");  // a numeric id is not a text
  EXPECT_EQ(r.num("id", -1), 7);
  EXPECT_EQ(r.num("n", -1), 12);
  EXPECT_EQ(r.num("t", -1), 1);
  EXPECT_EQ(r.num("f", -1), 0);
  EXPECT_EQ(r.num("z", -1), 0);
  EXPECT_EQ(r.num("w", -1), 0);
  EXPECT_EQ(r.num("e", -1), 0);
  EXPECT_EQ(r.num("q", -1), -1);  // a quoted number is not a number
  EXPECT_EQ(r.str("q"), "3");
}

TEST(Protocol, LaterMembersReplaceEarlierOnesOfTheSameKind) {
  req r;
  ASSERT_TRUE(parse(R"({"k":"a","k":2,"k":"b","k":3.5})", r));
  EXPECT_EQ(r.str("k"), "b");
  EXPECT_EQ(r.num("k", 0), 3.5);
}

TEST(Protocol, DecodesEscapes) {
  struct Case {
    const char *line;
    std::string value;
  } cases[] = {
      {R"({"a":"x\"y\\z\/"})", "x\"y\\z/"},
      {R"({"a":"\b\f\n\r\t"})", "\b\f\n\r\t"},
      {R"({"a":"\q"})", "q"},
      {R"({"a":"\u00e9"})", "\xc3\xa9"},
      {R"({"a":"\u20AC"})", "\xe2\x82\xac"},
      {R"({"a":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},  // a surrogate pair
      {R"({"a":"\ud83d"})", "\xed\xa0\xbd"},            // half a pair stands alone
      {R"({"a":"\ud83dx"})", "\xed\xa0\xbdx"},
  };
  for (const Case &c : cases) {
    req r;
    ASSERT_TRUE(parse(c.line, r)) << c.line;
    EXPECT_EQ(r.str("a"), c.value) << c.line;
  }
  req bad;
  EXPECT_FALSE(parse(R"({"a":"\ud83d\uzzzz"})", bad));
}

TEST(Protocol, EscapesForJson) {
  EXPECT_EQ(esc("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(esc("\t\r\x01\x1f"), "\\u0009\\u000d\\u0001\\u001f");
  EXPECT_EQ(esc("caf\xc3\xa9 \x7f"), "caf\xc3\xa9 \x7f");
  EXPECT_EQ(esc(std::string("a\0b", 3)), "a\\u0000b");
}

TEST(Protocol, SplitKeepsEmptyPieces) {
  EXPECT_EQ(split("", ','), std::vector<std::string>{""});
  EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split("x\x1fy", '\x1f'), (std::vector<std::string>{"x", "y"}));
}

TEST(Protocol, Utf8Lengths) {
  const std::pair<uint32_t, size_t> cases[] = {{0x41, 1}, {0x7ff, 2}, {0x800, 3}, {0xffff, 3}, {0x10000, 4}};
  for (auto [cp, len] : cases) {
    std::string s;
    put_utf8(s, cp);
    EXPECT_EQ(s.size(), len) << cp;
  }
}

}  // namespace
