// The cloned-voice worker end to end, as the studio runs it: the staged ovvoice started with
// the studio's command line (its thread count) and environment, fed narration requests and
// timed from request to written take. Real-time factor = time / take length (below 1 is
// faster than it plays). Two model sets: the tiny test models, and full-size random models
// (T3 of the real shape and a full-size S3Gen), whose random text-to-speech carries no
// meaning but runs the same steps a real take does.
//
// usage: bench_voice_worker [--takes N] [--sets tiny,full]
//   default 3 takes a set (the first is reported apart: it warms the decoder up)
#include "busy_processes.h"
#include "engines/worker_launch.h"
#include "tiny_voice_model_families.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// Short lines: the tiny T3 holds 40 text positions, and a random T3 seldom stops before
// its cap (five speech tokens a letter and forty), so a long line takes minutes.
const char* const kLines[] = {"Hello there, how are you?", "The rain has stopped.", "He walked out at dawn."};

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool write_full_t3(const std::string& path) {
  t3_tiny_sizes z = t3_serve_tiny();  // its tokenizer's text vocabulary and voice sizes
  z.embd = 1024;
  z.layers = 30;
  z.heads = 16;
  z.kv_heads = 16;
  z.head_dim = 64;
  z.inter = 4096;
  z.speech_vocab = 8194;
  z.speech_pos = 1024;
  z.n_ctx = 1024;
  return write_sized_t3_file(z, path, 1);
}

struct take_figure {
  double ms = 0, seconds = 0;
  int tokens = 0;
};

// Runs one worker over `takes` requests; the replies' figures in order.
std::vector<take_figure> run_worker(const fs::path& dir, const std::string& t3, const std::string& s3, int takes) {
  std::ofstream in(dir / "in.txt");
  for (int i = 0; i < takes; ++i)
    in << "{\"cmd\":\"synth\",\"id\":\"t" << i << "\",\"text\":\"" << kLines[i % 3] << "\",\"out\":\""
       << (dir / ("t" + std::to_string(i) + ".wav")).string() << "\"}\n";
  in << "{\"cmd\":\"quit\"}\n";
  in.close();
  std::string cmd = "env";
  for (const auto& [k, v] : ov::voiceEnvironment()) cmd += " " + k + "=" + shell_quote(v);
  cmd += " " + shell_quote(std::string(OV_STAGE_DIR) + "/libexec/orvane-studio/ovvoice");
  for (const std::string& a : ov::voiceArguments(t3, s3, ov::workerThreads(), false)) cmd += " " + shell_quote(a);
  cmd += " <" + shell_quote((dir / "in.txt").string()) + " >" + shell_quote((dir / "out.txt").string()) + " 2>" +
         shell_quote((dir / "err.txt").string());
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "the worker failed; see %s\n", (dir / "err.txt").c_str());
    std::exit(1);
  }
  std::vector<take_figure> out;
  std::ifstream replies(dir / "out.txt");
  const std::regex reply("\\{\"id\":\"t[0-9]+\",\"ok\":true,\"samples\":([0-9]+),\"sr\":([0-9]+),\"tokens\":([0-9]+),\"ms\":([0-9]+)\\}");
  for (std::string line; std::getline(replies, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, reply)) continue;
    out.push_back({std::stod(m[4]), std::stod(m[1]) / std::stod(m[2]), std::stoi(m[3])});
  }
  if (int(out.size()) != takes) {
    std::fprintf(stderr, "the worker answered %zu of %d takes; see %s\n", out.size(), takes, (dir / "out.txt").c_str());
    std::exit(1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int takes = 3;
  std::string sets = "tiny,full";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--takes")) takes = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--sets")) sets = argv[i + 1];
  }
  const fs::path dir = fs::temp_directory_path() / ("ov-bench-worker-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string env;
  for (const auto& [k, v] : ov::voiceEnvironment()) env += k + "=" + v + " ";
  std::printf("worker started as the studio starts it: --threads %d, environment %s\n", ov::workerThreads(),
              env.empty() ? "(as it is)" : env.c_str());
  for (const char* set : {"tiny", "full"}) {
    if (sets.find(set) == std::string::npos) continue;
    const std::string t3 = (dir / (std::string(set) + "-t3.gguf")).string();
    const std::string s3 = (dir / (std::string(set) + "-s3gen.gguf")).string();
    const bool tiny = !std::strcmp(set, "tiny");
    if (!(tiny ? write_tiny_voice_file("t3_serve", t3, 3) : write_full_t3(t3)) ||
        !write_tiny_voice_file(tiny ? "s3gen" : "s3gen_full", s3, 4)) {
      std::fprintf(stderr, "cannot write the %s models\n", set);
      return 1;
    }
    const std::string load = load_averages();
    const auto t0 = clock_type::now();
    const std::vector<take_figure> figures = run_worker(dir, t3, s3, takes);
    const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
    std::printf("\n%s models (load %s before, %s after; %.1f s for the run with the model loads)\n", set, load.c_str(),
                load_averages(), wall);
    std::vector<double> rtf;
    for (size_t i = 0; i < figures.size(); ++i) {
      const take_figure& f = figures[i];
      std::printf("take %zu: %d speech tokens, %.2f s of audio in %.0f ms, real-time factor %.3f%s\n", i + 1, f.tokens,
                  f.seconds, f.ms, f.ms / 1000.0 / f.seconds, i == 0 ? " (warm-up)" : "");
      if (i > 0 || figures.size() == 1) rtf.push_back(f.ms / 1000.0 / f.seconds);
    }
    std::sort(rtf.begin(), rtf.end());
    std::printf("%s models: real-time factor min / median / max %.3f / %.3f / %.3f\n", set, rtf.front(),
                rtf[rtf.size() / 2], rtf.back());
    fs::remove(t3);
    fs::remove(s3);
  }
  fs::remove_all(dir);
  return 0;
}
