#pragma once
// Reading helpers that both T3 loaders share: typed key getters that refuse a key of the
// wrong type instead of letting ggml abort, tensor lookup by name, and the shape checks
// that keep the passes from reading outside a tensor.
#include "t3/t3_model.h"

#include <gguf.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace zov_uri::chatterbox::detail {

struct gguf_closer {
    void operator()(gguf_context * g) const { gguf_free(g); }
};
struct ggml_ctx_closer {
    void operator()(ggml_context * c) const { ggml_free(c); }
};
using gguf_ptr = std::unique_ptr<gguf_context, gguf_closer>;
using ggml_ctx_ptr = std::unique_ptr<ggml_context, ggml_ctx_closer>;

// Each throws a runtime error naming the key or tensor.
int64_t require_key(const gguf_context * g, const char * key);
int64_t require_typed_key(const gguf_context * g, const char * key, gguf_type type);
int32_t read_u32(const gguf_context * g, const char * key);
float read_f32(const gguf_context * g, const char * key);
bool read_bool(const gguf_context * g, const char * key);
ggml_tensor * require_tensor(const chatterbox_model & model, const char * name);

std::string shape_text(const ggml_tensor * t);
void expect_shape(const ggml_tensor * t, std::initializer_list<int64_t> ne);
void expect_elements(const ggml_tensor * t, int64_t n);
void expect_rows(const ggml_tensor * t, int64_t width);

// Creates the model's weight context with room for every tensor of the file plus
// `extra_headers`, and a data-less twin of each file tensor under its name in `tensors`.
// Twins are declared in file order, except that the tensors of each run in `runs` are
// declared one after another, in the run's order, where the first of them stands in the
// file; the buffer then holds them back to back. Throws init_error when the context
// cannot be made, and on a repeated or unreadable name.
void declare_file_tensors(chatterbox_model & m, const gguf_context * g, ggml_context * data, int extra_headers,
                          const char * init_error, const std::vector<std::vector<std::string>> & runs = {});
// Copies every file tensor's data into its twin in the weight buffer.
void upload_file_tensors(const chatterbox_model & m, ggml_context * data);
// The F32 key and value caches of n elements each in their own buffer; throws init_error
// or alloc_error.
void make_kv_cache(chatterbox_model & m, int64_t n, int headers, const char * init_error, const char * alloc_error);

}  // namespace zov_uri::chatterbox::detail
