/*
 * Builds a text together with its font runs and finds the run of a byte again. append() adds text
 * with a run or lengthens the last one; appendUnstyled() and the breaks add text alone, which
 * leaves a gap. Text grows only at its end, so the runs stay sorted, as the binary search in
 * fontAt() needs.
 */
#include "attributed_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace ov {

const FontRun* AttributedText::fontAt(size_t i) const {
  // Finds the first run that begins after i, so the one before it is the only candidate. With runs
  // 0 to 5 and 8 to 10, byte 6 leads back to the first, whose end rules it out.
  auto it = std::upper_bound(runs.begin(), runs.end(), i, [](size_t v, const FontRun& r) { return v < r.begin; });
  if (it == runs.begin()) return nullptr;
  --it;
  return i < it->end ? &*it : nullptr;
}

bool hasRightToLeft(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // U8_NEXT yields a negative value for ill-formed bytes, so this skips them too.
    if (c < 0x0590) continue;
    auto dir = u_charDirection(c);
    if (dir == U_RIGHT_TO_LEFT || dir == U_RIGHT_TO_LEFT_ARABIC) return true;
  }
  return false;
}

void AttributedBuilder::append(std::string_view utf8, const RunStyle& style) {
  if (utf8.empty()) return;
  if (out_.text.size() + utf8.size() > kMaxDocumentText) throw DocumentError("document text too large");
  double size = style.size;
  bool bold = style.bold;
  if ((style.csSize || style.csBold) && hasRightToLeft(utf8)) {
    if (style.csSize) size = *style.csSize;
    if (style.csBold) bold = *style.csBold;
  }
  size_t begin = out_.text.size();
  out_.text.append(utf8);
  if (!out_.runs.empty()) {
    FontRun& last = out_.runs.back();
    // After a paragraph break begin lies past last.end, so equal styles on either side stay
    // separate runs.
    if (last.end == begin && last.size == size && last.bold == bold && last.centred == style.centred &&
        last.level == style.level && last.boxed == style.boxed) {
      last.end = out_.text.size();
      return;
    }
  }
  out_.runs.push_back({begin, out_.text.size(), size, bold, style.centred, style.level, style.boxed});
}

void AttributedBuilder::appendUnstyled(std::string_view utf8) {
  if (out_.text.size() + utf8.size() > kMaxDocumentText) throw DocumentError("document text too large");
  out_.text.append(utf8);
}

void AttributedBuilder::paragraphBreak() { appendUnstyled("\n"); }

void AttributedBuilder::softParagraphBreak() {
  if (!out_.text.empty() && out_.text.back() != '\n') appendUnstyled("\n");
}

AttributedText AttributedBuilder::finish() { return std::move(out_); }

}  // namespace ov
