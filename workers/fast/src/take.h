// What the fast worker does with one "synth" request: parts reused from their files or
// made (on two threads for Supertonic voices with a second instance), joined with trimmed
// edges, fades and gaps, widened or narrowed in pitch range, de-clicked, faded out and
// written as a 16-bit mono WAV take.
#pragma once

#include "worker_state.h"

#include <string>
#include <vector>

namespace ovfast {

// 16-bit mono PCM WAV through path + ".part", renamed into place.
bool write_wav(const std::string &path, const float *x, size_t n, int rate);

// Reads a part file back: 16-bit mono PCM with a sample rate, chunks walked from offset 12.
bool read_part_file(const std::string &path, std::vector<float> &out, int &rate);

// Removes regular files older than 30 days from a part folder, once per folder and process.
void purge_part_folder(const std::string &folder);

// 90th percentile of the 10 ms frame levels above 1e-4; 0 when it cannot be measured.
double speech_level(const float *x, size_t n, int rate);

// Joins parts of one rate with trimmed inner edges, tail fades and pauses; the output
// length at the start of each part after the first goes into boundaries.
void join_parts(const std::vector<std::vector<float>> &parts, int rate,
                const std::vector<std::string> &gaps, std::vector<float> &out,
                std::vector<int> &boundaries);

void onset_declick(std::vector<float> &x, int rate, const std::vector<int> &boundaries);
void end_fade(std::vector<float> &x, int rate);

// Runs a "synth" request and prints its reply line.
void handle_synth(fast_worker &w, const req &r, const std::string &id);

bool second_ready(fast_worker &w, const std::string &model);
void warm_second(fast_worker &w, const std::string &model);

}  // namespace ovfast
