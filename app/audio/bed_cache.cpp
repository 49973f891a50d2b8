// The process-wide cache of decoded ambience beds: every chapter of a job mixes the same bed,
// and chapters of different jobs may be assembled at once on different queues.
#include <map>
#include <mutex>

#include "audio/studio.h"

namespace ov {

namespace {

struct BedCache {
  std::mutex bedLock;
  std::map<std::string, Samples> beds;
};

BedCache& cache() {
  static BedCache instance;
  return instance;
}

}  // namespace

std::optional<Samples> Studio::cachedBed(const std::string& path, double rate) {
  BedCache& c = cache();
  // The decode happens under the lock too, so two chapters never decode the same bed twice.
  std::lock_guard lock(c.bedLock);
  // Keyed by path alone: every caller asks for the studio's rate.
  if (auto it = c.beds.find(path); it != c.beds.end()) return it->second;
  Samples samples;
  try {
    samples = AudioIO::read(path, rate);
  } catch (const std::exception&) {
    return std::nullopt;  // not cached: the next chapter tries again
  }
  if (c.beds.size() > 4) c.beds.clear();
  c.beds.emplace(path, samples);
  return samples;
}

size_t Studio::cachedBedCount() {
  BedCache& c = cache();
  std::lock_guard lock(c.bedLock);
  return c.beds.size();
}

void Studio::releaseCachedBeds() {
  BedCache& c = cache();
  std::map<std::string, Samples> gone;
  {
    std::lock_guard lock(c.bedLock);
    gone.swap(c.beds);
  }
}

}  // namespace ov
