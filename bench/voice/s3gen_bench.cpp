// The S3Gen decoder's real-time factor on a full-size random-weight file, per stage
// (encoder, flow-matching steps, vocoder), against the same network written in PyTorch
// and run in float32 with the same thread count. Load time is excluded. The two run in
// alternating rounds (ours five times, then PyTorch five times, each round's figure the
// median of its five), so that a change in the machine's load reaches both; the summary
// gives each stage's ratio over the rounds as min / median / max, with the load average.
//
// usage: bench_voice_s3gen [S3GEN.gguf] [--tokens N] [--threads N] [--rounds N] [--vocoder-only]
//   --vocoder-only times the vocoder stage alone (both sides), on the built-in prompt's mel
//   without a file, the tools' writer makes a full-size mean-flow file in a temporary folder
#include "chatterbox_tts/s3gen_cfm.h"
#include "chatterbox_tts/s3gen_flow_encoder.h"
#include "chatterbox_tts/s3gen_graph.h"
#include "chatterbox_tts/s3gen_hift.h"
#include "tiny_voice_model_families.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace zov_uri::chatterbox;
using clock_type = std::chrono::steady_clock;

namespace {

double ms_since(clock_type::time_point t) { return std::chrono::duration<double, std::milli>(clock_type::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

constexpr const char * kStages[] = {"encoder", "cfm", "vocoder", "total"};

// The vocoder stage: F0, harmonic source, its STFT and the generator.
std::vector<float> vocode(const model_ctx & m, const std::vector<float> & mel, int T_mel) {
    const std::vector<float> f0 = run_f0_predictor(m, mel, T_mel);
    std::vector<float> track;
    for (float f : f0) track.insert(track.end(), 480, f);
    const std::vector<float> src = sinegen_source(track, 24000, tensor_f32(m, "hift/m_source/l_linear/weight", 9),
                                                  tensor_f32(m, "hift/m_source/l_linear/bias", 1)[0], 2);
    const std::vector<float> spec = run_stft(m, src);
    return run_hift_decode(m, mel, T_mel, spec, int(spec.size() / 18));
}

// The vocoder alone, on the built-in prompt's mel repeated to the frames that a decode of
// `n_tokens` speech tokens gives it; the PyTorch script builds the same mel.
std::map<std::string, double> run_vocoder_once(const model_ctx & m, int n_tokens, size_t & samples) {
    const int prompt_tokens = int(find_tensor(m, "s3gen/builtin/prompt_token")->ne[0]);
    const int mel_len1 = int(find_tensor(m, "s3gen/builtin/prompt_feat")->ne[1]);
    const std::vector<float> prompt = tensor_f32(m, "s3gen/builtin/prompt_feat");
    const int T_mel = 2 * (prompt_tokens + n_tokens) - mel_len1;
    std::vector<float> mel(size_t(80 * T_mel));
    for (int c = 0; c < 80; ++c)
        for (int f = 0; f < T_mel; ++f) mel[size_t(c * T_mel + f)] = prompt[size_t((f % mel_len1) * 80 + c)];
    const auto t0 = clock_type::now();
    samples = vocode(m, mel, T_mel).size();
    return {{"vocoder", ms_since(t0)}};
}

// One decode of the built-in voice plus `n_tokens` speech tokens, 2 mean-flow steps.
std::map<std::string, double> run_once(const model_ctx & m, int n_tokens, size_t & samples) {
    std::map<std::string, double> t;
    std::vector<int32_t> tokens = tensor_i32(m, "s3gen/builtin/prompt_token");
    const int mel_len1 = int(find_tensor(m, "s3gen/builtin/prompt_feat")->ne[1]);
    const std::vector<float> prompt = tensor_f32(m, "s3gen/builtin/prompt_feat");
    std::mt19937 gen(1);
    for (int i = 0; i < n_tokens; ++i) tokens.push_back(int32_t(gen() % 6561));
    const int T = int(tokens.size()), T_mu = 2 * T;
    const auto t0 = clock_type::now();
    const std::vector<float> mu_frames = run_flow_encoder(m, embed_tokens(m, tokens, false), T, false);
    t["encoder"] = ms_since(t0);

    auto t1 = clock_type::now();
    std::vector<float> mu(mu_frames.size()), cond(mu_frames.size(), 0.0f), x(mu_frames.size());
    for (int f = 0; f < T_mu; ++f)
        for (int c = 0; c < 80; ++c) mu[size_t(c * T_mu + f)] = mu_frames[size_t(f * 80 + c)];
    for (int f = 0; f < mel_len1; ++f)
        for (int c = 0; c < 80; ++c) cond[size_t(c * T_mu + f)] = prompt[size_t(f * 80 + c)];
    std::normal_distribution<float> nd;
    for (float & v : x) v = nd(gen);
    const std::vector<float> spks(80, 0.1f);
    cfm_estimator_cache cache;
    for (int k = 0; k < 2; ++k) {
        const float tk = 0.5f * float(k), rk = tk + 0.5f;
        const std::vector<float> a = compute_time_mlp(m, tk), b = compute_time_mlp(m, rk);
        // The mixer product is tiny next to the estimator; done on the host here.
        const std::vector<float> w = tensor_f32(m, "cfm/time_embed_mixer/weight");
        const size_t E = a.size();
        std::vector<float> temb(E, 0.0f);
        for (size_t o = 0; o < E; ++o) {
            for (size_t i = 0; i < E; ++i) temb[o] += w[o * 2 * E + i] * a[i];
            for (size_t i = 0; i < E; ++i) temb[o] += w[o * 2 * E + E + i] * b[i];
        }
        const std::vector<float> v = cfm_estimator_forward(m, cache, x, mu, temb, spks, cond, T_mu, false);
        for (size_t i = 0; i < x.size(); ++i) x[i] += 0.5f * v[i];
    }
    t["cfm"] = ms_since(t1);

    t1 = clock_type::now();
    const int T_mel = T_mu - mel_len1;
    std::vector<float> mel(size_t(80 * T_mel));
    for (int c = 0; c < 80; ++c)
        for (int f = 0; f < T_mel; ++f) mel[size_t(c * T_mel + f)] = x[size_t(c * T_mu + mel_len1 + f)];
    const std::vector<float> wav = vocode(m, mel, T_mel);
    t["vocoder"] = ms_since(t1);
    t["total"] = ms_since(t0);
    samples = wav.size();
    return t;
}

std::string load_average() {
    char buf[64] = {0};
    if (FILE * f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
        std::fclose(f);
    }
    std::string s(buf);
    const size_t third = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
    return third == std::string::npos ? s : s.substr(0, third);
}

// The PyTorch script's per-stage medians; empty when it could not run.
std::map<std::string, double> run_torch(const std::string & path, int n_tokens, int threads, bool vocoder_only) {
    const std::string cmd = std::string("/usr/bin/python3 ") + OV_S3GEN_TORCH_SCRIPT + " " + path + " " +
                            std::to_string(n_tokens) + " " + std::to_string(threads) + (vocoder_only ? " vocoder" : "");
    std::map<std::string, double> torch_ms;
    if (FILE * p = popen(cmd.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, p)) {
            char name[64];
            double v;
            if (std::sscanf(line, "%63s %lf", name, &v) == 2) torch_ms[name] = v;
        }
        pclose(p);
    }
    return torch_ms;
}

}  // namespace

int main(int argc, char ** argv) {
    std::string path;
    int n_tokens = 100, threads = 4, rounds = 3;
    bool vocoder_only = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tokens") && i + 1 < argc) n_tokens = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--vocoder-only"))
            vocoder_only = true;
        else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else path = argv[i];
    }
    std::filesystem::path tmp;
    if (path.empty()) {
        tmp = std::filesystem::temp_directory_path() / ("ovab-s3gen-bench-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(tmp);
        path = (tmp / "s3gen_full.gguf").string();
        std::fprintf(stderr, "writing a full-size random S3Gen file...\n");
        if (!write_tiny_voice_file("s3gen_full", path, 1)) return 1;
    }
    g_n_threads = threads;
    const auto model = s3gen_load_model(path, false);
    size_t samples = 0;
    const auto once = [&] {
        return vocoder_only ? run_vocoder_once(*model, n_tokens, samples) : run_once(*model, n_tokens, samples);
    };
    once();  // warm-up
    std::map<std::string, std::vector<double>> ours_med, torch_med, ratios;
    std::printf("round %-8s %10s %12s %8s   load average\n", "stage", "ours ms", "pytorch ms", "ratio");
    for (int round = 0; round < rounds; ++round) {
        const std::string load_before = load_average();
        std::map<std::string, std::vector<double>> runs;
        for (int r = 0; r < 5; ++r)
            for (const auto & [k, v] : once()) runs[k].push_back(v);
        const std::map<std::string, double> torch_ms = run_torch(path, n_tokens, threads, vocoder_only);
        const std::string load_after = load_average();
        for (const char * s : kStages) {
            if (runs[s].empty()) continue;
            const double ours = median(runs[s]);
            ours_med[s].push_back(ours);
            const auto it = torch_ms.find(s);
            if (it == torch_ms.end()) {
                std::printf("%5d %-8s %10.1f %12s %8s   %s -> %s\n", round + 1, s, ours, "-", "-", load_before.c_str(),
                            load_after.c_str());
                continue;
            }
            torch_med[s].push_back(it->second);
            ratios[s].push_back(ours / it->second);
            std::printf("%5d %-8s %10.1f %12.1f %7.2fx   %s -> %s\n", round + 1, s, ours, it->second, ours / it->second,
                        load_before.c_str(), load_after.c_str());
        }
        std::fflush(stdout);
    }
    const double audio_ms = double(samples) * 1000.0 / 24000.0;
    std::printf("\nS3Gen decoder, %d speech tokens + built-in prompt, %.0f ms of audio, %d threads, %d rounds\n",
                n_tokens, audio_ms, threads, rounds);
    std::printf("%-8s %10s %8s %12s %24s\n", "stage", "ours ms", "RTF", "pytorch ms", "ratio min / median / max");
    for (const char * s : kStages) {
        if (ours_med[s].empty()) continue;
        const double ours = median(ours_med[s]);
        if (ratios[s].empty()) {
            std::printf("%-8s %10.1f %8.3f %12s %24s\n", s, ours, ours / audio_ms, "-", "-");
            continue;
        }
        const std::vector<double> & r = ratios[s];
        std::printf("%-8s %10.1f %8.3f %12.1f %9.2fx / %.2fx / %.2fx\n", s, ours, ours / audio_ms, median(torch_med[s]),
                    *std::min_element(r.begin(), r.end()), median(r), *std::max_element(r.begin(), r.end()));
    }
    std::printf(
        "(ms: medians over the rounds; ratio = our time / PyTorch time in the same round, below 1 is faster)\n");
    if (!tmp.empty()) std::filesystem::remove_all(tmp);
    return 0;
}
