// Brings text into the small alphabet of the natural packs: symbols spelt out, Latin and
// Persian letters folded, Arabic marks joined and ordered, typographic punctuation made
// plain, and capitalised English words that read as words re-cased.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovfast {

struct natural_normalised {
  std::vector<uint32_t> cps;
  bool arabic = false;
};

natural_normalised natural_text(const std::string &text);

}  // namespace ovfast
