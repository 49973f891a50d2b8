/*
 * Splits text in three passes: at sentence ends, inside sentences over the limit, then by joining
 * neighbours that fit together. White space stays at the end of its piece until the last step, so
 * the pieces joined in order still give the original text and their lengths count it.
 */
#include "cli_text_split.h"

namespace {

// The six ASCII white-space bytes.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> sentences_of(const std::string & text) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        cur += c;
        // A mark ends a sentence only before white space or the end of the text, so "3.14" stays
        // whole and "Wait... no" is cut after the third dot.
        if ((c == '.' || c == '!' || c == '?') && (i + 1 == text.size() || is_space(text[i + 1]))) {
            while (i + 1 < text.size() && is_space(text[i + 1])) cur += text[++i];
            out.push_back(std::move(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// A sentence longer than the limit, cut at clause marks past half the limit or, when a
// piece reaches the limit, at its last white space from three quarters of the limit on.
void cut_long_sentence(const std::string & s, int max_chars, std::vector<std::string> & pieces) {
    // For a limit of 100, clause marks cut once a piece is past 50 bytes, and the white-space
    // search covers offsets 99 down to 75.
    const size_t limit = size_t(max_chars), half = size_t(max_chars / 2), q = size_t(3 * max_chars / 4);
    std::string cur;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        cur += c;
        if ((c == ',' || c == ';' || c == ':') && i + 1 < s.size() && is_space(s[i + 1]) && cur.size() > half) {
            while (i + 1 < s.size() && is_space(s[i + 1])) cur += s[++i];
            pieces.push_back(std::move(cur));
            cur.clear();
            continue;
        }
        if (cur.size() >= limit) {
            size_t cut = std::string::npos;
            for (size_t j = cur.size(); j-- > q;)
                if (is_space(cur[j])) {
                    cut = j + 1;
                    break;
                }
            // Without white space in that range the piece is cut at 75, and the remaining 25 bytes
            // start the next one.
            if (cut == std::string::npos) cut = q;
            // Matters for tiny limits: with a limit of 1 the cut would be 0, giving an empty piece
            // and leaving cur as long as before.
            if (cut <= half) cut = cur.size();
            pieces.push_back(cur.substr(0, cut));
            cur.erase(0, cut);
        }
    }
    if (!cur.empty()) pieces.push_back(std::move(cur));
}

}  // namespace

std::vector<std::string> split_text_for_tts(const std::string & text, int max_chars) {
    if (max_chars < 1 || text.empty()) return {text};
    std::vector<std::string> pieces;
    for (const std::string & s : sentences_of(text)) {
        if (s.size() <= size_t(max_chars))
            pieces.push_back(s);
        else
            cut_long_sentence(s, max_chars, pieces);
    }
    std::vector<std::string> merged;
    for (std::string & p : pieces) {
        // Greedy and in order: with a limit of 100, pieces of 40, 50 and 20 bytes become 90 and
        // 20.
        if (!merged.empty() && merged.back().size() + p.size() <= size_t(max_chars))
            merged.back() += p;
        else
            merged.push_back(std::move(p));
    }
    std::vector<std::string> out;
    for (std::string & m : merged) {
        while (!m.empty() && is_space(m.back())) m.pop_back();
        if (!m.empty()) out.push_back(std::move(m));
    }
    if (out.empty()) return {text};
    return out;
}
