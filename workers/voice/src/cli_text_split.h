#pragma once
// Cutting a long text into segments the speech-token model reads one at a time: sentences,
// long sentences cut at clause marks or near the limit, then merged back up to the limit.
// Lengths are in bytes.
#include <string>
#include <vector>

// At least one segment; a text that yields none comes back whole.
std::vector<std::string> split_text_for_tts(const std::string & text, int max_chars);
