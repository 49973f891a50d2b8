#pragma once
// The multilingual text tokenizer: a byte-pair-encoding vocabulary in the layout of a
// Hugging Face tokenizer.json (as the T3 model file embeds it), with one tag token per
// language. Loading lives in mtl_tokenizer_vocab.cpp, encoding and decoding in
// mtl_tokenizer.cpp.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zov_uri::chatterbox::detail {

class mtl_tokenizer {
public:
    struct added_token {
        std::string content;
        int32_t id = -1;
    };

    // Parses and installs a vocabulary; false after one line on standard error (or, for
    // a text without the BPE model layout, silently). A tokenizer whose load failed must
    // not be used.
    bool load_from_json(const std::string & json_text);
    bool load_from_file(const std::string & path);

    // The 18 languages encode accepts, in the order the worker announces them.
    static const std::vector<std::string> & supported_languages();
    // The supported languages and five more that need outside preprocessing.
    static const std::vector<std::string> & all_known_languages();
    static bool is_language_supported(const std::string & code);

    int32_t sot_id() const { return sot; }
    int32_t eot_id() const { return eot; }
    int32_t unk_id() const { return unk; }
    int32_t vocab_size() const { return int32_t(id_to_token.size()); }

    // Ids of one piece of text, without start and stop tokens. An empty language skips
    // the language check and tag; a refused language throws std::runtime_error.
    std::vector<int32_t> encode(const std::string & text, const std::string & language) const;
    std::string decode(const std::vector<int32_t> & ids) const;

    void index_vocab();
    void bpe_word(const std::string & word, std::vector<int32_t> & out) const;

    // Priority of a merge rule ("left right"); -1 when there is none.
    int32_t merge_priority(const std::string & rule) const;
    const std::vector<added_token> & added() const { return added_tokens; }
    const std::string & unk_text() const { return unk_token; }
    int32_t space_id() const { return space; }
    // Id of a token text: an added token first, then the vocabulary; -1 when unknown.
    int32_t token_id(const std::string & text) const;

private:
    std::unordered_map<std::string, int32_t> vocab;
    std::vector<std::string> id_to_token;
    std::unordered_map<std::string, int32_t> merges;
    std::vector<added_token> added_tokens;  // longest content first
    std::string unk_token = "[UNK]";
    int32_t sot = -1;
    int32_t eot = -1;
    int32_t unk = -1;
    int32_t space = -1;
};

}  // namespace zov_uri::chatterbox::detail
