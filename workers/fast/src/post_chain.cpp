#include "post_chain.h"

#include "gate.h"
#include "noise_cleanup.h"

#include <cmath>

namespace ovfast {

namespace {

// A chain key, with "nan" (which the reader takes from a bare word) read as absent.
double key(const req &r, const char *name, double def) {
  const double v = r.num(name, def);
  return std::isnan(v) ? def : v;
}

}  // namespace

void post_chain(const chain_input &in, std::vector<float> &x, int rate) {
  const req &r = in.r;
  // Steady lines are a trait of the Kokoro vocoder; the other sources do not make them.
  const double lines_default = (in.supertonic || in.natural) ? 0 : 8;
  remove_lines(x, rate, key(r, "lines", lines_default));
  end_fall(x, rate, key(r, "fall", 0));
  drop_and_calm(x, rate, in.text, key(r, "drop", 0), key(r, "calm", 0), in.drop_floor, in.natural);
  low_cut(x, rate, key(r, "lowcut", 20));
  if (!in.supertonic) treble_control(x, rate, key(r, "treble", 0));
  denoise(x, rate, key(r, "denoise", 0));

  gate_settings g;
  g.gate = key(r, "gate", g.gate);
  g.run_ms = key(r, "gateRun", g.run_ms);
  g.margin_ms = key(r, "gateMargin", g.margin_ms);
  g.ramp_ms = key(r, "gateRamp", g.ramp_ms);
  g.tail_ms = key(r, "gateTail", g.tail_ms);
  g.tail_fade_ms = key(r, "gateTailFade", g.tail_fade_ms);
  g.soft = key(r, "softgate", 0) > 0;
  gate(x, rate, in.text, in.natural, g);
  pause_limit(x, rate, key(r, "pauseMax", 0));
  soft_clip(x);
}

}  // namespace ovfast
