/*
 * Moves hyperparameters and weights from a GGUF file into a model, throwing a runtime error when
 * something is missing or does not fit. Loading has an order: declare_file_tensors makes headers
 * without data, the caller gives them a backend buffer, and upload_file_tensors then fills them by
 * name. The map from name to tensor in the model links these steps and also serves the lookups.
 * The KV cache gets its own context and buffer, apart from the weights.
 */
#include "t3/t3_gguf_read.h"

#include <ggml-alloc.h>

#include <map>
#include <set>
#include <stdexcept>

namespace zov_uri::chatterbox::detail {

int64_t require_key(const gguf_context * g, const char * key) {
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) throw std::runtime_error(std::string("missing GGUF key: ") + key);
    return id;
}

// ggml's typed getters abort on a type mismatch, so the type is checked first and a
// mismatch refused as a malformed file.
int64_t require_typed_key(const gguf_context * g, const char * key, gguf_type type) {
    const int64_t id = require_key(g, key);
    if (gguf_get_kv_type(g, id) != type)
        throw std::runtime_error(std::string("GGUF key ") + key + " has type " + std::to_string(gguf_get_kv_type(g, id)) +
                                 ", expected " + std::to_string(type));
    return id;
}

int32_t read_u32(const gguf_context * g, const char * key) {
    const uint32_t v = gguf_get_val_u32(g, require_typed_key(g, key, GGUF_TYPE_UINT32));
    // The rest of the code counts in signed integers, where a larger value would turn negative.
    if (v > uint32_t(INT32_MAX)) throw std::runtime_error(std::string("GGUF key ") + key + " is out of range");
    return int32_t(v);
}
float read_f32(const gguf_context * g, const char * key) {
    return gguf_get_val_f32(g, require_typed_key(g, key, GGUF_TYPE_FLOAT32));
}
bool read_bool(const gguf_context * g, const char * key) {
    return gguf_get_val_bool(g, require_typed_key(g, key, GGUF_TYPE_BOOL));
}

ggml_tensor * require_tensor(const chatterbox_model & model, const char * name) {
    const auto it = model.tensors.find(name);
    if (it == model.tensors.end() || !it->second) throw std::runtime_error(std::string("missing tensor: ") + name);
    return it->second;
}
std::string shape_text(const ggml_tensor * t) {
    std::string s = "[";
    // ggml_n_dims leaves out trailing dimensions of 1, so a [512, 1, 1, 1] tensor reads "[512]".
    for (int d = 0; d < ggml_n_dims(t); ++d) s += (d ? ", " : "") + std::to_string(t->ne[d]);
    return s + "]";
}

// The passes index these tensors by the hyperparameters; a file whose shapes disagree
// would make them read outside the weights, so it is refused here.
void expect_shape(const ggml_tensor * t, std::initializer_list<int64_t> ne) {
    int d = 0;
    bool ok = true;
    for (int64_t n : ne) ok = ok && t->ne[d++] == n;
    // Dimensions not listed must be 1: {512, 80} accepts [512, 80, 1, 1] and refuses [512, 80, 2,
    // 1]. The list may hold at most GGML_MAX_DIMS sizes.
    for (; d < GGML_MAX_DIMS; ++d) ok = ok && t->ne[d] == 1;
    if (!ok) {
        std::string want = "[";
        int i = 0;
        for (int64_t n : ne) want += (i++ ? ", " : "") + std::to_string(n);
        throw std::runtime_error(std::string("tensor ") + ggml_get_name(t) + " has shape " + shape_text(t) +
                                 ", expected " + want + "]");
    }
}

// Compares the total only, so a tensor of 256 elements passes as [256] or as [256, 1] or [1, 256].
void expect_elements(const ggml_tensor * t, int64_t n) {
    if (ggml_nelements(t) != n)
        throw std::runtime_error(std::string("tensor ") + ggml_get_name(t) + " has " + std::to_string(ggml_nelements(t)) +
                                 " elements, expected " + std::to_string(n));
}

void expect_rows(const ggml_tensor * t, int64_t width) {
    // ne[1], the number of rows, is left open for the caller to check against the indices it uses.
    if (t->ne[0] != width || t->ne[2] != 1 || t->ne[3] != 1)
        throw std::runtime_error(std::string("tensor ") + ggml_get_name(t) + " has shape " + shape_text(t) +
                                 ", expected rows of " + std::to_string(width));
}

void declare_file_tensors(chatterbox_model & m, const gguf_context * g, ggml_context * data, int extra_headers,
                          const char * init_error, const std::vector<std::vector<std::string>> & runs) {
    const int64_t n_tensors = gguf_get_n_tensors(g);
    // The last field is no_alloc: the context holds headers only, so its size is counted in tensor
    // overheads and not in weight bytes.
    m.ctx_w = ggml_init({size_t(n_tensors + extra_headers) * ggml_tensor_overhead(), nullptr, true});
    if (!m.ctx_w) throw std::runtime_error(init_error);
    // Points into runs, which must stay unchanged for the length of this call.
    std::map<std::string, const std::vector<std::string> *> run_of;
    for (const auto & run : runs)
        for (const std::string & name : run) run_of[name] = &run;
    std::set<std::string> in_file;
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char * name = gguf_get_tensor_name(g, i);
        if (!in_file.insert(name).second)
            throw std::runtime_error(std::string("duplicate tensor name in GGUF: ") + name);
    }
    const auto declare = [&](const std::string & name) {
        // A run is declared whole at its first member, so the file loop meets the other members
        // again and must pass over them.
        if (m.tensors.count(name)) return;
        ggml_tensor * src = ggml_get_tensor(data, name.c_str());
        if (!src) throw std::runtime_error("missing tensor: " + name);
        ggml_tensor * t = ggml_dup_tensor(m.ctx_w, src);
        ggml_set_name(t, name.c_str());
        m.tensors[name] = t;
    };
    for (int64_t i = 0; i < n_tensors; ++i) {
        const std::string name = gguf_get_tensor_name(g, i);
        const auto run = run_of.find(name);
        if (run == run_of.end()) {
            declare(name);
            continue;
        }
        // For file order a, b, c, d and the run {c, a}, reaching a declares c then a, b follows, c
        // is skipped and d comes last. Run members the file does not have are left out without an
        // error.
        for (const std::string & member : *run->second)
            if (in_file.count(member)) declare(member);
    }
}

void upload_file_tensors(const chatterbox_model & m, ggml_context * data) {
    // The twins need a buffer by now, and each name in the map must also exist in data. A twin has
    // the type and shape of its source, so its byte size fits both.
    for (const auto & [name, t] : m.tensors) {
        const ggml_tensor * src = ggml_get_tensor(data, name.c_str());
        ggml_backend_tensor_set(t, src->data, 0, ggml_nbytes(t));
    }
}

void make_kv_cache(chatterbox_model & m, int64_t n, int headers, const char * init_error, const char * alloc_error) {
    // headers must cover at least the two cache tensors made below.
    m.ctx_kv = ggml_init({size_t(headers) * ggml_tensor_overhead(), nullptr, true});
    if (!m.ctx_kv) throw std::runtime_error(init_error);
    m.memory_k = ggml_new_tensor_1d(m.ctx_kv, GGML_TYPE_F32, n);
    m.memory_v = ggml_new_tensor_1d(m.ctx_kv, GGML_TYPE_F32, n);
    ggml_set_name(m.memory_k, "memory_k");
    ggml_set_name(m.memory_v, "memory_v");
    // Both tensors land in one buffer on the model's backend. If this fails the context is already
    // stored in the model, which still has to free it.
    m.buffer_kv = ggml_backend_alloc_ctx_tensors(m.ctx_kv, m.backend);
    if (!m.buffer_kv) throw std::runtime_error(alloc_error);
}

}  // namespace zov_uri::chatterbox::detail
