/*
 * Answers one chat request: it loads or reuses the shared model, renders the messages through the
 * model's chat template, tokenizes and decodes the prompt, then samples one token at a time. Each
 * sampled token is decoded back into the context, so the next sample depends on it. Failures
 * before generation send an error word and stop; a failure during generation still sends the text
 * so far, with ok false.
 */
#include "chat.h"

#include <memory>
#include <vector>

#include "llama_session.h"
#include "worker_state.h"

namespace ot {

namespace {

constexpr uint32_t kContext = 8192;
constexpr int64_t kTooLong = 8101;  // prompt + max_tokens from here on cannot fit
constexpr int32_t kProgressEvery = 32;

struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

// The conversation in the model's own chat template, the assistant turn opened at the end.
// False when the template cannot be applied.
bool formatConversation(const llama_model* model, const std::string& system, const std::string& prompt,
                        std::string& out) {
  std::vector<llama_chat_message> msgs;
  if (!system.empty()) msgs.push_back({"system", system.c_str()});
  msgs.push_back({"user", prompt.c_str()});
  const char* tmpl = llama_model_chat_template(model, nullptr);
  // The size is a first guess; the template call returns the length it needs, so a longer result
  // is rendered a second time into a buffer grown to fit.
  std::vector<char> buf(2 * (prompt.size() + system.size()) + 4096);
  int32_t n = llama_chat_apply_template(tmpl, msgs.data(), msgs.size(), true, buf.data(), static_cast<int32_t>(buf.size()));
  if (n > static_cast<int32_t>(buf.size())) {
    buf.resize(static_cast<size_t>(n) + 16);
    n = llama_chat_apply_template(tmpl, msgs.data(), msgs.size(), true, buf.data(), static_cast<int32_t>(buf.size()));
  }
  if (n < 0) return false;
  out.assign(buf.data(), static_cast<size_t>(n));
  return true;
}

}  // namespace

void chat(const JValue& req, const std::string& id) {
  if (!loadLlama(req.text("model"), kContext)) return writeError(id, "model");
  const llama_vocab* vocab = llama_model_get_vocab(L.model);

  std::string formatted;
  if (!formatConversation(L.model, req.text("system"), req.text("prompt"), formatted)) return writeError(id, "template");

  // The context outlives a request, so the previous conversation's tokens must go before this
  // prompt is decoded.
  llama_memory_clear(llama_get_memory(L.ctx), true);
  std::vector<llama_token> tokens = tokenize(vocab, formatted, true);

  const int32_t maxTokens = toInt32(req.number("max_tokens", 1800));
  // With the default 1800, a prompt of 6300 tokens passes (8100) and one of 6301 is refused.
  if (static_cast<int64_t>(tokens.size()) + maxTokens >= kTooLong) return writeError(id, "too long");
  if (!decodeInPieces(L.ctx, tokens)) return writeError(id, "decode");

  const auto topP = static_cast<float>(req.number("top_p", 0.8));
  const auto temp = static_cast<float>(req.number("temp", 0.7));
  const auto seed = static_cast<uint32_t>(toInt32(req.number("seed", 42)));
  std::unique_ptr<llama_sampler, SamplerFree> smpl(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  llama_sampler_chain_add(smpl.get(), llama_sampler_init_top_k(20));
  llama_sampler_chain_add(smpl.get(), llama_sampler_init_top_p(topP, 1));
  llama_sampler_chain_add(smpl.get(), llama_sampler_init_temp(temp));
  llama_sampler_chain_add(smpl.get(), llama_sampler_init_dist(seed));

  std::string text;
  bool ok = true;
  for (int32_t n = 1; n <= maxTokens; ++n) {
    // Index -1 reads the logits of the last decoded token, so a decode must come before every
    // sample.
    llama_token tok = llama_sampler_sample(smpl.get(), L.ctx, -1);
    // Tested before the append, so the end token never reaches the text.
    if (llama_vocab_is_eog(vocab, tok)) break;
    text += tokenPiece(vocab, tok);
    if (n % kProgressEvery == 0)
      writeLine(JObj().str("id", id).str("event", "progress").num("tokens", n).num("max", maxTokens).done());
    if (llama_decode(L.ctx, llama_batch_get_one(&tok, 1)) != 0) {
      ok = false;
      break;
    }
  }
  smpl.reset();
  writeLine(JObj().str("id", id).boolean("ok", ok).str("text", trim(text)).done());
}

}  // namespace ot
