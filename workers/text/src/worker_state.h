#pragma once
// Process-wide state of the text worker: the thread count handed to the libraries and the
// model caches that live across requests.
#include <string>

struct whisper_context;
struct llama_model;
struct llama_context;

namespace ot {

extern int gThreads;

struct WhisperCache {
  std::string path;
  whisper_context* ctx = nullptr;
};

struct LlamaCache {
  std::string path;
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
};

extern WhisperCache W;
extern LlamaCache L;

void freeWhisper();
void freeLlama();

// Writes one protocol line to standard output and flushes it at once.
void writeLine(const std::string& line);
// {"id":...,"ok":false,"error":word}
void writeError(const std::string& id, const std::string& word);

}  // namespace ot
