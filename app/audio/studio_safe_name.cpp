// Titles to file names: used for per-chapter exports, by the page bridge and by project
// packaging, so one title always gives the same name.
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

#include "audio/studio.h"

namespace ov {

namespace {

// Control characters (NUL ends a path early, a line break splits a listing) go too.
bool isSeparator(UChar32 c) {
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case '/': case '\\': case ':': case '?': case '%': case '*': case '|':
    case '"': case '<': case '>': case '\n': case '\r': case '\t':
      return true;
    default:
      return false;
  }
}

bool isBlank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

constexpr int32_t kMaxCharacters = 80;

}  // namespace

std::string Studio::safeName(const std::string& title) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(title);

  // Splitting at every separator and joining with one space is a one-for-one swap.
  icu::UnicodeString joined;
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    const UChar32 c = text.char32At(i);
    if (isSeparator(c)) joined.append(UChar(' '));
    else joined.append(c);
  }

  // Leading dots go with the blanks: "." and ".." name folders, and a name that begins with
  // a dot is hidden from the person who asked for the file.
  int32_t begin = 0, end = joined.length();
  while (begin < end && (isBlank(joined.char32At(begin)) || joined.char32At(begin) == '.'))
    begin = joined.moveIndex32(begin, 1);
  while (end > begin && isBlank(joined.char32At(joined.moveIndex32(end, -1)))) end = joined.moveIndex32(end, -1);
  icu::UnicodeString trimmed(joined, begin, end - begin);

  // Cut after 80 user-perceived characters, so no accent or joined emoji is split.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> chars(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status)) {
    chars->setText(trimmed);
    int32_t count = 0;
    for (int32_t pos = chars->next(); pos != icu::BreakIterator::DONE; pos = chars->next())
      if (++count == kMaxCharacters) {
        trimmed.truncate(pos);
        break;
      }
  }

  std::string out;
  trimmed.toUTF8String(out);
  return out.empty() ? "Audiobook" : out;
}

}  // namespace ov
