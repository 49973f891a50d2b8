// ovfast: the fast speech worker. Reads one JSON request per line on standard input and
// answers each (but "quit") with exactly one JSON line on standard output; whatever else is
// printed there (the speech library's own words) goes to standard error.
#include "guarded_files.h"
#include "json_text.h"
#include "options.h"
#include "protocol.h"
#include "request_dispatch.h"
#include "synth_dispatch.h"
#include "take.h"
#include "voice_packs.h"
#include "worker_state.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

using namespace ovfast;

namespace {

// The parent directory, after trailing separators are dropped: "models/en/" gives "models", and a
// bare "en" gives ".".
std::string pack_root_of(const std::string &model_dir) {
  std::string s = model_dir;
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  const size_t p = s.find_last_of("/\\");
  if (p == std::string::npos) return ".";
  return s.substr(0, p);
}

}  // namespace

int main(int argc, char **argv) {
  ovw::ignore_file_size_signal();
  ovw::keep_replies_apart();
  fast_worker w;
  w.threads = 4;
  const char *usage = "usage: ovfast --model-dir <dir> [--ar-model-dir <dir>] [--threads N]\n";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string value;
    if (arg != "--model-dir" && arg != "--ar-model-dir" && arg != "--threads") {
      std::fprintf(stderr, "error: unknown option %s\n%s", arg.c_str(), usage);
      return 2;
    }
    // Without a value the loop ends quietly and the options read so far stand; a missing
    // --model-dir is then caught below.
    if (!ovw::take_value(argc, argv, i, value)) break;
    if (arg == "--model-dir") w.model_dir = value;
    else if (arg == "--ar-model-dir") w.ar_model_dir = value;
    else w.threads = ovw::limit_threads(std::atoi(value.c_str()));
  }
  if (w.model_dir.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }

  // The default voice must load before anything is answered: the first reply is either this error,
  // with exit code 1, or the ready line. Usage errors exit with 2 and send no reply.
  w.default_voice = load(w.model_dir, false, w.threads, "");
  if (!w.default_voice) {
    reply("{\"event\":\"error\",\"error\":\"model\"}");
    return 1;
  }
  char ready[200];
  // "arabic" tells that a directory was given; main does not load that model itself.
  std::snprintf(ready, sizeof ready,
                "{\"event\":\"ready\",\"variant\":\"fast\",\"speakers\":%d,\"sr\":%d,\"arabic\":%s,\"natural\":2}",
                SherpaOnnxOfflineTtsNumSpeakers(w.default_voice),
                SherpaOnnxOfflineTtsSampleRate(w.default_voice),
                w.ar_model_dir.empty() ? "false" : "true");
  reply(ready);
  w.pack_root = pack_root_of(w.model_dir);
  // Both fields are set before the first request is read, since answer_line receives the worker as
  // it stands.
  w.synth = synth_one;

  std::string line;
  while (std::getline(std::cin, line)) {
    // getline leaves the carriage return of a CRLF line in place.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A false result and the end of input both leave the loop and reach the shutdown.
    if (!answer_line(w, line)) break;
  }
  w.shutdown();
  return 0;
}
