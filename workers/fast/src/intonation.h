// Intonation shaping: the two measurements behind the retune loops (does the text end a
// statement, does the audio end on a rising pitch) and the two steps that reshape the
// pitch of finished audio (the end fall, and the drop and calm resynthesis).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ovfast {

// Does the text end with a full stop (closing quotes, brackets and spaces aside)?
bool statement_end(const std::string &text);

// Pitch slope over the last voiced 400 ms in semitones per second; 0 when not measurable.
double end_rise(const float *x, size_t n, int rate);

// Slows the last 400 ms of speech down progressively, lowering its end by up to `fall`
// semitones; runs for 0.05 < fall <= 6.
void end_fall(std::vector<float> &x, int rate, double fall);

// Pitch-synchronous resynthesis that pulls the last 450 ms of a statement down by `drop`
// semitones (at least drop_floor) and compresses pitch excursions by `calm` (0..0.5).
// The sample count never changes.
void drop_and_calm(std::vector<float> &x, int rate, const std::string &text, double drop, double calm,
                   double drop_floor, bool natural);

}  // namespace ovfast
