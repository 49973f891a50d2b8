// The last steps of the chain: the gate that silences quiet stretches (keeping a final stop
// consonant's burst for natural packs), the pause limit and the soft clip.
#pragma once

#include <string>
#include <vector>

namespace ovfast {

struct gate_settings {
  double gate = 26;        // dB below the loud level; 0 or below: off
  double run_ms = 150;     // shortest inner pause that is gated
  double margin_ms = 30;   // kept open inside a gated run, at each end
  double ramp_ms = 25;
  double tail_ms = 120;    // kept open after the last word
  double tail_fade_ms = 60;
  bool soft = false;       // soft margins (natural packs always have them)
};

void gate(std::vector<float> &x, int rate, const std::string &text, bool natural, const gate_settings &s);

// Does the text's last letter end on a stop consonant (b d g k p t, a silent final e after
// one, or an Arabic stop), punctuation aside?
bool ends_with_stop(const std::string &text);

// Shortens pauses inside the speech to about `pause_max` ms.
void pause_limit(std::vector<float> &x, int rate, double pause_max);

// Bends samples above 0.9 in magnitude smoothly towards 1.
void soft_clip(std::vector<float> &x);

}  // namespace ovfast
