// ovtext: the studio's text worker (speech recognition, translation, chat, diacritics).
#include <llama.h>
#include <whisper.h>

#include <cstdio>

#include "guarded_files.h"
#include "json_text.h"
#include "request_loop.h"
#include "worker_state.h"

namespace {

// Standard output carries only protocol lines (on a descriptor of their own: what a library
// prints there goes to standard error) and standard error only our own diagnostics: the
// libraries' logs go nowhere.
void quietLog(ggml_log_level, const char*, void*) {}

}  // namespace

int main(int argc, char** argv) {
  ovw::ignore_file_size_signal();
  ovw::keep_replies_apart();
  ot::gThreads = ot::threadsFromArgs(argc, argv);
  llama_log_set(quietLog, nullptr);
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_backend_init();
  ot::writeLine("{\"event\":\"ready\"}");

  ot::runLoop(stdin);

  ot::freeLlama();
  ot::freeWhisper();
  llama_backend_free();
  return 0;
}
