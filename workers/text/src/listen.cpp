/*
 * Transcribes a WAV file with a cached Whisper model. The samples are brought to 16 kHz and padded
 * if short, the model runs over them in one call, and the resulting segments and tokens are copied
 * out and assembled into text and word timings. The model stays loaded between requests and is
 * replaced only when another path is asked for.
 */
#include "listen.h"

#include <whisper.h>

#include <cstdio>
#include <string>
#include <vector>

#include "resample.h"
#include "wav_reader.h"
#include "word_timings.h"
#include "worker_state.h"

namespace ot {

namespace {

constexpr int kRate = 16000;
constexpr size_t kMinSamples = 3200;  // Whisper needs at least 0.2 s to work on

bool loadWhisper(const std::string& path) {
  if (W.ctx && W.path == path) return true;
  // The old model goes first, so two are not held in memory together.
  freeWhisper();
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = true;
  cp.flash_attn = true;
  whisper_context* ctx = whisper_init_from_file_with_params(path.c_str(), cp);
  if (!ctx) {
    // The GPU attempt failed, so the same file is tried once more on the CPU.
    cp.use_gpu = false;
    cp.flash_attn = false;
    ctx = whisper_init_from_file_with_params(path.c_str(), cp);
  }
  if (!ctx) return false;
  W.ctx = ctx;
  W.path = path;
  return true;
}

std::vector<AsrSegment> collectSegments(whisper_context* ctx) {
  std::vector<AsrSegment> segments;
  const int ns = whisper_full_n_segments(ctx);
  for (int s = 0; s < ns; ++s) {
    AsrSegment seg;
    const char* text = whisper_full_get_segment_text(ctx, s);
    // Whisper owns this text and the next run replaces it, so it is copied; a null pointer becomes
    // an empty string.
    seg.text = text ? text : "";
    const int nt = whisper_full_n_tokens(ctx, s);
    for (int t = 0; t < nt; ++t) {
      whisper_token_data d = whisper_full_get_token_data(ctx, s, t);
      const char* tt = whisper_full_get_token_text(ctx, s, t);
      seg.tokens.push_back({d.id, tt ? tt : "", d.t0, d.t1});
    }
    segments.push_back(std::move(seg));
  }
  return segments;
}

}  // namespace

void listen(const JValue& req, const std::string& id) {
  const std::string model = req.text("model");
  const std::string wav = req.text("wav");
  const std::string lang = req.text("lang", "auto");

  if (!loadWhisper(model)) return writeError(id, "model");

  WavAudio audio;
  std::string why;
  if (!readWavFile(wav, audio, &why)) {
    // The reply keeps its one word; the reason goes to the log.
    if (!why.empty()) std::fprintf(stderr, "ovtext: listen: %s: %s\n", wav.c_str(), why.c_str());
    return writeError(id, "wav");
  }
  std::vector<float> pcm = audio.rate == kRate ? std::move(audio.samples) : resampleTo16k(audio.samples, audio.rate);
  // A take of 1000 samples gets 2200 zeros of silence at its end.
  if (pcm.size() < kMinSamples) pcm.resize(kMinSamples, 0.0f);

  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = gThreads;
  // Only the pointer is stored, so lang must outlive the whisper_full call.
  p.language = lang.c_str();
  // True would stop after naming the language; "auto" still detects it and then transcribes.
  p.detect_language = false;
  p.suppress_blank = true;
  // The context is reused, so text from an earlier take must not prompt this one.
  p.no_context = true;
  // Without this the tokens' t0 and t1 would carry no usable times for the words.
  p.token_timestamps = true;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  if (whisper_full(W.ctx, p, pcm.data(), static_cast<int>(pcm.size())) != 0) return writeError(id, "whisper");

  Transcript tr = assembleWords(collectSegments(W.ctx), whisper_token_eot(W.ctx));
  // The words are already JSON text, so they go in raw; str would turn them into one quoted
  // string.
  writeLine(JObj().str("id", id).boolean("ok", true).str("text", tr.text).raw("words", tr.words).done());
}

}  // namespace ot
