/*
 * Loads the S3Gen weights from a GGUF file into a CPU backend buffer, hands them out by name and
 * keeps the latest model in a one-entry cache for the process. Loading reads the variant keys
 * first, then mirrors every tensor's shape in a context of its own and copies the data over before
 * the file's context is freed. The lookups check name, shape, type and element count and throw
 * std::runtime_error on a mismatch. Cache state is touched only under one mutex, and callers share
 * ownership of the model, so replacing or releasing the entry does not pull it from under them.
 */
#include "chatterbox_tts/s3gen_model.h"

#include <ggml-cpu.h>
#include <gguf.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace zov_uri::chatterbox {

namespace {

const char * const kMeanflowKey = "s3gen.meanflow";
const char * const kTimestepsKey = "s3gen.n_timesteps";
const char * const kCfgRateKey = "s3gen.cfg_rate";

// Frees the file's contexts on every way out of the loader, exceptions included. The weight data
// read from the file lives in `data`, so it must be copied before this goes out of scope.
struct gguf_reader {
    gguf_context * g = nullptr;
    ggml_context * data = nullptr;
    ~gguf_reader() {
        if (g) gguf_free(g);
        if (data) ggml_free(data);
    }
};

// ggml's typed getters abort on a type mismatch, so the type is checked first.
int64_t typed_key(const gguf_context * g, const char * key, gguf_type type) {
    // A missing key is not an error: the negative id is returned and the caller picks a default.
    const int64_t id = gguf_find_key(g, key);
    if (id >= 0 && gguf_get_kv_type(g, id) != type)
        throw std::runtime_error(std::string("GGUF key ") + key + " has type " + std::to_string(gguf_get_kv_type(g, id)) +
                                 ", expected " + std::to_string(type));
    return id;
}

void read_variant_keys(const gguf_context * g, model_ctx & m) {
    const int64_t mf = typed_key(g, kMeanflowKey, GGUF_TYPE_BOOL);
    const int64_t nt = typed_key(g, kTimestepsKey, GGUF_TYPE_UINT32);
    const int64_t cr = typed_key(g, kCfgRateKey, GGUF_TYPE_FLOAT32);
    // Defaults depend on the variant: with no keys at all the result is meanflow, 2 steps and rate
    // 0, while a file that only sets meanflow to false gets 10 steps and rate 0.7. The flag must
    // therefore be settled before the other two.
    m.meanflow = mf >= 0 ? gguf_get_val_bool(g, mf) : true;
    if (nt >= 0) {
        const uint32_t v = gguf_get_val_u32(g, nt);
        if (v == 0 || v > 10000) throw std::runtime_error("GGUF key s3gen.n_timesteps is out of range");
        m.n_timesteps = int32_t(v);
    } else {
        m.n_timesteps = m.meanflow ? 2 : 10;
    }
    m.cfg_rate = cr >= 0 ? gguf_get_val_f32(g, cr) : (m.meanflow ? 0.0f : 0.7f);
    // Warns only when all three keys are absent; a single missing key gets its default silently.
    if (cr < 0 && mf < 0 && nt < 0)
        std::fprintf(stderr,
                     "warning: s3gen GGUF lacks variant keys (s3gen.meanflow / n_timesteps / cfg_rate); assuming Turbo "
                     "(meanflow, 2 steps).  If this is an MTL S3Gen, re-run scripts/convert-s3gen-to-gguf --variant mtl.\n");
}

struct s3gen_cache_entry {
    // A request matches only if both the path and n_gpu_layers are equal. The file itself is not
    // looked at again, so a changed file under the same path is served only after a release.
    std::string path;
    int32_t n_gpu_layers = 0;
    std::shared_ptr<const model_ctx> model;
};

// Guards the three variables below.
std::mutex g_s3gen_cache_mu;
std::unique_ptr<s3gen_cache_entry> g_s3gen_cache_entry;
double g_s3gen_cache_last_load_ms = 0.0;
bool g_s3gen_release_registered = false;

}  // namespace

// The buffer came from the backend and goes first. Each pointer is tested because a failed load
// destroys a half-built model. The map holds plain pointers into ctx, which are dead once ctx is
// freed and are only discarded here.
model_ctx::~model_ctx() {
    if (buffer) ggml_backend_buffer_free(buffer);
    if (ctx) ggml_free(ctx);
    if (backend) ggml_backend_free(backend);
    tensors.clear();
}

std::string shape_text(const ggml_tensor * t) {
    std::string s = "[";
    for (int d = 0; d < ggml_n_dims(t); ++d) s += (d ? ", " : "") + std::to_string(t->ne[d]);
    return s + "]";
}

std::unique_ptr<model_ctx> s3gen_load_model(const std::string & path, bool verbose) {
    gguf_reader r;
    // Passing false for no_alloc makes ggml read the tensor data into r.data as well as the
    // descriptions.
    r.g = gguf_init_from_file(path.c_str(), gguf_init_params{false, &r.data});
    if (!r.g || !r.data) throw std::runtime_error("gguf_init_from_file failed: " + path);

    auto m = std::make_unique<model_ctx>();
    // Ids start at 1 and differ for every load, even of the same file, so they tell two models
    // apart where an address could be reused.
    static std::atomic<uint64_t> next_id{1};
    m->id = next_id++;
    // The keys are read before anything is allocated so that a malformed key leaves nothing behind.
    read_variant_keys(r.g, *m);

    m->backend = ggml_backend_cpu_init();
    if (!m->backend) throw std::runtime_error("ggml_backend_cpu_init() failed");
    if (verbose) std::fprintf(stderr, "s3gen: using CPU backend\n");

    const int64_t n = gguf_get_n_tensors(r.g);
    // This context holds only tensor descriptions, hence the size in overheads and the
    // no-allocation flag; the weights themselves go into the backend buffer.
    m->ctx = ggml_init({size_t(n + 1) * ggml_tensor_overhead(), nullptr, true});
    if (!m->ctx) throw std::runtime_error("ggml_init failed for the S3Gen weights");
    for (int64_t i = 0; i < n; ++i) {
        const char * name = gguf_get_tensor_name(r.g, i);
        const ggml_tensor * src = ggml_get_tensor(r.data, name);
        ggml_tensor * t = ggml_dup_tensor(m->ctx, src);
        ggml_set_name(t, name);
        m->tensors[name] = t;
    }
    // With no tensors there is nothing to allocate and the buffer stays null, which is not treated
    // as a failure.
    if (n > 0) {
        m->buffer = ggml_backend_alloc_ctx_tensors(m->ctx, m->backend);
        if (!m->buffer) throw std::runtime_error("cannot allocate the S3Gen weights buffer");
        // Must follow the allocation, which is what gives the new tensors their memory.
        for (const auto & [name, t] : m->tensors)
            ggml_backend_tensor_set(t, ggml_get_tensor(r.data, name.c_str())->data, 0, ggml_nbytes(t));
    }
    if (verbose)
        std::fprintf(stderr, "  s3gen variant: %s (n_timesteps=%d, cfg_rate=%.2f)\n",
                     m->meanflow ? "meanflow" : "standard CFM + CFG", m->n_timesteps, double(m->cfg_rate));
    return m;
}

// The returned tensor belongs to the model and is valid only as long as the model is.
ggml_tensor * find_tensor(const model_ctx & model, const std::string & name) {
    const auto it = model.tensors.find(name);
    if (it == model.tensors.end()) throw std::runtime_error("tensor not found: " + name);
    return it->second;
}

ggml_tensor * find_tensor_shaped(const model_ctx & model, const std::string & name, std::initializer_list<int64_t> ne) {
    ggml_tensor * t = find_tensor(model, name);
    int d = 0;
    bool ok = true;
    // Dimensions not listed must be 1: {80, 512} matches [80, 512, 1, 1] but not [80, 512, 3]. The
    // list may hold at most GGML_MAX_DIMS values.
    for (int64_t v : ne) ok = ok && t->ne[d++] == v;
    for (; d < GGML_MAX_DIMS; ++d) ok = ok && t->ne[d] == 1;
    if (!ok) {
        std::string want = "[";
        int i = 0;
        for (int64_t v : ne) want += (i++ ? ", " : "") + std::to_string(v);
        throw std::runtime_error("tensor " + name + " has shape " + shape_text(t) + ", expected " + want + "]");
    }
    return t;
}

namespace {

template <typename T>
std::vector<T> tensor_data(const model_ctx & model, const std::string & name, ggml_type type, int64_t count) {
    const ggml_tensor * t = find_tensor(model, name);
    if (t->type != type)
        throw std::runtime_error("tensor " + name + " has type " + ggml_type_name(t->type) + ", expected " +
                                 ggml_type_name(type));
    // A negative count accepts any number of elements. The result is a copy, so it may outlive the
    // model.
    if (count >= 0 && ggml_nelements(t) != count)
        throw std::runtime_error("tensor " + name + " has " + std::to_string(ggml_nelements(t)) + " elements, expected " +
                                 std::to_string(count));
    std::vector<T> out(size_t(ggml_nelements(t)));
    if (!out.empty()) ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    return out;
}

}  // namespace

std::vector<float> tensor_f32(const model_ctx & model, const std::string & name, int64_t count) {
    return tensor_data<float>(model, name, GGML_TYPE_F32, count);
}

std::vector<int32_t> tensor_i32(const model_ctx & model, const std::string & name, int64_t count) {
    return tensor_data<int32_t>(model, name, GGML_TYPE_I32, count);
}

std::shared_ptr<const model_ctx> s3gen_model_cache_get(const std::string & path, int32_t n_gpu_layers, bool verbose) {
    std::lock_guard<std::mutex> lock(g_s3gen_cache_mu);
    if (g_s3gen_cache_entry && g_s3gen_cache_entry->path == path && g_s3gen_cache_entry->n_gpu_layers == n_gpu_layers) {
        if (verbose)
            std::fprintf(stderr, "  %zu tensors (cached \xe2\x80\x94 skip GGUF load)\n",
                         g_s3gen_cache_entry->model->tensors.size());
        // A hit reports 0 ms, so the last load time describes the latest successful request and
        // not the latest real load.
        g_s3gen_cache_last_load_ms = 0.0;
        return g_s3gen_cache_entry->model;
    }
    if (verbose) std::fprintf(stderr, "Loading %s\n", path.c_str());
    const auto t0 = std::chrono::steady_clock::now();
    // Loads with the lock held, so a second caller for the same model waits and then finds it
    // cached instead of loading it twice. The previous entry stays until the new model is
    // complete: a throw leaves it in place, and both are in memory for a while.
    std::shared_ptr<const model_ctx> model = s3gen_load_model(path, verbose);
    g_s3gen_cache_last_load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (verbose) std::fprintf(stderr, "  %zu tensors loaded (%.1f ms)\n", model->tensors.size(), g_s3gen_cache_last_load_ms);
    // A caller still holding the previous model keeps it alive until it lets go.
    auto entry = std::make_unique<s3gen_cache_entry>();
    entry->path = path;
    entry->n_gpu_layers = n_gpu_layers;
    entry->model = model;
    g_s3gen_cache_entry = std::move(entry);
    // The lock is held here, so a plain flag is enough to register the exit handler once.
    if (!g_s3gen_release_registered) {
        g_s3gen_release_registered = true;
        std::atexit(s3gen_model_cache_release);
    }
    return model;
}

double s3gen_model_cache_last_load_ms() {
    std::lock_guard<std::mutex> lock(g_s3gen_cache_mu);
    return g_s3gen_cache_last_load_ms;
}

// Turns exceptions into a return code, 0 or 1. The returned pointer is dropped at once and the
// cache alone keeps the model.
int32_t s3gen_preload(const std::string & path, int32_t n_gpu_layers) {
    try {
        s3gen_model_cache_get(path, n_gpu_layers, false);
        return 0;
    } catch (const std::exception & e) {
        std::fprintf(stderr, "s3gen_preload: %s\n", e.what());
        return 1;
    }
}

// Gives up only the cache's share; the memory is freed when the last caller lets go of its
// pointer.
void s3gen_model_cache_release() {
    std::lock_guard<std::mutex> lock(g_s3gen_cache_mu);
    g_s3gen_cache_entry.reset();
}

void s3gen_unload() { s3gen_model_cache_release(); }

}  // namespace zov_uri::chatterbox
