/*
 * Builds two small BPE vocabularies in memory, one as tokenizer JSON text and one as GPT-2 style
 * token and merge lists. Both take their merges from the same short word list: word_merges emits
 * each merge together with the string it produces, and append_unique adds those strings to the
 * base symbols, so no merge yields a string without an id. A token's id is its position in the
 * list, so the order in which tokens are appended is part of the result.
 */
#include "tiny_voice_tokenizers.h"

#include <cstdint>

namespace {

// Escapes just the quote and the backslash, so the input must hold no control characters; UTF-8
// bytes pass through unchanged.
std::string quoted(const std::string & s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Words whose letter pairs the tiny vocabularies merge, left to right.
const std::vector<std::string> k_words = {"the", "hello", "world", "and", "in", "on"};

// Merges that build each word from its letters, left to right, or, with a prefix (the
// GPT-2 space symbol), that join the prefix to the whole word once it is built.
void word_merges(const std::string & prefix, std::vector<std::string> & merges, std::vector<std::string> & results) {
    for (const auto & w : k_words) {
        if (!prefix.empty()) {
            merges.push_back(prefix + " " + w);
            results.push_back(prefix + w);
            continue;
        }
        // left grows by one letter per merge: "the" gives the merges "t h" and "th e" with the
        // results "th" and "the". Letters are cut bytewise, so the words must stay ASCII.
        std::string left = w.substr(0, 1);
        for (size_t i = 1; i < w.size(); ++i) {
            merges.push_back(left + " " + w.substr(i, 1));
            left += w.substr(i, 1);
            results.push_back(left);
        }
    }
}

void append_unique(std::vector<std::string> & to, const std::vector<std::string> & from) {
    for (const auto & s : from) {
        bool seen = false;
        for (const auto & t : to) seen = seen || t == s;
        if (!seen) to.push_back(s);
    }
}

}  // namespace

const std::vector<std::string> & tiny_mtl_languages() {
    static const std::vector<std::string> langs = {"en", "es", "fr", "de", "it", "pt", "nl", "pl", "tr", "sv", "da", "fi",
                                                   "no", "el", "ms", "sw", "ar", "ko", "ja", "he", "ru", "zh", "hi"};
    return langs;
}

std::string tiny_mtl_tokenizer_json() {
    // These take the lowest ids: 5 control tokens and 23 language tags fill 0 to 27, and "a"
    // follows at 28.
    std::vector<std::string> added = {"[STOP]", "[UNK]", "[SPACE]", "[START]", "[PAD]"};
    for (const auto & l : tiny_mtl_languages()) added.push_back("[" + l + "]");
    std::vector<std::string> plain;
    for (char c = 'a'; c <= 'z'; ++c) plain.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) plain.emplace_back(1, c);
    // The last entry is U+0301, the combining acute accent, in UTF-8.
    for (const char * p : {".", ",", "!", "?", "'", "-", "\xCC\x81"}) plain.emplace_back(p);
    std::vector<std::string> merges, results;
    word_merges("", merges, results);
    append_unique(plain, results);

    std::string j = "{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,\"added_tokens\":[";
    for (size_t i = 0; i < added.size(); ++i)
        j += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"content\":" + quoted(added[i]) +
             ",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,\"special\":true}";
    j += "],\"normalizer\":null,\"pre_tokenizer\":{\"type\":\"Whitespace\"},\"post_processor\":null,\"decoder\":null,"
         "\"model\":{\"type\":\"BPE\",\"dropout\":null,\"unk_token\":\"[UNK]\",\"continuing_subword_prefix\":null,"
         "\"end_of_word_suffix\":null,\"fuse_unk\":false,\"vocab\":{";
    // The added tokens lead the vocabulary too, so each has the same id here as in the
    // added_tokens array above.
    std::vector<std::string> all = added;
    all.insert(all.end(), plain.begin(), plain.end());
    for (size_t id = 0; id < all.size(); ++id) j += std::string(id ? "," : "") + quoted(all[id]) + ":" + std::to_string(id);
    j += "},\"merges\":[";
    for (size_t i = 0; i < merges.size(); ++i) j += std::string(i ? "," : "") + quoted(merges[i]);
    return j + "]}}";
}

tiny_gpt2_vocab tiny_gpt2_tokenizer() {
    tiny_gpt2_vocab v;
    // GPT-2's byte alphabet: printable bytes stand for themselves, the other 68 take the
    // code points from U+0100 up; the printable ones come first in the token list.
    std::vector<int> order;
    for (int b = 0; b < 256; ++b)
        if ((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255)) order.push_back(b);
    // Bytes outside the printable ranges get code points in ascending byte order: 0 to 32 become
    // U+0100 to U+0120, which is how the space ends up as U+0120.
    uint32_t next = 0x100;
    std::vector<uint32_t> cp_of(256, 0);
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        cp_of[size_t(b)] = printable ? uint32_t(b) : next++;
        if (!printable) order.push_back(b);
    }
    for (int b : order) {
        const uint32_t cp = cp_of[size_t(b)];
        std::string u;
        if (cp < 0x80) {
            u += char(cp);
        } else {
            // Two bytes suffice, as the highest code point is U+0143. For the space, 0x120 gives
            // 0xC4 and 0xA0.
            u += char(0xC0 | (cp >> 6));
            u += char(0x80 | (cp & 0x3F));
        }
        v.tokens.push_back(u);
    }
    std::vector<std::string> results;
    // Merge order is priority in BPE, so the letter merges go in before the prefixed ones, which
    // need the whole word as their right half.
    word_merges("", v.merges, results);
    word_merges("\xC4\xA0", v.merges, results);  // U+0120, the space byte's symbol, after the words exist
    append_unique(v.tokens, results);
    return v;
}
