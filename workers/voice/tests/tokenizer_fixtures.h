#pragma once
// Tiny tokenizer vocabularies for the tokenizer tests, written as tokenizer.json text.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Added tokens take ids from 0, the plain tokens follow them.
struct tiny_bpe_vocab {
    std::vector<std::string> added;
    std::vector<std::string> tokens;
    std::vector<std::string> merges;

    int32_t id(const std::string & text) const {
        for (size_t i = 0; i < added.size(); ++i)
            if (added[i] == text) return int32_t(i);
        for (size_t i = 0; i < tokens.size(); ++i)
            if (tokens[i] == text) return int32_t(added.size() + i);
        return -1;
    }

    std::vector<int32_t> ids(const std::vector<std::string> & texts) const {
        std::vector<int32_t> out;
        for (const auto & t : texts) out.push_back(id(t));
        return out;
    }

    static std::string quoted(const std::string & s) {
        std::string out = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                static const char * hex = "0123456789abcdef";
                out += "\\u00";
                out += hex[(c >> 4) & 0xF];
                out += hex[c & 0xF];
            } else {
                out += c;
            }
        }
        return out + "\"";
    }

    std::string json() const {
        std::string j = "{\"version\":\"1.0\",\"added_tokens\":[";
        for (size_t i = 0; i < added.size(); ++i) {
            if (i) j += ",";
            j += "{\"id\":" + std::to_string(i) + ",\"content\":" + quoted(added[i]) + ",\"special\":true}";
        }
        j += "],\"normalizer\":null,\"model\":{\"type\":\"BPE\",\"unk_token\":\"[UNK]\",\"vocab\":{";
        bool first = true;
        for (size_t i = 0; i < added.size(); ++i) {
            j += (first ? "" : ",") + quoted(added[i]) + ":" + std::to_string(i);
            first = false;
        }
        for (size_t i = 0; i < tokens.size(); ++i) {
            j += (first ? "" : ",") + quoted(tokens[i]) + ":" + std::to_string(added.size() + i);
            first = false;
        }
        j += "},\"merges\":[";
        for (size_t i = 0; i < merges.size(); ++i) j += (i ? "," : "") + quoted(merges[i]);
        return j + "]}}";
    }
};

// A vocabulary in the shape of the multilingual one: the special tokens, one tag per
// language, single characters of several scripts and a few merges.
inline tiny_bpe_vocab tiny_mtl_vocab() {
    tiny_bpe_vocab v;
    v.added = {"[START]", "[STOP]", "[UNK]", "[SPACE]", "[PAD]"};
    for (const char * lang : {"en", "es", "fr", "de", "it", "pt", "nl", "pl", "tr", "sv", "da", "fi", "no", "el", "ms",
                              "sw", "ar", "ko", "ja", "he", "ru", "zh", "hi"})
        v.added.push_back(std::string("[") + lang + "]");
    for (char c = 'a'; c <= 'z'; ++c) v.tokens.push_back(std::string(1, c));
    for (char c = '0'; c <= '9'; ++c) v.tokens.push_back(std::string(1, c));
    for (const char * p : {",", ".", "!", "?", "'", "-", "_", "\xC3\x9F"}) v.tokens.push_back(p);
    // Combining marks and letters that normalisation produces.
    for (const char * p : {"\xCC\x81", "\xCC\x88", "\xCC\x87", "\xCF\x83", "\xCE\xB1", "\xCE\xBB"}) v.tokens.push_back(p);
    // Arabic: alef, hamza above, beh, meem, lam, seen, fatha, shadda, arabic comma.
    for (const char * p : {"\xD8\xA7", "\xD9\x94", "\xD8\xA8", "\xD9\x85", "\xD9\x84", "\xD8\xB3", "\xD9\x8E", "\xD9\x91",
                           "\xD8\x8C"})
        v.tokens.push_back(p);
    // Hangul conjoining jamo of 한 and 국 (U+1112 U+1161 U+11AB, U+1100 U+116E U+11A8).
    for (const char * p : {"\xE1\x84\x92", "\xE1\x85\xA1", "\xE1\x86\xAB", "\xE1\x84\x80", "\xE1\x85\xAE", "\xE1\x86\xA8"})
        v.tokens.push_back(p);
    // Merge results.
    for (const char * p : {"he", "ll", "hell", "hello", "wo", "rl", "worl", "world", "hi", "th", "the", "ther", "there",
                           "\xD8\xB3\xD9\x84", "\xD8\xB3\xD9\x84\xD8\xA7", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"})
        v.tokens.push_back(p);
    v.merges = {"t h", "th e", "the r", "ther e", "h e", "l l", "he ll", "hell o", "w o", "r l", "wo rl", "worl d", "h i", "\xD8\xB3 \xD9\x84", "\xD8\xB3\xD9\x84 \xD8\xA7", "\xD8\xB3\xD9\x84\xD8\xA7 \xD9\x85"};
    return v;
}
