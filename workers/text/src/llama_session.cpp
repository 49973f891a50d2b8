/*
 * Keeps one language model and its context in the shared state L and gives the text commands their
 * token-level steps. Loading comes first, since the vocabulary and context used by the other
 * functions belong to the loaded model. Load and decode failures come back as false, while
 * tokenizing throws.
 */
#include "llama_session.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "worker_state.h"

namespace ot {

namespace {

constexpr int32_t kMicroBatch = 512;

llama_context* makeContext(llama_model* model, uint32_t n_ctx) {
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = n_ctx;
  cp.n_batch = 2048;
  // Matches the piece size in decodeInPieces, so each piece is computed as one micro-batch.
  cp.n_ubatch = kMicroBatch;
  cp.n_threads = gThreads;
  cp.n_threads_batch = gThreads;
  return llama_init_from_model(model, cp);
}

}  // namespace

bool loadLlama(const std::string& path, uint32_t n_ctx) {
  if (L.ctx && L.path == path) {
    // A larger context also serves a smaller request, so alternating between 8192 and 4096 does
    // not rebuild it each time.
    if (llama_n_ctx(L.ctx) >= n_ctx) return true;
    llama_free(L.ctx);
    L.ctx = makeContext(L.model, n_ctx);
    if (L.ctx) return true;
    // A model without a context is of no use, so the weights are dropped too and the next request
    // loads afresh.
    freeLlama();
    return false;
  }
  freeLlama();
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 999;
  mp.use_extra_bufts = false;
  llama_model* model = llama_model_load_from_file(path.c_str(), mp);
  if (!model) return false;
  llama_context* ctx = makeContext(model, n_ctx);
  if (!ctx) {
    llama_model_free(model);
    return false;
  }
  L.model = model;
  L.ctx = ctx;
  L.path = path;
  return true;
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool addSpecial) {
  if (text.size() > INT32_MAX) throw std::length_error("text too long to tokenize");
  const auto len = static_cast<int32_t>(text.size());
  // With no buffer the call returns the needed count negated: -37 means 37 tokens.
  int32_t n = llama_tokenize(vocab, text.data(), len, nullptr, 0, addSpecial, true);
  // This value signals overflow, and negating it below would itself overflow.
  if (n == INT32_MIN) throw std::length_error("text too long to tokenize");
  if (n >= 0) return std::vector<llama_token>();
  std::vector<llama_token> out(static_cast<size_t>(-n));
  n = llama_tokenize(vocab, text.data(), len, out.data(), static_cast<int32_t>(out.size()), addSpecial, true);
  if (n < 0) throw std::runtime_error("tokenizer disagrees with itself");
  out.resize(static_cast<size_t>(n));
  return out;
}

bool decodeInPieces(llama_context* ctx, std::vector<llama_token>& tokens) {
  const size_t n = tokens.size();
  for (size_t i = 0; i < n; i += kMicroBatch) {
    // 1200 tokens go in as 512, 512 and 176.
    const auto count = static_cast<int32_t>(std::min<size_t>(kMicroBatch, n - i));
    if (llama_decode(ctx, llama_batch_get_one(tokens.data() + i, count)) != 0) return false;
  }
  return true;
}

std::string tokenPiece(const llama_vocab* vocab, llama_token token) {
  char buf[256];
  const int32_t n = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, false);
  // A negative count means the piece did not fit in buf, which also gives empty text.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int32_t toInt32(double x) {
  if (std::isnan(x)) return 0;
  // Converting an out-of-range double to an integer is undefined, so the limits are tested before
  // the cast.
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(x);
}

}  // namespace ot
