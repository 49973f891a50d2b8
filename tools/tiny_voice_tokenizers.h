#pragma once
// Small text vocabularies in the layouts the voice model files carry: the multilingual
// tokenizer's tokenizer.json text (T3 file) and GPT-2 byte-level tokens and merges (turbo
// T3 file). Every merge result is a token, so any text tokenizes without unknown pieces
// except characters outside the vocabulary.
#include <string>
#include <vector>

// The language codes that get a tag token, as the T3 file lists them.
const std::vector<std::string> & tiny_mtl_languages();
std::string tiny_mtl_tokenizer_json();

struct tiny_gpt2_vocab {
    std::vector<std::string> tokens;  // the 256 byte symbols first, in GPT-2's order
    std::vector<std::string> merges;
};
tiny_gpt2_vocab tiny_gpt2_tokenizer();
