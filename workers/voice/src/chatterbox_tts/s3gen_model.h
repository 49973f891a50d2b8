#pragma once
// The S3Gen weights file: every tensor in one CPU backend buffer, looked up by name, and
// the process-wide single-entry cache that the start-up preload and the synthesis calls
// share.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zov_uri::chatterbox {

struct model_ctx {
    ggml_backend_t backend = nullptr;
    ggml_context * ctx = nullptr;           // tensor descriptions only
    ggml_backend_buffer_t buffer = nullptr;  // the data of every tensor
    std::map<std::string, ggml_tensor *> tensors;
    bool meanflow = true;
    int32_t n_timesteps = 2;
    float cfg_rate = 0.0f;
    uint64_t id = 0;  // unique per load: graphs cached across calls are keyed by it, never by an address

    model_ctx() = default;
    model_ctx(const model_ctx &) = delete;
    model_ctx & operator=(const model_ctx &) = delete;
    ~model_ctx();
};

// Reads the whole file into a fresh model. Throws std::runtime_error
// ("gguf_init_from_file failed: PATH", "ggml_backend_cpu_init() failed", or a key of the
// wrong type).
std::unique_ptr<model_ctx> s3gen_load_model(const std::string & path, bool verbose);

// Throws std::runtime_error("tensor not found: " + name).
ggml_tensor * find_tensor(const model_ctx & model, const std::string & name);

// find_tensor plus a shape check (ggml order; trailing dimensions must be 1), so that a
// graph is never built over weights whose shapes disagree: ggml would abort the process.
ggml_tensor * find_tensor_shaped(const model_ctx & model, const std::string & name, std::initializer_list<int64_t> ne);

// A tensor's data copied to the host as 32-bit floats (int32 for the integer variant);
// the tensor must have that type and, when `count` is not negative, that many elements.
std::vector<float> tensor_f32(const model_ctx & model, const std::string & name, int64_t count = -1);
std::vector<int32_t> tensor_i32(const model_ctx & model, const std::string & name, int64_t count = -1);

// "[a, b, c]" of a tensor's used dimensions.
std::string shape_text(const ggml_tensor * t);

// The cached weights for (path, n_gpu_layers), loading them on a miss. The handle keeps the
// model alive even when a later call with another key replaces the entry.
std::shared_ptr<const model_ctx> s3gen_model_cache_get(const std::string & path, int32_t n_gpu_layers, bool verbose);

// Milliseconds of the load done by the last get; 0 after a hit.
double s3gen_model_cache_last_load_ms();

// 0 when the file is loaded (or already was); 1 after printing "s3gen_preload: <why>".
int32_t s3gen_preload(const std::string & path, int32_t n_gpu_layers);

void s3gen_model_cache_release();
void s3gen_unload();

}  // namespace zov_uri::chatterbox
