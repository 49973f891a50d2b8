/*
 * Prepares text for speech and cuts it into pieces. clean_text normalises a line, piece_limit
 * turns its letter density into a byte limit, and split_pieces cuts the text into sentences, cuts
 * the long ones again and merges short neighbours; split_in_halves divides a single piece. Sizes
 * and positions are bytes, while count_letters weighs code points, so decode_at is used to keep
 * multi-byte characters whole. No state is kept between calls.
 */
#include "serve_text.h"

#include <cctype>
#include <cstdlib>

namespace ovserve {

namespace {

// Length of the UTF-8 sequence led by byte b, as the worker counts it; cut sequences are
// taken as far as the text goes.
size_t seq_len(unsigned char b) {
    if (b >= 0xF0) return 4;
    if (b >= 0xE0) return 3;
    if (b >= 0x80) return 2;
    return 1;
}

// Needs i < s.size(). len comes back as at least 1, so loops that step by it always end. A
// sequence cut down to one byte by the end of the text is returned as that raw byte.
uint32_t decode_at(const std::string & s, size_t i, size_t & len) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    len = seq_len(b);
    if (i + len > s.size()) len = s.size() - i;
    if (len == 1) return b;
    uint32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

bool is_space_cp(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_space_byte(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool starts_with_at(const std::string & s, size_t i, const char * t) { return s.compare(i, std::string(t).size(), t) == 0; }

void trim_right_spaces(std::string & s, bool any_white) {
    while (!s.empty() && (any_white ? is_space_byte(s.back()) : s.back() == ' ')) s.pop_back();
}

// Sentence ends: length of the end mark at i (0 when none) and whether it needs white
// space or the end of the text after it.
size_t sentence_end_at(const std::string & s, size_t i, bool & needs_space) {
    needs_space = true;
    const char c = s[i];
    if (c == '.' || c == '!' || c == '?') return 1;
    if (starts_with_at(s, i, "\xD8\x9F")) return 2;  // Arabic question mark
    needs_space = false;
    for (const char * e : {"\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F"})  // 。！？
        if (starts_with_at(s, i, e)) return 3;
    return 0;
}

// Clause marks: length of the mark at i (0 when none).
size_t clause_mark_at(const std::string & s, size_t i) {
    const char c = s[i];
    if (c == ',' || c == ':' || c == ';') return 1;
    if (starts_with_at(s, i, "\xD8\x8C") || starts_with_at(s, i, "\xD8\x9B")) return 2;  // ، ؛
    if (starts_with_at(s, i, "\xEF\xBC\x8C") || starts_with_at(s, i, "\xE3\x80\x81")) return 3;  // ， 、
    return 0;
}

// Each sentence keeps its end mark and the white space after it, so the results joined together
// give the text back: "Hi. Yes" becomes "Hi. " and "Yes". The full stop in "3.5" does not count,
// since a digit follows it.
std::vector<std::string> sentences_of(const std::string & text) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < text.size();) {
        bool needs_space = false;
        const size_t n = sentence_end_at(text, i, needs_space);
        const bool counted = n > 0 && (!needs_space || i + n >= text.size() || is_space_byte(text[i + n]));
        if (!counted) {
            cur += text[i++];
            continue;
        }
        cur.append(text, i, n);
        i += n;
        while (i < text.size() && is_space_byte(text[i])) cur += text[i++];
        out.push_back(cur);
        cur.clear();
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Gathers whole characters in run and cuts at a clause mark past half the limit, or once the run
// reaches the limit. No byte is dropped. A cut can pass the limit by the last bytes of a character
// or by white space after a mark.
void cut_long_sentence(const std::string & s, size_t limit, std::vector<std::string> & cuts) {
    std::string run;
    for (size_t i = 0; i < s.size();) {
        size_t len = 0;
        decode_at(s, i, len);
        const size_t mark = clause_mark_at(s, i);
        // With a limit of 100, a comma after 50 bytes cuts here (2 * 51 > 100), but one after 49
        // does not. Three-byte marks need no white space after them.
        if (mark > 0 && i + mark < s.size() && (mark == 3 || is_space_byte(s[i + mark])) &&
            2 * (run.size() + mark) > limit) {
            run.append(s, i, mark);
            i += mark;
            while (i < s.size() && is_space_byte(s[i])) run += s[i++];
            cuts.push_back(run);
            run.clear();
            continue;
        }
        run.append(s, i, len);
        i += len;
        if (run.size() >= limit) {
            size_t cut = run.size();
            for (size_t k = run.size(); k-- > 0;) {
                // The search back for white space covers only the last quarter: index 75 or later
                // for a limit of 100. If there is none, the whole run is cut, which may split a
                // word but not a character.
                if (4 * k < 3 * limit) break;
                if (is_space_byte(run[k])) {
                    cut = k + 1;
                    break;
                }
            }
            cuts.push_back(run.substr(0, cut));
            run.erase(0, cut);
        }
    }
    if (!run.empty()) cuts.push_back(run);
}

}  // namespace

int32_t count_letters(const std::string & s) {
    int32_t n = 0;
    for (size_t i = 0; i < s.size();) {
        size_t len = 0;
        const uint32_t c = decode_at(s, i, len);
        i += len;
        if ((c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x3400 && c <= 0x9FFF))
            n += 3;
        else if (c == 0x20 || (c >= 0x064B && c <= 0x0652) || c == 0x0670)
            continue;
        else
            n += 1;
    }
    return n;
}

bool ends_phrase(const std::string & s) {
    static const char * const E[] = {".", "!", "?", "-", ",", "\xE3\x80\x81", "\xEF\xBC\x8C", "\xE3\x80\x82",
                                     "\xEF\xBC\x9F", "\xEF\xBC\x81", "\xD8\x9F", "\xD8\x8C", "\xD8\x9B"};
    for (const char * e : E) {
        const std::string t(e);
        if (s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0) return true;
    }
    return false;
}

void replace_all(std::string & s, const char * from, const char * to) {
    const std::string f(from), t(to);
    if (f.empty()) return;
    for (size_t p = s.find(f); p != std::string::npos; p = s.find(f, p + t.size())) s.replace(p, f.size(), t);
}

std::string clean_text(const std::string & in) {
    std::string s;
    bool pending_space = false;
    for (size_t i = 0; i < in.size();) {
        size_t len = 0;
        const uint32_t c = decode_at(in, i, len);
        if (is_space_cp(c)) {
            // The space is only noted here and written before the next visible character, so
            // leading and trailing white space vanishes and a run leaves one space.
            pending_space = !s.empty();
        } else {
            if (pending_space) s += ' ';
            pending_space = false;
            s.append(in, i, len);
        }
        i += len;
    }
    // The rows run in order and build on each other: "Yes : no" first becomes "Yes , no", then the
    // " ," row makes it "Yes, no". A spaced em dash becomes " - " after the " - " row has run, so
    // it stays a hyphen.
    static const char * const R[][2] = {{"...", ", "},
                                        {"\xE2\x80\xA6", ", "},
                                        {":", ","},
                                        {" - ", ", "},
                                        {";", ", "},
                                        {"\xE2\x80\x94", "-"},
                                        {"\xE2\x80\x93", "-"},
                                        {" ,", ","},
                                        {"\xE2\x80\x9C", "\""},
                                        {"\xE2\x80\x9D", "\""},
                                        {"\xE2\x80\x98", "'"},
                                        {"\xE2\x80\x99", "'"}};
    for (const auto & r : R) replace_all(s, r[0], r[1]);
    trim_right_spaces(s, false);
    if (!s.empty() && !ends_phrase(s)) s += '.';
    return s;
}

// Scales 150 letters by the text's bytes per letter: 400 bytes with 200 letters give 300, which
// wins over a max_chars of 200. The result is 0 only for a text without letters and a max_chars
// below 1.
size_t piece_limit(const std::string & text, int32_t max_chars) {
    const int32_t letters = count_letters(text);
    double limit = double(max_chars);
    if (letters >= 1) {
        const double by_letters = double(text.size()) * 150.0 / double(letters);
        if (by_letters > limit) limit = by_letters;
    }
    return limit <= 0.0 ? 0 : size_t(limit);
}

std::vector<std::string> split_pieces(const std::string & text, size_t limit) {
    if (limit == 0) return {text};
    std::vector<std::string> cuts;
    for (const std::string & sentence : sentences_of(text)) {
        if (sentence.size() <= limit)
            cuts.push_back(sentence);
        else
            cut_long_sentence(sentence, limit, cuts);
    }
    std::vector<std::string> pieces;
    for (const std::string & cut : cuts) {
        // A cut with fewer than three letters, such as "1. ", joins the piece before it even when
        // that passes the limit. Cuts still carry their white space, so trimming has to wait until
        // after the merge.
        if (!pieces.empty() && (pieces.back().size() + cut.size() <= limit || count_letters(cut) < 3))
            pieces.back() += cut;
        else
            pieces.push_back(cut);
    }
    std::vector<std::string> tidy;
    for (std::string & p : pieces) {
        trim_right_spaces(p, true);
        if (!p.empty()) tidy.push_back(p);
    }
    if (tidy.empty()) tidy.push_back(text);
    for (size_t i = 0; i + 1 < tidy.size(); ++i)
        if (!ends_phrase(tidy[i])) tidy[i] += ',';
    return tidy;
}

bool split_in_halves(const std::string & piece, std::string & first, std::string & second) {
    const size_t n = piece.size();
    if (n < 3) return false;
    size_t best = 0;
    long best_d = -1;
    for (size_t p = 1; p + 1 < n; ++p) {
        if (piece[p] != ' ') continue;
        // The distance to the middle is halved after a comma or semicolon: in 40 bytes, a plain
        // space at 24 scores 4, while one after a comma at 27 scores 7 >> 1 = 3 and wins. Equal
        // scores keep the earlier space.
        long d = std::labs(long(p) - long(n / 2));
        const char b = piece[p - 1];
        if (b == ',' || b == ';' ||
            (p >= 2 && (starts_with_at(piece, p - 2, "\xD8\x8C") || starts_with_at(piece, p - 2, "\xD8\x9B"))))
            d >>= 1;
        if (best_d < 0 || d < best_d) {
            best_d = d;
            best = p;
        }
    }
    if (best_d < 0) return false;
    first = piece.substr(0, best);
    trim_right_spaces(first, false);
    second = piece.substr(best + 1);
    second.erase(0, second.find_first_not_of(' ') == std::string::npos ? second.size() : second.find_first_not_of(' '));
    if (count_letters(first) >= 8 && count_letters(second) >= 8 && !ends_phrase(first)) first += ',';
    return true;
}

}  // namespace ovserve
