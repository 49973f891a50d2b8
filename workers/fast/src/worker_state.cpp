/*
 * Joins the loader threads before releasing voice handles, and empties each holder afterwards, so
 * a repeated shutdown finds nothing left to release.
 */
#include "worker_state.h"

namespace ovfast {

void fast_worker::shutdown() {
  for (std::thread &t : loaders)
    if (t.joinable()) t.join();
  loaders.clear();
  for (auto &[name, h] : voices)
    if (h) release(h);
  voices.clear();
  for (auto &[name, h] : second)
    if (h) release(h);
  second.clear();
  if (arabic_voice) release(arabic_voice);
  arabic_voice = nullptr;
  if (default_voice) release(default_voice);
  default_voice = nullptr;
}

}  // namespace ovfast
