#pragma once
// ICU regular expressions over UTF-16 text with a shared time budget, for the readers that
// run fixed patterns over outside text (EPUB package documents, web pages): a hostile text
// that would keep a pattern busy for minutes ends in RegexTimeout instead.
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attributed_text.h"

namespace ov {

class RegexTimeout : public DocumentError {
 public:
  RegexTimeout() : DocumentError("the text took too long to read") {}
};

// The time all searches of one reading may take together.
class RegexBudget {
 public:
  explicit RegexBudget(std::chrono::milliseconds total);
  // What is left, at least 1 ms; throws RegexTimeout once it is spent.
  int32_t remainingMs() const;

 private:
  std::chrono::steady_clock::time_point deadline_;
};

class TimedRegex {
 public:
  // pattern in ICU syntax; throws DocumentError when it does not compile.
  explicit TimedRegex(std::string_view pattern, bool caseInsensitive = false);
  ~TimedRegex();
  TimedRegex(TimedRegex&&) noexcept;

  struct Match {
    int32_t start, end;                  // the whole match, in UTF-16 units
    std::vector<std::pair<int32_t, int32_t>> groups;  // (-1, -1) for a group that took no part
  };
  std::optional<Match> first(const icu::UnicodeString& text, RegexBudget& budget, int32_t from = 0) const;
  std::vector<Match> all(const icu::UnicodeString& text, RegexBudget& budget) const;
  // Every match replaced by the literal text (no "$" groups).
  icu::UnicodeString replaceAll(const icu::UnicodeString& text, const icu::UnicodeString& with,
                                RegexBudget& budget) const;

  // The same over UTF-8 text, with offsets in bytes: a large text is searched where it
  // stands, with no UTF-16 copy.
  struct Span {
    size_t start, end;
  };
  std::optional<Span> find(std::string_view utf8, RegexBudget& budget) const;
  // Every match replaced by `with` inside the text itself, which only shrinks: `with` must be
  // no longer than any match can be (std::logic_error otherwise), and the pattern must not look
  // back before its match (no look-behind, no \b at its start), since the text there is
  // already rewritten when the search goes on.
  void replaceAllInPlace(std::string& utf8, std::string_view with, RegexBudget& budget) const;

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

icu::UnicodeString utf16(std::string_view utf8);
std::string utf8(const icu::UnicodeString& s);

}  // namespace ov
