/*
 * Translates a list of lines with a local llama model, reporting each line as soon as it is
 * finished. The prompt is decoded once and stays in the context's memory; translateLine cuts the
 * memory back to it before each line, so no line sees the ones before it. A failed decode ends the
 * loop, and the closing reply then carries ok false.
 */
#include "translate.h"

#include <map>
#include <memory>

#include "llama_session.h"
#include "worker_state.h"

namespace ot {

namespace {

constexpr uint32_t kContext = 4096;
constexpr size_t kMaxLineTokens = 3500;  // prompt + line; longer lines come back untranslated
// Generation stops 8 positions short of the context size.
constexpr int64_t kGenerationEnd = 4088;
constexpr size_t kMinBudget = 64;
constexpr const char* kEndOfTurn = "<end_of_turn>";

struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

// The two failures differ in what the client sees: lineFailed produces no event for the line,
// generationFailed still sends the partial text. Both end the request.
enum class LineResult { done, lineFailed, generationFailed };

// Greedy translation of one line behind the prompt already in memory; out holds what was
// generated, also when a decode failed during generation.
LineResult translateLine(llama_context* ctx, const llama_vocab* vocab, llama_sampler* smpl, size_t nPrompt,
                   const std::string& text, std::string& out) {
  std::vector<llama_token> line = tokenize(vocab, text + kLineSuffix, false);
  // The source text itself becomes the result and counts as done, so one overlong line does not
  // stop those after it.
  if (nPrompt + line.size() > kMaxLineTokens) {
    out = text;
    return LineResult::done;
  }
  // Drops every position from nPrompt to the end, which removes the previous line and its answer
  // but keeps the decoded prompt.
  llama_memory_seq_rm(llama_get_memory(ctx), 0, static_cast<llama_pos>(nPrompt), -1);
  llama_sampler_reset(smpl);
  if (!decodeInPieces(ctx, line)) return LineResult::lineFailed;
  // The budget counts tokens but is sized by the text's bytes, with a floor of 64: a 20-byte line
  // may yield 64 tokens, a 1000-byte line up to 1000. The second limit is the room left, at least
  // 4088 - 3500 = 588 after the length check above.
  const int64_t budget = std::min<int64_t>(static_cast<int64_t>(std::max(text.size(), kMinBudget)),
                                           kGenerationEnd - static_cast<int64_t>(nPrompt + line.size()));
  for (int64_t k = 0; k < budget; ++k) {
    llama_token tok = llama_sampler_sample(smpl, ctx, -1);
    if (llama_vocab_is_eog(vocab, tok)) break;
    out += tokenPiece(vocab, tok);
    // Some models write the end-of-turn marker as plain text instead of its token.
    size_t cut = out.find(kEndOfTurn);
    // The search covers all of out because the marker may arrive spread over several tokens.
    if (cut != std::string::npos) {
      out.resize(cut);
      break;
    }
    // The chosen token must be decoded before the next round, as sampling at -1 reads the logits
    // of the last decoded position.
    if (llama_decode(ctx, llama_batch_get_one(&tok, 1)) != 0) return LineResult::generationFailed;
  }
  return LineResult::done;
}

}  // namespace

// The prompt pairs this name with the code, as in "Arabic (ar)"; a code outside the table, say
// "xx", reads "xx (xx)".
std::string langName(const std::string& code) {
  static const std::map<std::string, std::string> names = {
      {"ar", "Arabic"},  {"en", "English"},    {"fr", "French"},  {"es", "Spanish"},   {"de", "German"},
      {"ms", "Malay"},   {"it", "Italian"},    {"pt", "Portuguese"}, {"nl", "Dutch"},  {"tr", "Turkish"},
      {"pl", "Polish"},  {"sw", "Swahili"},    {"sv", "Swedish"}, {"da", "Danish"},    {"fi", "Finnish"},
      {"no", "Norwegian"}, {"el", "Greek"},    {"ko", "Korean"}};
  auto it = names.find(code);
  return it == names.end() ? code : it->second;
}

std::string translatePrompt(const std::string& from, const std::string& to) {
  const std::string s = langName(from), t = langName(to);
  return "<start_of_turn>user\nYou are a professional " + s + " (" + from + ") to " + t + " (" + to +
         ") translator. Your goal is to accurately convey the meaning and nuances of the original " + s +
         " text while adhering to " + t + " grammar, vocabulary, and cultural sensitivities.\nProduce only the " + t +
         " translation, without any additional explanations or commentary. Please translate the following " + s +
         " text into " + t + ":\n\n\n";
}

void translate(const JValue& req, const std::string& id) {
  if (!loadLlama(req.text("model"), kContext)) return writeError(id, "model");
  const std::string prompt = translatePrompt(req.text("from", "en"), req.text("to", "ar"));

  const llama_vocab* vocab = llama_model_get_vocab(L.model);
  std::unique_ptr<llama_sampler, SamplerFree> smpl(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  llama_sampler_chain_add(smpl.get(), llama_sampler_init_greedy());
  // The cached context may still hold an earlier request's tokens, and nPrompt is a valid cut
  // position only if the prompt starts at position 0.
  llama_memory_clear(llama_get_memory(L.ctx), true);

  std::vector<llama_token> promptTokens = tokenize(vocab, prompt, true);
  const size_t nPrompt = promptTokens.size();
  bool ok = decodeInPieces(L.ctx, promptTokens);

  const std::vector<JValue>& lines = req.elements("lines");
  for (size_t i = 0; i < lines.size() && ok; ++i) {
    const std::string text = trim(lines[i].tag == 3 ? lines[i].str : std::string());
    std::string out;
    if (!text.empty()) {
      LineResult r = translateLine(L.ctx, vocab, smpl.get(), nPrompt, text, out);
      ok = r == LineResult::done;
      if (r == LineResult::lineFailed) break;  // no event for a line the model never read
    }
    // Blank lines get here without touching the model and send an empty text, so their index is
    // still reported.
    writeLine(JObj().str("id", id).str("event", "line").num("index", static_cast<double>(i)).str("text", trim(out)).done());
  }
  smpl.reset();
  writeLine(JObj().str("id", id).boolean("ok", ok).done());
}

}  // namespace ot
