#pragma once
// A small room: a mono Freeverb-style reverb (eight damped feedback combs in parallel, four
// allpasses in series) tuned short, so its tail has died away within about 0.6 s.
#include <memory>

#include "audio_io.h"

namespace ov {

// wetPercent 0..100: the share of the reverberated signal in the output. Works in place;
// pad the input with silence to hear the tail.
void smallRoom(Samples& samples, double sr, double wetPercent);

// The same room run block by block: each call continues where the last one ended.
class SmallRoom {
 public:
  SmallRoom(double sr, double wetPercent);
  SmallRoom(SmallRoom&&) noexcept;
  SmallRoom& operator=(SmallRoom&&) noexcept;
  ~SmallRoom();
  // False when the room would leave the sound as it is.
  bool active() const { return mix_ > 0; }
  void process(float* x, size_t n);

 private:
  struct Lines;
  float mix_ = 0;
  std::unique_ptr<Lines> lines_;
};

}  // namespace ov
