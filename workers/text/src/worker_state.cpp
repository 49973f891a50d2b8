/*
 * Defines the worker's shared globals, the functions that empty the two model caches, and the
 * output helpers through which replies leave.
 */
#include "worker_state.h"

#include <llama.h>
#include <whisper.h>

#include "json_text.h"
#include "json_value.h"

namespace ot {

int gThreads = 4;
WhisperCache W;
LlamaCache L;

void freeWhisper() {
  if (W.ctx) whisper_free(W.ctx);
  W.ctx = nullptr;
  // The path goes with the pointer, so the cache never names a model it no longer holds.
  W.path.clear();
}

void freeLlama() {
  // The context was created from the model and uses it, so it has to be freed first.
  if (L.ctx) llama_free(L.ctx);
  if (L.model) llama_model_free(L.model);
  L.ctx = nullptr;
  L.model = nullptr;
  L.path.clear();
}

void writeLine(const std::string& line) { ovw::write_line(line); }

void writeError(const std::string& id, const std::string& word) {
  writeLine(JObj().str("id", id).boolean("ok", false).str("error", word).done());
}

}  // namespace ot
