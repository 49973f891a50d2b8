#pragma once
// Collects keys and tensors for a small test model and writes them with ggml's own GGUF
// writer. Shapes are given in ggml order (first dimension fastest): a matrix of R rows
// and K columns is {K, R}.
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

struct gguf_context;
struct ggml_context;

class tiny_gguf_writer {
public:
    explicit tiny_gguf_writer(uint32_t seed);
    ~tiny_gguf_writer();
    tiny_gguf_writer(const tiny_gguf_writer &) = delete;
    tiny_gguf_writer & operator=(const tiny_gguf_writer &) = delete;

    void add_f32(const std::string & name, const std::vector<int64_t> & ne, const std::vector<float> & values);
    void add_i32(const std::string & name, const std::vector<int64_t> & ne, const std::vector<int32_t> & values);
    // Uniform in [-scale, scale], from the writer's seeded generator, so one seed always
    // gives the same file.
    void add_random_f32(const std::string & name, const std::vector<int64_t> & ne, float scale);

    void set_u32(const std::string & key, uint32_t v);
    void set_i32(const std::string & key, int32_t v);
    void set_f32(const std::string & key, float v);
    void set_bool(const std::string & key, bool v);
    void set_str(const std::string & key, const std::string & v);
    void set_str_array(const std::string & key, const std::vector<std::string> & v);

    // False when the file cannot be written.
    bool write(const std::string & path) const;

    std::mt19937 & rng() { return rng_; }

private:
    void add_tensor(const std::string & name, int type, const std::vector<int64_t> & ne, const void * data,
                    size_t bytes);

    gguf_context * gguf_;
    ggml_context * meta_;
    std::deque<std::vector<uint8_t>> data_;  // tensors point into these until the file is written
    std::mt19937 rng_;
};
