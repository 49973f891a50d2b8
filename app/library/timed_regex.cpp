#include "timed_regex.h"

#include <climits>

namespace ov {

namespace {

// The matcher counts time in its own steps of about a millisecond.
std::unique_ptr<icu::RegexMatcher> matcher(const icu::RegexPattern& p, const icu::UnicodeString& text,
                                           RegexBudget& budget) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(p.matcher(text, status));
  if (U_FAILURE(status)) throw DocumentError("cannot search the text");
  m->setTimeLimit(budget.remainingMs(), status);
  return m;
}

// One find; false at the end. Every failure of the matcher (time, stack) ends the reading.
bool findNext(icu::RegexMatcher& m, RegexBudget& budget) {
  UErrorCode status = U_ZERO_ERROR;
  m.setTimeLimit(budget.remainingMs(), status);
  status = U_ZERO_ERROR;
  const bool found = m.find(status);
  if (status == U_REGEX_TIME_OUT) throw RegexTimeout();
  if (U_FAILURE(status)) throw DocumentError("the text could not be searched");
  return found;
}

TimedRegex::Match matchOf(const icu::RegexMatcher& m) {
  UErrorCode status = U_ZERO_ERROR;
  TimedRegex::Match out{m.start(status), m.end(status), {}};
  for (int32_t g = 1; g <= m.groupCount(); ++g) out.groups.emplace_back(m.start(g, status), m.end(g, status));
  return out;
}

}  // namespace

RegexBudget::RegexBudget(std::chrono::milliseconds total) : deadline_(std::chrono::steady_clock::now() + total) {}

int32_t RegexBudget::remainingMs() const {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
  if (left <= 0) throw RegexTimeout();
  return static_cast<int32_t>(std::min<long long>(left, INT32_MAX));
}

TimedRegex::TimedRegex(std::string_view pattern, bool caseInsensitive) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError pe;
  pattern_.reset(icu::RegexPattern::compile(utf16(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, pe, status));
  if (U_FAILURE(status) || !pattern_) throw DocumentError("bad pattern " + std::string(pattern));
}

TimedRegex::~TimedRegex() = default;
TimedRegex::TimedRegex(TimedRegex&&) noexcept = default;

std::optional<TimedRegex::Match> TimedRegex::first(const icu::UnicodeString& text, RegexBudget& budget,
                                                   int32_t from) const {
  auto m = matcher(*pattern_, text, budget);
  if (from > 0) {
    UErrorCode status = U_ZERO_ERROR;
    m->region(from, text.length(), status);
    if (U_FAILURE(status)) return std::nullopt;
  }
  if (!findNext(*m, budget)) return std::nullopt;
  return matchOf(*m);
}

std::vector<TimedRegex::Match> TimedRegex::all(const icu::UnicodeString& text, RegexBudget& budget) const {
  auto m = matcher(*pattern_, text, budget);
  std::vector<Match> out;
  while (findNext(*m, budget)) out.push_back(matchOf(*m));
  return out;
}

icu::UnicodeString TimedRegex::replaceAll(const icu::UnicodeString& text, const icu::UnicodeString& with,
                                          RegexBudget& budget) const {
  auto m = matcher(*pattern_, text, budget);
  // Nothing found leaves the text as it is (shared, not copied); else the result is made in
  // one buffer the text's size to begin with, rather than grown copy by copy.
  if (!findNext(*m, budget)) return text;
  icu::UnicodeString out(text.length(), 0, 0);
  int32_t copied = 0;
  do {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t s = m->start(status), e = m->end(status);
    out.append(text, copied, s - copied);
    out.append(with);
    copied = e;
  } while (findNext(*m, budget));
  out.append(text, copied, text.length() - copied);
  return out;
}

icu::UnicodeString utf16(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX))));
}

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace ov
