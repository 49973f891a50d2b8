// Request text to code points, read by the lead byte the way the diacritizers read it.
#include <gtest/gtest.h>

#include "utf8_code_points.h"

namespace {

TEST(CodePoints, DecodesByTheLeadByteAndStopsAtACutSequence) {
  struct Case {
    std::string text;
    std::vector<uint32_t> cps;
  } cases[] = {
      {"", {}},
      {"ab", {'a', 'b'}},
      {"\xD9\x83\xD8\xAA", {0x0643, 0x062A}},
      {"\xE2\x82\xAC!", {0x20AC, '!'}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"a\xD9", {'a'}},                  // a two-byte sequence cut by the end ends the text
      {"a\xE2\x82", {'a'}},              // as does a three-byte one
      {"\x80" "abc", {0x218A3}},         // a stray continuation byte leads four bytes
      {"\xD9" "A", {(0x19u << 6) | 0x01u}},  // following bytes are not validated
  };
  for (const Case& c : cases) EXPECT_EQ(ot::u32(c.text), c.cps) << testing::PrintToString(c.text);
  EXPECT_EQ(ot::utf8Of({0x0643, 'x', 0x20AC, 0x1F600}), "\xD9\x83x\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
