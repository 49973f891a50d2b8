/*
 * The code rebuilds speech samples from tokens with plain loops over weights copied out of a GGUF
 * file. synthesize drives the path: flow_encoder turns tokens into mu, repeated estimator calls
 * move the noise towards a mel, f0_predictor and sine_source derive an excitation signal from that
 * mel, and hift_decode joins the mel with the signal's STFT to give the waveform. The smaller
 * functions are shared layers that take matrices and return new ones. The weights are passed as
 * const throughout and are the only data the stages have in common.
 */
#pragma once
// The S3Gen decoder written plainly in double precision from the file's weights, as the
// independent reference of the decoder tests. Activations are [channel][time].
#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace s3ref {

using vec = std::vector<double>;
using mat = std::vector<vec>;  // [channel][time]

struct weights {
    // Values by tensor name, flattened in file order, with the first dimension varying fastest.
    std::map<std::string, vec> w;
    // The four ggml dimensions under the same names; the layers use them to recover kernel and
    // channel counts.
    std::map<std::string, std::vector<int64_t>> ne;

    explicit weights(const std::string & path) {
        ggml_context * data = nullptr;
        // With no_alloc false, the call also creates the data context and reads the tensor
        // contents into it, so there are two contexts to free.
        gguf_context * g = gguf_init_from_file(path.c_str(), gguf_init_params{false, &data});
        if (!g) throw std::runtime_error("cannot read " + path);
        for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
            const ggml_tensor * t = ggml_get_tensor(data, gguf_get_tensor_name(g, i));
            vec & v = w[ggml_get_name(t)];
            // Values are copied out as doubles, which lets both contexts be freed at the end. F32
            // tensors are widened, and the other branch reads 32-bit integers, as the prompt
            // tokens need.
            for (int64_t j = 0; j < ggml_nelements(t); ++j)
                v.push_back(t->type == GGML_TYPE_F32 ? double(static_cast<const float *>(t->data)[j])
                                                     : double(static_cast<const int32_t *>(t->data)[j]));
            ne[ggml_get_name(t)] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
        }
        gguf_free(g);
        ggml_free(data);
    }
    // Both lookups throw std::out_of_range for an unknown name, so a misspelt weight stops the
    // test.
    const vec & at(const std::string & n) const { return w.at(n); }
    int64_t dim(const std::string & n, int d) const { return ne.at(n)[size_t(d)]; }
};

inline mat zeros(size_t c, size_t t) { return mat(c, vec(t, 0.0)); }

// Convolution with a (kernel, c_in, c_out) weight, symmetric zero padding.
inline mat conv1d(const weights & W, const std::string & wn, const std::string & bn, const mat & x, int stride, int pad,
                  int dil) {
    const vec & w = W.at(wn);
    const int64_t K = W.dim(wn, 0), Ci = W.dim(wn, 1), Co = W.dim(wn, 2);
    const int64_t L = int64_t(x[0].size());
    // The usual output length with integer division. For L = 10, K = 3, pad 1, dilation 1, stride
    // 1 gives (10 + 2 - 2 - 1) / 1 + 1 = 10 frames, and stride 3 gives 9 / 3 + 1 = 4.
    const int64_t Lo = (L + 2 * pad - dil * (K - 1) - 1) / stride + 1;
    mat y = zeros(size_t(Co), size_t(Lo));
    for (int64_t o = 0; o < Co; ++o)
        for (int64_t t = 0; t < Lo; ++t) {
            // An empty bias name leaves the sum starting at zero.
            double s = bn.empty() ? 0.0 : W.at(bn)[size_t(o)];
            for (int64_t i = 0; i < Ci; ++i)
                for (int64_t k = 0; k < K; ++k) {
                    // Position in the unpadded input. Positions outside 0..L-1 are skipped, which
                    // equals multiplying by zero padding.
                    const int64_t src = t * stride + k * dil - pad;
                    if (src >= 0 && src < L) s += w[size_t((o * Ci + i) * K + k)] * x[size_t(i)][size_t(src)];
                }
            y[size_t(o)][size_t(t)] = s;
        }
    return y;
}

// Transposed convolution with a (kernel, c_out, c_in) weight: (L - 1) stride + kernel frames.
inline mat conv_transpose1d(const weights & W, const std::string & wn, const mat & x, int stride) {
    const vec & w = W.at(wn);
    // The channel dimensions are swapped against conv1d: output channels come second and input
    // channels last.
    const int64_t K = W.dim(wn, 0), Co = W.dim(wn, 1), Ci = W.dim(wn, 2);
    const int64_t L = int64_t(x[0].size());
    mat y = zeros(size_t(Co), size_t((L - 1) * stride + K));
    // Each input frame spreads a scaled kernel over the output, and overlaps add up. With stride 2
    // and K = 4, output frame 2 receives k = 2 from input frame 0 and k = 0 from input frame 1.
    for (int64_t i = 0; i < Ci; ++i)
        for (int64_t o = 0; o < Co; ++o)
            for (int64_t t = 0; t < L; ++t)
                for (int64_t k = 0; k < K; ++k)
                    y[size_t(o)][size_t(t * stride + k)] += w[size_t((i * Co + o) * K + k)] * x[size_t(i)][size_t(t)];
    return y;
}

// The size of a rules the loops, so b needs at least as many channels and frames.
inline mat add(mat a, const mat & b) {
    for (size_t c = 0; c < a.size(); ++c)
        for (size_t t = 0; t < a[c].size(); ++t) a[c][t] += b[c][t];
    return a;
}

inline mat leaky(mat a, double slope) {
    for (auto & r : a)
        for (double & v : r) v = v < 0 ? v * slope : v;
    return a;
}

// Dividing by 16 rather than 15 makes the window periodic: hann(0) is 0, hann(8) is 1, and
// hann(16) would be 0 again.
inline double hann(int n) { return 0.5 - 0.5 * std::cos(2.0 * M_PI * n / 16.0); }

// Centred STFT with reflection padding, periodic Hann window of 16, hop 4: [18][F].
inline mat stft(const vec & x) {
    const int64_t N = int64_t(x.size());
    vec p(size_t(N + 16));
    for (int64_t i = 0; i < N + 16; ++i) {
        // Eight samples are mirrored at each end without repeating the edge sample: i = 0 reads
        // x[8], and the first index past the end reads x[N - 2]. The mirror reaches x[8] and x[N -
        // 9], so N has to be at least 9.
        int64_t j = i - 8;
        if (j < 0) j = -j;
        if (j >= N) j = 2 * (N - 1) - j;
        p[size_t(i)] = x[size_t(j)];
    }
    // For N divisible by 4 the last frame starts at padded index N and ends at N + 15, exactly the
    // end of p.
    const int64_t F = N / 4 + 1;
    mat s = zeros(18, size_t(F));
    for (int64_t f = 0; f < F; ++f)
        for (int b = 0; b < 9; ++b) {
            double re = 0, im = 0;
            for (int n = 0; n < 16; ++n) {
                const double v = hann(n) * p[size_t(4 * f + n)];
                re += v * std::cos(2.0 * M_PI * b * n / 16.0);
                im -= v * std::sin(2.0 * M_PI * b * n / 16.0);
            }
            // Real parts fill rows 0 to 8 and imaginary parts rows 9 to 17. This order must match
            // what the source_downs convolutions take as input channels.
            s[size_t(b)][size_t(f)] = re;
            s[size_t(9 + b)][size_t(f)] = im;
        }
    return s;
}

// Inverse of the above: inverse real DFT of each frame, windowed overlap-add, division by
// the summed squared window, centre cut: 4 (F - 1) samples.
inline vec istft(const mat & re, const mat & im) {
    const int64_t F = int64_t(re[0].size());
    // The last frame starts at 4 (F - 1) and spans 16 samples, which makes 4F + 12.
    vec ola(size_t(4 * F + 12), 0.0), env(size_t(4 * F + 12), 0.0);
    for (int64_t f = 0; f < F; ++f)
        for (int n = 0; n < 16; ++n) {
            // Bins 0 and 8 have no mirrored partner, so they count once and their imaginary parts
            // are ignored. Bins 1 to 7 are doubled to stand for their conjugates. The factor for
            // bin 8 is cos(pi n), that is +1 or -1.
            double v = re[0][size_t(f)] + re[8][size_t(f)] * ((n % 2) ? -1.0 : 1.0);
            for (int k = 1; k < 8; ++k) {
                const double a = 2.0 * M_PI * k * n / 16.0;
                v += 2.0 * (re[size_t(k)][size_t(f)] * std::cos(a) - im[size_t(k)][size_t(f)] * std::sin(a));
            }
            ola[size_t(4 * f + n)] += v / 16.0 * hann(n);
            env[size_t(4 * f + n)] += hann(n) * hann(n);
        }
    vec out;
    // Cutting 8 samples at each side also avoids a division by zero, since hann(0) = 0 makes
    // env[0] zero.
    for (int64_t i = 8; i < 4 * F + 4; ++i) out.push_back(ola[size_t(i)] / env[size_t(i)]);
    return out;
}

inline mat snake(const mat & x, const vec & alpha) {
    mat y = x;
    for (size_t c = 0; c < x.size(); ++c)
        for (size_t t = 0; t < x[c].size(); ++t) {
            // Snake activation, x + sin^2(alpha x) / alpha, with one alpha per channel; the small
            // term keeps a zero alpha from dividing by zero.
            const double s = std::sin(alpha[c] * x[c][t]);
            y[c][t] = x[c][t] + s * s / (alpha[c] + 1e-9);
        }
    return y;
}

inline mat resblock(const weights & W, const std::string & P, int k, mat x) {
    const int dil[3] = {1, 3, 5};
    for (int n = 0; n < 3; ++n) {
        const std::string s = std::to_string(n);
        mat t = snake(x, W.at(P + "/activations1/" + s + "/alpha"));
        // For odd k this padding keeps the length, which the residual add relies on. With k = 3
        // and dilation 5 the pad is 5, and L + 10 - 10 frames remain.
        t = conv1d(W, P + "/convs1/" + s + "/weight", P + "/convs1/" + s + "/bias", t, 1, (k - 1) * dil[n] / 2, dil[n]);
        t = snake(t, W.at(P + "/activations2/" + s + "/alpha"));
        t = conv1d(W, P + "/convs2/" + s + "/weight", P + "/convs2/" + s + "/bias", t, 1, (k - 1) / 2, 1);
        x = add(x, t);
    }
    return x;
}

inline vec f0_predictor(const weights & W, const mat & mel) {
    mat x = mel;
    for (int c = 0; c <= 8; c += 2) {
        const std::string p = "hift/f0_predictor/condnet/" + std::to_string(c);
        // Padding 1 keeps the frame count for a kernel of 3, so there is one pitch value per mel
        // frame.
        x = conv1d(W, p + "/weight", p + "/bias", x, 1, 1, 1);
        // ELU with alpha 1; expm1 stays accurate for values near zero.
        for (auto & r : x)
            for (double & v : r) v = v > 0 ? v : std::expm1(v);
    }
    const vec & cw = W.at("hift/f0_predictor/classifier/weight");
    vec f0(x[0].size());
    for (size_t t = 0; t < f0.size(); ++t) {
        double s = W.at("hift/f0_predictor/classifier/bias")[0];
        for (size_t c = 0; c < x.size(); ++c) s += cw[c] * x[c][t];
        // The absolute value keeps the pitch from being negative.
        f0[t] = std::fabs(s);
    }
    return f0;
}

// The harmonic source; the random draws follow the same generator order as the worker.
inline vec sine_source(const vec & f0, int rate, const vec & wts, double b, uint32_t seed) {
    std::mt19937 gen(seed);
    // Dividing a 32-bit draw by 2^32 gives a value in [0, 1).
    const auto uni = [&] { return double(gen()) / 4294967296.0; };
    double phase[9] = {0};
    // The fundamental keeps phase 0 and uses no draw. The eight phase draws must come before any
    // noise, or every later value would shift.
    for (int h = 1; h < 9; ++h) phase[h] = uni() * 2.0 * M_PI - M_PI;
    bool spare_ok = false;
    double spare = 0;
    // Polar method for normal values: an accepted (u, v) pair gives two results, and the second is
    // kept for the next call. The number of generator draws therefore depends on rejections as
    // well as on calls.
    const auto normal = [&] {
        if (spare_ok) {
            spare_ok = false;
            return spare;
        }
        double u, v, q;
        do {
            u = 2 * uni() - 1;
            v = 2 * uni() - 1;
            // Points outside the unit circle are redrawn, as is q = 0, whose logarithm would be
            // infinite.
            q = u * u + v * v;
        } while (!(q > 0 && q <= 1));
        const double m = std::sqrt(-2 * std::log(q) / q);
        spare = v * m;
        spare_ok = true;
        return u * m;
    };
    double acc[9] = {0};
    vec out(f0.size());
    for (size_t j = 0; j < f0.size(); ++j) {
        const bool voiced = f0[j] > 10;
        double s = b;
        for (int h = 0; h < 9; ++h) {
            // Phase is summed in cycles, so a changing pitch leaves no jump. At 240 Hz and a rate
            // of 24000 the first harmonic advances 0.01 cycles per sample and the second 0.02.
            acc[h] += (h + 1) * f0[j] / rate;
            const double y = std::sin(2 * M_PI * (acc[h] - std::floor(acc[h])) + phase[h]);
            // Noise is drawn for unvoiced samples too, so the draw order does not depend on the
            // pitch.
            const double n = normal();
            // Voiced samples are a sine of amplitude 0.1 plus weak noise; unvoiced ones drop the
            // sine and use noise scaled by about 0.033.
            s += wts[size_t(h)] * (0.1 * y * (voiced ? 1 : 0) + (voiced ? 0.003 : 0.1 / 3) * n);
        }
        out[j] = std::tanh(s);
    }
    return out;
}

inline vec hift_decode(const weights & W, const mat & mel, const mat & spec) {
    // The rates multiply to 120, and the inverse STFT's hop of 4 makes 480 samples per mel frame.
    // The source strides bring the spectrogram down to the frame rate of each stage: 15 = 5 * 3
    // for the first, 3 for the second and 1 for the last.
    const int rate[3] = {8, 5, 3}, sstride[3] = {15, 3, 1}, spad[3] = {7, 1, 0}, sk[3] = {7, 7, 11}, bk[3] = {3, 7, 11};
    mat x = conv1d(W, "hift/conv_pre/weight", "hift/conv_pre/bias", mel, 1, 3, 1);
    for (int i = 0; i < 3; ++i) {
        const std::string s = std::to_string(i);
        x = leaky(x, 0.1);
        mat u = conv_transpose1d(W, "hift/ups/" + s + "/weight", x, rate[i]);
        // Trimming (kernel - rate) / 2 at each end leaves exactly rate times the input length when
        // the difference is even. A kernel of 16 at rate 8 has a cut of 4, and (L - 1) * 8 + 16 -
        // 8 = 8L.
        const size_t cut = size_t((W.dim("hift/ups/" + s + "/weight", 0) - rate[i]) / 2);
        const vec & ub = W.at("hift/ups/" + s + "/bias");
        x = zeros(u.size(), u[0].size() - 2 * cut);
        for (size_t c = 0; c < x.size(); ++c)
            for (size_t t = 0; t < x[c].size(); ++t) x[c][t] = u[c][t + cut] + ub[c];
        // One frame, a copy of frame 1, is put in front by reflection. The source of 480M samples
        // has 120M + 1 STFT frames, and the last stage needs the same count for the add below.
        if (i == 2)
            for (auto & r : x) r.insert(r.begin(), r[1]);
        mat e = conv1d(W, "hift/source_downs/" + s + "/weight", "hift/source_downs/" + s + "/bias", spec, sstride[i],
                       spad[i], 1);
        e = resblock(W, "hift/source_resblocks/" + s, sk[i], e);
        x = add(x, e);
        // The three blocks all read the same x, not each other's output, and their mean becomes
        // the stage's result.
        mat y = resblock(W, "hift/resblocks/" + std::to_string(3 * i), bk[0], x);
        y = add(y, resblock(W, "hift/resblocks/" + std::to_string(3 * i + 1), bk[1], x));
        y = add(y, resblock(W, "hift/resblocks/" + std::to_string(3 * i + 2), bk[2], x));
        for (auto & r : y)
            for (double & v : r) v *= 1.0 / 3.0;
        x = y;
    }
    x = leaky(x, 0.01);
    x = conv1d(W, "hift/conv_post/weight", "hift/conv_post/bias", x, 1, 3, 1);
    // The 18 output channels split into nine log magnitudes and nine phase inputs.
    mat re = zeros(9, x[0].size()), im = zeros(9, x[0].size());
    for (size_t b = 0; b < 9; ++b)
        for (size_t t = 0; t < x[0].size(); ++t) {
            // The upper clamp keeps exp finite; the phase is passed through a sine, so it stays
            // within -1 to 1 radian.
            const double mag = std::exp(std::clamp(x[b][t], -1e6, 100.0));
            const double ph = std::sin(x[9 + b][t]);
            re[b][t] = mag * std::cos(ph);
            im[b][t] = mag * std::sin(ph);
        }
    vec wav = istft(re, im);
    for (double & v : wav) v = std::clamp(v, -0.99, 0.99);
    return wav;
}

// [channels][T] from channel-major runs of T floats.
inline mat from_runs(const std::vector<float> & v, size_t channels) {
    // Values lie channel after channel here, while from_frames reads them frame after frame. The
    // size should be a multiple of the channel count, since the division drops a remainder.
    const size_t T = v.size() / channels;
    mat m = zeros(channels, T);
    for (size_t c = 0; c < channels; ++c)
        for (size_t t = 0; t < T; ++t) m[c][t] = v[c * T + t];
    return m;
}

inline double max_abs(const vec & v) {
    double m = 0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

// Largest difference relative to the reference's largest magnitude; infinite when the
// lengths differ.
inline double rel_err(const std::vector<float> & got, const vec & want) {
    if (got.size() != want.size()) return INFINITY;
    double d = 0;
    for (size_t i = 0; i < got.size(); ++i) d = std::max(d, std::fabs(double(got[i]) - want[i]));
    // The floor of 1e-12 avoids dividing by zero for an all-zero reference. A largest difference
    // of 0.001 against a peak of 0.5 gives 0.002.
    return d / std::max(1e-12, max_abs(want));
}


// y = W x + b for a (in, out) weight; x is [in][time].
inline mat linear(const weights & W, const std::string & wn, const std::string & bn, const mat & x) {
    const vec & w = W.at(wn);
    // The output size follows from the weight's element count, so x must have exactly the input
    // width the weight was made for.
    const size_t in = x.size(), out = w.size() / in, T = x[0].size();
    mat y = zeros(out, T);
    for (size_t o = 0; o < out; ++o)
        for (size_t t = 0; t < T; ++t) {
            double s = bn.empty() ? 0.0 : W.at(bn)[o];
            for (size_t i = 0; i < in; ++i) s += w[o * in + i] * x[i][t];
            y[o][t] = s;
        }
    return y;
}

// Layer norm over the channels of every frame.
inline mat layer_norm(const weights & W, const std::string & wn, const std::string & bn, const mat & x, double eps) {
    mat y = x;
    const size_t C = x.size();
    for (size_t t = 0; t < x[0].size(); ++t) {
        double mean = 0, var = 0;
        for (size_t c = 0; c < C; ++c) mean += x[c][t];
        mean /= double(C);
        for (size_t c = 0; c < C; ++c) var += (x[c][t] - mean) * (x[c][t] - mean);
        // The variance divides by C, not C - 1, and eps goes inside the square root below, so a
        // constant frame does not divide by zero.
        var /= double(C);
        for (size_t c = 0; c < C; ++c)
            y[c][t] = (x[c][t] - mean) / std::sqrt(var + eps) * W.at(wn)[c] + W.at(bn)[c];
    }
    return y;
}

inline mat scale(mat a, double k) {
    for (auto & r : a)
        for (double & v : r) v *= k;
    return a;
}

// Sinusoid of relative position `rel` in D channels: sin, cos pairs at 10000^(-2k/D).
inline vec rel_pos(int rel, size_t D) {
    vec r(D);
    for (size_t k = 0; k < D / 2; ++k) {
        // With D = 4 the two pairs have frequencies 1 and 0.01.
        const double f = std::pow(10000.0, -2.0 * double(k) / double(D));
        r[2 * k] = std::sin(rel * f);
        r[2 * k + 1] = std::cos(rel * f);
    }
    return r;
}

// One conformer block with relative-position attention: score(i, j) uses the encoding of
// relative position i - j.
inline mat conformer(const weights & W, const std::string & p, const mat & x) {
    // Eight heads share the channels evenly, so D has to be a multiple of 8.
    const size_t D = x.size(), n = x[0].size(), H = 8, hd = D / H;
    const mat y = layer_norm(W, p + "/norm_mha/w", p + "/norm_mha/b", x, 1e-12);
    const mat q = linear(W, p + "/attn/q/w", p + "/attn/q/b", y);
    const mat k = linear(W, p + "/attn/k/w", p + "/attn/k/b", y);
    const mat v = linear(W, p + "/attn/v/w", p + "/attn/v/b", y);
    const vec & bu = W.at(p + "/attn/pos_bias_u");
    const vec & bv = W.at(p + "/attn/pos_bias_v");
    // Projected encodings per relative position -(n-1)..(n-1).
    std::vector<vec> pe(2 * n - 1);
    for (size_t r = 0; r < 2 * n - 1; ++r) {
        mat col = zeros(D, 1);
        const vec e = rel_pos(int(r) - int(n - 1), D);
        for (size_t c = 0; c < D; ++c) col[c][0] = e[c];
        const mat pr = linear(W, p + "/attn/pos/w", "", col);
        pe[r].resize(D);
        for (size_t c = 0; c < D; ++c) pe[r][c] = pr[c][0];
    }
    mat o = zeros(D, n);
    for (size_t h = 0; h < H; ++h)
        for (size_t i = 0; i < n; ++i) {
            vec s(n);
            double mx = -1e300;
            for (size_t j = 0; j < n; ++j) {
                double ac = 0, bd = 0;
                // The index undoes the offset used to build pe. With n = 3, i = 0 and j = 2 it is
                // 0, the encoding for -2; the unsigned difference wraps, and adding n - 1 brings
                // it back into range.
                const vec & pr = pe[i - j + (n - 1)];
                for (size_t d = h * hd; d < (h + 1) * hd; ++d) {
                    // The content score compares query and key, the position score compares query
                    // and encoding. Each adds its own learned bias to the query.
                    ac += (q[d][i] + bu[d]) * k[d][j];
                    bd += (q[d][i] + bv[d]) * pr[d];
                }
                s[j] = (ac + bd) / std::sqrt(double(hd));
                mx = std::max(mx, s[j]);
            }
            double z = 0;
            // Subtracting the maximum first makes the largest exponential exactly 1, so exp cannot
            // overflow and z is at least 1.
            for (double & e : s) z += (e = std::exp(e - mx));
            for (size_t d = h * hd; d < (h + 1) * hd; ++d) {
                double acc = 0;
                for (size_t j = 0; j < n; ++j) acc += s[j] / z * v[d][j];
                o[d][i] = acc;
            }
        }
    mat out = add(x, linear(W, p + "/attn/o/w", p + "/attn/o/b", o));
    // The feed-forward half normalises the attention result, and its residual starts from out
    // rather than from x.
    mat f = linear(W, p + "/ff/w1/w", p + "/ff/w1/b", layer_norm(W, p + "/norm_ff/w", p + "/norm_ff/b", out, 1e-12));
    // SiLU, written as e times the logistic function of e.
    for (auto & r : f)
        for (double & e : r) e = e / (1 + std::exp(-e));
    return add(out, linear(W, p + "/ff/w2/w", p + "/ff/w2/b", f));
}

// Convolution over time with zero frames added before and after.
inline mat conv_padded(const weights & W, const std::string & wn, const std::string & bn, const mat & x, size_t front,
                       size_t back) {
    // Padding is explicit because conv1d pads both sides equally. Front-only padding of kernel - 1
    // frames keeps the length and makes an output frame depend on no later input.
    mat p = zeros(x.size(), x[0].size() + front + back);
    for (size_t c = 0; c < x.size(); ++c)
        for (size_t t = 0; t < x[c].size(); ++t) p[c][t + front] = x[c][t];
    return conv1d(W, wn, bn, p, 1, 0, 1);
}

// Tokens to mu, [80][2T].
inline mat flow_encoder(const weights & W, const std::vector<int32_t> & tokens) {
    const size_t D = size_t(W.dim("flow/input_embedding", 0)), V = size_t(W.dim("flow/input_embedding", 1));
    const size_t T = tokens.size();
    mat x = zeros(D, T);
    for (size_t t = 0; t < T; ++t) {
        // Ids are clamped into the table: negative ones use row 0 and those from V upwards use the
        // last row.
        size_t id = tokens[t] <= 0 ? 0 : size_t(tokens[t]);
        if (id >= V) id = V - 1;
        for (size_t c = 0; c < D; ++c) x[c][t] = W.at("flow/input_embedding")[id * D + c];
    }
    const std::string e = "flow/encoder/";
    mat h = scale(layer_norm(W, e + "embed/norm/w", e + "embed/norm/b", linear(W, e + "embed/linear/w", e + "embed/linear/b", x), 1e-5),
                  std::sqrt(double(D)));
    // The three zero frames at the end let an output frame look at later tokens; the second
    // convolution pads the front instead, and its result is added to the unfiltered h.
    mat y1 = leaky(conv_padded(W, e + "pre_lookahead/conv1/w", e + "pre_lookahead/conv1/b", h, 0, 3), 0.01);
    h = add(h, conv_padded(W, e + "pre_lookahead/conv2/w", e + "pre_lookahead/conv2/b", y1, 2, 0));
    for (int i = 0; i < 6; ++i) h = conformer(W, e + "block" + std::to_string(i), h);
    mat u = zeros(D, 2 * T);
    for (size_t c = 0; c < D; ++c)
        for (size_t t = 0; t < 2 * T; ++t) u[c][t] = h[c][t / 2];
    // Every frame of u is a token frame held twice (0, 0, 1, 1, ...), and this convolution smooths
    // the repeats from earlier frames.
    h = conv_padded(W, e + "up_layer/conv/w", e + "up_layer/conv/b", u, 4, 0);
    h = scale(layer_norm(W, e + "up_embed/norm/w", e + "up_embed/norm/b", linear(W, e + "up_embed/linear/w", e + "up_embed/linear/b", h), 1e-5),
              std::sqrt(double(D)));
    for (int i = 0; i < 4; ++i) h = conformer(W, e + "up_block" + std::to_string(i), h);
    h = layer_norm(W, e + "after_norm/w", e + "after_norm/b", h, 1e-5);
    return linear(W, "flow/encoder_proj/w", "flow/encoder_proj/b", h);
}

// [80][2T] from frame-major values.
inline mat from_frames(const std::vector<float> & v, size_t channels) {
    const size_t T = v.size() / channels;
    mat m = zeros(channels, T);
    for (size_t t = 0; t < T; ++t)
        for (size_t c = 0; c < channels; ++c) m[c][t] = v[t * channels + c];
    return m;
}

inline vec flatten(const mat & m) {
    vec v;
    // The result runs channel by channel, the same order from_runs reads.
    for (const auto & r : m) v.insert(v.end(), r.begin(), r.end());
    return v;
}

// For very large x the exponential becomes infinite, but tanh then gives 1 and the result is x.
inline double mish(double x) { return x * std::tanh(std::log1p(std::exp(x))); }

inline vec time_features(double t) {
    vec f(320);
    for (int i = 0; i < 160; ++i) {
        // The angle falls geometrically from 1000 t at i = 0 to 0.1 t at i = 159; dividing by 159
        // rather than 160 makes the last step reach that end.
        const double a = 1000.0 * t * std::exp(-double(i) * std::log(10000.0) / 159.0);
        f[size_t(i)] = std::sin(a);
        f[size_t(160 + i)] = std::cos(a);
    }
    return f;
}

inline vec matvec(const weights & W, const std::string & wn, const std::string & bn, const vec & x) {
    // The vector becomes a one-frame matrix so that linear does the work.
    mat col = zeros(x.size(), 1);
    for (size_t i = 0; i < x.size(); ++i) col[i][0] = x[i];
    const mat y = linear(W, wn, bn, col);
    vec out(y.size());
    for (size_t i = 0; i < y.size(); ++i) out[i] = y[i][0];
    return out;
}

inline vec time_mlp(const weights & W, double t) {
    vec h = matvec(W, "cfm/time_mlp/linear_1/weight", "cfm/time_mlp/linear_1/bias", time_features(t));
    for (double & v : h) v = v / (1 + std::exp(-v));
    return matvec(W, "cfm/time_mlp/linear_2/weight", "cfm/time_mlp/linear_2/bias", h);
}

inline mat causal_block(const weights & W, const std::string & p, const mat & x) {
    // Two frames of front padding suit a kernel of 3, which keeps the length for the residual add
    // in cfm_resnet.
    mat y = layer_norm(W, p + "/2/weight", p + "/2/bias", conv_padded(W, p + "/0/weight", p + "/0/bias", x, 2, 0), 1e-5);
    for (auto & r : y)
        for (double & v : r) v = mish(v);
    return y;
}

inline mat cfm_resnet(const weights & W, const std::string & R, const mat & x, const vec & temb) {
    mat h = causal_block(W, R + "/block1/block", x);
    vec e = temb;
    for (double & v : e) v = mish(v);
    const vec p = matvec(W, R + "/mlp/1/weight", R + "/mlp/1/bias", e);
    // The time embedding gives one offset per channel, applied equally to all frames between the
    // two blocks.
    for (size_t c = 0; c < h.size(); ++c)
        for (double & v : h[c]) v += p[c];
    h = causal_block(W, R + "/block2/block", h);
    // The shortcut convolution brings x to the channel count of h. It has no padding, so a kernel
    // of 1 is needed to keep the frames aligned.
    return add(h, conv1d(W, R + "/res_conv/weight", R + "/res_conv/bias", x, 1, 0, 1));
}

inline mat tfm_stack(const weights & W, const std::string & S, mat x) {
    const size_t T = x[0].size();
    for (int j = 0; j < 4; ++j) {
        const std::string p = S + "/" + std::to_string(j);
        const mat n = layer_norm(W, p + "/norm1/weight", p + "/norm1/bias", x, 1e-5);
        const mat q = linear(W, p + "/attn1/to_q/weight", "", n);
        const mat k = linear(W, p + "/attn1/to_k/weight", "", n);
        const mat v = linear(W, p + "/attn1/to_v/weight", "", n);
        // The attention width comes from the query weight and may differ from the width of x; the
        // output projection maps it back.
        const size_t I = q.size(), hd = I / 8;
        mat o = zeros(I, T);
        for (size_t h = 0; h < 8; ++h)
            for (size_t i = 0; i < T; ++i) {
                vec s(T);
                double mx = -1e300;
                // No mask is applied: each frame attends to all frames, so the estimator as a
                // whole looks ahead although its padded convolutions do not.
                for (size_t jj = 0; jj < T; ++jj) {
                    double d = 0;
                    for (size_t c = h * hd; c < (h + 1) * hd; ++c) d += q[c][i] * k[c][jj];
                    s[jj] = d / std::sqrt(double(hd));
                    mx = std::max(mx, s[jj]);
                }
                double z = 0;
                for (double & e : s) z += (e = std::exp(e - mx));
                for (size_t c = h * hd; c < (h + 1) * hd; ++c) {
                    double acc = 0;
                    for (size_t jj = 0; jj < T; ++jj) acc += s[jj] / z * v[c][jj];
                    o[c][i] = acc;
                }
            }
        x = add(x, linear(W, p + "/attn1/to_out/0/weight", p + "/attn1/to_out/0/bias", o));
        mat f = linear(W, p + "/ff/net/0/proj/weight", p + "/ff/net/0/proj/bias",
                       layer_norm(W, p + "/norm3/weight", p + "/norm3/bias", x, 1e-5));
        // GELU in its exact form with erf, not the tanh approximation.
        for (auto & r : f)
            for (double & e : r) e = 0.5 * e * (1 + std::erf(e / std::sqrt(2.0)));
        x = add(x, linear(W, p + "/ff/net/2/weight", p + "/ff/net/2/bias", f));
    }
    return x;
}

// The velocity, [80][T], for one row.
inline mat estimator(const weights & W, const mat & x, const mat & mu, const vec & spks, const mat & cond,
                     const vec & temb) {
    const size_t T = x[0].size();
    mat h;
    // The input channels are stacked in the order x, mu, speaker, cond. The speaker vector is
    // repeated for every frame, and with 80 channels each the first resnet sees 320.
    for (const mat * part : {&x, &mu}) h.insert(h.end(), part->begin(), part->end());
    for (size_t c = 0; c < 80; ++c) h.push_back(vec(T, spks[c]));
    h.insert(h.end(), cond.begin(), cond.end());
    h = cfm_resnet(W, "cfm/down_blocks/0/0", h, temb);
    h = tfm_stack(W, "cfm/down_blocks/0/1", h);
    // Saved before the convolution and stacked back as extra channels ahead of the up block, which
    // therefore takes a wider input.
    const mat skip = h;
    h = conv_padded(W, "cfm/down_blocks/0/2/weight", "cfm/down_blocks/0/2/bias", h, 2, 0);
    for (int i = 0; i < 12; ++i) {
        h = cfm_resnet(W, "cfm/mid_blocks/" + std::to_string(i) + "/0", h, temb);
        h = tfm_stack(W, "cfm/mid_blocks/" + std::to_string(i) + "/1", h);
    }
    h.insert(h.end(), skip.begin(), skip.end());
    h = cfm_resnet(W, "cfm/up_blocks/0/0", h, temb);
    h = tfm_stack(W, "cfm/up_blocks/0/1", h);
    h = conv_padded(W, "cfm/up_blocks/0/2/weight", "cfm/up_blocks/0/2/bias", h, 2, 0);
    h = causal_block(W, "cfm/final_block/block", h);
    return conv1d(W, "cfm/final_proj/weight", "cfm/final_proj/bias", h, 1, 0, 1);
}

// The whole decoder with the built-in voice and the given initial noise z0 ([80][T_mu]):
// samples after the head fade.
inline vec synthesize(const weights & W, const std::vector<int32_t> & speech, const mat & z0, uint32_t seed, bool meanflow,
                      int steps, double cfg) {
    std::vector<int32_t> tokens;
    for (double t : W.at("s3gen/builtin/prompt_token")) tokens.push_back(int32_t(t));
    // Ids outside 0..6560 are dropped, not clamped, so {5, 7000, 6560} contributes 5 and 6560. The
    // built-in prompt stays in front, and three fixed tokens close the sequence.
    for (int32_t t : speech)
        if (t >= 0 && t <= 6560) tokens.push_back(t);
    tokens.insert(tokens.end(), 3, 4299);
    const mat mu = flow_encoder(W, tokens);
    const size_t T_mu = mu[0].size();
    const vec & emb = W.at("s3gen/builtin/embedding");
    double nrm = 0;
    for (double e : emb) nrm += e * e;
    vec en(emb);
    // The embedding is scaled to unit length before projection; the small term guards against a
    // zero vector.
    for (double & e : en) e /= std::sqrt(nrm + 1e-12);
    const vec spks = matvec(W, "flow/spk_embed_affine/w", "flow/spk_embed_affine/b", en);
    const vec & pf = W.at("s3gen/builtin/prompt_feat");
    const size_t mel_len1 = pf.size() / 80;
    // The known prompt mel fills the leading frames and the rest stays zero, which marks the part
    // to be generated.
    mat cond = zeros(80, T_mu);
    for (size_t t = 0; t < mel_len1; ++t)
        for (size_t c = 0; c < 80; ++c) cond[c][t] = pf[t * 80 + c];
    mat x = z0;
    const mat zero_mel = zeros(80, T_mu);
    const vec zero_spk(80, 0.0);
    for (int k = 0; k < steps; ++k) {
        double t = double(k) / steps, r = double(k + 1) / steps;
        // Without meanflow the steps follow a cosine curve that starts slowly. With 10 steps the
        // first runs from 0 to about 0.0123, and the last ends at 1.
        if (!meanflow) {
            t = 1 - std::cos(t * 0.5 * M_PI);
            r = 1 - std::cos(r * 0.5 * M_PI);
        }
        vec temb = time_mlp(W, t);
        // A meanflow step depends on both its start and its end. The two embeddings are joined
        // with t first, and the mixer brings them back to one vector.
        if (meanflow) {
            vec both = temb;
            const vec tr = time_mlp(W, r);
            both.insert(both.end(), tr.begin(), tr.end());
            temb = matvec(W, "cfm/time_embed_mixer/weight", "", both);
        }
        mat v = estimator(W, x, mu, spks, cond, temb);
        // Guidance runs the estimator again with mu, speaker and cond zeroed, then pushes away
        // from that result: a rate of 0.7 gives 1.7 v - 0.7 vu. A rate of zero would leave v
        // unchanged, so the second run is skipped.
        if (!meanflow && cfg != 0) {
            const mat vu = estimator(W, x, zero_mel, zero_spk, zero_mel, temb);
            for (size_t c = 0; c < 80; ++c)
                for (size_t i = 0; i < T_mu; ++i) v[c][i] = (1 + cfg) * v[c][i] - cfg * vu[c][i];
        }
        // One Euler step over the interval from t to r, after which x is the input of the next
        // step.
        for (size_t c = 0; c < 80; ++c)
            for (size_t i = 0; i < T_mu; ++i) x[c][i] += (r - t) * v[c][i];
    }
    // The frames belonging to the prompt are cut off, so the waveform covers just the new speech.
    mat mel = zeros(80, T_mu - mel_len1);
    for (size_t c = 0; c < 80; ++c)
        for (size_t i = 0; i < mel[0].size(); ++i) mel[c][i] = x[c][mel_len1 + i];
    const vec f0 = f0_predictor(W, mel);
    vec track;
    // Each pitch value is held for 480 samples, the number hift_decode produces per mel frame;
    // another count would break the frame match between source and mel.
    for (double f : f0) track.insert(track.end(), 480, f);
    // The source noise uses seed + 1, so a comparison has to give the other implementation the
    // matching seed.
    const vec src = sine_source(track, 24000, W.at("hift/m_source/l_linear/weight"), W.at("hift/m_source/l_linear/bias")[0],
                                seed + 1);
    vec wav = hift_decode(W, mel, stft(src));
    // The first 480 samples are silenced and the next 480 rise along a half cosine, with factor 0
    // at i = 0 and 0.5 at i = 240. Output shorter than 960 samples is left as it is.
    if (wav.size() >= 960) {
        for (size_t i = 0; i < 480; ++i) wav[i] = 0;
        for (size_t i = 0; i < 480; ++i) wav[480 + i] *= 0.5 * (1 + std::cos(M_PI * (1 - double(i) / 480)));
    }
    return wav;
}

}  // namespace s3ref
