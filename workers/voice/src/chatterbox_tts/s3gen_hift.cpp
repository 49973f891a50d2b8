#include "chatterbox_tts/s3gen_hift.h"

#include "chatterbox_tts/s3gen_graph.h"

#include <cmath>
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
constexpr hift_stage_layout kStages[3] = {{8, 15, 7, 7}, {5, 3, 1, 7}, {3, 1, 0, 11}};
constexpr int kBlockKernels[3] = {3, 7, 11};
constexpr int kDilations[3] = {1, 3, 5};

std::string idx(int i) { return std::to_string(i); }

struct snake_pair {
    ggml_tensor * alpha;
    std::string inv_name;
};

struct resblock_dilation {
    snake_pair a1, a2;
    ggml_tensor *w1, *b1, *w2, *b2;
};

struct resblock_w {
    int kernel;
    resblock_dilation d[3];
};

struct hift_stage_w {
    ggml_tensor *up_w, *up_b, *src_w, *src_b;
    int width;
    resblock_w source_block;
    resblock_w blocks[3];
};

struct hift_weights {
    ggml_tensor *pre_w, *pre_b, *post_w, *post_b;
    int width0;
    hift_stage_w stage[3];
    std::vector<snake_pair> snakes;
};

resblock_w load_resblock(const model_ctx & m, const std::string & p, int kernel, int ch, std::vector<snake_pair> & snakes) {
    resblock_w r;
    r.kernel = kernel;
    for (int n = 0; n < 3; ++n) {
        resblock_dilation & d = r.d[n];
        const std::string a1 = p + "/activations1/" + idx(n) + "/alpha", a2 = p + "/activations2/" + idx(n) + "/alpha";
        d.a1 = {find_tensor_shaped(m, a1, {ch}), "inv_" + a1};
        d.a2 = {find_tensor_shaped(m, a2, {ch}), "inv_" + a2};
        d.w1 = find_tensor_shaped(m, p + "/convs1/" + idx(n) + "/weight", {kernel, ch, ch});
        d.b1 = find_tensor_shaped(m, p + "/convs1/" + idx(n) + "/bias", {ch});
        d.w2 = find_tensor_shaped(m, p + "/convs2/" + idx(n) + "/weight", {kernel, ch, ch});
        d.b2 = find_tensor_shaped(m, p + "/convs2/" + idx(n) + "/bias", {ch});
        snakes.push_back(d.a1);
        snakes.push_back(d.a2);
    }
    return r;
}

// Looks up every generator tensor and checks that the shapes chain from the mel to the
// 18 output channels for T mel frames, before any graph is built.
hift_weights load_hift_weights(const model_ctx & m, int T) {
    hift_weights w;
    w.pre_w = find_tensor(m, "hift/conv_pre/weight");
    w.width0 = int(w.pre_w->ne[2]);
    find_tensor_shaped(m, "hift/conv_pre/weight", {7, kMel, w.width0});
    w.pre_b = find_tensor_shaped(m, "hift/conv_pre/bias", {w.width0});
    int width = w.width0;
    int64_t frames = T;
    const int64_t F = 120 * int64_t(T) + 1;
    for (int i = 0; i < 3; ++i) {
        hift_stage_w & s = w.stage[i];
        const hift_stage_layout & L = kStages[i];
        s.up_w = find_tensor(m, "hift/ups/" + idx(i) + "/weight");
        s.width = int(s.up_w->ne[1]);
        const int64_t k = s.up_w->ne[0];
        find_tensor_shaped(m, "hift/ups/" + idx(i) + "/weight", {k, s.width, width});
        if (k < L.rate || (k - L.rate) % 2 != 0)
            throw std::runtime_error("tensor hift/ups/" + idx(i) + "/weight has kernel " + std::to_string(k) +
                                     ", which does not fit upsampling by " + std::to_string(L.rate));
        s.up_b = find_tensor_shaped(m, "hift/ups/" + idx(i) + "/bias", {s.width});
        frames = frames * L.rate + (i == 2 ? 1 : 0);
        s.src_w = find_tensor(m, "hift/source_downs/" + idx(i) + "/weight");
        const int64_t ks = s.src_w->ne[0];
        find_tensor_shaped(m, "hift/source_downs/" + idx(i) + "/weight", {ks, kSpecChannels, s.width});
        s.src_b = find_tensor_shaped(m, "hift/source_downs/" + idx(i) + "/bias", {s.width});
        if (ks < 1 || conv_out_len(F, ks, L.source_stride, L.source_pad, 1) != frames)
            throw std::runtime_error("tensor hift/source_downs/" + idx(i) + "/weight has kernel " + std::to_string(ks) +
                                     ", which does not give the stage's frame count");
        s.source_block = load_resblock(m, "hift/source_resblocks/" + idx(i), L.source_block_kernel, s.width, w.snakes);
        for (int j = 0; j < 3; ++j)
            s.blocks[j] = load_resblock(m, "hift/resblocks/" + idx(3 * i + j), kBlockKernels[j], s.width, w.snakes);
        width = s.width;
    }
    w.post_w = find_tensor_shaped(m, "hift/conv_post/weight", {7, width, kSpecChannels});
    w.post_b = find_tensor_shaped(m, "hift/conv_post/bias", {kSpecChannels});
    return w;
}

ggml_tensor * snake(ggml_context * ctx, ggml_tensor * x, const snake_pair & s, ggml_tensor * inv) {
    const int64_t ch = ggml_nelements(s.alpha);
    ggml_tensor * ax = ggml_mul(ctx, x, ggml_reshape_2d(ctx, s.alpha, 1, ch));
    ggml_tensor * s2 = ggml_sqr(ctx, ggml_sin(ctx, ax));
    return ggml_add(ctx, x, ggml_mul(ctx, s2, ggml_reshape_2d(ctx, inv, 1, ch)));
}

ggml_tensor * resblock(s3gen_graph & g, ggml_tensor * x, const resblock_w & r) {
    ggml_context * ctx = g.ctx();
    for (int n = 0; n < 3; ++n) {
        const resblock_dilation & d = r.d[n];
        const int dil = kDilations[n];
        ggml_tensor * t = snake(ctx, x, d.a1, g.input(d.a1.inv_name.c_str(), ggml_nelements(d.a1.alpha)));
        t = s3gen_conv1d(ctx, t, d.w1, d.b1, 1, (r.kernel - 1) * dil / 2, dil);
        t = snake(ctx, t, d.a2, g.input(d.a2.inv_name.c_str(), ggml_nelements(d.a2.alpha)));
        t = s3gen_conv1d(ctx, t, d.w2, d.b2, 1, (r.kernel - 1) / 2, 1);
        x = ggml_add(ctx, x, t);
    }
    return x;
}

std::vector<float> hann16() {
    std::vector<float> w(kHiftFft);
    for (int n = 0; n < kHiftFft; ++n) w[size_t(n)] = hift_window(n);
    return w;
}

// Analysis (sign -1, scale 1) or synthesis (onesided weights a_k / 16) kernel of 18
// channels of 16 taps.
std::vector<float> dft_kernel(bool synthesis) {
    const std::vector<float> w = hann16();
    std::vector<float> k(size_t(kHiftFft) * kSpecChannels);
    for (int b = 0; b < kHiftBins; ++b) {
        const double a = synthesis ? ((b == 0 || b == kHiftBins - 1) ? 1.0 : 2.0) / kHiftFft : 1.0;
        for (int n = 0; n < kHiftFft; ++n) {
            const double ang = 2.0 * M_PI * b * n / kHiftFft;
            k[size_t(b * kHiftFft + n)] = float(a * w[size_t(n)] * std::cos(ang));
            k[size_t((kHiftBins + b) * kHiftFft + n)] = float(-a * w[size_t(n)] * std::sin(ang));
        }
    }
    return k;
}

s3gen_arena & hift_arena() {
    thread_local s3gen_arena buf;
    return buf;
}

}  // namespace

float hift_window(int n) { return float(0.5 - 0.5 * std::cos(2.0 * M_PI * n / kHiftFft)); }

std::vector<float> run_f0_predictor(const model_ctx & model, const std::vector<float> & mel, int T) {
    if (T <= 0) return {};
    ggml_tensor * w0 = find_tensor(model, "hift/f0_predictor/condnet/0/weight");
    const int64_t D = w0->ne[2];
    std::vector<ggml_tensor *> ws, bs;
    for (int c = 0; c <= 8; c += 2) {
        const std::string p = "hift/f0_predictor/condnet/" + idx(c);
        ws.push_back(find_tensor_shaped(model, p + "/weight", {3, c == 0 ? kMel : D, D}));
        bs.push_back(find_tensor_shaped(model, p + "/bias", {D}));
    }
    ggml_tensor * cw = find_tensor_shaped(model, "hift/f0_predictor/classifier/weight", {D, 1});
    ggml_tensor * cb = find_tensor_shaped(model, "hift/f0_predictor/classifier/bias", {1});

    s3gen_arena arena;
    s3gen_graph g(arena, 8u << 20, 1024);
    ggml_context * ctx = g.ctx();
    ggml_tensor * x = g.input("mel_in", T, kMel);
    for (size_t i = 0; i < ws.size(); ++i) x = ggml_elu(ctx, s3gen_conv1d(ctx, x, ws[i], bs[i], 1, 1, 1));
    ggml_tensor * y = ggml_add(ctx, ggml_mul_mat(ctx, cw, ggml_cont(ctx, ggml_transpose(ctx, x))), cb);
    g.output(ggml_reshape_1d(ctx, ggml_abs(ctx, y), T), "out");
    g.allocate(model);
    g.set("mel_in", mel);
    g.compute(model);
    return g.read("out");
}

std::vector<float> sinegen_source(const std::vector<float> & f0, int sample_rate, const std::vector<float> & merge_weights,
                                  float merge_bias, uint32_t seed) {
    if (merge_weights.size() != size_t(kHarmonics))
        throw std::runtime_error("sinegen_source: expected 9 merge weights, got " + std::to_string(merge_weights.size()));
    if (sample_rate <= 0) throw std::runtime_error("sinegen_source: sample rate must be positive");
    std::mt19937 gen(seed);
    const float kTwoPow32 = 2.3283064365386963e-10f;  // 2^-32
    const auto uniform = [&] { return float(gen()) * kTwoPow32; };
    float phase[kHarmonics] = {0.0f};
    for (int h = 1; h < kHarmonics; ++h) phase[h] = uniform() * 6.2831855f + (-3.1415927f);
    bool have_spare = false;
    float spare = 0.0f;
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
            acc[h] += double(h + 1) * double(p) / double(sample_rate);
            const float theta = float(two_pi * (acc[h] - std::floor(acc[h])));
            const float y = std::sin(theta + phase[h]);
            const float n = normal();
            comp[j * kHarmonics + size_t(h)] = 0.1f * y * gate + amp * n;
        }
    }
    std::vector<float> out(N);
    for (size_t j = 0; j < N; ++j) {
        float s = merge_weights[0] * comp[j * kHarmonics] + merge_bias;
        for (int h = 1; h < kHarmonics; ++h) s += merge_weights[size_t(h)] * comp[j * kHarmonics + size_t(h)];
        out[j] = std::tanh(s);
    }
    return out;
}

std::vector<float> run_stft(const model_ctx & model, const std::vector<float> & excitation) {
    const int64_t N = int64_t(excitation.size());
    if (N < 10) throw std::runtime_error("run_stft: the excitation needs at least 10 samples, got " + std::to_string(N));
    s3gen_arena arena;
    s3gen_graph g(arena, 4u << 20, 8192);
    ggml_context * ctx = g.ctx();
    ggml_tensor * s = g.input("s", N, 1);
    ggml_tensor * k = g.input("k", kHiftFft, 1, kSpecChannels);
    ggml_tensor * padded = ggml_pad_reflect_1d(ctx, s, kHiftFft / 2, kHiftFft / 2);
    g.output(s3gen_conv1d(ctx, padded, k, nullptr, kHiftHop, 0, 1), "out");
    g.allocate(model);
    g.set("s", excitation);
    g.set("k", dft_kernel(false));
    g.compute(model);
    return g.read("out");
}

std::vector<float> run_hift_decode(const model_ctx & model, const std::vector<float> & mel, int T,
                                   const std::vector<float> & spectrum, int F) {
    if (T <= 0) return {};
    if (int64_t(F) != 120 * int64_t(T) + 1)
        throw std::runtime_error("run_hift_decode: " + std::to_string(F) + " spectrum frames for " + std::to_string(T) +
                                 " mel frames, expected " + std::to_string(120 * int64_t(T) + 1));
    const hift_weights w = load_hift_weights(model, T);
    s3gen_graph g(hift_arena(), 64u << 20, 131072);
    ggml_context * ctx = g.ctx();
    ggml_tensor * mel_in = g.input("mel_in", T, kMel);
    ggml_tensor * s_in = g.input("s_in", F, kSpecChannels);

    ggml_tensor * x = s3gen_conv1d(ctx, mel_in, w.pre_w, w.pre_b, 1, 3, 1);
    for (int i = 0; i < 3; ++i) {
        const hift_stage_w & s = w.stage[i];
        const hift_stage_layout & L = kStages[i];
        x = ggml_leaky_relu(ctx, x, 0.1f, false);
        ggml_tensor * up = ggml_conv_transpose_1d(ctx, s.up_w, x, L.rate, 0, 1);
        const int64_t cut = (s.up_w->ne[0] - L.rate) / 2;
        const int64_t len = up->ne[0] - 2 * cut;
        up = ggml_view_2d(ctx, up, len, up->ne[1], up->nb[1], size_t(cut) * up->nb[0]);
        x = add_channel_bias(ctx, ggml_cont(ctx, up), s.up_b);
        if (i == 2) x = ggml_pad_reflect_1d(ctx, x, 1, 0);
        ggml_tensor * e = s3gen_conv1d(ctx, s_in, s.src_w, s.src_b, L.source_stride, L.source_pad, 1);
        e = resblock(g, e, s.source_block);
        x = ggml_add(ctx, x, e);
        ggml_tensor * y = resblock(g, x, s.blocks[0]);
        y = ggml_add(ctx, y, resblock(g, x, s.blocks[1]));
        y = ggml_add(ctx, y, resblock(g, x, s.blocks[2]));
        x = ggml_scale(ctx, y, 0.33333334f);
    }
    x = ggml_leaky_relu(ctx, x, 0.01f, false);
    x = s3gen_conv1d(ctx, x, w.post_w, w.post_b, 1, 3, 1);  // (F, 18)

    const size_t half = size_t(kHiftBins) * x->nb[1];
    ggml_tensor * logmag = ggml_view_2d(ctx, x, F, kHiftBins, x->nb[1], 0);
    ggml_tensor * phase_in = ggml_view_2d(ctx, x, F, kHiftBins, x->nb[1], half);
    ggml_tensor * mag = ggml_exp(ctx, ggml_clamp(ctx, logmag, -1e6f, 100.0f));
    ggml_tensor * ph = ggml_sin(ctx, phase_in);
    ggml_tensor * re = ggml_mul(ctx, mag, ggml_cos(ctx, ph));
    ggml_tensor * im = ggml_mul(ctx, mag, ggml_sin(ctx, ph));
    ggml_tensor * spec = ggml_concat(ctx, re, im, 1);

    ggml_tensor * ik = g.input("istft_k", kHiftFft, 1, kSpecChannels);
    ggml_tensor * ola = ggml_conv_transpose_1d(ctx, ik, spec, kHiftHop, 0, 1);  // (4F + 12, 1)
    const int64_t n_ola = 4 * int64_t(F) + 12;
    ggml_tensor * wsum = g.input("w_sum", n_ola);
    ggml_tensor * y = ggml_div(ctx, ggml_reshape_1d(ctx, ola, n_ola), wsum);
    y = ggml_view_1d(ctx, y, 4 * int64_t(F) - 4, size_t(kHiftFft / 2) * sizeof(float));
    g.output(ggml_clamp(ctx, ggml_cont(ctx, y), -0.99f, 0.99f), "wav");

    g.allocate(model);
    g.set("mel_in", mel);
    g.set("s_in", spectrum);
    g.set("istft_k", dft_kernel(true));
    const std::vector<float> win = hann16();
    std::vector<float> envelope(size_t(n_ola), 0.0f);
    for (int64_t t = 0; t < F; ++t)
        for (int n = 0; n < kHiftFft; ++n) envelope[size_t(kHiftHop * t + n)] += win[size_t(n)] * win[size_t(n)];
    g.set("w_sum", envelope);
    for (const snake_pair & s : w.snakes) {
        const std::vector<float> alpha = tensor_f32(model, ggml_get_name(s.alpha));
        std::vector<float> inv(alpha.size());
        for (size_t c = 0; c < alpha.size(); ++c) inv[c] = 1.0f / (alpha[c] + 1e-9f);
        g.set(s.inv_name.c_str(), inv);
    }
    g.compute(model);
    return g.read("wav");
}

}  // namespace zov_uri::chatterbox
