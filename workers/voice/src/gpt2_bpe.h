#pragma once
// GPT-2 byte-level BPE tokenizer of the turbo T3 model: the vocabulary and merge rules as
// the model file stores them ("tokenizer.ggml.tokens" and "tokenizer.ggml.merges").
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zov_uri::chatterbox::detail {

class gpt2_bpe {
public:
    // Ids from this one up are added tokens, matched literally before any splitting.
    static constexpr int32_t k_first_added_id = 50257;

    // False, with nothing changed, when `tokens` is empty.
    bool load_from_arrays(const std::vector<std::string> & tokens, const std::vector<std::string> & merges_in);

    std::vector<int32_t> tokenize(const std::string & text) const;

    // Tidies punctuation and spacing before tokenizing; needs no vocabulary.
    static std::string punc_norm(const std::string & text);

    // Byte → UTF-8 text of its symbol in the byte-level alphabet.
    static const std::array<std::string, 256> & build_byte_to_unicode();

    // The pre-split pieces of a stretch of text, as GPT-2's pattern cuts it.
    static std::vector<std::string> pre_split(const std::string & text);

    const std::vector<std::string> & tokens() const { return id_to_token; }

private:
    void encode_piece(const std::string & piece, std::vector<int32_t> & out) const;
    void encode_stretch(const std::string & stretch, std::vector<int32_t> & out) const;

    std::unordered_map<std::string, int32_t> vocab;
    std::vector<std::string> id_to_token;
    std::unordered_map<std::string, int32_t> merges;
};

}  // namespace zov_uri::chatterbox::detail
