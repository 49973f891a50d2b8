#pragma once
// The language model shared by "translate" and "chat": loading and caching, tokenizing,
// and decoding long token runs in micro-batch pieces.
#include <llama.h>

#include <string>
#include <vector>

namespace ot {

// True when L holds a model and a context of at least n_ctx tokens for path afterwards.
// The same model with a smaller context keeps its weights and gets a new context, so a
// "chat" (8192) after a "translate" (4096) has the room it checks for.
bool loadLlama(const std::string& path, uint32_t n_ctx);

// Token ids of text; special-token text is always parsed as special tokens, addSpecial
// decides whether the model's start tokens are added.
std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool addSpecial);

// Decodes tokens in consecutive pieces of at most 512 (the micro-batch size).
bool decodeInPieces(llama_context* ctx, std::vector<llama_token>& tokens);

// One token's text, special tokens not rendered; empty when it has none.
std::string tokenPiece(const llama_vocab* vocab, llama_token token);

// Whole-number request values: truncated toward zero, saturated at the int32 range,
// NaN as 0.
int32_t toInt32(double x);

}  // namespace ot
