/*
 * Converts between UTF-8 bytes and code points in one forward pass, holding no state; u32 takes
 * the sequence length from the lead byte and utf8Of encodes through put8.
 */
#include "utf8_code_points.h"

#include "json_value.h"

namespace ot {

std::vector<uint32_t> u32(const std::string& text) {
  std::vector<uint32_t> cps;
  cps.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t more = 0;
    uint32_t cp = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      cp = lead & 0x1Fu;
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0Fu;
      more = 2;
    } else {
      cp = lead & 0x07u;
      more = 3;
    }
    // The last byte needed is at i + more, so it must lie below n before the loop reads it.
    if (i + more >= n && more > 0) break;
    // Each following byte adds its low six bits: D9 83 gives 0x19, then 0x19 * 64 + 3 = 0x643.
    for (size_t k = 1; k <= more; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    cps.push_back(cp);
    i += 1 + more;
  }
  return cps;
}

std::string utf8Of(const std::vector<uint32_t>& cps) {
  std::string out;
  out.reserve(cps.size() * 2);
  for (uint32_t cp : cps) put8(out, cp);
  return out;
}

}  // namespace ot
