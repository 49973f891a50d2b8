#pragma once
// What every S3Gen and HiFT graph shares: a metadata-only context over a byte arena, named
// inputs uploaded with a size check, a graph allocator on the weights' backend, and the
// convolutions written as image-to-column plus one matrix product in 32-bit floats.
#include "chatterbox_tts/s3gen_model.h"

#include <ggml-alloc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zov_uri::chatterbox {

// Compute threads of every S3Gen graph; set by each synthesis call.
extern int32_t g_n_threads;

// Bytes for a graph context's metadata. Left uninitialised: ggml writes what it uses, and
// clearing tens of MiB per graph would cost more than computing a short take.
struct s3gen_arena {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    void ensure(size_t bytes) {
        if (size >= bytes) return;
        data.reset(new uint8_t[bytes]);
        size = bytes;
    }
};

class s3gen_graph {
public:
    // The arena holds the context's metadata; it is grown to `meta_bytes`.
    s3gen_graph(s3gen_arena & arena, size_t meta_bytes, size_t max_nodes);
    ~s3gen_graph();
    s3gen_graph(const s3gen_graph &) = delete;
    s3gen_graph & operator=(const s3gen_graph &) = delete;

    ggml_context * ctx() const { return ctx_; }
    ggml_tensor * input(const char * name, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1);
    // Marks `out` as the named output and expands the graph from it.
    void output(ggml_tensor * out, const char * name);
    // Reserves the allocator on the model's backend (once) and allocates the graph.
    void allocate(const model_ctx & model);
    // Throws when the host array's size differs from the input's.
    void set(const char * name, const std::vector<float> & values);
    void compute(const model_ctx & model);
    std::vector<float> read(const char * name) const;

private:
    ggml_context * ctx_ = nullptr;
    ggml_cgraph * graph_ = nullptr;
    ggml_gallocr_t galloc_ = nullptr;
};

// One-dimensional convolution of x (time, c_in) with w (kernel, c_in, c_out): stride,
// symmetric zero padding and dilation as given; the result is (frames, c_out), plus the
// bias (c_out values) when one is given.
ggml_tensor * s3gen_conv1d(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * bias, int stride,
                           int pad, int dilation);

// x plus a per-channel bias given as c values, broadcast over time.
ggml_tensor * add_channel_bias(ggml_context * ctx, ggml_tensor * x, ggml_tensor * bias);

// Zero frames before and after x along its first dimension.
ggml_tensor * zero_pad_dim0(ggml_context * ctx, ggml_tensor * x, int front, int back);

// Frame count of a convolution: (n + 2 pad - dilation (kernel - 1) - 1) / stride + 1.
int64_t conv_out_len(int64_t n, int64_t kernel, int stride, int pad, int dilation);

}  // namespace zov_uri::chatterbox
