// Joining a take's parts and the fades around its sounds.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ovfast {

// 90th percentile of the 10 ms frame levels above 1e-4; 0 when it cannot be measured.
double speech_level(const float *x, size_t n, int rate);

// Joins parts of one rate with trimmed inner edges, tail fades and pauses; the output
// length at the start of each part after the first goes into boundaries.
void join_parts(const std::vector<std::vector<float>> &parts, int rate,
                const std::vector<std::string> &gaps, std::vector<float> &out,
                std::vector<int> &boundaries);

// Fades in sound that starts after digital silence or at a part boundary.
void onset_declick(std::vector<float> &x, int rate, const std::vector<int> &boundaries);

// Fades out the end of the take when it still sounds there.
void end_fade(std::vector<float> &x, int rate);

}  // namespace ovfast
