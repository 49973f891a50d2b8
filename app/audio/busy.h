#pragma once
// Named system activities that keep the machine awake while long work runs: one logind
// "sleep:idle" inhibitor per token, held from set(token, true) to set(token, false).
#include <functional>
#include <memory>
#include <string>

namespace ov::Busy {

// An activity the platform granted; ending it is destroying it.
struct Activity {
  virtual ~Activity() = default;
};
using Platform = std::function<std::unique_ptr<Activity>(const std::string& reason)>;

// Main thread only. true takes the activity for token unless already held; false gives
// it back if held. Calling twice with the same flag changes nothing.
void set(const std::string& token, bool on);
bool held(const std::string& token);

// Replaces the logind backend (tests); an empty function restores it.
void setPlatformForTesting(Platform platform);

}  // namespace ov::Busy
