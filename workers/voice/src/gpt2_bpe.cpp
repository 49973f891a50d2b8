/*
 * Encodes text as token ids by byte-level BPE. Added tokens are found literally first; the
 * stretches between them are cut into pieces, and each piece's bytes become symbols that are
 * merged and looked up. The vocabulary and merges must be loaded before tokenizing, whereas the
 * punctuation clean-up is a separate step that callers run themselves. Encoding and the public
 * pre-split share one length function, so they cut alike.
 */
#include "gpt2_bpe.h"

#include "bpe_merge.h"

#include <algorithm>
#include <string_view>

namespace zov_uri::chatterbox::detail {

namespace {

// Character classes of GPT-2's pre-split pattern in the classic locale: ASCII letters,
// ASCII digits and the six ASCII white-space bytes. Every byte from 0x80 up is "other",
// so the letters of other scripts travel with the punctuation runs.
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_other(unsigned char c) { return !is_space(c) && !is_alpha(c) && !is_digit(c); }

// Length of the piece that starts at `p`. This walks the alternatives of
//   's|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+
// in order, as a backtracking matcher would, but without the recursion that makes
// std::regex run out of stack on long runs of one class.
size_t piece_length(const std::string & s, size_t p) {
    const size_t n = s.size();
    auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    // Contractions match in lower case only. A quote that ends the text compares against an empty
    // tail and matches none, then falls through to the punctuation run.
    if (at(p) == '\'') {
        for (const char * c : {"s", "t", "re", "ve", "m", "ll", "d"}) {
            const std::string_view tail(c);
            if (s.compare(p + 1, tail.size(), tail) == 0) return 1 + tail.size();
        }
    }
    for (bool (*cls)(unsigned char) : {is_alpha, is_digit, is_other}) {
        size_t q = p;
        // One leading space joins the run after it: " 42nd" gives " 42", then "nd". A space
        // belongs to none of the three classes, so without a matching follower the next class is
        // tried.
        if (at(q) == ' ' && q + 1 < n && cls(at(q + 1)))
            ++q;
        else if (!cls(at(q)))
            continue;
        while (q < n && cls(at(q))) ++q;
        return q - p;
    }
    size_t q = p;
    while (q < n && is_space(at(q))) ++q;
    // Three spaces before "b" give a piece of two spaces and then " b"; at the end of the text the
    // whole run is one piece. The length is at least 1, so callers' loops advance.
    const size_t run = q - p;
    // White space followed by something else leaves its last character to start the
    // next piece (so that " word" keeps its space), unless the run is that one character.
    if (q == n || run == 1) return run;
    return run - 1;
}

// Reads the length from the lead byte. Any other byte counts as 1, and the length is clamped to
// what remains, so substr and the position stay in range.
size_t utf8_symbol_len(const std::string & w, size_t pos) {
    const auto b = static_cast<unsigned char>(w[pos]);
    size_t len = 1;
    if ((b & 0xE0) == 0xC0)
        len = 2;
    else if ((b & 0xF0) == 0xE0)
        len = 3;
    else if ((b & 0xF8) == 0xF0)
        len = 4;
    return std::min(len, w.size() - pos);
}

void replace_all(std::string & s, const std::string & from, const std::string & to) {
    // The search resumes after the inserted text, so a replacement is not itself searched again.
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

}  // namespace

const std::array<std::string, 256> & gpt2_bpe::build_byte_to_unicode() {
    static const std::array<std::string, 256> m = [] {
        std::array<std::string, 256> table;
        uint32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            // Bytes with a visible character keep their own code point; the other 68 take U+0100
            // upward in byte order. Space, byte 32, becomes U+0120, stored as C4 A0. No two bytes
            // share a symbol, and every code point is below 0x800, so two UTF-8 bytes suffice.
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            const uint32_t cp = printable ? uint32_t(b) : next++;
            std::string u;
            if (cp < 0x80) {
                u += char(cp);
            } else {
                u += char(0xC0 | (cp >> 6));
                u += char(0x80 | (cp & 0x3F));
            }
            table[size_t(b)] = u;
        }
        return table;
    }();
    return m;
}

bool gpt2_bpe::load_from_arrays(const std::vector<std::string> & tokens, const std::vector<std::string> & merges_in) {
    if (tokens.empty()) return false;
    id_to_token = tokens;
    vocab.clear();
    vocab.reserve(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) vocab[tokens[i]] = int32_t(i);
    merges.clear();
    merges.reserve(merges_in.size());
    // A merge's position in the list is its rank. If an entry occurs twice, the later position
    // replaces the earlier, as with token ids above.
    for (size_t j = 0; j < merges_in.size(); ++j) merges[merges_in[j]] = int32_t(j);
    return true;
}

std::string gpt2_bpe::punc_norm(const std::string & text) {
    if (text.empty()) return "You need to add some text for me to talk.";
    std::string s;
    s.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && !s.empty() && s.back() == ' ') continue;
        s += c;
    }
    // The loop above keeps at least the first byte, so s[0] exists. Only an ASCII letter is
    // raised, and a leading space is left as it is.
    if (s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 'a' + 'A');
    static const std::pair<const char *, const char *> k_replacements[] = {
        {"\xE2\x80\xA6", ", "}, {":", ","},   {"\xE2\x80\x94", "-"}, {"\xE2\x80\x93", "-"}, {" ,", ","},
        {"\xE2\x80\x9C", "\""}, {"\xE2\x80\x9D", "\""}, {"\xE2\x80\x98", "'"}, {"\xE2\x80\x99", "'"},
    };
    // The order matters: colons become commas before " ," is tightened, so "wait : now" goes
    // through "wait , now" to "wait, now".
    for (const auto & [from, to] : k_replacements) replace_all(s, from, to);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (!s.empty()) {
        const char last = s.back();
        // Gives the text a closing mark: "hello" ends up as "Hello.", while a final dash or comma
        // is left alone. Text of nothing but white space comes out empty.
        if (last != '.' && last != '!' && last != '?' && last != '-' && last != ',') s += '.';
    }
    return s;
}

std::vector<std::string> gpt2_bpe::pre_split(const std::string & text) {
    std::vector<std::string> pieces;
    for (size_t p = 0; p < text.size();) {
        const size_t len = piece_length(text, p);
        pieces.push_back(text.substr(p, len));
        p += len;
    }
    return pieces;
}

void gpt2_bpe::encode_piece(const std::string & piece, std::vector<int32_t> & out) const {
    const auto & bytes = build_byte_to_unicode();
    std::string word;
    for (char c : piece) word += bytes[static_cast<unsigned char>(c)];
    std::vector<std::string> symbols;
    for (size_t pos = 0; pos < word.size();) {
        const size_t len = utf8_symbol_len(word, pos);
        symbols.push_back(word.substr(pos, len));
        pos += len;
    }
    bpe_merge(symbols, merges);
    // Ids are collected apart from out, so a miss halfway through leaves no partial result before
    // the fallback. In the fallback, a byte whose symbol is not in the vocabulary is dropped.
    std::vector<int32_t> ids;
    ids.reserve(symbols.size());
    for (const auto & s : symbols) {
        const auto it = vocab.find(s);
        if (it == vocab.end()) {
            // A merge result the vocabulary lacks: fall back to the piece's byte symbols.
            for (char c : piece) {
                const auto b = vocab.find(bytes[static_cast<unsigned char>(c)]);
                if (b != vocab.end()) out.push_back(b->second);
            }
            return;
        }
        ids.push_back(it->second);
    }
    out.insert(out.end(), ids.begin(), ids.end());
}

void gpt2_bpe::encode_stretch(const std::string & stretch, std::vector<int32_t> & out) const {
    for (size_t p = 0; p < stretch.size();) {
        const size_t len = piece_length(stretch, p);
        encode_piece(stretch.substr(p, len), out);
        p += len;
    }
}

std::vector<int32_t> gpt2_bpe::tokenize(const std::string & text) const {
    std::vector<int32_t> ids;
    if (text.empty()) return ids;
    struct span {
        size_t start, length;
        int32_t id;
    };
    std::vector<span> spans;
    for (const auto & [token, id] : vocab) {
        if (id < k_first_added_id || token.empty()) continue;
        for (size_t pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + token.size()))
            spans.push_back({pos, token.size(), id});
    }
    // The map yields tokens in no useful order, so the matches are sorted by position before the
    // text is walked from left to right.
    std::stable_sort(spans.begin(), spans.end(), [](const span & a, const span & b) { return a.start < b.start; });
    size_t done = 0;
    for (const auto & sp : spans) {
        // Skips a match that starts inside one already taken. With an added token "[x]", the text
        // "Hi [x] you" encodes "Hi ", emits the token's id, then encodes " you".
        if (sp.start < done) continue;
        if (sp.start > done) encode_stretch(text.substr(done, sp.start - done), ids);
        ids.push_back(sp.id);
        done = sp.start + sp.length;
    }
    if (done < text.size()) encode_stretch(text.substr(done), ids);
    return ids;
}

}  // namespace zov_uri::chatterbox::detail
