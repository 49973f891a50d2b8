// T3 speech tokens per second against libllama on the same ggml: a random-weight T3 and a
// llama-architecture GGUF of the same shape (width, layers, heads, feed-forward), the same
// thread count, an equal prompt length and position. One T3 step (its two guidance rows)
// is timed against one two-sequence decode (one token for each of two sequences), each
// repeated at the same position. Prints both rates and the ratio (goal: at least 0.8).
//
// usage: bench_voice_t3 [--shape EMBD,LAYERS,HEADS,KV_HEADS,FF] [--threads N] [--steps N]
//   default shape 1024,14,16,16,4096 (the real width and heads; fewer layers keep the files
//   small; 14 is the least that runs the alignment hook)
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
#include <string>
#include <thread>
#include <vector>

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

// Seconds per T3 step at the prompt's end position; the prompt length goes to `position`.
double time_t3(const std::string & path, int threads, int steps, int & position) {
    cb::chatterbox_model m;
    if (!cb::load_model_gguf(path, m, 0, 0)) {
        std::fprintf(stderr, "cannot load %s\n", path.c_str());
        std::exit(1);
    }
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.backend));
    std::vector<int32_t> text{m.hparams.start_text_token};
    for (int i = 0; i < 24; ++i) text.push_back(10 + i);
    text.push_back(m.hparams.stop_text_token);
    std::vector<float> lc, lu;
    int n_past = 0;
    if (!cb::eval_prompt_mtl(m, galloc, threads, text, 0.5f, lc, lu, n_past)) {
        std::fprintf(stderr, "T3 prompt failed\n");
        std::exit(1);
    }
    position = n_past;
    std::vector<double> times;
    for (int i = 0; i < steps + 2; ++i) {
        const auto t0 = clock_type::now();
        if (!cb::eval_step_mtl(m, galloc, threads, n_past, 5, lc, lu)) {
            std::fprintf(stderr, "T3 step failed\n");
            std::exit(1);
        }
        if (i >= 2) times.push_back(seconds_since(t0));  // the first steps size the allocator
    }
    ggml_gallocr_free(galloc);
    cb::release_model_resources(m);
    return median(times);
}

// Seconds per two-sequence decode at `position` after a prompt of that length in each sequence.
double time_llama(const std::string & path, int threads, int steps, int position) {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    llama_model * model = llama_model_load_from_file(path.c_str(), mp);
    if (!model) {
        std::fprintf(stderr, "cannot load %s\n", path.c_str());
        std::exit(1);
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 2 * uint32_t(position + 64);
    cp.n_batch = cp.n_ubatch = 2 * uint32_t(position + 1);
    cp.n_seq_max = 2;
    cp.n_threads = cp.n_threads_batch = threads;
    llama_context * ctx = llama_init_from_model(model, cp);
    if (!ctx) {
        std::fprintf(stderr, "cannot make a llama context\n");
        std::exit(1);
    }
    llama_batch batch = llama_batch_init(2 * (position + 1), 0, 1);
    const auto add = [&](llama_token tok, llama_pos pos, llama_seq_id seq, bool logits) {
        batch.token[batch.n_tokens] = tok;
        batch.pos[batch.n_tokens] = pos;
        batch.n_seq_id[batch.n_tokens] = 1;
        batch.seq_id[batch.n_tokens][0] = seq;
        batch.logits[batch.n_tokens] = logits;
        ++batch.n_tokens;
    };
    for (llama_seq_id s = 0; s < 2; ++s)
        for (int p = 0; p < position; ++p) add(300 + p % 50, p, s, p == position - 1);
    if (llama_decode(ctx, batch) != 0) {
        std::fprintf(stderr, "llama prompt decode failed\n");
        std::exit(1);
    }
    std::vector<double> times;
    for (int i = 0; i < steps + 2; ++i) {
        batch.n_tokens = 0;
        add(305, position, 0, true);
        add(305, position, 1, true);
        const auto t0 = clock_type::now();
        if (llama_decode(ctx, batch) != 0) {
            std::fprintf(stderr, "llama decode failed\n");
            std::exit(1);
        }
        llama_get_logits_ith(ctx, 1);
        if (i >= 2) times.push_back(seconds_since(t0));
        llama_memory_seq_rm(llama_get_memory(ctx), -1, position, -1);  // back to the same position
    }
    llama_batch_free(batch);
    llama_free(ctx);
    llama_model_free(model);
    return median(times);
}

}  // namespace

int main(int argc, char ** argv) {
    shape s;
    int threads = std::max(1, std::min(8, int(std::thread::hardware_concurrency())));
    int steps = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--shape"))
            std::sscanf(argv[i + 1], "%d,%d,%d,%d,%d", &s.embd, &s.layers, &s.heads, &s.kv_heads, &s.ff);
        else if (!std::strcmp(argv[i], "--threads"))
            threads = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--steps"))
            steps = std::max(1, std::atoi(argv[i + 1]));
    }
    const fs::path dir = fs::temp_directory_path() / ("ov-bench-t3-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string t3 = (dir / "t3.gguf").string(), llama = (dir / "llama.gguf").string();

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
    const std::string cmd = std::string(OV_TINY_LLAMA_TOOL) + " " + llama + " --shape " + shape_arg;
    if (!write_sized_t3_file(z, t3, 1) || std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "cannot write the model files\n");
        return 1;
    }

    llama_backend_init();
    int position = 0;
    const double t3_step = time_t3(t3, threads, steps, position);
    const double llama_step = time_llama(llama, threads, steps, position);
    llama_backend_free();
    fs::remove_all(dir);

    std::printf("shape %s, %d threads, position %d, median of %d steps\n", shape_arg, threads, position, steps);
    std::printf("T3 step (two guidance rows):  %.2f ms  %.1f speech tokens/s\n", 1e3 * t3_step, 1.0 / t3_step);
    std::printf("libllama two-sequence decode: %.2f ms  %.1f tokens/s per sequence\n", 1e3 * llama_step,
                1.0 / llama_step);
    std::printf("ratio (T3 / libllama tokens per second): %.2f (goal >= 0.8)\n", llama_step / t3_step);
    return 0;
}
