/*
 * Runs one-dimensional convolutions, transposed convolutions, Snake activations and an inverse
 * STFT on the CPU with vector tiles sized to the registers. The convolutions all end in run_layer,
 * which takes a weight source and one sample offset per tap and hands each finished vector to an
 * epilogue that adds the bias, activates and stores. Activations come from a workspace whose rows
 * are surrounded by zeros, so tiles read past a row's ends without tests, and anything that writes
 * a row must leave those zeros alone. Packed weights and stride phases live in thread-local
 * buffers of the calling thread, which the worker threads reach through plain pointers.
 */
#include "chatterbox_tts/s3gen_hift_kernels.h"

#include <sys/mman.h>

#if defined(__AVX512F__) || defined(__AVX2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace zov_uri::chatterbox::hiftk {

namespace {

// Register tile: MR output channels by NV vectors of frames. With 32 vector registers
// (AVX-512) 8 x 3 accumulators leave room for the three frame vectors.
#if defined(__AVX512F__)
constexpr int VL = 16, MR = 8, NV = 3;
#elif defined(__AVX2__)
// Sixteen vector registers hold 4 x 3 accumulators, three frame vectors and one broadcast weight.
constexpr int VL = 8, MR = 4, NV = 3;
#else
constexpr int VL = 4, MR = 4, NV = 2;
#endif
// Frames per tile: 48 with AVX-512, 24 with AVX2, 8 otherwise. A tile reads this many frames even
// at the end of a row, so every source needs that much readable room behind its last frame.
constexpr int NR = VL * NV;

// Arithmetic and comparisons on these types work lane by lane, and a cast between vf and vi keeps
// the bits instead of converting the values. The argument reduction and the abs operation below
// depend on that.
typedef float vf __attribute__((vector_size(VL * sizeof(float))));
typedef int32_t vi __attribute__((vector_size(VL * sizeof(int32_t))));

// The copy through memcpy allows any address, which is needed because tap offsets rarely land on a
// vector boundary.
inline vf load(const float * p) {
    vf v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(float * p, vf v) { std::memcpy(p, &v, sizeof v); }
// Lanes from n on are zero, and nothing behind p[n - 1] is read; n must not exceed VL.
inline vf load_n(const float * p, int n) {
    vf v = {};
    std::memcpy(&v, p, size_t(n) * sizeof(float));
    return v;
}
inline void store_n(float * p, vf v, int n) { std::memcpy(p, &v, size_t(n) * sizeof(float)); }
inline vf splat(float s) {
#if defined(__AVX512F__)
    return (vf)_mm512_set1_ps(s);
#elif defined(__AVX2__)
    return (vf)_mm256_set1_ps(s);
#else
    // The four lanes are spelled out, so this branch holds only while VL is 4.
    return vf{s, s, s, s};
#endif
}

// a · b + c with one rounding where the machine has it; the build keeps the compiler from
// contracting products and sums by itself.
inline vf fmadd(vf a, vf b, vf c) {
#if defined(__AVX512F__)
    return (vf)_mm512_fmadd_ps((__m512)a, (__m512)b, (__m512)c);
#elif defined(__AVX2__) && defined(__FMA__)
    return (vf)_mm256_fmadd_ps((__m256)a, (__m256)b, (__m256)c);
#else
    return a * b + c;
#endif
}

// Reduction by multiples of pi/2 (three-part constant, exact products for |x| up to about
// 10^4), returning the remainder in [-pi/4, pi/4] and the quadrant's integer in the low
// bits of q.
inline vf reduce_half_pi(vf y, vi & q) {
    // Floats between 2^23 and 2^24 are spaced by 1, so the addition itself rounds to the nearest
    // integer and leaves it in the low mantissa bits. For y = 3 the product is 1.91, t becomes
    // 12582914, j is 2, the remainder is 3 - 3.14159 = -0.14159 and the low bits of q read 2.
    const vf t = y * 0.636619772f + 12582912.0f;  // 1.5 · 2^23 rounds to an integer
    q = (vi)t;
    const vf j = t - 12582912.0f;
    // The parts go from largest to smallest; subtracting one rounded constant instead would cost
    // the remainder its low digits as j grows.
    vf r = y - j * 1.5703125f;
    r = r - j * 4.837512969970703125e-4f;
    return r - j * 7.54978995489188216e-8f;
}

// Odd polynomial for the sine, accurate only on the reduced range of about [-pi/4, pi/4]; callers
// reduce first.
inline vf sin_poly(vf r) {
    const vf r2 = r * r;
    return r + r * r2 * (-1.6666654611e-1f + r2 * (8.3321608736e-3f + r2 * -1.9515295891e-4f));
}

inline vf cos_poly(vf r) {
    const vf r2 = r * r;
    return 1.0f - 0.5f * r2 +
           r2 * r2 * (4.166664568298827e-2f + r2 * (-1.388731625493765e-3f + r2 * 2.443315711809948e-5f));
}

// sin(y)²: the quadrant's parity chooses between sin² and cos² of the remainder.
inline vf v_sin_sq(vf y) {
    // An odd quadrant turns sin² into cos², which is 1 - sin², so the cosine polynomial is not
    // needed. For y = 2 the quadrant is 1 and the remainder 0.4292, whose squared sine is 0.1732,
    // and the result is 0.8268.
    vi q;
    const vf s = sin_poly(reduce_half_pi(y, q));
    vf s2 = s * s;
    s2 = s2 < splat(1.0f) ? s2 : splat(1.0f);  // arguments too large to reduce stay within [0, 1]
    return (q & 1) != 0 ? 1.0f - s2 : s2;
}

inline void v_sin_cos(vf y, vf & s, vf & c) {
    vi q;
    const vf r = reduce_half_pi(y, q);
    const vf sr = sin_poly(r), cr = cos_poly(r);
    // Odd quadrants swap sine and cosine. The sine is negative in quadrants 2 and 3, the cosine in
    // 1 and 2, which is what adding 1 before testing bit 2 selects. For y = 3, quadrant 2 and
    // remainder -0.1416 give a sine of 0.1411 and a cosine of -0.9900.
    const vi odd = (q & 1) != 0;
    const vf sv = odd ? cr : sr, cv = odd ? sr : cr;
    s = (q & 2) != 0 ? -sv : sv;
    c = ((q + 1) & 2) != 0 ? -cv : cv;
}

inline vf v_snake(vf x, float alpha, float inv) { return x + inv * v_sin_sq(x * alpha); }

// The post operation of channel o on a biased vector.
inline vf apply_post(const post_op & p, int o, vf v) {
    switch (p.kind) {
        case post_op::none: return v;
        case post_op::leaky: return v > splat(0.0f) ? v : v * p.slope;
        case post_op::elu:
            // The exponential is taken one lane at a time. Unused lanes of a short vector pass
            // through here too, and the caller's short store drops them.
            for (int l = 0; l < VL; ++l)
                if (!(v[l] > 0.0f)) v[l] = std::expm1(v[l]);
            return v;
        // Clearing the sign bit gives the absolute value without a comparison.
        case post_op::abs: return (vf)((vi)v & 0x7fffffff);
        case post_op::snake: return v_snake(v, p.alpha[o], p.inv[o]);
    }
    return v;
}

// The weights of MR output channels for every tap, interleaved: pack[j · MR + m]. Rows
// past the last channel are zero.
template <class W>
void pack_block(const W & wfn, int o0, int co, int n_taps, float * pack) {
    // The weights of one tap lie side by side, so tile walks the pack strictly forward. With 18
    // channels and MR = 8 the third block holds channels 16 and 17 and six zero rows, which spares
    // a narrower tile kernel.
    for (int m = 0; m < MR; ++m) {
        const int o = o0 + m;
        if (o < co)
            for (int j = 0; j < n_taps; ++j) pack[size_t(j) * MR + size_t(m)] = wfn(o, j);
        else
            for (int j = 0; j < n_taps; ++j) pack[size_t(j) * MR + size_t(m)] = 0.0f;
    }
}

// acc[m][v] = sum over taps j of pack[j][m] · x[xoff[j] + v · VL ..].
inline void tile(const float * pack, const float * x, const int64_t * xoff, int n_taps, vf (&acc)[MR][NV]) {
#pragma GCC unroll 8
    // Each frame vector is loaded once per tap and shared by all MR rows, while the accumulators
    // stay in registers until the last tap. The full NR frames are read at every offset, whatever
    // the layer's length.
    for (int m = 0; m < MR; ++m)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) acc[m][v] = vf{};
    for (int j = 0; j < n_taps; ++j) {
        const float * xp = x + xoff[j];
        vf xv[NV];
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) xv[v] = load(xp + v * VL);
        const float * wp = pack + size_t(j) * MR;
#pragma GCC unroll 8
        for (int m = 0; m < MR; ++m) {
            const float w = wp[m];
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[m][v] = fmadd(xv[v], splat(w), acc[m][v]);
        }
    }
}

// The same with the weights read where they lie: row m of the block at w[m], tap j at
// w[m][j]. Stride-1 convolutions keep the file's layout, one row of taps per output.
inline void tile_rows(const float * const (&w)[MR], const float * x, const int64_t * xoff, int n_taps,
                      vf (&acc)[MR][NV]) {
#pragma GCC unroll 8
    // The taps are summed in the same order as in tile, so both kernels give the same result for
    // the same weights.
    for (int m = 0; m < MR; ++m)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) acc[m][v] = vf{};
    for (int j = 0; j < n_taps; ++j) {
        const float * xp = x + xoff[j];
        vf xv[NV];
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) xv[v] = load(xp + v * VL);
#pragma GCC unroll 8
        for (int m = 0; m < MR; ++m) {
            const float wv = w[m][j];
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[m][v] = fmadd(xv[v], splat(wv), acc[m][v]);
        }
    }
}

// Weights of output o, tap j at w[o · n_taps + j]: read in place, no packing.
struct in_place_rows {
    // run_layer recognises this type at compile time and skips the packing. It suits only weights
    // that already lie as consecutive rows of n_taps values.
    const float * w;
};

// Grows to the largest layer that the calling thread has packed and is reused from then on.
thread_local std::vector<float> t_pack;

// One layer: output channel o and frame t (0 <= t < n_out) get
// sum over taps j of wfn(o, j) · x[xoff[j] + t], handed to epi(o, t, n, vector of n values).
// Tiles are grouped into items of a few tiles by a few channel blocks, handed out
// dynamically, so that a thread that was descheduled does not hold the others up.
template <class W, class E>
void run_layer(int threads, int co, int n_taps, const W & wfn, const float * x, const int64_t * xoff, int64_t n_out,
               const E & epi) {
    if (co <= 0 || n_out <= 0) return;
    threads = std::max(1, threads);
    const int n_ob = (co + MR - 1) / MR;
    const int64_t n_tiles = (n_out + NR - 1) / NR;
    constexpr int64_t kChunkTiles = 4;
    const int64_t n_chunks = (n_tiles + kChunkTiles - 1) / kChunkTiles;
    // Starts with all channel blocks in one group and halves the group until there are at least 8
    // items per thread or one block per group. With 32 blocks, 6 chunks and 8 threads the target
    // is 64 items: groups of 32, 16, 8 and 4 give 6, 12, 24 and 48, and groups of 2 give 96, which
    // ends the loop.
    int og = n_ob;
    while (og > 1 && n_chunks * ((n_ob + og - 1) / og) < 8 * int64_t(threads)) og = (og + 1) / 2;
    const int n_og = (n_ob + og - 1) / og;
    const int64_t n_items = n_chunks * n_og;
    constexpr bool in_place = std::is_same_v<W, in_place_rows>;
    const size_t block = size_t(n_taps) * MR;
    float * pk = nullptr;
    if constexpr (!in_place) {
        // The buffer is sized and its pointer taken before the parallel region, because inside it
        // the name t_pack would mean each worker's own vector.
        std::vector<float> & pack = t_pack;
        if (pack.size() < block * size_t(n_ob)) pack.resize(block * size_t(n_ob));
        pk = pack.data();
    }

#pragma omp parallel num_threads(threads)
    {
        // The loop's implicit barrier matters: no tile may start before all blocks are packed,
        // since any thread can draw any block.
        if constexpr (!in_place) {
#pragma omp for schedule(static)
            for (int ob = 0; ob < n_ob; ++ob) pack_block(wfn, ob * MR, co, n_taps, pk + block * size_t(ob));
        }
#pragma omp for schedule(dynamic, 1)
        for (int64_t it = 0; it < n_items; ++it) {
            // An item is one pair of chunk and channel group: with 16 groups, item 35 is chunk 2,
            // group 3. No two items share an output vector, so epilogues store without locks.
            const int64_t chunk = it / n_og;
            const int g = int(it % n_og);
            const int ob_end = std::min(n_ob, (g + 1) * og);
            const int64_t tile_end = std::min(n_tiles, (chunk + 1) * kChunkTiles);
            for (int ob = g * og; ob < ob_end; ++ob) {
                // Rows past the last channel repeat it; their results are not stored.
                const float * rows[MR];
                if constexpr (in_place)
                    for (int m = 0; m < MR; ++m)
                        rows[m] = wfn.w + size_t(std::min(ob * MR + m, co - 1)) * size_t(n_taps);
                for (int64_t tl = chunk * kChunkTiles; tl < tile_end; ++tl) {
                    const int64_t t0 = tl * NR;
                    vf acc[MR][NV];
                    if constexpr (in_place)
                        tile_rows(rows, x + t0, xoff, n_taps, acc);
                    else
                        tile(pk + block * size_t(ob), x + t0, xoff, n_taps, acc);
                    for (int m = 0; m < MR; ++m) {
                        const int o = ob * MR + m;
                        if (o >= co) break;
                        // Only the last vector of a row can be short. With 100 frames and AVX-512
                        // the third tile starts at frame 96, its first vector carries 4 valid
                        // values and the other two are skipped.
                        for (int v = 0; v < NV; ++v) {
                            const int64_t t = t0 + v * VL;
                            if (t >= n_out) break;
                            epi(o, t, int(std::min<int64_t>(VL, n_out - t)), acc[m][v]);
                        }
                    }
                }
            }
        }
    }
}

// Parallel loop over rows of an elementwise pass.
template <class F>
void for_rows(int threads, int64_t rows, const F & f) {
    (void)threads;
#pragma omp parallel for schedule(static) num_threads(std::max(1, threads))
    for (int64_t c = 0; c < rows; ++c) f(c);
}

// The limit is strict: a reach of 31 frames passes and one of 32 throws.
void check_pad(int left, int right, const char * what) {
    if (left < 0 || left >= kMargin || right < 0 || right >= kMargin)
        throw std::runtime_error(std::string(what) + ": the kernel reaches further than the activation margins");
}

// Taps of a stride-1 convolution over an act: x[i][t - pad + k · dil].
std::vector<int64_t> conv_taps(const act & x, int ci, int k, int dil) {
    // Offsets run over inputs first and taps second, matching the order of the weights within an
    // output's row. The pad is left out here because conv1d_epi moves the base pointer instead.
    // With k = 3, dilation 3 and a stride of 1120, input 1 gets 1120, 1123 and 1126.
    std::vector<int64_t> off(size_t(ci) * size_t(k));
    for (int i = 0; i < ci; ++i)
        for (int j = 0; j < k; ++j) off[size_t(i) * size_t(k) + size_t(j)] = int64_t(i) * x.stride + int64_t(j) * dil;
    return off;
}

// Stride-1 convolution with a caller's epilogue (bias not applied).
template <class E>
void conv1d_epi(const act & x, const conv_weights & w, int pad, int dil, const E & epi, int threads) {
    if (x.channels != w.ci)
        throw std::runtime_error("conv1d: input has " + std::to_string(x.channels) + " channels, weights want " +
                                 std::to_string(w.ci));
    const int64_t n_out = x.length + 2 * int64_t(pad) - int64_t(dil) * (w.k - 1);
    check_pad(pad, pad, "conv1d");
    const std::vector<int64_t> off = conv_taps(x, w.ci, w.k, dil);
    // Starting pad frames ahead of row 0 makes the first output read zeros from the front margin.
    run_layer(threads, w.co, w.ci * w.k, in_place_rows{w.w}, x.row(0) - pad, off.data(), n_out, epi);
}

// The biased, post-processed output stored at y[o][t].
struct store_epi {
    // Holds references, so the output act and the post operation must outlive the layer that uses
    // them.
    const act & y;
    const float * b;
    const post_op & p;
    void operator()(int o, int64_t t, int n, vf v) const {
        if (b) v += b[o];
        v = apply_post(p, o, v);
        float * d = y.row(o) + t;
        // The short store leaves the zeros behind the row untouched; a later convolution reads
        // them as padding.
        if (n == VL)
            store(d, v);
        else
            store_n(d, v, n);
    }
};

thread_local std::vector<float> t_phases;

}  // namespace

// Owns the raw memory of one slot. The destructor uses free because get allocates with
// aligned_alloc.
struct workspace::block {
    float * p = nullptr;
    size_t cap = 0;  // floats
    bool huge = false;
    ~block() { std::free(p); }
};

// Defined here and not in the header because destroying the slots needs the complete type block.
workspace::workspace() = default;
workspace::~workspace() = default;

act workspace::get(int slot, int64_t channels, int64_t length) {
    if (channels < 1 || length < 1) throw std::runtime_error("hift workspace: empty activation");
    if (slots_.size() <= size_t(slot)) slots_.resize(size_t(slot) + 1);
    auto & b = slots_[size_t(slot)];
    if (!b) b = std::make_unique<block>();
    // Rounding to 16 floats starts every row on a 64-byte boundary, as the margin of 32 floats
    // keeps the alignment of the block. With AVX-512 a length of 912 gives 1024, which the next
    // line raises to 1040.
    int64_t stride = (int64_t(kMargin) + length + kMargin + NR + 15) / 16 * 16;
    if (stride % 1024 == 0) stride += 16;  // rows a multiple of 4 KiB apart share cache sets
    const size_t need = size_t(channels) * size_t(stride);
    // A block that is already large enough is reused whatever shape it had before, so old samples
    // may lie where the new margins belong and have to be cleared below.
    if (b->cap < need) {
        std::free(b->p);
        // Pointer and capacity are reset before the allocation so that a throw leaves an empty
        // block and not a dangling one.
        b->p = nullptr;
        b->cap = 0;
        constexpr size_t kHuge = size_t(2) << 20;
        // aligned_alloc wants a size that is a multiple of the alignment. One million floats are
        // 4,000,000 bytes and round up to 4,194,304, just enough for the huge-page branch; smaller
        // blocks still take 2 MiB, aligned to 64 bytes.
        const size_t bytes = (need * sizeof(float) + kHuge - 1) / kHuge * kHuge;
        void * p = std::aligned_alloc(bytes >= 2 * kHuge ? kHuge : 64, bytes);
        if (!p) throw std::bad_alloc();
        // Only a hint to the kernel: the result is ignored and ordinary pages serve as well.
        if (bytes >= 2 * kHuge) madvise(p, bytes, MADV_HUGEPAGE);
        b->p = static_cast<float *>(p);
        b->cap = bytes / sizeof(float);
    }
    act a;
    a.data = b->p + kMargin;
    a.channels = channels;
    a.length = length;
    a.stride = stride;
    // Clears the front margin of row 0; the other rows' front margins are the end of the preceding
    // row's stride, which the loop covers.
    std::memset(b->p, 0, kMargin * sizeof(float));
    for (int64_t c = 0; c < channels; ++c) std::memset(a.row(c) + length, 0, size_t(stride - length) * sizeof(float));
    return a;
}

// Slots are counted in index order and dropped ones stay in the total, so once the limit is passed
// all later slots go too. With a limit of 10 MB, slots of 6, 6 and 2 MB leave only the first. Acts
// that point into a dropped slot become invalid.
void workspace::trim(size_t keep_bytes) {
    size_t total = 0;
    for (auto & b : slots_) {
        if (!b) continue;
        total += b->cap * sizeof(float);
        if (total > keep_bytes) b.reset();
    }
}

void conv1d(const act & x, const conv_weights & w, int stride, int pad, int dil, const post_op & p, const act & y,
            int threads) {
    // Length 100 with k = 4, stride 2, pad 1 and dilation 1 gives (100 + 2 - 3 - 1) / 2 + 1 = 50
    // frames. A longer y is accepted and its remaining frames are not written.
    const int64_t n_out = (x.length + 2 * int64_t(pad) - int64_t(dil) * (w.k - 1) - 1) / stride + 1;
    if (n_out < 1 || y.channels != w.co || y.length < n_out)
        throw std::runtime_error("conv1d: the output does not have the convolution's shape");
    const store_epi epi{y, w.b, p};
    if (stride == 1) {
        conv1d_epi(x, w, pad, dil, epi, threads);
        return;
    }
    if (x.channels != w.ci) throw std::runtime_error("conv1d: input channels differ from the weights'");
    // Split the zero-padded input into its `stride` phases so that every tap reads
    // consecutive frames: tap k of output t is phase (k · dil) % s at column t + (k · dil) / s.
    const int s = stride;
    const int64_t reach = (int64_t(dil) * (w.k - 1)) / s;
    // The extra columns cover the farthest tap and a whole tile read past the last output. This
    // path does not read x outside its length, so the pad is not bound by kMargin.
    const int64_t cols = n_out + reach + NR + 1;
    std::vector<float> & ph = t_phases;
    // The refill with zeros on every call is what supplies the padding, since only positions
    // inside x are written below.
    ph.assign(size_t(w.ci) * size_t(s) * size_t(cols), 0.0f);
    for (int i = 0; i < w.ci; ++i) {
        const float * src = x.row(i);
        for (int r = 0; r < s; ++r) {
            float * d = ph.data() + (size_t(i) * size_t(s) + size_t(r)) * size_t(cols);
            for (int64_t q = 0; q < cols; ++q) {
                // With stride 2 and pad 1, phase 0 starts at frame -1 and stays zero there, while
                // phase 1 starts at frame 0. Tap 3 then reads phase 1 one column ahead, which is
                // input frame 2t + 2 for output t.
                const int64_t u = q * s + r - pad;
                if (u >= 0 && u < x.length) d[q] = src[u];
            }
        }
    }
    std::vector<int64_t> off(size_t(w.ci) * size_t(w.k));
    for (int i = 0; i < w.ci; ++i)
        for (int k = 0; k < w.k; ++k) {
            const int64_t kd = int64_t(k) * dil;
            off[size_t(i) * size_t(w.k) + size_t(k)] = (int64_t(i) * s + kd % s) * cols + kd / s;
        }
    const int n_taps = w.ci * w.k;
    const float * wd = w.w;
    run_layer(
        threads, w.co, n_taps, [wd, n_taps](int o, int j) { return wd[size_t(o) * size_t(n_taps) + size_t(j)]; },
        ph.data(), off.data(), n_out, epi);
}

void conv_transpose1d(const act & x, const conv_weights & w, int stride, int cut, const post_op & p, const act & y,
                      int64_t y_offset, int threads) {
    const int s = stride, K = w.k, co = w.co;
    // Ten frames with stride 8, kernel 16 and cut 4 give 80 + 16 - 8 - 8 = 80 output frames.
    const int64_t L = x.length, n_y = L * s + K - s - 2 * int64_t(cut);
    if (x.channels != w.ci || y.channels != co || s < 1 || K < s || cut < 0 || y_offset < 0 ||
        y_offset + n_y > y.length)
        throw std::runtime_error("conv_transpose1d: shapes do not fit");
    const int max_taps = (K + s - 1) / s;
    check_pad(max_taps - 1, int(cut / s + 1), "conv_transpose1d");
    // Output frame p of the full result is phase r = p % s at q = p / s:
    // sum over taps jj and inputs i of w[i][o][r + s · jj] · x[i][q - jj].
    for (int r = 0; r < s; ++r) {
        // Counts the kernel positions r, r + s, r + 2s and so on below K. With K = 11 and s = 3,
        // phase 0 has four taps and phase 2 has three.
        const int kr = (K - r + s - 1) / s;
        // The first q whose frame q · s + r is not cut away. With s = 8 and cut = 4, phase 3
        // starts at q = 1 and phase 4 at q = 0, landing on output frames 7 and 0.
        const int64_t q_first = cut >= r ? (int64_t(cut) - r + s - 1) / s : 0;
        const int64_t q_last = (n_y - 1 + cut - r) / s;
        const int64_t n_q = q_last - q_first + 1;
        if (n_q <= 0 || kr <= 0) continue;
        std::vector<int64_t> off(size_t(w.ci) * size_t(kr));
        // Offsets go backwards because output q depends on inputs q, q - 1 and so on; the first
        // outputs therefore reach into the front margin.
        for (int i = 0; i < w.ci; ++i)
            for (int jj = 0; jj < kr; ++jj) off[size_t(i) * size_t(kr) + size_t(jj)] = int64_t(i) * x.stride - jj;
        const float * wd = w.w;
        // A transposed kernel is stored by input first, so an output's taps are scattered and
        // run_layer has to pack them through this lookup.
        const auto wfn = [wd, kr, co, K, r, s](int o, int j) {
            const int i = j / kr, jj = j % kr;
            return wd[(size_t(i) * size_t(co) + size_t(o)) * size_t(K) + size_t(r + s * jj)];
        };
        const int64_t first = y_offset + q_first * s + r - cut;
        const auto epi = [&](int o, int64_t u, int n, vf v) {
            if (w.b) v += w.b[o];
            v = apply_post(p, o, v);
            float * d = y.row(o) + first + u * s;
            // A phase writes every s-th frame, so the phases interleave in y without overwriting
            // each other.
            for (int l = 0; l < n; ++l) d[int64_t(l) * s] = v[l];
        };
        run_layer(threads, co, w.ci * kr, wfn, x.row(0) + q_first, off.data(), n_q, epi);
    }
}

// Each vector is read before its place is written, so x and y may be the same act.
void snake(const act & x, const float * alpha, const float * inv, const act & y, int threads) {
    for_rows(threads, x.channels, [&](int64_t c) {
        const float a = alpha[c], iv = inv[c];
        const float * s = x.row(c);
        float * d = y.row(c);
        int64_t t = 0;
        for (; t + VL <= x.length; t += VL) store(d + t, v_snake(load(s + t), a, iv));
        if (t < x.length) {
            const int n = int(x.length - t);
            store_n(d + t, v_snake(load_n(s + t, n), a, iv), n);
        }
    });
}

// For each dilation, c1 turns snake_in into an already activated snake_mid, then c2 adds the
// residual, writes the sum to run and prepares the next snake_in in the same pass. That reuse
// works because c1 has finished before c2 starts. The three scratch acts must be distinct from
// each other and from x.
void resblock(const act & x, const resblock_weights & r, const resblock_target & target, const act & run,
              const act & snake_in, const act & snake_mid, int threads) {
    static constexpr int kDil[3] = {1, 3, 5};
    snake(x, r.a1[0], r.inv1[0], snake_in, threads);
    for (int n = 0; n < 3; ++n) {
        const post_op mid{post_op::snake, 0.0f, r.a2[n], r.inv2[n]};
        // This pad keeps the length for odd kernels: k = 11 with dilation 5 pads 25 frames on each
        // side and loses 50 to the kernel's reach.
        conv1d_epi(snake_in, r.c1[n], (r.k - 1) * kDil[n] / 2, kDil[n], store_epi{snake_mid, r.c1[n].b, mid}, threads);
        // The first dilation adds x directly, which saves copying it into run. Later ones read run
        // and overwrite the same vector after the sum is formed.
        const act & res = n == 0 ? x : run;
        const float * b2 = r.c2[n].b;
        if (n < 2) {
            const float *a_next = r.a1[n + 1], *inv_next = r.inv1[n + 1];
            conv1d_epi(
                snake_mid, r.c2[n], (r.k - 1) / 2, 1,
                [&](int o, int64_t t, int cnt, vf v) {
                    const int64_t at = int64_t(o) * res.stride + t;
                    v += b2[o];
                    float * rd = run.row(o) + t;
                    float * sd = snake_in.row(o) + t;
                    if (cnt == VL) {
                        v += load(res.data + at);
                        store(rd, v);
                        store(sd, v_snake(v, a_next[o], inv_next[o]));
                    } else {
                        v += load_n(res.data + at, cnt);
                        store_n(rd, v, cnt);
                        store_n(sd, v_snake(v, a_next[o], inv_next[o]), cnt);
                    }
                },
                threads);
            continue;
        }
        const resblock_target::mode_t mode = target.mode;
        const float slope = target.slope;
        // The last convolution bypasses run and combines its sum with the target. Its residual
        // comes from run and not from x, so the averaged result may overwrite x here.
        conv1d_epi(
            snake_mid, r.c2[n], (r.k - 1) / 2, 1,
            [&](int o, int64_t t, int cnt, vf v) {
                v += b2[o];
                v += load_n(res.row(o) + t, cnt);
                float * od = target.out.row(o) + t;
                switch (mode) {
                    case resblock_target::set: break;
                    case resblock_target::add:
                    case resblock_target::accumulate: v = load_n(od, cnt) + v; break;
                    case resblock_target::average:
                        v = (load_n(od, cnt) + v) * 0.33333334f;
                        v = v > splat(0.0f) ? v : v * slope;
                        od = target.final_out.row(o) + t;
                        break;
                }
                store_n(od, v, cnt);
            },
            threads);
    }
}

// Works in two parallel passes: the first builds the windowed samples of every frame, the second
// lets each output sample gather the frames that cover it. Gathering instead of scattering means
// no two threads add to the same sample.
std::vector<float> istft(const act & post, int threads) {
    (void)threads;
    constexpr int kFft = 16, kHop = 4, kBins = 9;
    const int64_t F = post.length;
    if (post.channels != 2 * kBins || F < 2) throw std::runtime_error("istft: expected 18 rows of at least 2 frames");
    // Synthesis kernel: onesided weights a_k / 16 times the window.
    float win[kFft], kern[2 * kBins][kFft];
    for (int n = 0; n < kFft; ++n) win[n] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * n / kFft));
    for (int b = 0; b < kBins; ++b) {
        // Bins 1 to 7 also stand for their mirrored conjugates and count twice; bins 0 and 8 occur
        // once in a 16-point spectrum.
        const double a = ((b == 0 || b == kBins - 1) ? 1.0 : 2.0) / kFft;
        for (int n = 0; n < kFft; ++n) {
            const double ang = 2.0 * M_PI * b * n / kFft;
            kern[b][n] = float(a * win[n] * std::cos(ang));
            // The minus sign comes from the real part of (re + i · im) times e^(i · angle), which
            // is re · cos - im · sin.
            kern[kBins + b][n] = float(-a * win[n] * std::sin(ang));
        }
    }
    // Each frame's 16 windowed samples.
    thread_local std::vector<float> frames;
    frames.resize(size_t(F) * kFft);
    // Workers need this pointer, because the thread-local name would give each of them its own
    // vector.
    float * fr = frames.data();
    const int64_t n_vec = (F + VL - 1) / VL;
#pragma omp parallel for schedule(static) num_threads(std::max(1, threads))
    for (int64_t vb = 0; vb < n_vec; ++vb) {
        const int64_t t0 = vb * VL;
        const int n = int(std::min<int64_t>(VL, F - t0));
        vf re[kBins], im[kBins];
        for (int b = 0; b < kBins; ++b) {
            vf lm = load_n(post.row(b) + t0, n), mag;
            // Lanes past n hold zeros from load_n and are computed like the rest, but the copy
            // below stops at n.
            for (int l = 0; l < VL; ++l) {
                float v = lm[l] < 100.0f ? lm[l] : 100.0f;
                v = v > -1e6f ? v : -1e6f;
                mag[l] = std::exp(v);
            }
            vf ph, unused, s, c;
            // The sine of the stored row is itself the phase angle, so a second pass takes the
            // sine and cosine of that angle.
            v_sin_cos(load_n(post.row(kBins + b) + t0, n), ph, unused);
            v_sin_cos(ph, s, c);
            re[b] = mag * c;
            im[b] = mag * s;
        }
        for (int l = 0; l < n; ++l) {
            float * f = fr + size_t(t0 + l) * kFft;
            for (int k = 0; k < kFft; ++k) {
                float acc = 0.0f;
                for (int b = 0; b < kBins; ++b) acc += kern[b][k] * re[b][l] + kern[kBins + b][k] * im[b][l];
                f[k] = acc;
            }
        }
    }
    // Overlap-add of the frames around sample n = m + 8, divided by the window power there.
    const int64_t n_out = kHop * (F - 1);
    std::vector<float> out(static_cast<size_t>(n_out));
    float * o = out.data();
#pragma omp parallel for schedule(static) num_threads(std::max(1, threads))
    for (int64_t m = 0; m < n_out; ++m) {
        const int64_t n = m + kFft / 2;
        const int64_t t_hi = std::min(F - 1, n / kHop);
        float acc = 0.0f, wsum = 0.0f;
        // Visits the frames whose 16 samples contain n. For m = 0, n is 8 and frames 0, 1 and 2
        // contribute at k = 8, 4 and 0 with a window power of 1 + 0.25 + 0 = 1.25. Every n in
        // range has a frame with k between 8 and 11, so wsum cannot be zero.
        for (int64_t t = std::max<int64_t>(0, (n - kFft + kHop) / kHop); t <= t_hi; ++t) {
            const int64_t k = n - kHop * t;
            if (k < 0 || k >= kFft) continue;
            acc += fr[size_t(t) * kFft + size_t(k)];
            wsum += win[k] * win[k];
        }
        float v = acc / wsum;
        v = v < 0.99f ? v : 0.99f;  // a NaN becomes 0.99, as in the graph's clamp
        o[m] = v > -0.99f ? v : -0.99f;
    }
    return out;
}

void sin_squared(const float * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + VL <= n; i += VL) store(y + i, v_sin_sq(load(x + i)));
    // The remainder goes through the short load and store, so nothing beyond n is touched.
    if (i < n) store_n(y + i, v_sin_sq(load_n(x + i, int(n - i))), int(n - i));
}

void sin_cos(const float * x, float * s, float * c, int64_t n) {
    for (int64_t i = 0; i < n; i += VL) {
        const int k = int(std::min<int64_t>(VL, n - i));
        vf sv, cv;
        v_sin_cos(load_n(x + i, k), sv, cv);
        store_n(s + i, sv, k);
        store_n(c + i, cv, k);
    }
}

}  // namespace zov_uri::chatterbox::hiftk
