#pragma once
// The HiFT generator's own CPU kernels: direct one-dimensional convolutions over
// channel-major activations, with the bias and the following activation (leaky ReLU, ELU,
// Snake) applied while the results leave the registers, residual blocks whose four
// convolutions per dilation write each other's inputs, and the inverse STFT. Every layer is
// one parallel loop over tiles of output channels and frames, so a whole generator run
// waits for its threads about a hundred times instead of at every graph node.
#include <cstdint>
#include <memory>
#include <vector>

namespace zov_uri::chatterbox::hiftk {

// Frames of zeros kept before and after every activation row, so that the convolutions
// read past either end without bounds checks. Enough for a pad of 31 frames on each side.
inline constexpr int kMargin = 32;

// A channel-major activation: `channels` rows of `length` frames, row c at data + c ·
// stride, each with at least kMargin zero frames before it and kMargin plus one register
// tile after it.
struct act {
    float * data = nullptr;
    int64_t channels = 0, length = 0, stride = 0;
    float * row(int64_t c) const { return data + c * stride; }
};

// Activations and scratch that outlive one call, so that a second call of the same size
// neither allocates nor touches fresh pages. Not shared between threads.
class workspace {
public:
    workspace();
    ~workspace();
    workspace(const workspace &) = delete;
    workspace & operator=(const workspace &) = delete;
    // Slot `slot` shaped as (channels, length) with its margins zeroed; the frames
    // themselves are left as they were. Earlier acts of the same slot become invalid.
    act get(int slot, int64_t channels, int64_t length);
    // Gives back the memory of slots beyond `keep_bytes` in total.
    void trim(size_t keep_bytes);

    struct block;

private:
    std::vector<std::unique_ptr<block>> slots_;
};

// Weights in the file's layout: (kernel, c_in, c_out) for a convolution, so that the value
// for output o, input i, tap k is w[(o · c_in + i) · kernel + k]; (kernel, c_out, c_in) for
// a transposed convolution: w[(i · c_out + o) · kernel + k]. `b` holds c_out values or is null.
struct conv_weights {
    const float * w = nullptr;
    const float * b = nullptr;
    int co = 0, ci = 0, k = 0;
};

// What a convolution applies to each biased output value before storing it.
struct post_op {
    enum kind_t { none, leaky, elu, abs, snake } kind = none;
    float slope = 0.0f;                            // leaky
    const float *alpha = nullptr, *inv = nullptr;  // snake: x + inv · sin(alpha · x)², per channel
};

// y (c_out rows, conv_out_len frames) = convolution of x with stride, symmetric zero pad and
// dilation. Stride 1 reads x in place (x.length + 2 pad - dil (k - 1) frames out, pad at most
// kMargin - 1); larger strides split x into its phases first.
void conv1d(const act & x, const conv_weights & w, int stride, int pad, int dil, const post_op & p, const act & y,
            int threads);

// Transposed convolution with stride s, cut `cut` frames from each end of the (L - 1) s + k
// frames; the L · s + k - s - 2 cut frames go to y starting at frame `y_offset`.
void conv_transpose1d(const act & x, const conv_weights & w, int stride, int cut, const post_op & p, const act & y,
                      int64_t y_offset, int threads);

// y = Snake(x) per channel, frame by frame.
void snake(const act & x, const float * alpha, const float * inv, const act & y, int threads);

// One residual block of kernel k with dilations 1, 3, 5 (per dilation: Snake, dilated
// convolution, Snake, plain convolution, add to the running sum), applied to x.
struct resblock_weights {
    int k = 0;
    const float *a1[3] = {}, *inv1[3] = {}, *a2[3] = {}, *inv2[3] = {};
    conv_weights c1[3], c2[3];
};
// Where the block's result r goes: add (out += r), set (out = r), accumulate (out += r),
// or average: out = leaky((out + r) · 0.33333334, slope), the third of three blocks whose
// first two set and accumulated into out; for average, `final_out` receives the result
// (it may be x itself, which is no longer read when the last convolution runs).
struct resblock_target {
    enum mode_t { add, set, accumulate, average } mode = set;
    act out;
    act final_out;
    float slope = 0.1f;
};
// Scratch: three acts of x's shape (slots 0..2 of the given workspace range are not used:
// the caller passes them).
void resblock(const act & x, const resblock_weights & r, const resblock_target & target, const act & run,
              const act & snake_in, const act & snake_mid, int threads);

// The generator's end: `post` holds 18 rows of F frames (9 log-magnitudes, 9 phases).
// Magnitudes exp(min(log, 100)), phases sin(row), the inverse STFT (16-point periodic
// Hann, hop 4) by overlap-add divided by the window power, samples 8 .. 4F + 3 kept and
// clamped to [-0.99, 0.99]. Returns 4 (F - 1) samples.
std::vector<float> istft(const act & post, int threads);

// The vector sin(x)² and sin/cos used above, on n values each, for the tests.
void sin_squared(const float * x, float * y, int64_t n);
void sin_cos(const float * x, float * s, float * c, int64_t n);

}  // namespace zov_uri::chatterbox::hiftk
