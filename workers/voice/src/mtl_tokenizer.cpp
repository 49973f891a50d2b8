// Encoding and decoding of the multilingual tokenizer: normalisation (lower case,
// compatibility decomposition, canonical order, the Korean step), the language tag,
// "[SPACE]" marks, added tokens, words and byte-pair merges.
#include "bpe_merge.h"
#include "mtl_text.h"
#include "mtl_tokenizer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zov_uri::chatterbox::detail {

namespace {

void check_language(const std::string & language) {
    // These codes are tested before the general check, which would refuse them too but without
    // saying that outside preprocessing is needed.
    for (const char * code : {"ja", "he", "ru", "zh", "hi"}) {
        if (language == code)
            throw std::runtime_error("mtl_tokenizer: language '" + language +
                                     "' requires preprocessing not included in this build (pykakasi / dicta / "
                                     "russian_text_stresser / Cangjie mapping). Pre-process the text externally "
                                     "before passing it in.");
    }
    if (!mtl_tokenizer::is_language_supported(language))
        throw std::runtime_error("mtl_tokenizer: unsupported language '" + language + "'");
}

// The two vectors take turns as input and output, since the steps cannot work in place.
// Lower-casing comes first, so decomposition sees the lowered characters, and reordering comes
// last, once all marks are separate.
std::string normalise(const std::string & text, const std::string & language) {
    std::vector<uint32_t> cps = utf8_to_cps(text), tmp;
    mtl_lower(cps, tmp);
    mtl_decompose(tmp, cps);
    canonical_reorder(cps);
    if (language == "ko") {
        tmp.clear();
        for (uint32_t cp : cps) {
            if (cp >= 0xAC00 && cp <= 0xD7AF)
                hangul_split(cp, tmp);
            else
                tmp.push_back(cp);
        }
        // Only Korean text is trimmed at both ends. In other languages outer spaces stay and
        // become "[SPACE]" marks.
        size_t b = 0, e = tmp.size();
        while (b < e && mtl_is_space(tmp[b])) ++b;
        while (e > b && mtl_is_space(tmp[e - 1])) --e;
        cps.assign(tmp.begin() + std::ptrdiff_t(b), tmp.begin() + std::ptrdiff_t(e));
    }
    // The tag goes in front after normalisation, so neither trimming nor lower-casing touches it.
    // Encoding "Hi you" as "en" starts from "[en]hi you".
    std::string out = language.empty() ? std::string() : "[" + language + "]";
    out += cps_to_utf8(cps);
    return out;
}

// Working on bytes is fine here, as 0x20 never occurs inside a multi-byte UTF-8 character. Running
// after normalise keeps the capitals of the mark from being lowered. Tabs and line breaks are not
// marked; they merely separate words later.
std::string mark_spaces(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ')
            out += "[SPACE]";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::vector<int32_t> mtl_tokenizer::encode(const std::string & text, const std::string & language) const {
    if (!language.empty()) check_language(language);
    const std::string s = mark_spaces(normalise(text, language));

    std::vector<int32_t> ids;
    std::string pending;
    // Splits the text gathered between added tokens into runs and appends their ids. Whitespace
    // gives no id and ends a run, and so does a change between word characters and others: "hi!"
    // becomes "hi" and "!".
    auto flush_words = [&] {
        if (pending.empty()) return;
        const std::vector<uint32_t> cps = utf8_to_cps(pending);
        size_t i = 0;
        while (i < cps.size()) {
            if (mtl_is_space(cps[i])) {
                ++i;
                continue;
            }
            const bool word = mtl_is_word_char(cps[i]);
            size_t j = i + 1;
            while (j < cps.size() && !mtl_is_space(cps[j]) && mtl_is_word_char(cps[j]) == word) ++j;
            bpe_word(cps_to_utf8(std::vector<uint32_t>(cps.begin() + std::ptrdiff_t(i), cps.begin() + std::ptrdiff_t(j))),
                     ids);
            i = j;
        }
        pending.clear();
    };
    for (size_t pos = 0; pos < s.size();) {
        const added_token * hit = nullptr;
        for (const auto & t : added_tokens) {
            // An empty content would match everywhere without moving pos, and the loop would never
            // end.
            if (t.content.empty() || t.content.size() > s.size() - pos) continue;
            if (std::memcmp(s.data() + pos, t.content.data(), t.content.size()) == 0) {
                hit = &t;
                // The first match is also the longest, because loading sorts the added tokens by
                // falling length.
                break;
            }
        }
        if (hit) {
            // The waiting text stands before the token, so its ids must be written first to keep
            // text order.
            flush_words();
            ids.push_back(hit->id);
            pos += hit->content.size();
        } else {
            pending += s[pos++];
        }
    }
    flush_words();
    return ids;
}

void mtl_tokenizer::bpe_word(const std::string & word, std::vector<int32_t> & out) const {
    std::vector<std::string> symbols;
    // Merging starts from one symbol per character, and bpe_merge joins neighbours in place using
    // the merge table.
    for (size_t pos = 0; pos < word.size();) {
        const size_t len = utf8_char_len(word, pos);
        symbols.push_back(word.substr(pos, len));
        pos += len;
    }
    bpe_merge(symbols, merges);
    for (const auto & s : symbols) {
        const auto it = vocab.find(s);
        // A symbol outside the vocabulary still gives one id, the unknown token's. A successful
        // load guarantees that this id is not negative.
        out.push_back(it == vocab.end() ? unk : it->second);
    }
}

std::string mtl_tokenizer::decode(const std::vector<int32_t> & ids) const {
    std::string out;
    for (int32_t id : ids) {
        // Ids outside the table are skipped rather than reported.
        if (id < 0 || id >= vocab_size()) continue;
        const std::string & t = id_to_token[size_t(id)];
        if (t == "[SPACE]") {
            out += ' ';
        } else if (t == "[START]" || t == "[STOP]" || t == "[UNK]" || t == "[PAD]") {
            continue;
        } else {
            // Every ordinary token after the first output gets a space before it, even if it was
            // part of the same word, so the result is readable text and not an exact inverse of
            // encode.
            if (!out.empty()) out += ' ';
            out += t;
        }
    }
    return out;
}

}  // namespace zov_uri::chatterbox::detail
