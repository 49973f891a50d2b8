/*
 * Builds a ggml graph and runs it on the backend that holds the weights. The constructor opens a
 * context in the caller's arena, input() and output() shape the graph, and then allocate(), set(),
 * compute() and read() must follow in that order, because tensors have no memory before
 * allocate(). The arena has to outlive the graph and serve one live graph at a time. The free
 * functions below add convolution and padding nodes to such a context.
 */
#include "chatterbox_tts/s3gen_graph.h"

#include <ggml-cpu.h>

#include <cstring>
#include <stdexcept>

namespace zov_uri::chatterbox {

int32_t g_n_threads = 1;

s3gen_graph::s3gen_graph(s3gen_arena & arena, size_t meta_bytes, size_t max_nodes) {
    // Growing the arena replaces its buffer, so this must come before the pointer is handed to
    // ggml_init.
    arena.ensure(meta_bytes);
    ctx_ = ggml_init({arena.size, arena.data.get(), true});
    if (!ctx_) throw std::runtime_error("ggml_init failed for an S3Gen graph");
    graph_ = ggml_new_graph_custom(ctx_, max_nodes, false);
}

s3gen_graph::~s3gen_graph() {
    // Tensor data lives in the allocator's buffers and metadata in the arena, which stays with the
    // caller for the next graph.
    if (galloc_) ggml_gallocr_free(galloc_);
    if (ctx_) ggml_free(ctx_);
}

ggml_tensor * s3gen_graph::input(const char * name, int64_t ne0, int64_t ne1, int64_t ne2) {
    ggml_tensor * t = ggml_new_tensor_3d(ctx_, GGML_TYPE_F32, ne0, ne1, ne2);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

void s3gen_graph::output(ggml_tensor * out, const char * name) {
    ggml_set_name(out, name);
    ggml_set_output(out);
    ggml_build_forward_expand(graph_, out);
}

void s3gen_graph::allocate(const model_ctx & model) {
    if (!galloc_) {
        galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(model.backend));
        if (!galloc_ || !ggml_gallocr_reserve(galloc_, graph_))
            throw std::runtime_error("cannot reserve memory for an S3Gen graph");
    }
    if (!ggml_gallocr_alloc_graph(galloc_, graph_)) throw std::runtime_error("cannot allocate an S3Gen graph");
}

void s3gen_graph::set(const char * name, const std::vector<float> & values) {
    // The search covers just what output() has expanded, so an input that no output depends on is
    // reported as missing.
    ggml_tensor * t = ggml_graph_get_tensor(graph_, name);
    if (!t) throw std::runtime_error(std::string("graph has no input ") + name);
    if (ggml_nbytes(t) != values.size() * sizeof(float))
        throw std::runtime_error(std::string("graph input ") + name + " wants " + std::to_string(ggml_nelements(t)) +
                                 " values, got " + std::to_string(values.size()));
    ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
}

void s3gen_graph::compute(const model_ctx & model) {
    if (ggml_backend_is_cpu(model.backend)) ggml_backend_cpu_set_n_threads(model.backend, g_n_threads);
    if (ggml_backend_graph_compute(model.backend, graph_) != GGML_STATUS_SUCCESS)
        throw std::runtime_error("S3Gen graph compute failed");
}

std::vector<float> s3gen_graph::read(const char * name) const {
    ggml_tensor * t = ggml_graph_get_tensor(graph_, name);
    if (!t) throw std::runtime_error(std::string("graph has no output ") + name);
    // The buffer is sized by element count but filled by byte count, so a named output has to be a
    // contiguous float32 tensor.
    std::vector<float> out(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    return out;
}

ggml_tensor * add_channel_bias(ggml_context * ctx, ggml_tensor * x, ggml_tensor * bias) {
    return ggml_add(ctx, x, ggml_reshape_2d(ctx, bias, 1, ggml_nelements(bias)));
}

ggml_tensor * s3gen_conv1d(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * bias, int stride,
                           int pad, int dilation) {
    // ggml_conv_1d unfolds into 16-bit floats; the decoder keeps 32 bits throughout.
    ggml_tensor * cols = ggml_im2col(ctx, w, x, stride, 0, pad, 0, dilation, 0, false, GGML_TYPE_F32);
    // Columns of shape (kernel * c_in, frames) times weights of shape (kernel * c_in, c_out) give
    // (frames, c_out), so time stays in the first dimension.
    ggml_tensor * y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2]),
                                   ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]));
    return bias ? add_channel_bias(ctx, y, bias) : y;
}

ggml_tensor * zero_pad_dim0(ggml_context * ctx, ggml_tensor * x, int front, int back) {
    if (front <= 0 && back <= 0) return x;
    return ggml_pad_ext(ctx, x, front > 0 ? front : 0, back > 0 ? back : 0, 0, 0, 0, 0, 0, 0);
}

int64_t conv_out_len(int64_t n, int64_t kernel, int stride, int pad, int dilation) {
    return (n + 2 * pad - int64_t(dilation) * (kernel - 1) - 1) / stride + 1;
}

}  // namespace zov_uri::chatterbox
