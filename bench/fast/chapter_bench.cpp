// A 20-line chapter through the fast worker's synth flow: how much the join, range step,
// de-click, fades and file writing cost next to synthesis, what the post-processing chain
// costs, and how much faster an unchanged chapter comes back from its part files.
//
// usage: bench_fast_chapter [kokoro-pack-folder]   (default: the tiny test pack)
#include "post_chain.h"
#include "synth_dispatch.h"
#include "take.h"

#include "platform/files.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace ovfast;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

}  // namespace

int main(int argc, char **argv) {
  const std::string source = argc > 1 ? argv[1] : std::string(OV_FAST_PACKS) + "/voice-fast";
  ov::TempDir dir("fast-bench");
  // The copy sits in the temporary folder, which is also given as pack_root, so model_dir is a
  // direct child of that root and the source pack is not the one loaded. copy_symlinks keeps links
  // as links instead of duplicating the files they point to.
  const std::filesystem::path pack = dir.path() / "voice-fast";
  std::filesystem::copy(source, pack, std::filesystem::copy_options::recursive |
                                           std::filesystem::copy_options::copy_symlinks);

  fast_worker w;
  w.model_dir = pack.string();
  w.pack_root = dir.path().string();
  w.threads = 4;
  w.default_voice = load(w.model_dir, false, w.threads, "");
  if (!w.default_voice) {
    std::fprintf(stderr, "cannot load %s\n", source.c_str());
    return 1;
  }
  // Both sums are captured by reference in the hook below and grow with each call of it, whichever
  // request caused the call.
  double synth_seconds = 0, chain_seconds = 0;
  w.synth = [&](fast_worker &fw, const synth_request &s, const std::string &text, const std::string &ph,
                synth_result &out, std::string &message, int instance) {
    const auto t = clock_type::now();
    const bool ok = synth_one(fw, s, text, ph, out, message, instance);
    synth_seconds += seconds_since(t);
    if (ok) {
      // The chain gets a copy made before its clock starts, so its cost is measured while
      // out.samples goes back as synth_one left it.
      std::vector<float> copy = out.samples;
      const auto c = clock_type::now();
      post_chain({s.r, text, s.supertonic, s.natural, 0}, copy, out.rate);
      chain_seconds += seconds_since(c);
    }
    return ok;
  };

  // These go into the JSON request unescaped, so a line must not hold a double quote or a
  // backslash. The loop below has the count 20 written out; keep the two in step.
  const char *lines[] = {"once upon a time there was a story.", "it was a long story.",
                         "the quick brown fox jumps over the lazy dog.", "she said hello.",
                         "we read it again.", "then the night was very long.", "he said so.",
                         "this is the end of the first part.", "one two three four five.",
                         "a voice in the night.", "the day was light.", "they said more.",
                         "what is this sound?", "it is the world.", "i will read it.",
                         "you were there.", "no more time.", "we go on.", "the end is near.",
                         "that is the story."};
  std::string texts, files, gaps;
  for (int i = 0; i < 20; ++i) {
    // The doubled backslash puts the JSON escape itself into the text, since JSON allows no raw
    // control character in a string. The first entry gets no separator, so 20 lines have 19.
    texts += (i ? "\\u001f" : "") + std::string(lines[i]);
    files += (i ? "\\u001f" : "") + (dir.path() / "parts" / (std::to_string(i) + ".wav")).string();
    // Gaps differ from line to line: 200 for the first, 220 for the second, up to 580 for the
    // last.
    gaps += (i ? "," : "") + std::to_string(200 + 20 * i);
  }
  // Both requests share the texts, part files and gaps and differ only in the output file, so the
  // second can find the parts of the first.
  auto request = [&](const std::string &out) {
    req r;
    parse("{\"cmd\":\"synth\",\"id\":\"b\",\"range\":1.15,\"partText\":\"" + texts + "\",\"partFiles\":\"" +
              files + "\",\"partGaps\":\"" + gaps + "\",\"out\":\"" + (dir.path() / out).string() + "\"}",
          r);
    return r;
  };

  // Replies go to standard output; keep the bench's own report on standard error.
  const auto t1 = clock_type::now();
  handle_synth(w, request("first.wav"), "first");
  const double first = seconds_since(t1);
  // Taken before the second request, because the hook would add any further synthesis to the
  // running sum.
  const double synth_first = synth_seconds;
  const auto t2 = clock_type::now();
  handle_synth(w, request("again.wav"), "again");
  const double again = seconds_since(t2);

  std::fprintf(stderr, "pack: %s\n", source.c_str());
  std::fprintf(stderr, "first synthesis of 20 lines: %.3f s (synthesis %.3f s)\n", first, synth_first);
  std::fprintf(stderr, "join, range, de-click, fades and writing as a share of synthesis: %.3f\n",
               (first - synth_first) / synth_first);
  std::fprintf(stderr, "post-processing chain as a share of synthesis: %.3f\n", chain_seconds / synth_first);
  // For example, 0.25 s after a first run of 5 s prints 0.050.
  std::fprintf(stderr, "unchanged chapter (all parts reused) / first synthesis: %.3f\n", again / first);
  w.shutdown();
  return 0;
}
