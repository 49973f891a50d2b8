// Spectral clean-up of a take: removal of steady spectral lines, the low cut, treble
// control and de-noise. Each step keeps the sample count and returns its input when it
// cannot apply.
#pragma once

#include <vector>

namespace ovfast {

// Pulls narrow steady tones above 1500 Hz that stand more than `lines` dB out of the
// long-term spectrum down to their neighbourhood, frame by frame.
void remove_lines(std::vector<float> &x, int rate, double lines);

// 24 dB per octave high-pass at `lowcut` Hz.
void low_cut(std::vector<float> &x, int rate, double lowcut);

// The ratio of 7000-11500 Hz to 100-7000 Hz energy in dB over the loud frames; -99 when
// the take is too short or too quiet to tell.
double treble_ratio(const std::vector<float> &x, int rate);

// Lowers the highs with a zero-phase shelf when the treble ratio exceeds `treble` (< 0).
void treble_control(std::vector<float> &x, int rate, double treble);

// Spectral subtraction of the stationary noise floor above 1 kHz, at most `denoise` dB.
void denoise(std::vector<float> &x, int rate, double denoise_db);

}  // namespace ovfast
