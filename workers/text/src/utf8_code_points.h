#pragma once
// Code points of the worker's request text, decoded the way the diacritizers have always
// read it: by the lead byte alone, without validating the bytes that follow.
#include <cstdint>
#include <string>
#include <vector>

namespace ot {

// A lead byte below 0x80 is one code point, 0xC0-0xDF starts two bytes, 0xE0-0xEF three,
// any other byte four; a sequence cut off by the end of the text ends the text.
std::vector<uint32_t> u32(const std::string& text);

// The code points as UTF-8.
std::string utf8Of(const std::vector<uint32_t>& cps);

}  // namespace ot
