#pragma once
// The per-take pieces of a "synth" request that need no model: the attention-alignment
// tracker that decides when a take has read its text, the end cut of a piece's audio,
// the raised-cosine join of pieces and the shortening of long pauses in the whole take.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovserve {

struct align_check {
    int32_t n_text = 0;
    int32_t frame = 1;
    int32_t pos = 0;
    int32_t peak = 0;
    int32_t complete_frame = -1;
    int32_t last3_from = 0;
    int32_t last5_from = 0;
    int32_t non_mark = 0;
    std::vector<int32_t> prefix;
    bool complete = false;
    bool long_tail = false;
    bool read_again = false;
    bool past_end = false;
    std::vector<double> tail_mass;
    double early_mass = 0.0;

    // marks: one flag per text token, 1 for an Arabic vowel mark.
    void start(const std::vector<uint8_t> & marks);
    // One attention row (one value per text token) of the step just made.
    void update(const std::vector<float> & row);
};

// Appends src to dst, mixing the first ms milliseconds into dst's tail with a raised
// cosine.
void append_pcm_crossfade(std::vector<float> & dst, const std::vector<float> & src, int32_t sample_rate, int32_t ms);

// Cuts noise that follows 200 ms of silence after the end of a piece's text (end_frame
// in speech tokens), keeping 150 ms of the silence. Returns the samples removed.
size_t end_cut(std::vector<float> & pcm, int32_t sample_rate, int32_t end_frame);

// Shortens every pause of more than 450 ms between loud frames to 450 ms.
void shorten_pauses(std::vector<float> & take, int32_t sample_rate);

}  // namespace ovserve
