#pragma once
// Tiny T3 files (multilingual and turbo) for the model tests: the tools' writer makes the file, and
// rewrite_gguf derives broken variants of it (a key dropped or retyped, a tensor dropped
// or reshaped) by copying it through ggml's GGUF reader and writer.
#include "npy.h"
#include "t3/t3_model.h"
#include "test_files.h"
#include "tiny_voice_model_families.h"
#include "tiny_voice_tokenizers.h"

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

struct t3_file_edit {
    std::function<void(gguf_context *)> keys;       // applied after all keys are copied
    std::set<std::string> drop_tensors;              // left out of the copy
    std::function<ggml_tensor *(ggml_context *, ggml_tensor *)> replace;  // may return a new tensor
    bool reverse_tensors = false;                    // tensors written in the opposite order
};

struct load_result {
    bool ok = false;
    std::string err;
};

// Loads and releases (unless the caller keeps the model), returning what the loader said
// on standard error.
inline load_result try_load(const std::string & path, int n_ctx_override = 0,
                            zov_uri::chatterbox::chatterbox_model * keep = nullptr) {
    zov_uri::chatterbox::chatterbox_model local;
    zov_uri::chatterbox::chatterbox_model & m = keep ? *keep : local;
    ::testing::internal::CaptureStderr();
    load_result r;
    r.ok = zov_uri::chatterbox::load_model_gguf(path, m, n_ctx_override, 0);
    r.err = ::testing::internal::GetCapturedStderr();
    if (!keep) zov_uri::chatterbox::release_model_resources(m);
    return r;
}

inline std::string make_tiny_t3(const scratch_dir & dir, uint32_t seed = 1) {
    const std::string path = dir.file("t3.gguf");
    EXPECT_TRUE(write_tiny_voice_file("t3", path, seed));
    return path;
}

inline std::string make_tiny_turbo(const scratch_dir & dir, uint32_t seed = 1) {
    const std::string path = dir.file("t3_turbo.gguf");
    EXPECT_TRUE(write_tiny_voice_file("t3_turbo", path, seed));
    return path;
}

// Every tensor of a file as doubles by name, for the double-precision references.
inline std::map<std::string, std::vector<double>> read_weights_f64(const std::string & path) {
    std::map<std::string, std::vector<double>> w;
    ggml_context * data = nullptr;
    gguf_context * g = gguf_init_from_file(path.c_str(), gguf_init_params{false, &data});
    for (int64_t i = 0; g && i < gguf_get_n_tensors(g); ++i) {
        const ggml_tensor * t = ggml_get_tensor(data, gguf_get_tensor_name(g, i));
        std::vector<double> & v = w[ggml_get_name(t)];
        for (int64_t j = 0; j < ggml_nelements(t); ++j)
            v.push_back(t->type == GGML_TYPE_F32 ? double(static_cast<const float *>(t->data)[j])
                                                 : double(static_cast<const int32_t *>(t->data)[j]));
    }
    if (g) gguf_free(g);
    if (data) ggml_free(data);
    return w;
}

// A t3_file_edit::replace that swaps the named tensor for a zeroed one of another type or shape.
inline std::function<ggml_tensor *(ggml_context *, ggml_tensor *)> zeroed_tensor(const std::string & name, ggml_type type,
                                                                                 std::vector<int64_t> ne) {
    return [name, type, ne](ggml_context * ctx, ggml_tensor * t) {
        if (name != ggml_get_name(t)) return t;
        ggml_tensor * n = ggml_new_tensor(ctx, type, int(ne.size()), ne.data());
        std::memset(n->data, 0, ggml_nbytes(n));
        ggml_set_name(n, name.c_str());
        return n;
    };
}

inline bool rewrite_gguf(const std::string & src_path, const std::string & dst_path, const t3_file_edit & edit) {
    ggml_context * data = nullptr;
    gguf_context * src = gguf_init_from_file(src_path.c_str(), gguf_init_params{false, &data});
    if (!src) return false;
    gguf_context * dst = gguf_init_empty();
    gguf_set_kv(dst, src);
    if (edit.keys) edit.keys(dst);
    ggml_context * extra = ggml_init({1 << 20, nullptr, false});
    const int64_t n = gguf_get_n_tensors(src);
    for (int64_t j = 0; j < n; ++j) {
        const char * name = gguf_get_tensor_name(src, edit.reverse_tensors ? n - 1 - j : j);
        if (edit.drop_tensors.count(name)) continue;
        ggml_tensor * t = ggml_get_tensor(data, name);
        if (edit.replace) t = edit.replace(extra, t);
        gguf_add_tensor(dst, t);
    }
    const bool ok = gguf_write_to_file(dst, dst_path.c_str(), false);
    gguf_free(dst);
    gguf_free(src);
    ggml_free(extra);
    ggml_free(data);
    return ok;
}

// Every F32 tensor whose name starts with `prefix`, as "<name with / as .>.npy" in dir, read
// straight from the GGUF so that a numpy reference does not go through the loader.
inline void export_tensors_npy(const std::string & path, const scratch_dir & dir, const std::string & prefix) {
    ggml_context * data = nullptr;
    gguf_context * g = gguf_init_from_file(path.c_str(), gguf_init_params{false, &data});
    ASSERT_TRUE(g);
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
        std::string name = gguf_get_tensor_name(g, i);
        if (name.rfind(prefix, 0) != 0) continue;
        const ggml_tensor * t = ggml_get_tensor(data, name.c_str());
        std::vector<int64_t> shape;
        for (int d = ggml_n_dims(t) - 1; d >= 0; --d) shape.push_back(t->ne[d]);
        std::replace(name.begin(), name.end(), '/', '.');
        npy_save_f32(dir.file(name + ".npy"), shape, static_cast<const float *>(t->data));
    }
    gguf_free(g);
    ggml_free(data);
}
