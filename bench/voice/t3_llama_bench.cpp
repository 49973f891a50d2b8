// T3 speech tokens per second against libllama on the same ggml: a random-weight T3 and a
// llama-architecture GGUF of the same shape (width, layers, heads, feed-forward), the same
// thread count, an equal prompt length and position. One T3 step (its two guidance rows)
// is timed against one two-sequence decode (one token for each of two sequences), each
// repeated at the same position. Both models stay loaded; each round times the median step
// of each, in alternating order, at every thread count, and gives their ratio with the
// load averages. The summary gives each thread count's ratios as min / median / max
// (goal: at least 1.2).
//
// Then the shared machine: at the thread counts the studio starts the cloned-voice worker
// with, a T3 step and a 4-second S3Gen decode (full-size random decoder) on their own and
// beside as many busy processes as half the processors, in alternating order; the summary
// gives busy / quiet time as min / median / max (goal: at most 1.5).
//
// The run takes the worker's environment (its OpenMP waiting), as the studio starts it:
// the program starts itself again with it, unless a wait policy is already set.
//
// usage: bench_voice_t3 [--shape EMBD,LAYERS,HEADS,KV_HEADS,FF] [--threads N[,N...]] [--steps N]
//                       [--rounds N] [--shared-rounds N] [--tokens N]
//   default shape 1024,14,16,16,4096 (the real width and heads; fewer layers keep the files
//   small; 14 is the least that runs the alignment hook), threads 4,8, 10 steps, 5 rounds,
//   4 shared-machine rounds (0: none), 100 speech tokens (4 seconds) a decode
#include "busy_processes.h"
#include "chatterbox_tts/s3gen_synthesize.h"
#include "engines/worker_launch.h"
#include "t3/t3_graph.h"
#include "t3/t3_model.h"
#include "tiny_voice_model_families.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace cb = zov_uri::chatterbox;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

struct shape {
  int embd = 1024, layers = 14, heads = 16, kv_heads = 16, ff = 4096;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

// The T3 model after its prompt; step() times one step at the prompt's end position.
struct t3_side {
  cb::chatterbox_model m;
  ggml_gallocr_t galloc = nullptr;
  std::vector<float> lc, lu;
  int n_past = 0;

  explicit t3_side(const std::string& path) {
    if (!cb::load_model_gguf(path, m, 0, 0)) fail("cannot load the T3 file");
    galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.backend));
    std::vector<int32_t> text{m.hparams.start_text_token};
    for (int i = 0; i < 24; ++i) text.push_back(10 + i);
    text.push_back(m.hparams.stop_text_token);
    if (!cb::eval_prompt_mtl(m, galloc, 4, text, 0.5f, lc, lu, n_past)) fail("T3 prompt failed");
  }
  ~t3_side() {
    ggml_gallocr_free(galloc);
    cb::release_model_resources(m);
  }
  double step(int threads) {
    const auto t0 = clock_type::now();
    if (!cb::eval_step_mtl(m, galloc, threads, n_past, 5, lc, lu)) fail("T3 step failed");
    return seconds_since(t0);
  }
};

// The llama model after a prompt of `position` tokens in each of two sequences; step()
// times one two-sequence decode at that position and takes it back out of the cache.
struct llama_side {
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  llama_batch batch{};
  int position = 0;

  llama_side(const std::string& path, int position_) : position(position_) {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    model = llama_model_load_from_file(path.c_str(), mp);
    if (!model) fail("cannot load the llama file");
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 2 * uint32_t(position + 64);
    cp.n_batch = cp.n_ubatch = 2 * uint32_t(position + 1);
    cp.n_seq_max = 2;
    ctx = llama_init_from_model(model, cp);
    if (!ctx) fail("cannot make a llama context");
    batch = llama_batch_init(2 * (position + 1), 0, 1);
    for (llama_seq_id s = 0; s < 2; ++s)
      for (int p = 0; p < position; ++p) add(300 + p % 50, p, s, p == position - 1);
    if (llama_decode(ctx, batch) != 0) fail("llama prompt decode failed");
  }
  ~llama_side() {
    llama_batch_free(batch);
    llama_free(ctx);
    llama_model_free(model);
  }
  void add(llama_token tok, llama_pos pos, llama_seq_id seq, bool logits) {
    batch.token[batch.n_tokens] = tok;
    batch.pos[batch.n_tokens] = pos;
    batch.n_seq_id[batch.n_tokens] = 1;
    batch.seq_id[batch.n_tokens][0] = seq;
    batch.logits[batch.n_tokens] = logits;
    ++batch.n_tokens;
  }
  double step(int threads) {
    llama_set_n_threads(ctx, threads, threads);
    batch.n_tokens = 0;
    add(305, position, 0, true);
    add(305, position, 1, true);
    const auto t0 = clock_type::now();
    if (llama_decode(ctx, batch) != 0) fail("llama decode failed");
    llama_get_logits_ith(ctx, 1);
    const double t = seconds_since(t0);
    llama_memory_seq_rm(llama_get_memory(ctx), -1, position, -1);  // back to the same position
    return t;
  }
};

// Median seconds of `steps` steps after two unrecorded ones.
template <class Side>
double median_step(Side& side, int threads, int steps) {
  std::vector<double> times;
  for (int i = 0; i < steps + 2; ++i) {
    const double t = side.step(threads);
    if (i >= 2) times.push_back(t);
  }
  return median(times);
}

std::string spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char out[64];
  std::snprintf(out, sizeof out, "%.2f / %.2f / %.2f", v.front(), v[v.size() / 2], v.back());
  return std::string(out);
}

// Starts the program again with the cloned-voice worker's environment added, as the studio
// starts the worker; OpenMP reads its wait policy once, when the process starts.
void take_worker_environment(char** argv) {
  if (std::getenv("OV_BENCH_WORKER_ENV")) return;
  for (const auto& [key, value] : ov::voiceEnvironment()) setenv(key.c_str(), value.c_str(), 1);
  setenv("OV_BENCH_WORKER_ENV", "1", 1);
  execv("/proc/self/exe", argv);
  std::perror("cannot start the benchmark again with the worker's environment");
}

std::string wait_policy() {
  std::string out;
  for (const char* key : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"}) {
    const char* v = std::getenv(key);
    out += std::string(out.empty() ? "" : ", ") + key + "=" + (v ? v : "(unset)");
  }
  return out;
}

// One decode of `tokens` random speech tokens with the file's built-in voice; seconds.
double s3gen_decode(const std::string& path, int tokens, int threads, double& audio_seconds) {
  std::vector<int32_t> speech;
  for (int i = 0; i < tokens; ++i) speech.push_back(int32_t((i * 2654435761u) % 6561));
  std::vector<float> pcm;
  cb::s3gen_synthesize_opts o;
  o.s3gen_gguf_path = path;
  o.pcm_out = &pcm;
  o.n_threads = threads;
  o.seed = 1;
  const auto t0 = clock_type::now();
  if (cb::s3gen_synthesize_to_wav(speech, o) != 0) fail("S3Gen decode failed");
  audio_seconds = double(pcm.size()) / 24000.0;
  return seconds_since(t0);
}

// The shared machine: quiet and busy phases in alternating order, each phase timing the
// median T3 step and the median of three decodes.
void shared_machine(t3_side& t3, const std::string& s3gen_path, int steps, int rounds, int tokens) {
  const int threads = ov::workerThreads();
  const int busy = std::max(1, int(std::thread::hardware_concurrency()) / 2);
  std::printf("\nshared machine: the studio's %d threads, %d busy processes beside the busy phase\n", threads, busy);
  double audio = 0;
  s3gen_decode(s3gen_path, tokens, threads, audio);  // loads the decoder
  fs::remove(s3gen_path);
  std::vector<double> t3_ratio, s3_ratio, t3_quiet, s3_quiet;
  for (int r = 0; r < rounds; ++r) {
    double t3_ms[2] = {0, 0}, s3_ms[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const bool loaded = (r + k) % 2 == 1;
      const std::string load = load_averages();
      std::optional<busy_processes> others;
      if (loaded) {
        others.emplace(busy, 120);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      const double step = median_step(t3, threads, steps);
      std::vector<double> decodes;
      for (int d = 0; d < 3; ++d) decodes.push_back(s3gen_decode(s3gen_path, tokens, threads, audio));
      t3_ms[loaded] = 1e3 * step;
      s3_ms[loaded] = 1e3 * median(decodes);
      std::printf("round %d, %s, load %s: T3 step %.2f ms, S3Gen decode %.0f ms for %.2f s of audio\n", r + 1,
                  loaded ? "busy" : "quiet", load.c_str(), t3_ms[loaded], s3_ms[loaded], audio);
      std::fflush(stdout);
    }
    t3_ratio.push_back(t3_ms[1] / t3_ms[0]);
    s3_ratio.push_back(s3_ms[1] / s3_ms[0]);
    t3_quiet.push_back(t3_ms[0]);
    s3_quiet.push_back(s3_ms[0]);
  }
  std::printf("shared machine, quiet: T3 step %s ms, S3Gen decode %s ms\n", spread(t3_quiet).c_str(),
              spread(s3_quiet).c_str());
  std::printf("shared machine, busy / quiet time min / median / max: T3 step %s, S3Gen decode %s (goal <= 1.5)\n",
              spread(t3_ratio).c_str(), spread(s3_ratio).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  take_worker_environment(argv);
  shape s;
  std::vector<int> thread_counts{4, 8};
  int steps = 10, rounds = 5, shared_rounds = 4, tokens = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--shape")) {
      std::sscanf(argv[i + 1], "%d,%d,%d,%d,%d", &s.embd, &s.layers, &s.heads, &s.kv_heads, &s.ff);
    } else if (!std::strcmp(argv[i], "--threads")) {
      thread_counts.clear();
      for (const char* p = argv[i + 1]; *p;) {
        char* end = nullptr;
        thread_counts.push_back(std::max(1, int(std::strtol(p, &end, 10))));
        if (end == p) break;
        p = *end == ',' ? end + 1 : end;
      }
    } else if (!std::strcmp(argv[i], "--steps")) {
      steps = std::max(1, std::atoi(argv[i + 1]));
    } else if (!std::strcmp(argv[i], "--rounds")) {
      rounds = std::max(0, std::atoi(argv[i + 1]));
    } else if (!std::strcmp(argv[i], "--shared-rounds")) {
      shared_rounds = std::max(0, std::atoi(argv[i + 1]));
    } else if (!std::strcmp(argv[i], "--tokens")) {
      tokens = std::max(1, std::atoi(argv[i + 1]));
    }
  }
  if (thread_counts.empty()) fail("--threads needs a count");
  std::printf("OpenMP waiting: %s\n", wait_policy().c_str());
  const fs::path dir = fs::temp_directory_path() / ("ov-bench-t3-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string t3_path = (dir / "t3.gguf").string(), llama_path = (dir / "llama.gguf").string(),
                    s3gen_path = (dir / "s3gen.gguf").string();

  t3_tiny_sizes z;
  z.embd = s.embd;
  z.layers = s.layers;
  z.heads = s.heads;
  z.kv_heads = s.kv_heads;
  z.head_dim = s.embd / s.heads;
  z.inter = s.ff;
  z.speech_vocab = 8194;
  z.speech_pos = 1024;
  z.n_ctx = 1024;
  char shape_arg[80];
  std::snprintf(shape_arg, sizeof shape_arg, "%d,%d,%d,%d,%d", s.embd, s.layers, s.heads, s.kv_heads, s.ff);
  const std::string cmd = std::string(OV_TINY_LLAMA_TOOL) + " " + llama_path + " --shape " + shape_arg;
  if (!write_sized_t3_file(z, t3_path, 1) || std::system(cmd.c_str()) != 0) fail("cannot write the model files");
  if (shared_rounds > 0 && !write_tiny_voice_file("s3gen_full", s3gen_path, 1)) fail("cannot write the S3Gen file");

  llama_backend_init();
  llama_log_set(
      [](ggml_log_level level, const char* text, void*) {
        if (level >= GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
      },
      nullptr);
  std::vector<std::vector<double>> ratios(thread_counts.size()), t3_rates(thread_counts.size()),
      llama_rates(thread_counts.size());
  {
    t3_side t3(t3_path);
    llama_side llama(llama_path, t3.n_past);
    fs::remove(t3_path);  // both are in memory (or mapped) now: a run cut short leaves less behind
    fs::remove(llama_path);
    std::printf("shape %s, position %d, median of %d steps per side, %d rounds\n", shape_arg, t3.n_past, steps, rounds);
    for (int r = 0; r < rounds; ++r) {
      for (size_t k = 0; k < thread_counts.size(); ++k) {
        const int threads = thread_counts[k];
        const std::string load = load_averages();
        double t3_step = 0, llama_step = 0;
        if ((r + int(k)) % 2 == 0) {
          t3_step = median_step(t3, threads, steps);
          llama_step = median_step(llama, threads, steps);
        } else {
          llama_step = median_step(llama, threads, steps);
          t3_step = median_step(t3, threads, steps);
        }
        ratios[k].push_back(llama_step / t3_step);
        t3_rates[k].push_back(1.0 / t3_step);
        llama_rates[k].push_back(1.0 / llama_step);
        std::printf(
            "round %d, %d threads, load %s: T3 %.2f ms (%.1f tokens/s), libllama %.2f ms (%.1f "
            "tokens/s), ratio %.2f\n",
            r + 1, threads, load.c_str(), 1e3 * t3_step, 1.0 / t3_step, 1e3 * llama_step, 1.0 / llama_step,
            llama_step / t3_step);
        std::fflush(stdout);
      }
    }
    for (size_t k = 0; k < thread_counts.size() && rounds > 0; ++k) {
      std::printf("%d threads: T3 %s speech tokens/s, libllama %s tokens/s per sequence\n", thread_counts[k],
                  spread(t3_rates[k]).c_str(), spread(llama_rates[k]).c_str());
      std::printf("%d threads: ratio (T3 / libllama tokens per second) min / median / max %s (goal >= 1.2)\n",
                  thread_counts[k], spread(ratios[k]).c_str());
    }
    if (shared_rounds > 0) shared_machine(t3, s3gen_path, steps, shared_rounds, tokens);
  }
  fs::remove_all(dir);
  llama_backend_free();
  std::printf("load averages at the end: %s\n", load_averages());
  return 0;
}
