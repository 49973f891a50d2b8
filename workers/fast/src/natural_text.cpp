/*
 * Turns UTF-8 text into code points from a reduced character set. natural_text first decides
 * whether the text is Arabic, which steers punctuation, quotes and symbol words, then feeds the
 * decoded code points one by one to the normaliser. There they pass from take through general and
 * final_push to push, which appends to out; some shortcuts skip stages. Combining marks can alter
 * what is already in out, so input order matters. Recasing comes last and needs finished output:
 * accents already folded to A-Z and apostrophes already plain.
 */
#include "natural_text.h"

#include <string_view>

namespace ovfast {

namespace {

// U+00C0..U+00FF and U+0100..U+017F folded to plain letters; "_" drops the character.
const char kFoldL1[] = "AAAAAAACEEEEIIIIDNOOOOO_OUUUUY_saaaaaaaceeeeiiiidnooooo_ouuuuy_y";
// Indexed by code point minus 0x0100, so it needs exactly 128 letters; one added or left out would
// shift the folds after it.
const char kFoldLA[] =
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIiIiJjKkkLlLlLlLlLlNnNnNnnNnOoOoOoOoRrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";

// English onsets and codas, each between spaces, that a capitalised word may begin or end with.
const char kOnsets[] =
    " BH BL BR CH CHL CHR CL CR CZ DH DR DW FL FR GH GL GN GR KH KL KN KR PH PHR PL PR PS RH SC SCH SCHR "
    "SCR SH SHR SK SL SM SN SP SPH SPL SPR SQ ST STR SW TH THR TR TW WH WR ";
// The space that ends each literal matters: adjacent literals are joined as they stand, and
// without it the last entry of one row would fuse with the first of the next, so listed would find
// neither.
const char kCodas[] =
    " BB BS CH CHT CK CKS CS CT CTS DD DS DTH DTHS FF FFS FS FT FTH FTHS FTS GG GH GHS GHT GHTS GN GNS GS "
    "LB LBS LCH LD LDS LF LFS LFTH LFTHS LK LKS LL LLS LM LMS LP LPH LPS LSH LT LTH LTHS LTS MB MBS MN MNS "
    "MP MPH MPS MPT MPTS NCH NCT NCTS ND NDS NG NGS NGTH NGTHS NK NKS NN NS NST NT NTH NTHS NTS NX PH PHS "
    "PS PT PTH PTHS PTS RB RBS RC RCH RD RDS RF RG RGS RK RKS RL RLD RLDS RLS RM RMS RN RNS RP RPH RPS RR "
    "RS RSH RST RSTS RT RTH RTHS RTS SH SK SKS SM SMS SP SPS SS ST STS TCH TH THM THS TS TT TZ WD WDS WK "
    "WKS WL WLS WN WNS WS WT XT XTH XTS ZZ ";

constexpr uint32_t kTatweel = 0x0640;
constexpr uint32_t kMadda = 0x0653, kHamzaAbove = 0x0654, kHamzaBelow = 0x0655;
constexpr uint32_t kShadda = 0x0651;

bool is_vowel_mark(uint32_t c) { return c >= 0x064B && c <= 0x0652; }

bool is_arabic_stop(uint32_t c) {
  return c == '!' || c == '.' || c == ':' || c == 0x060C || c == 0x061B || c == 0x061F;
}

// The lead byte alone sets the length, and a sequence cut off by the end of the text yields the
// bits read so far. For D9 84, 0x19 << 6 | 0x04 gives 0x0644.
std::vector<uint32_t> decode(const std::string &s) {
  std::vector<uint32_t> cps;
  for (size_t i = 0; i < s.size();) {
    const unsigned char lead = static_cast<unsigned char>(s[i++]);
    if (lead < 0x80) {
      cps.push_back(lead);
      continue;
    }
    const int len = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    uint32_t v = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (int k = 1; k < len && i < s.size(); ++k) v = v << 6 | (static_cast<unsigned char>(s[i++]) & 0x3F);
    cps.push_back(v);
  }
  return cps;
}

struct normaliser {
  bool arabic;
  std::vector<uint32_t> out;
  long marker = -1;  // where a dropped tatweel stood, or none

  bool ends_with_space() const { return !out.empty() && out.back() == ' '; }

  // A vowel mark leaves marker standing, so a hamza that follows it can still find the tatweel's
  // place; anything else clears it. Spaces at the start or after another space are dropped.
  void push(uint32_t c) {
    if (!is_vowel_mark(c)) {
      marker = -1;
      if (c == ' ' && (out.empty() || out.back() == ' ')) return;
    }
    // An Arabic stop is set off by a space, but a run of stops stays together: three dots after a
    // word get one space before the first.
    if (arabic && is_arabic_stop(c) && !out.empty() && out.back() != ' ' && !is_arabic_stop(out.back()))
      out.push_back(' ');
    out.push_back(c);
  }

  void push(const std::u32string &s) {
    for (char32_t c : s) push(uint32_t(c));
  }

  void space_unless_there() {
    if (!out.empty() && out.back() != ' ') out.push_back(' ');
  }

  // Joins a madda or hamza to the letter before it, giving the same code point as text that was
  // already composed. A madda that finds no alef is dropped.
  void combine(uint32_t mark) {
    if (marker >= 0) {
      // The hamza goes where the tatweel stood, not at the end: tatweel, fatha, hamza above
      // becomes hamza, fatha.
      if (mark != kMadda) out.insert(out.begin() + marker, 0x0621);
      marker = -1;
      return;
    }
    // Vowel marks may stand between the letter and its hamza: alef, fatha, hamza above becomes
    // 0x0623, fatha.
    long k = long(out.size()) - 1;
    while (k >= 0 && is_vowel_mark(out[size_t(k)])) --k;
    const uint32_t x = k >= 0 ? out[size_t(k)] : 0;
    if (x == 0x0627) {
      if (mark == kMadda) {
        // After a fatha the alef stays plain.
        if (!(k > 0 && out[size_t(k - 1)] == 0x064E)) out[size_t(k)] = 0x0622;
      } else {
        out[size_t(k)] = mark == kHamzaAbove ? 0x0623 : 0x0625;
      }
    } else if (x == 0x0648 && mark == kHamzaAbove) {
      out[size_t(k)] = 0x0624;
    } else if ((x == 0x0649 || x == 0x064A) && mark == kHamzaAbove) {
      out[size_t(k)] = 0x0626;
    } else if (mark != kMadda) {
      // No letter here can carry this hamza, so it becomes a letter of its own.
      out.push_back(0x0621);
    }
    marker = -1;
  }

  // The last folds of a character before it is pushed.
  void final_push(uint32_t t) {
    // Control characters, tabs and line breaks included, become spaces here so that push can merge
    // them with their neighbours.
    if (t < 0x20 || t == 0xA0 || (t >= 0x2000 && t <= 0x200A) || t == 0x202F || t == 0x3000) {
      t = ' ';
    } else if (t >= 0xC0 && t <= 0xFF) {
      const char f = kFoldL1[t - 0xC0];
      if (f == '_') return;
      t = uint32_t(f);
    } else if (t == kShadda && !out.empty() && out.back() >= 0x064B && out.back() <= 0x0650) {
      // The models know shadda before the vowel mark, not after it.
      const uint32_t mark = out.back();
      out.back() = kShadda;
      out.push_back(mark);
      return;
    } else if (t == 0x0670) {
      // After 0x0649 the small alef adds no letter; elsewhere it is written out as a full alef.
      if (!out.empty() && out.back() == 0x0649) return;
      t = 0x0627;
    } else if (t == 0x0671) {
      t = 0x0627;
    } else if (t == 0x06A9) {
      t = 0x0643;
    } else if (t == 0x06CC) {
      t = 0x064A;
    }
    push(t);
  }

  void general(uint32_t t) {
    if (arabic && (t == '"' || t == '\'' || t == '(' || t == ')' || t == '[' || t == ']' || t == 0xAB ||
                   t == 0xBB || t == 0x2018 || t == 0x2019 || t == 0x201C || t == 0x201D)) {
      marker = -1;
      space_unless_there();
      return;
    }
    if (t == 0x0152 || t == 0x0153) {
      push(t == 0x0152 ? 'O' : 'o');
      final_push('e');
      return;
    }
    if (t >= 0x0100 && t <= 0x017F) t = uint32_t(kFoldLA[t - 0x0100]);
    if (t == 0xAB || t == 0xBB || t == 0x201C || t == 0x201D) {
      push('"');
    } else if (t == 0x02BC || t == 0x2018 || t == 0x2019) {
      push('\'');
    } else if (t >= 0x2013 && t <= 0x2015) {
      // The space before a dash goes so that the comma joins the word, and push later drops the
      // one after it: "a – b" becomes "a, b". In Arabic, push puts a space back before the comma.
      if (ends_with_space()) out.pop_back();
      if (!out.empty()) push(arabic ? 0x060C : ',');
      // At the start of the text no comma is pushed, so nothing else would have cleared marker.
      marker = -1;
      space_unless_there();
    } else if (arabic && t == ',') {
      push(0x060C);
    } else if (arabic && t == '?') {
      push(0x061F);
    } else if (arabic && t == ';') {
      push(0x061B);
    } else if (t == 0x2026) {
      push(U"...");
    } else {
      final_push(t);
    }
  }

  void take(uint32_t c) {
    switch (c) {
      // The spaces around the word separate it in "a&b"; in "a & b" push merges them with those
      // already there.
      case '&': push(arabic ? U" \u0648 " : U" and "); return;
      case '+': push(arabic ? U" \u0632\u0627\u0626\u062F " : U" plus "); return;
      case '=': push(arabic ? U" \u064A\u0633\u0627\u0648\u064A " : U" equals "); return;
      case '@': push(arabic ? U" \u0639\u0644\u0649 " : U" at "); return;
      case kTatweel: marker = long(out.size()); return;
      case 0x067E: c = 0x0628; break;
      case 0x0686:
        // The two direct appends below bypass push, so marker has to be cleared by hand.
        marker = -1;
        out.push_back(0x062A);
        out.push_back(0x0652);
        c = 0x0634;
        break;
      case 0x0698:
      case 0x06AF: c = 0x062C; break;
      case 0x06A4: c = 0x0641; break;
      case 0x06A8: c = 0x0642; break;
      case 0x06E1: c = 0x0652; break;
      case 0x06E5: c = 0x0648; break;
      case 0x06E6: c = 0x064A; break;
      case kMadda:
      case kHamzaAbove:
      case kHamzaBelow: combine(c); return;
      default: break;
    }
    general(c);
  }
};

bool is_upper(uint32_t c) { return c >= 'A' && c <= 'Z'; }
bool is_cap_vowel(char c) { return std::string_view("AEIOUY").find(c) != std::string_view::npos; }

bool listed(const char *list, const std::string &part) {
  return std::string_view(list).find(" " + part + " ") != std::string_view::npos;
}

// One decimal place of a Roman numeral: nine, four, or an optional five and up to three ones.
void roman_place(std::string_view s, size_t &at, char one, char five, char ten) {
  auto is = [&](size_t k, char c) { return k < s.size() && s[k] == c; };
  // The pairs must be tried first: taking the C of "CM" as a plain one would leave an M that no
  // later place accepts.
  if (is(at, one) && (is(at + 1, ten) || is(at + 1, five))) {
    at += 2;
    return;
  }
  if (is(at, five)) ++at;
  for (int k = 0; k < 3 && is(at, one); ++k) ++at;
}

// M{0,4}(CM|CD|D?C{0,3})(XC|XL|L?X{0,3})(IX|IV|V?I{0,3}), the whole text.
bool roman_numeral(std::string_view s) {
  size_t at = 0;
  while (at < 4 && at < s.size() && s[at] == 'M') ++at;
  roman_place(s, at, 'C', 'D', 'M');
  roman_place(s, at, 'X', 'L', 'C');
  roman_place(s, at, 'I', 'V', 'X');
  // Leftover letters mean it is a word: "CIVIL" is read as C, then IV, and stops at 3 of 5.
  return at == s.size();
}

// Acronyms, Roman numerals and letter runs that no English word has stay in capitals.
bool stays_capital(const std::string &whole, const std::string &r) {
  if (roman_numeral(whole)) return true;
  // Y counts as a vowel below, so "YMCA" would have an empty onset and needs this test. r has at
  // least 3 letters here, which keeps r[1] in range.
  if (r[0] == 'Y' && !is_cap_vowel(r[1])) return true;
  for (size_t i = 2; i < r.size(); ++i)
    if (r[i] == r[i - 1] && r[i] == r[i - 2]) return true;
  const size_t first = r.find_first_of("AEIOUY");
  if (first == std::string::npos) return true;
  const size_t last = r.find_last_of("AEIOUY");
  size_t run = 0;
  for (size_t i = first; i <= last; ++i) {
    run = is_cap_vowel(r[i]) ? 0 : run + 1;
    if (run > 5) return true;
  }
  // Single consonants pass unchecked. "STOP" has the listed onset ST and is recased, while "HDMI"
  // has HDM and stays.
  const std::string onset = r.substr(0, first), coda = r.substr(last + 1);
  if (onset.size() >= 2 && !listed(kOnsets, onset)) return true;
  if (coda.size() >= 2 && !listed(kCodas, coda)) return true;
  return false;
}

void recase_capital_words(std::vector<uint32_t> &t) {
  for (size_t i = 0; i < t.size();) {
    if (!is_upper(t[i])) {
      ++i;
      continue;
    }
    size_t e = i;
    while (e < t.size() && is_upper(t[e])) ++e;
    // Shorter runs such as "USA" are left alone.
    if (e - i >= 4) {
      std::string whole;
      for (size_t k = i; k < e; ++k) whole += char(t[k]);
      // With its N, "DOESN" would end in SN, which is no listed coda, and would stay in capitals.
      // The Roman numeral test still gets the whole run.
      std::string r = whole;
      // "DOESN'T": the N belongs to the contraction.
      if (e + 1 < t.size() && t[e] == '\'' && (t[e + 1] == 'T' || t[e + 1] == 't') && r.back() == 'N')
        r.pop_back();
      if (!stays_capital(whole, r)) {
        for (size_t k = i + 1; k < e; ++k) t[k] += 'a' - 'A';
        // The tail follows the word, so "THEY'RE" becomes "They're".
        if (e < t.size() && t[e] == '\'')
          for (size_t k = e + 1; k < t.size() && is_upper(t[k]); ++k) t[k] += 'a' - 'A';
      }
    }
    i = e;
  }
}

}  // namespace

natural_normalised natural_text(const std::string &text) {
  natural_normalised res;
  // D8 to DB are the lead bytes of U+0600 to U+06FF, and continuation bytes cannot match. One such
  // character makes the whole text Arabic.
  for (char b : text)
    if ((static_cast<unsigned char>(b) & 0xFC) == 0xD8) res.arabic = true;
  normaliser n{res.arabic, {}, -1};
  for (uint32_t c : decode(text)) n.take(c);
  while (!n.out.empty() && n.out.back() == ' ') n.out.pop_back();
  if (!res.arabic) recase_capital_words(n.out);
  res.cps = std::move(n.out);
  return res;
}

}  // namespace ovfast
