#pragma once
// Where the speech token being generated looks in the text: the step graph keeps the
// rotated queries of three attention heads, and after each conditional step the collector
// turns them and the cached keys into one row of attention mass per text position.
#include "t3/t3_model.h"

#include <cstdint>
#include <string>
#include <vector>

struct ggml_cgraph;

namespace zov_uri::chatterbox::detail {

struct ov_t3_hooks {
    bool align = false;
    int32_t text_start = 0;
    int32_t text_end = 0;
    std::vector<float> row;
    bool row_ready = false;
    int32_t speech_pos_offset = -1;
};

// The one hook state of the process; the request loop, the step pass and the collector
// use it from the same thread.
extern ov_t3_hooks ov_hooks;

// Layer and query head of each alignment head.
inline constexpr int32_t OV_ALIGN_LAYER[3] = {12, 13, 9};
inline constexpr int32_t OV_ALIGN_HEAD[3] = {15, 11, 2};

// Name of alignment head i's query output in a step graph ("ov_q_0" .. "ov_q_2").
std::string ov_align_query_name(int i);

// Recomputes the three heads' attention at the step written at n_past and publishes the
// mean weight per text position in ov_hooks.row; leaves row_ready false when it cannot.
void ov_align_collect(const chatterbox_model & model, ggml_cgraph * graph, int n_past);

}  // namespace zov_uri::chatterbox::detail
