#include "timed_regex.h"

#include <unicode/utext.h>

#include <climits>
#include <cstring>
#include <stdexcept>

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

struct UTextCloser {
  void operator()(UText* t) const { utext_close(t); }
};
using UTextPtr = std::unique_ptr<UText, UTextCloser>;

// A matcher over the UTF-8 text, reading it where it stands.
std::unique_ptr<icu::RegexMatcher> matcher(const icu::RegexPattern& p, std::string_view text, UTextPtr& ut) {
  UErrorCode status = U_ZERO_ERROR;
  ut.reset(utext_openUTF8(ut.release(), text.data(), static_cast<int64_t>(text.size()), &status));
  std::unique_ptr<icu::RegexMatcher> m(p.matcher(status));
  if (U_FAILURE(status) || !ut || !m) throw DocumentError("cannot search the text");
  m->reset(ut.get());
  return m;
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

std::optional<TimedRegex::Span> TimedRegex::find(std::string_view text, RegexBudget& budget) const {
  UTextPtr ut;
  auto m = matcher(*pattern_, text, ut);
  if (!findNext(*m, budget)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  return Span{static_cast<size_t>(m->start64(status)), static_cast<size_t>(m->end64(status))};
}

void TimedRegex::replaceAllInPlace(std::string& text, std::string_view with, RegexBudget& budget) const {
  // The matches are found a batch at a time in the part of the text not reached yet, and only
  // then is the batch's part moved down over what the matches took: the search never reads a
  // byte that was written. A batch's search starts afresh where the last one ended, as the
  // next search of one long run would.
  constexpr size_t kBatch = 4096;
  std::vector<Span> batch;
  batch.reserve(kBatch);
  UTextPtr ut;
  size_t read = 0, write = 0;
  for (bool more = true; more;) {
    auto m = matcher(*pattern_, std::string_view(text).substr(read), ut);
    batch.clear();
    while (batch.size() < kBatch && findNext(*m, budget)) {
      UErrorCode status = U_ZERO_ERROR;
      batch.push_back({read + static_cast<size_t>(m->start64(status)), read + static_cast<size_t>(m->end64(status))});
    }
    more = batch.size() == kBatch;  // a full batch may have more after it
    for (const Span& s : batch) {
      if (s.end - s.start < with.size()) throw std::logic_error("a replacement longer than its match");
      if (write != read) std::memmove(text.data() + write, text.data() + read, s.start - read);
      write += s.start - read;
      std::memcpy(text.data() + write, with.data(), with.size());
      write += with.size();
      read = s.end;
    }
  }
  if (write == read) return;
  std::memmove(text.data() + write, text.data() + read, text.size() - read);
  text.resize(write + (text.size() - read));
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
