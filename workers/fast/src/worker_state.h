// What the fast worker holds for the whole process: its folders and thread count, the
// voice handles and model caches, and the registry of second Supertonic instances.
#pragma once

#include "intonation.h"
#include "protocol.h"
#include "voice_packs.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ovfast {

struct Exact;
struct Natural;

// The request as synthesis sees it: its keys and the flags derived from them.
struct synth_request {
  const req &r;
  std::string model;
  bool arabic = false;
  bool supertonic = false;
  bool natural = false;
};

struct synth_result {
  std::vector<float> samples;
  int rate = 24000;
  bool exact = false;
};

struct fast_worker;

// Synthesis of one text, behind a seam so the part and join logic can be driven by a
// stand-in in tests. Fills the result and returns true, or sets the message.
using synth_fn = std::function<bool(fast_worker &, const synth_request &, const std::string &text,
                                    const std::string &ph, synth_result &out, std::string &message,
                                    int instance)>;

struct fast_worker {
  std::string model_dir;
  std::string ar_model_dir;
  std::string pack_root;
  int threads = 4;

  tts_handle default_voice = nullptr;
  tts_handle arabic_voice = nullptr;
  std::map<std::string, tts_handle> voices;  // model name, or model name + "+en"
  std::map<std::string, std::shared_ptr<Exact>> exact_models;
  std::map<std::string, std::shared_ptr<Natural>> natural_models;

  // Second Supertonic instances (null records a failed load), and the names being
  // loaded; both only under the guard.
  std::map<std::string, tts_handle> second;
  std::set<std::string> loading;
  std::vector<std::thread> loaders;
  std::mutex guard;

  // Set while a request's parts are made on two threads: nothing may then release a pack
  // that the other thread may be speaking with.
  std::atomic<bool> parallel_phase{false};

  synth_fn synth;
  std::function<tts_handle(const std::string &folder, int threads)> load_second = load_supertonic;
  std::function<void(tts_handle)> release = [](tts_handle h) { SherpaOnnxDestroyOfflineTts(h); };
  // How fast a take's pitch climbs at its end (semitones per second), the measure behind
  // the retune loops of the natural and Supertonic voices.
  std::function<double(const float *x, size_t n, int rate)> rise = end_rise;

  // Joins the loaders, then releases every handle: named packs, second instances, the
  // Arabic voice and last the default voice.
  void shutdown();
};

}  // namespace ovfast
