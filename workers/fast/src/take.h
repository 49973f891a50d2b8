// What the fast worker does with one "synth" request: parts reused from their files or
// made (on two threads for Supertonic voices with a second instance), joined, widened or
// narrowed in pitch range, de-clicked, faded out and written as a 16-bit mono WAV take.
#pragma once

#include "join.h"
#include "wav_file.h"
#include "worker_state.h"

#include <string>

namespace ovfast {

// The longest text (or phoneme string, or all parts together) one take may have, in bytes.
constexpr size_t kMaxTextBytes = 20000;

// Removes regular files older than 30 days from a part folder, once per folder and process.
void purge_part_folder(const std::string &folder);

// Runs a "synth" request and prints its reply line.
void handle_synth(fast_worker &w, const req &r, const std::string &id);

bool second_ready(fast_worker &w, const std::string &model);
void warm_second(fast_worker &w, const std::string &model);

}  // namespace ovfast
