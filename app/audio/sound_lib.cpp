// The library's names, the seed of a name, and the cache of generated sounds.
#include "audio/sound_lib.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "audio/dsp.h"

namespace ov::SoundLib {

namespace fs = std::filesystem;

const std::vector<std::string> music = {"calm", "hopeful", "mystery", "lullaby", "suspense", "oud"};
const std::vector<std::string> ambience = {"rain", "storm", "wind", "ocean", "fire", "night", "river", "birds"};
const std::vector<std::string> effects = {"knock", "thunder", "bell",  "magic", "whoosh", "heartbeat",
                                          "clock", "page",    "steps", "gong",  "sting"};
const std::vector<std::string> all = [] {
  std::vector<std::string> names = music;
  names.insert(names.end(), ambience.begin(), ambience.end());
  names.insert(names.end(), effects.begin(), effects.end());
  return names;
}();

namespace {

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

struct Folder {
  std::mutex mutex;
  std::function<fs::path()> support;
};

Folder& folder() {
  static Folder instance;
  return instance;
}

// One sound is generated at a time in the process.
std::mutex& generationLock() {
  static std::mutex lock;
  return lock;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

std::string kind(std::string_view name) {
  if (listed(music, name)) return "music";
  if (listed(ambience, name)) return "ambience";
  return "effect";
}

void setSupportFolder(std::function<fs::path()> support) {
  std::lock_guard lock(folder().mutex);
  folder().support = std::move(support);
}

fs::path dir() {
  std::function<fs::path()> support;
  {
    std::lock_guard lock(folder().mutex);
    support = folder().support;
  }
  if (!support) return {};
  fs::path d = support() / "sounds";
  std::error_code ec;
  fs::create_directories(d, ec);  // a failure shows when the file is written
  return d;
}

fs::path url(std::string_view name) { return dir() / ("v1-" + std::string(name) + ".wav"); }

uint64_t seed(std::string_view name) {
  uint64_t x = 0x14650fb0739d0383ULL;
  for (unsigned char b : name) {
    x ^= b;
    x *= 0x100000001b3ULL;
  }
  return x;
}

Samples make(std::string_view name) {
  Rng rng{seed(name)};
  const std::string k = kind(name);
  if (k == "music") return makeMusic(name, rng);
  if (k == "ambience") return makeAmbience(name, rng);
  return makeEffect(name, rng);
}

void level(Samples& samples, std::string_view kindName) {
  if (kindName == "music" || kindName == "ambience") {
    const double target = kindName == "music" ? -20 : -22;
    const double loudness = DSP::loudness(samples, sr);
    if (loudness > -69) DSP::gain(samples, target - loudness);
    DSP::limit(samples, sr, -2);
    return;
  }
  float peak = 0;
  for (float v : samples) peak = std::max(peak, std::fabs(v));
  if (peak > 0) {
    const float factor = 0.7f / peak;
    for (float& v : samples) v *= factor;
  }
}

std::optional<fs::path> path(std::string_view name) {
  if (!listed(all, name)) return std::nullopt;
  // A sound already in the cache is answered without waiting for another one being made.
  const fs::path file = url(name);
  if (!file.has_parent_path()) return std::nullopt;  // no support folder configured
  if (present(file)) return file;

  std::lock_guard lock(generationLock());
  if (present(file)) return file;
  Samples samples = make(name);
  if (samples.empty()) return std::nullopt;
  level(samples, kind(name));
  try {
    // Written to a temporary file and renamed: an interrupted write leaves nothing under
    // the cache name.
    AudioIO::writeWAV(samples, sr, file, 16);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return file;
}

}  // namespace ov::SoundLib
