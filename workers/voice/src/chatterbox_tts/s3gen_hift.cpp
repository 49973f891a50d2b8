/*
 * Turns a mel spectrogram into a waveform on the host, using the hiftk kernels instead of a ggml
 * graph. The f0 predictor yields one pitch value per mel frame; the sine generator turns pitch
 * given per sample into an excitation, so the caller has to stretch the pitch in between. The
 * excitation's STFT then joins the mel in the decoder, which upsamples in three stages and ends in
 * an inverse STFT. Activations live in a workspace owned by the calling thread, so results are
 * copied out before it is trimmed.
 */
#include "chatterbox_tts/s3gen_hift.h"

#include "chatterbox_tts/s3gen_graph.h"
#include "chatterbox_tts/s3gen_hift_kernels.h"

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

namespace zov_uri::chatterbox {

namespace {

constexpr int kMel = 80;
constexpr int kSpecChannels = 2 * kHiftBins;

// The generator's layout; the widths come from the tensors.
struct hift_stage_layout {
    int rate;
    int source_stride, source_pad;
    int source_block_kernel;
};
// The rates 8, 5 and 3 multiply to 120 spectrum frames per mel frame. The source strides are what
// remains after each stage, 120 / 8 = 15, 120 / 40 = 3 and 120 / 120 = 1, so the projected
// spectrum lands on the stage's frame count. Changing a rate means changing the strides and the
// 120 used in the length checks.
constexpr hift_stage_layout kStages[3] = {{8, 15, 7, 7}, {5, 3, 1, 7}, {3, 1, 0, 11}};
constexpr int kBlockKernels[3] = {3, 7, 11};

std::string idx(int i) { return std::to_string(i); }

// Host float32 views of the weights: float32 tensors in a host buffer are read in place,
// anything else is converted once per call into `keep`.
struct weight_reader {
    const model_ctx & m;
    // Growing the outer vector moves the inner ones without moving their heap buffers, so pointers
    // already handed out stay valid. They die with the reader, which must therefore outlive the
    // weights built from it.
    std::vector<std::vector<float>> keep;

    const float * data(const ggml_tensor * t) {
        if (t->type == GGML_TYPE_F32 && t->buffer && ggml_backend_buffer_is_host(t->buffer) && ggml_is_contiguous(t))
            return static_cast<const float *>(t->data);
        const ggml_type_traits * tr = ggml_get_type_traits(t->type);
        if (t->type != GGML_TYPE_F32 && (!tr || !tr->to_float))
            throw std::runtime_error(std::string("tensor ") + ggml_get_name(t) + " has a type the vocoder cannot read");
        std::vector<uint8_t> raw(ggml_nbytes(t));
        ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
        std::vector<float> & v = keep.emplace_back(size_t(ggml_nelements(t)));
        if (t->type == GGML_TYPE_F32)
            std::memcpy(v.data(), raw.data(), raw.size());
        else
            tr->to_float(raw.data(), v.data(), ggml_nelements(t));
        return v.data();
    }
    hiftk::conv_weights conv(const ggml_tensor * w, const ggml_tensor * b, bool transposed = false) {
        hiftk::conv_weights c;
        c.w = data(w);
        c.b = b ? data(b) : nullptr;
        c.k = int(w->ne[0]);
        // Plain weights are laid out (kernel, in, out) and transposed ones (kernel, out, in),
        // hence the swapped dimensions.
        c.co = int(transposed ? w->ne[1] : w->ne[2]);
        c.ci = int(transposed ? w->ne[2] : w->ne[1]);
        return c;
    }
    // The alpha itself (read as 32-bit floats) and its reciprocal 1 / (alpha + 1e-9).
    void snake(const std::string & name, int64_t ch, const float *& alpha, const float *& inv) {
        std::vector<float> a = tensor_f32(m, name, ch);
        std::vector<float> r(a.size());
        // The small term matters just near zero: an alpha of 0 gives about 1e9 instead of
        // infinity, while next to an alpha of 1 it vanishes in float rounding.
        for (size_t c = 0; c < a.size(); ++c) r[c] = 1.0f / (a[c] + 1e-9f);
        alpha = keep.emplace_back(std::move(a)).data();
        inv = keep.emplace_back(std::move(r)).data();
    }
};

// Loads three pairs of convolutions, each with its own snake activation. The weights are square
// (ch to ch), so the block keeps the channel count. The result borrows its pointers from the model
// or from `rd`.
hiftk::resblock_weights load_resblock(const model_ctx & m, weight_reader & rd, const std::string & p, int kernel,
                                      int ch) {
    hiftk::resblock_weights r;
    r.k = kernel;
    for (int n = 0; n < 3; ++n) {
        const std::string a1 = p + "/activations1/" + idx(n) + "/alpha", a2 = p + "/activations2/" + idx(n) + "/alpha";
        find_tensor_shaped(m, a1, {ch});
        find_tensor_shaped(m, a2, {ch});
        ggml_tensor * w1 = find_tensor_shaped(m, p + "/convs1/" + idx(n) + "/weight", {kernel, ch, ch});
        ggml_tensor * b1 = find_tensor_shaped(m, p + "/convs1/" + idx(n) + "/bias", {ch});
        ggml_tensor * w2 = find_tensor_shaped(m, p + "/convs2/" + idx(n) + "/weight", {kernel, ch, ch});
        ggml_tensor * b2 = find_tensor_shaped(m, p + "/convs2/" + idx(n) + "/bias", {ch});
        rd.snake(a1, ch, r.a1[n], r.inv1[n]);
        rd.snake(a2, ch, r.a2[n], r.inv2[n]);
        r.c1[n] = rd.conv(w1, b1);
        r.c2[n] = rd.conv(w2, b2);
    }
    return r;
}

struct hift_stage_w {
    hiftk::conv_weights up, src;
    int width;
    hiftk::resblock_weights source_block;
    hiftk::resblock_weights blocks[3];
};

struct hift_weights {
    hiftk::conv_weights pre, post;
    int width0;
    hift_stage_w stage[3];
};

// Looks up every generator tensor and checks that the shapes chain from the mel to the
// 18 output channels for T mel frames, before anything is computed.
hift_weights load_hift_weights(const model_ctx & m, weight_reader & rd, int T) {
    hift_weights w;
    ggml_tensor * pre_w = find_tensor(m, "hift/conv_pre/weight");
    // The width is read from the tensor itself, so the check that follows really tests the kernel
    // of 7 and the 80 inputs.
    w.width0 = int(pre_w->ne[2]);
    find_tensor_shaped(m, "hift/conv_pre/weight", {7, kMel, w.width0});
    w.pre = rd.conv(pre_w, find_tensor_shaped(m, "hift/conv_pre/bias", {w.width0}));
    int width = w.width0;
    int64_t frames = T;
    const int64_t F = 120 * int64_t(T) + 1;
    for (int i = 0; i < 3; ++i) {
        hift_stage_w & s = w.stage[i];
        const hift_stage_layout & L = kStages[i];
        ggml_tensor * up_w = find_tensor(m, "hift/ups/" + idx(i) + "/weight");
        s.width = int(up_w->ne[1]);
        const int64_t k = up_w->ne[0];
        find_tensor_shaped(m, "hift/ups/" + idx(i) + "/weight", {k, s.width, width});
        // A transposed convolution yields (n - 1) * rate + k frames, and cutting (k - rate) / 2
        // from both ends leaves n * rate. That needs k - rate to be even and not negative. With
        // rate 8, k = 16 and n = 10, 88 frames less 4 at each end leave 80.
        if (k < L.rate || (k - L.rate) % 2 != 0)
            throw std::runtime_error("tensor hift/ups/" + idx(i) + "/weight has kernel " + std::to_string(k) +
                                     ", which does not fit upsampling by " + std::to_string(L.rate));
        s.up = rd.conv(up_w, find_tensor_shaped(m, "hift/ups/" + idx(i) + "/bias", {s.width}), true);
        // For T = 10 the stages have 80, 400 and 1201 frames; the extra one in the last stage
        // makes the count equal F.
        frames = frames * L.rate + (i == 2 ? 1 : 0);
        ggml_tensor * src_w = find_tensor(m, "hift/source_downs/" + idx(i) + "/weight");
        const int64_t ks = src_w->ne[0];
        find_tensor_shaped(m, "hift/source_downs/" + idx(i) + "/weight", {ks, kSpecChannels, s.width});
        ggml_tensor * src_b = find_tensor_shaped(m, "hift/source_downs/" + idx(i) + "/bias", {s.width});
        // The projected spectrum is added to the stage frame by frame, so the lengths must agree
        // exactly. In stage 0 with T = 10, a kernel of 30 gives (1201 + 14 - 29 - 1) / 15 + 1 =
        // 80, which is accepted.
        if (ks < 1 || conv_out_len(F, ks, L.source_stride, L.source_pad, 1) != frames)
            throw std::runtime_error("tensor hift/source_downs/" + idx(i) + "/weight has kernel " + std::to_string(ks) +
                                     ", which does not give the stage's frame count");
        s.src = rd.conv(src_w, src_b);
        s.source_block = load_resblock(m, rd, "hift/source_resblocks/" + idx(i), L.source_block_kernel, s.width);
        for (int j = 0; j < 3; ++j)
            s.blocks[j] = load_resblock(m, rd, "hift/resblocks/" + idx(3 * i + j), kBlockKernels[j], s.width);
        width = s.width;
    }
    w.post = rd.conv(find_tensor_shaped(m, "hift/conv_post/weight", {7, width, kSpecChannels}),
                     find_tensor_shaped(m, "hift/conv_post/bias", {kSpecChannels}));
    return w;
}

// Analysis (sign -1, scale 1) kernel of 18 channels of 16 taps.
std::vector<float> analysis_kernel() {
    std::vector<float> k(size_t(kHiftFft) * kSpecChannels);
    for (int b = 0; b < kHiftBins; ++b)
        for (int n = 0; n < kHiftFft; ++n) {
            const double ang = 2.0 * M_PI * b * n / kHiftFft;
            const double w = hift_window(n);
            // Cosine rows fill channels 0 to 8 and negated sine rows 9 to 17, so the convolution
            // delivers the real parts first and the imaginary parts after them.
            k[size_t(b * kHiftFft + n)] = float(w * std::cos(ang));
            k[size_t((kHiftBins + b) * kHiftFft + n)] = float(-w * std::sin(ang));
        }
    return k;
}

// The vocoder's activations, kept by each thread between calls; more than this is given
// back after a call.
constexpr size_t kKeptScratch = size_t(256) << 20;

hiftk::workspace & hift_workspace() {
    // One workspace per thread lets calls on different threads run without sharing rows. Calls on
    // the same thread reuse the slots, so an activation must not be kept past the function that
    // obtained it.
    thread_local hiftk::workspace ws;
    return ws;
}

// Slots of the workspace.
enum : int {
    kSlotMel,
    kSlotSpec,
    kSlotXa,
    kSlotXb,
    kSlotSum,
    kSlotRun,
    kSlotSnakeIn,
    kSlotSnakeMid,
    kSlotPost,
    // These two must stay adjacent: run_f0_predictor picks between them by adding 0 or 1 to the
    // first.
    kSlotF0a,
    kSlotF0b,
    kSlotStft,
    kSlotStftOut
};

void copy_rows(const std::vector<float> & src, const hiftk::act & a) {
    // Rows go one at a time through row(c), so nothing here relies on them being adjacent in
    // memory. The source must hold channels * length values, which the callers check beforehand.
    for (int64_t c = 0; c < a.channels; ++c)
        std::memcpy(a.row(c), src.data() + size_t(c) * size_t(a.length), size_t(a.length) * sizeof(float));
}

std::vector<float> read_rows(const hiftk::act & a) {
    std::vector<float> out(size_t(a.channels) * size_t(a.length));
    for (int64_t c = 0; c < a.channels; ++c)
        std::memcpy(out.data() + size_t(c) * size_t(a.length), a.row(c), size_t(a.length) * sizeof(float));
    return out;
}

}  // namespace

// Periodic Hann window: dividing by the full length of 16 gives 0 at n = 0, 0.5 at n = 4 and 1 at
// n = 8, with no second zero at n = 15.
float hift_window(int n) { return float(0.5 - 0.5 * std::cos(2.0 * M_PI * n / kHiftFft)); }

std::vector<float> run_f0_predictor(const model_ctx & model, const std::vector<float> & mel, int T) {
    if (T <= 0) return {};
    if (mel.size() != size_t(kMel) * size_t(T))
        throw std::runtime_error("run_f0_predictor: expected " + std::to_string(kMel * int64_t(T)) +
                                 " mel values, got " + std::to_string(mel.size()));
    ggml_tensor * w0 = find_tensor(model, "hift/f0_predictor/condnet/0/weight");
    const int64_t D = w0->ne[2];
    weight_reader rd{model, {}};
    std::vector<hiftk::conv_weights> convs;
    // The five convolutions carry even numbers, 0 to 8. The first takes the 80 mel bands and the
    // others D channels; kernel 3 with padding 1 keeps T frames.
    for (int c = 0; c <= 8; c += 2) {
        const std::string p = "hift/f0_predictor/condnet/" + idx(c);
        convs.push_back(rd.conv(find_tensor_shaped(model, p + "/weight", {3, c == 0 ? kMel : D, D}),
                                find_tensor_shaped(model, p + "/bias", {D})));
    }
    // The classifier as a one-tap convolution of D inputs to one output.
    hiftk::conv_weights cls = rd.conv(find_tensor_shaped(model, "hift/f0_predictor/classifier/weight", {D, 1}),
                                      find_tensor_shaped(model, "hift/f0_predictor/classifier/bias", {1}));
    // The (D, 1) matrix was read as a kernel of D taps with one input; these lines turn it into
    // one tap over D inputs without touching the data.
    cls.k = 1;
    cls.ci = int(D);
    cls.co = 1;

    hiftk::workspace & ws = hift_workspace();
    hiftk::act x = ws.get(kSlotMel, kMel, T);
    copy_rows(mel, x);
    const hiftk::post_op elu{hiftk::post_op::elu};
    for (size_t i = 0; i < convs.size(); ++i) {
        // Alternating two slots keeps a convolution from overwriting the input it is still
        // reading.
        const hiftk::act y = ws.get(i % 2 == 0 ? kSlotF0a : kSlotF0b, D, T);
        hiftk::conv1d(x, convs[i], 1, 1, 1, elu, y, g_n_threads);
        x = y;
    }
    // The last of the five convolutions wrote the first f0 slot, so an odd count selects the
    // second one here.
    const hiftk::act out = ws.get(kSlotF0a + (convs.size() % 2 == 0 ? 0 : 1), 1, T);
    hiftk::conv1d(x, cls, 1, 0, 1, hiftk::post_op{hiftk::post_op::abs}, out, g_n_threads);
    std::vector<float> f0 = read_rows(out);
    ws.trim(kKeptScratch);
    return f0;
}

std::vector<float> sinegen_source(const std::vector<float> & f0, int sample_rate, const std::vector<float> & merge_weights,
                                  float merge_bias, uint32_t seed) {
    if (merge_weights.size() != size_t(kHarmonics))
        throw std::runtime_error("sinegen_source: expected 9 merge weights, got " + std::to_string(merge_weights.size()));
    if (sample_rate <= 0) throw std::runtime_error("sinegen_source: sample rate must be positive");
    // The same seed and input repeat the same noise, provided the draws keep their order: eight
    // phases first, then one normal value per harmonic and sample. An added or moved draw changes
    // the values after it.
    std::mt19937 gen(seed);
    const float kTwoPow32 = 2.3283064365386963e-10f;  // 2^-32
    // The range includes 1: the largest 32-bit values round up to 2^32 when converted to float.
    const auto uniform = [&] { return float(gen()) * kTwoPow32; };
    float phase[kHarmonics] = {0.0f};
    for (int h = 1; h < kHarmonics; ++h) phase[h] = uniform() * 6.2831855f + (-3.1415927f);
    bool have_spare = false;
    float spare = 0.0f;
    // Marsaglia's polar method makes two normal values per accepted point and keeps the second for
    // the next call. A q of 0 is rejected because its logarithm is infinite. For u = v = 0.5, q is
    // 0.5, m is about 1.665 and both values are about 0.833.
    const auto normal = [&]() -> float {
        if (have_spare) {
            have_spare = false;
            return spare;
        }
        float u, v, q;
        do {
            u = 2.0f * uniform() - 1.0f;
            v = 2.0f * uniform() - 1.0f;
            q = u * u + v * v;
        } while (!(q > 0.0f && q <= 1.0f));
        const float m = std::sqrt(-2.0f * std::log(q) / q);
        spare = v * m;
        have_spare = true;
        return u * m;
    };
    double acc[kHarmonics] = {0.0};
    const size_t N = f0.size();
    std::vector<float> comp(N * kHarmonics);
    const double two_pi = 2.0 * M_PI;
    for (size_t j = 0; j < N; ++j) {
        const float p = f0[j];
        const bool voiced = p > 10.0f;
        const float gate = voiced ? 1.0f : 0.0f;
        const float amp = voiced ? 0.003f : 0.0333333351f;
        for (int h = 0; h < kHarmonics; ++h) {
            // Counts cycles in double precision and advances before the sine is taken. At 240 Hz
            // and 24000 samples per second the first harmonic moves 0.01 cycle per sample and the
            // ninth 0.09. Using just the fraction below keeps the angle accurate however long the
            // signal is.
            acc[h] += double(h + 1) * double(p) / double(sample_rate);
            const float theta = float(two_pi * (acc[h] - std::floor(acc[h])));
            const float y = std::sin(theta + phase[h]);
            // Drawn for unvoiced samples too, so the voicing decision does not shift the random
            // sequence. With the gate at 0 such a sample is pure noise, about eleven times
            // stronger than the noise under a voiced one.
            const float n = normal();
            comp[j * kHarmonics + size_t(h)] = 0.1f * y * gate + amp * n;
        }
    }
    std::vector<float> out(N);
    for (size_t j = 0; j < N; ++j) {
        float s = merge_weights[0] * comp[j * kHarmonics] + merge_bias;
        for (int h = 1; h < kHarmonics; ++h) s += merge_weights[size_t(h)] * comp[j * kHarmonics + size_t(h)];
        // Bounds the weighted sum of the harmonics to the range -1 to 1.
        out[j] = std::tanh(s);
    }
    return out;
}

std::vector<float> run_stft(const model_ctx & model, const std::vector<float> & excitation) {
    (void)model;
    const int64_t N = int64_t(excitation.size());
    // The mirroring below reads samples 8 and N - 9, so a shorter signal would be read out of
    // bounds.
    if (N < 10) throw std::runtime_error("run_stft: the excitation needs at least 10 samples, got " + std::to_string(N));
    hiftk::workspace & ws = hift_workspace();
    // Centred frames: the signal mirrored by 8 samples at each end.
    const int half = kHiftFft / 2;
    const hiftk::act padded = ws.get(kSlotStft, 1, N + kHiftFft);
    float * p = padded.row(0);
    std::memcpy(p + half, excitation.data(), size_t(N) * sizeof(float));
    for (int i = 1; i <= half; ++i) {
        // The edge sample is not repeated: sample 1 lands just before sample 0, and sample N - 2
        // just after sample N - 1.
        p[half - i] = excitation[size_t(i)];
        p[half + N - 1 + i] = excitation[size_t(N - 1 - i)];
    }
    const std::vector<float> k = analysis_kernel();
    hiftk::conv_weights w;
    w.w = k.data();
    w.k = kHiftFft;
    w.ci = 1;
    w.co = kSpecChannels;
    // Padding adds 16 samples and the 16-tap kernel takes them back, which leaves N / hop + 1
    // frames. The convolution itself therefore pads nothing.
    const hiftk::act out = ws.get(kSlotStftOut, kSpecChannels, N / kHiftHop + 1);
    hiftk::conv1d(padded, w, kHiftHop, 0, 1, hiftk::post_op{}, out, g_n_threads);
    std::vector<float> spec = read_rows(out);
    ws.trim(kKeptScratch);
    return spec;
}

std::vector<float> run_hift_decode(const model_ctx & model, const std::vector<float> & mel, int T,
                                   const std::vector<float> & spectrum, int F) {
    if (T <= 0) return {};
    if (int64_t(F) != 120 * int64_t(T) + 1)
        throw std::runtime_error("run_hift_decode: " + std::to_string(F) + " spectrum frames for " + std::to_string(T) +
                                 " mel frames, expected " + std::to_string(120 * int64_t(T) + 1));
    if (mel.size() != size_t(kMel) * size_t(T) || spectrum.size() != size_t(kSpecChannels) * size_t(F))
        throw std::runtime_error("run_hift_decode: expected " + std::to_string(kMel * int64_t(T)) + " mel and " +
                                 std::to_string(kSpecChannels * int64_t(F)) + " spectrum values, got " +
                                 std::to_string(mel.size()) + " and " + std::to_string(spectrum.size()));
    weight_reader rd{model, {}};
    // Loading comes before the workspace is used, so a bad shape throws before any activation is
    // computed. `rd` stays in scope to the end because `w` points into it.
    const hift_weights w = load_hift_weights(model, rd, T);
    const int nt = g_n_threads;
    hiftk::workspace & ws = hift_workspace();

    const hiftk::act mel_in = ws.get(kSlotMel, kMel, T);
    copy_rows(mel, mel_in);
    const hiftk::act s_in = ws.get(kSlotSpec, kSpecChannels, F);
    copy_rows(spectrum, s_in);

    // Every stage starts with a leaky ReLU of slope 0.1, applied where its input is made.
    const hiftk::post_op leaky01{hiftk::post_op::leaky, 0.1f};
    hiftk::act x = ws.get(kSlotXa, w.width0, T);
    hiftk::conv1d(mel_in, w.pre, 1, 3, 1, leaky01, x, nt);
    int64_t frames = T;
    for (int i = 0; i < 3; ++i) {
        const hift_stage_w & s = w.stage[i];
        const hift_stage_layout & L = kStages[i];
        const int ch = s.width;
        // Has to follow the same formula as load_hift_weights, which checked the source
        // projections against these counts.
        frames = frames * L.rate + (i == 2 ? 1 : 0);
        // Upsampled: the transposed convolution less (kernel - rate) / 2 frames at each end;
        // the last stage gains one mirrored frame in front.
        const hiftk::act X = ws.get(i % 2 == 0 ? kSlotXb : kSlotXa, ch, frames);
        hiftk::conv_transpose1d(x, s.up, L.rate, (s.up.k - L.rate) / 2, hiftk::post_op{}, X, i == 2 ? 1 : 0, nt);
        // The upsampled frames start at index 1 here, so copying index 2 to index 0 mirrors the
        // signal around its first real frame.
        if (i == 2)
            for (int64_t c = 0; c < ch; ++c) X.row(c)[0] = X.row(c)[2];
        const hiftk::act sum = ws.get(kSlotSum, ch, frames), run = ws.get(kSlotRun, ch, frames);
        const hiftk::act sin_in = ws.get(kSlotSnakeIn, ch, frames), sin_mid = ws.get(kSlotSnakeMid, ch, frames);
        // The excitation's projection (held in `sum` until the blocks need it) through its
        // residual block, added to x.
        hiftk::conv1d(s_in, s.src, L.source_stride, L.source_pad, 1, hiftk::post_op{}, sum, nt);
        // This must finish before the three blocks below, which read X with the excitation already
        // added and reuse `sum`, `run` and both snake buffers.
        hiftk::resblock(sum, s.source_block, {hiftk::resblock_target::add, X, X}, run, sin_in, sin_mid, nt);
        // The mean of the three blocks, with the next stage's leaky ReLU (0.01 before the
        // output convolution), written over x once the last block no longer reads it.
        hiftk::resblock(X, s.blocks[0], {hiftk::resblock_target::set, sum, sum}, run, sin_in, sin_mid, nt);
        // The order of the targets matters: the first block overwrites the old projection in
        // `sum`, the second adds to it, and the third completes the mean.
        hiftk::resblock(X, s.blocks[1], {hiftk::resblock_target::accumulate, sum, sum}, run, sin_in, sin_mid, nt);
        hiftk::resblock(X, s.blocks[2], {hiftk::resblock_target::average, sum, X, i < 2 ? 0.1f : 0.01f}, run, sin_in,
                        sin_mid, nt);
        x = X;
    }
    const hiftk::act post = ws.get(kSlotPost, kSpecChannels, F);
    // Kernel 7 with padding 3 keeps the length, and after the last stage x has F frames, so `post`
    // matches the spectrum's 18 by F shape.
    hiftk::conv1d(x, w.post, 1, 3, 1, hiftk::post_op{}, post, nt);
    std::vector<float> wav = hiftk::istft(post, nt);
    ws.trim(kKeptScratch);
    return wav;
}

}  // namespace zov_uri::chatterbox
