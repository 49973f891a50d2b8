/*
 * Turns text, given as code points, into one length factor per code point, starting from 1. Long
 * Arabic vowels get one factor, clause marks and the spaces beside them another, and the last
 * suitable vowel before each phrase end a third; factors that meet are multiplied. The Arabic
 * rules read the vowel marks, so unmarked text gets little lengthening, while English words are
 * judged by spelling.
 */
#include "natural_voice.h"

#include <cctype>
#include <cstring>
#include <set>

namespace ovfast {

namespace {

bool arabic_letter_or_mark(uint32_t c) { return c >= 0x0621 && c <= 0x0652; }
bool arabic_letter(uint32_t c) { return c >= 0x0621 && c <= 0x064A; }
// This range also takes in shadda and sukun, not just the short vowels and tanwin.
bool vowel_mark(uint32_t c) { return c >= 0x064B && c <= 0x0652; }
bool clause_punct(uint32_t c) { return c == ',' || c == ':' || c == ';' || c == 0x060C || c == 0x061B; }

bool phrase_punct(uint32_t c) {
  return c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?' || c == 0x060C ||
         c == 0x061B || c == 0x061F;
}

bool end_skippable(uint32_t c) {
  // strchr also finds the terminating zero, so a code point of 0 has to be excluded separately.
  return c == ' ' || (c < 0x80 && std::strchr("!\"'(),-.:;?[]", int(c)) != nullptr && c != 0) ||
         c == 0x060C || c == 0x061B || c == 0x061F;
}

// "وَال", "فَال", "بَال", "كَال", "لَال" at a word start, before a sun or moon letter: the
// alef of the article is not a long vowel.
bool article_alef(const std::vector<uint32_t> &t, size_t i) {
  if (i < 2) return false;
  const uint32_t p = t[i - 2];
  if (p != 0x0648 && p != 0x0641 && p != 0x0628 && p != 0x0643 && p != 0x0644) return false;
  if (i > 2 && arabic_letter_or_mark(t[i - 3])) return false;
  if (i + 1 >= t.size() || t[i + 1] != 0x0644) return false;
  const size_t j = i + 2, n = t.size();
  auto sun = [](uint32_t c) { return c == 0x0627 || c == 0x062A || c == 0x0630; };
  // After the lam these spellings pass: sukun and a letter, a letter with shadda, or a shadda on
  // the lam itself, with or without a vowel mark, before alef, teh or thal. A lam with a plain
  // vowel fails them all, so the alef before it stays long.
  if (j + 1 < n && t[j] == 0x0652 && arabic_letter(t[j + 1])) return true;
  if (j + 1 < n && arabic_letter(t[j]) && t[j + 1] == 0x0651) return true;
  if (j + 1 < n && t[j] == 0x0651 && sun(t[j + 1])) return true;
  if (j + 2 < n && t[j] == 0x0651 && vowel_mark(t[j + 1]) && sun(t[j + 2])) return true;
  return false;
}

bool long_vowel(const std::vector<uint32_t> &t, size_t i) {
  const uint32_t c = t[i];
  const uint32_t prev = i > 0 ? t[i - 1] : 0;
  const uint32_t next = i + 1 < t.size() ? t[i + 1] : 0;
  if (c == 0x0622) return true;
  if ((c == 0x0627 || c == 0x0649) && prev == 0x064E) return !article_alef(t, i);
  // A waw or yeh with a mark of its own is a consonant, so it is not lengthened.
  if (c == 0x0648 && prev == 0x064F) return !vowel_mark(next);
  if (c == 0x064A && prev == 0x0650) return !vowel_mark(next);
  return false;
}

bool ascii_letter(uint32_t c) { return c < 0x80 && std::isalpha(int(c)); }
// Callers stay inside a word of ASCII letters and apostrophes, which keeps the argument in
// tolower's range.
char lower(uint32_t c) { return char(std::tolower(int(c))); }

// The stressable vowel group of the last word before e.
void mark_phrase_end(const std::vector<uint32_t> &t, size_t e, std::set<size_t> &marks) {
  long j = long(e) - 1;
  while (j >= 0 && end_skippable(t[size_t(j)])) --j;
  if (j < 0) return;
  const uint32_t c = t[size_t(j)];
  if (arabic_letter_or_mark(c)) {
    long ws = j;
    while (ws > 0 && arabic_letter_or_mark(t[size_t(ws - 1)])) --ws;
    // Searching from the end marks a single position: in kitab, written with its vowel marks, the
    // final letter is passed over and the alef is taken.
    for (long k = j; k >= ws; --k) {
      const uint32_t x = t[size_t(k)];
      if (long_vowel(t, size_t(k)) || (x >= 0x064B && x <= 0x0650)) {
        marks.insert(size_t(k));
        return;
      }
    }
    return;
  }
  if (!ascii_letter(c)) return;
  long ws = j;
  while (ws > 0 && (ascii_letter(t[size_t(ws - 1)]) || t[size_t(ws - 1)] == '\'')) --ws;
  long first_letter = ws;
  while (first_letter <= j && !ascii_letter(t[size_t(first_letter)])) ++first_letter;
  auto vowel = [&](long k) {
    const char l = lower(t[size_t(k)]);
    return l == 'a' || l == 'e' || l == 'i' || l == 'o' || l == 'u' || (l == 'y' && k != first_letter);
  };
  auto consonant = [&](long k) { return ascii_letter(t[size_t(k)]) && !vowel(k); };
  auto ends_with = [&](const char *suffix) {
    const long len = long(std::strlen(suffix));
    if (j - ws + 1 < len) return false;
    for (long k = 0; k < len; ++k)
      if (lower(t[size_t(j - len + 1 + k)]) != suffix[k]) return false;
    return true;
  };
  long lv = j;
  while (lv >= ws && !vowel(lv)) --lv;
  if (lv < ws) return;
  long gs = lv;
  while (gs - 1 >= ws && vowel(gs - 1)) --gs;

  bool silent = false;
  // A lone e after a consonant, at the end or before a final d or s, is presumed silent, and
  // "make" then lengthens its a. The exceptions keep it sounded in "table", "wanted" and "boxes".
  if (gs == lv && lower(t[size_t(lv)]) == 'e' && lv - 1 >= ws && consonant(lv - 1) &&
      (lv == j || (lv + 1 == j && (lower(t[size_t(j)]) == 'd' || lower(t[size_t(j)]) == 's')))) {
    silent = true;
    if (lv == j && j - 2 >= ws && lower(t[size_t(j - 1)]) == 'l' && consonant(j - 2)) silent = false;
    if (ends_with("ded") || ends_with("ted")) silent = false;
    for (const char *s : {"ces", "ges", "ses", "xes", "zes", "ches", "shes"})
      if (ends_with(s)) silent = false;
  }
  if (!silent) {
    for (long k = gs; k <= lv; ++k) marks.insert(size_t(k));
    return;
  }
  long pv = gs - 1;
  while (pv >= ws && !vowel(pv)) --pv;
  // With no earlier vowel, as in "the", the e has to carry the length after all.
  if (pv < ws) {
    marks.insert(size_t(lv));
    return;
  }
  for (long k = pv; k >= ws && vowel(k); --k) marks.insert(size_t(k));
}

}  // namespace

std::vector<float> natural_lengths(const std::vector<uint32_t> &t, float madd, float comma_len,
                                   float end_len) {
  const size_t n = t.size();
  std::vector<float> s(n, 1.0f);
  for (size_t i = 0; i < n; ++i) {
    if (long_vowel(t, i)) s[i] = madd;
    if (clause_punct(t[i])) s[i] *= comma_len;
  }
  if (comma_len != 1 && n >= 2) {
    // The loop below starts at 1 so that u - 1 is valid, which leaves a mark at index 0 to be
    // handled here.
    if (clause_punct(t[0]) && t[1] == ' ') s[1] *= comma_len;
    for (size_t u = 1; u < n; ++u) {
      if (!clause_punct(t[u])) continue;
      if (t[u - 1] == ' ') s[u - 1] *= comma_len;
      if (u + 1 < n && t[u + 1] == ' ') s[u + 1] *= comma_len;
    }
  }
  if (end_len != 1) {
    // A set, because "word?!" and the call for the end of the text all reach the same vowel, which
    // must be lengthened once. A long vowel there still combines both factors: 1.5 and 1.2 give
    // 1.8.
    std::set<size_t> marks;
    for (size_t i = 0; i < n; ++i)
      if (phrase_punct(t[i])) mark_phrase_end(t, i, marks);
    mark_phrase_end(t, n, marks);
    for (size_t k : marks) s[k] *= end_len;
  }
  return s;
}

}  // namespace ovfast
