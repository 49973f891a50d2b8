/*
 * Builds a GGUF file in memory and writes it in one go. The typed add functions pass their values
 * to add_tensor, which checks them, keeps a copy in data_ and registers a header from meta_ with
 * gguf_; the setters store keys in gguf_ directly. Nothing touches the disk until write.
 */
#include "tiny_gguf_writer.h"

#include <ggml.h>
#include <gguf.h>

#include <cstring>
#include <stdexcept>

namespace {
// Sets the memory reserved for tensor headers, and so the number of tensors one writer can take.
constexpr size_t kMaxTensors = 8192;
}

tiny_gguf_writer::tiny_gguf_writer(uint32_t seed) : gguf_(gguf_init_empty()), rng_(seed) {
    // no_alloc is true, so this context holds headers only; the values live in data_.
    ggml_init_params p = {kMaxTensors * ggml_tensor_overhead(), nullptr, true};
    meta_ = ggml_init(p);
}

tiny_gguf_writer::~tiny_gguf_writer() {
    gguf_free(gguf_);
    ggml_free(meta_);
}

void tiny_gguf_writer::add_tensor(const std::string & name, int type, const std::vector<int64_t> & ne,
                                  const void * data, size_t bytes) {
    // ggml's limit includes the terminating zero, so a longer name would be cut short by
    // ggml_set_name.
    if (name.size() >= GGML_MAX_NAME) throw std::invalid_argument("tensor name too long for ggml: " + name);
    if (ne.empty() || ne.size() > 4) throw std::invalid_argument("tensor " + name + ": 1 to 4 dimensions");
    ggml_tensor * t = ggml_new_tensor(meta_, ggml_type(type), int(ne.size()), ne.data());
    // Checked before the tensor is registered, so a refused one never reaches the file.
    if (ggml_nbytes(t) != bytes) throw std::invalid_argument("tensor " + name + ": value count does not match shape");
    ggml_set_name(t, name.c_str());
    // The copy lets callers pass temporaries. A deque leaves its earlier elements in place when it
    // grows.
    data_.emplace_back(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + bytes);
    t->data = data_.back().data();
    gguf_add_tensor(gguf_, t);
}

void tiny_gguf_writer::add_f32(const std::string & name, const std::vector<int64_t> & ne,
                               const std::vector<float> & values) {
    add_tensor(name, GGML_TYPE_F32, ne, values.data(), values.size() * sizeof(float));
}

void tiny_gguf_writer::add_i32(const std::string & name, const std::vector<int64_t> & ne,
                               const std::vector<int32_t> & values) {
    add_tensor(name, GGML_TYPE_I32, ne, values.data(), values.size() * sizeof(int32_t));
}

void tiny_gguf_writer::add_random_f32(const std::string & name, const std::vector<int64_t> & ne, float scale) {
    // The number of draws equals the element count, so adding, resizing or moving a random tensor
    // changes the values of those drawn after it.
    size_t n = 1;
    for (int64_t d : ne) n *= size_t(d);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float & x : v) x = dist(rng_);
    add_f32(name, ne, v);
}

void tiny_gguf_writer::set_u32(const std::string & key, uint32_t v) { gguf_set_val_u32(gguf_, key.c_str(), v); }
void tiny_gguf_writer::set_i32(const std::string & key, int32_t v) { gguf_set_val_i32(gguf_, key.c_str(), v); }
void tiny_gguf_writer::set_f32(const std::string & key, float v) { gguf_set_val_f32(gguf_, key.c_str(), v); }
void tiny_gguf_writer::set_bool(const std::string & key, bool v) { gguf_set_val_bool(gguf_, key.c_str(), v); }
void tiny_gguf_writer::set_str(const std::string & key, const std::string & v) {
    gguf_set_val_str(gguf_, key.c_str(), v.c_str());
}

void tiny_gguf_writer::set_str_array(const std::string & key, const std::vector<std::string> & v) {
    // These pointers borrow from v and are used only within this call.
    std::vector<const char *> items;
    items.reserve(v.size());
    for (const auto & s : v) items.push_back(s.c_str());
    gguf_set_arr_str(gguf_, key.c_str(), items.data(), items.size());
}

// The false argument asks for the tensor data too, not just the metadata.
bool tiny_gguf_writer::write(const std::string & path) const { return gguf_write_to_file(gguf_, path.c_str(), false); }
