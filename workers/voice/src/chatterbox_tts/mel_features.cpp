/*
 * Turns a waveform into mel or log-mel frames. The STFT and Kaldi front ends cut the signal into
 * overlapping frames, window them and zero-fill up to n_fft, then hand the block to mel_graph_run,
 * which does the DFT, the filterbank and the optional log in one ggml graph on the CPU. The front
 * ends check the filterbank size first, because the graph code copies from that vector without
 * checking it. The fixed-rate wrappers only choose parameters.
 */
#include "mel_features.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>

void reflect_pad_1d(const std::vector<float> & x, int left, int right, std::vector<float> & out) {
    const int64_t n = int64_t(x.size());
    out.assign(size_t(left + n + right), 0.0f);
    // Reads outside the signal give 0, so a pad longer than the signal is harmless. For x = {1, 2,
    // 3} and 2 on each side the result is 3 2 1 2 3 2 1.
    auto at = [&](int64_t i) { return (i >= 0 && i < n) ? x[size_t(i)] : 0.0f; };
    for (int i = 0; i < left; ++i) out[size_t(i)] = at(int64_t(left) - i);
    for (int64_t i = 0; i < n; ++i) out[size_t(left + i)] = x[size_t(i)];
    for (int i = 0; i < right; ++i) out[size_t(left + n + i)] = at(n - 2 - i);
}

std::vector<float> mel_graph_run(const std::vector<float> & frames, const std::vector<float> & filterbank, int n_frames,
                                 int n_fft, int n_bins, int n_mels, float power, float log_floor) {
    // Holds the descriptions of the compute graph, not sample data. It only grows, and
    // ggml_free(gctx) leaves it alone because the memory was handed in from outside.
    static std::vector<uint8_t> buf;

    // One row of n_fft values per frequency bin, so multiplying by a frame gives the real and
    // imaginary DFT parts. This costs n_bins x n_fft products per frame but works for any n_fft.
    std::vector<float> cos_m(size_t(n_bins) * n_fft), nsin_m(size_t(n_bins) * n_fft);
    for (int b = 0; b < n_bins; ++b)
        for (int j = 0; j < n_fft; ++j) {
            const double a = 2.0 * std::numbers::pi * double(b) * double(j) / double(n_fft);
            cos_m[size_t(b) * n_fft + j] = float(std::cos(a));
            nsin_m[size_t(b) * n_fft + j] = float(-std::sin(a));
        }

    ggml_backend_t backend = ggml_backend_cpu_init();
    if (!backend) {
        std::fprintf(stderr, "mel_graph_run: ggml_backend_cpu_init failed\n");
        return {};
    }

    // The last field is no_alloc: the context holds tensor descriptions only, and the data lives
    // in the backend buffer allocated below. Tensor data can be set only after that allocation.
    ggml_init_params wparams = {64 * ggml_tensor_overhead(), nullptr, true};
    ggml_context * wctx = ggml_init(wparams);
    ggml_tensor * t_frames = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, n_fft, n_frames);
    ggml_set_name(t_frames, "frames");
    ggml_set_input(t_frames);
    ggml_tensor * t_cos = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, n_fft, n_bins);
    ggml_set_name(t_cos, "cos");
    ggml_tensor * t_nsin = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, n_fft, n_bins);
    ggml_set_name(t_nsin, "nsin");
    ggml_tensor * t_fb = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, n_bins, n_mels);
    ggml_set_name(t_fb, "mel_fb");
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, backend);
    if (!wbuf) {
        std::fprintf(stderr, "mel_graph_run: weights alloc failed\n");
        ggml_free(wctx);
        ggml_backend_free(backend);
        return {};
    }
    ggml_backend_tensor_set(t_cos, cos_m.data(), 0, ggml_nbytes(t_cos));
    ggml_backend_tensor_set(t_nsin, nsin_m.data(), 0, ggml_nbytes(t_nsin));
    ggml_backend_tensor_set(t_fb, filterbank.data(), 0, ggml_nbytes(t_fb));

    const size_t need = ggml_graph_overhead_custom(32, false) + 32 * ggml_tensor_overhead();
    if (buf.size() < need) buf.resize(need);
    ggml_init_params gparams = {buf.size(), buf.data(), true};
    ggml_context * gctx = ggml_init(gparams);
    ggml_cgraph * gf = ggml_new_graph_custom(gctx, 32, false);
    // ggml_mul_mat sums over the first dimension of both operands, here the n_fft samples, and
    // leaves n_bins values per frame. The same rule lets the filterbank sum over bins further
    // down.
    ggml_tensor * re = ggml_mul_mat(gctx, t_cos, t_frames);
    ggml_tensor * im = ggml_mul_mat(gctx, t_nsin, t_frames);
    ggml_tensor * spec = ggml_add(gctx, ggml_sqr(gctx, re), ggml_sqr(gctx, im));
    if (power == 1.0f) spec = ggml_sqrt(gctx, spec);
    ggml_tensor * mel = ggml_mul_mat(gctx, t_fb, spec);
    // The clamp must come before the log, since an empty band would otherwise give -infinity.
    if (log_floor > 0.0f) mel = ggml_log(gctx, ggml_clamp(gctx, mel, log_floor, 1e30f));
    ggml_set_name(mel, "out");
    ggml_set_output(mel);
    ggml_build_forward_expand(gf, mel);

    std::vector<float> out;
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (!ggml_gallocr_reserve(galloc, gf) || !ggml_gallocr_alloc_graph(galloc, gf)) {
        std::fprintf(stderr, "mel_graph_run: graph alloc failed\n");
    } else {
        ggml_backend_tensor_set(t_frames, frames.data(), 0, ggml_nbytes(t_frames));
        if (ggml_backend_graph_compute(backend, gf) != GGML_STATUS_SUCCESS) {
            std::fprintf(stderr, "mel_graph_run: compute failed\n");
        } else {
            out.resize(size_t(n_frames) * n_mels);
            ggml_backend_tensor_get(mel, out.data(), 0, ggml_nbytes(mel));
        }
    }
    // The result has been copied out by now, so everything can go; the buffers are freed before
    // the backend they came from.
    ggml_free(gctx);
    ggml_gallocr_free(galloc);
    ggml_backend_buffer_free(wbuf);
    ggml_free(wctx);
    ggml_backend_free(backend);
    return out;
}

std::vector<float> mel_extract_stft_hann_ggml(const std::vector<float> & signal, const std::vector<float> & filterbank,
                                              int n_fft, int hop, int win_length, int n_mels, int center, float power,
                                              float log_floor) {
    const int n_bins = n_fft / 2 + 1;
    if (filterbank.size() != size_t(n_mels) * n_bins) {
        std::fprintf(stderr, "mel_extract_stft_hann_ggml: filterbank has %zu, expected %d\n", filterbank.size(),
                     n_mels * n_bins);
        return {};
    }
    // Centring puts frame f around sample f * hop. The other padding makes whole hops yield one
    // frame each: with 1920 and 480 the pad is 720, and 24000 samples give (25440 - 1920) / 480 +
    // 1 = 50 frames.
    const int pad = center ? n_fft / 2 : (n_fft - hop) / 2;
    std::vector<float> padded;
    reflect_pad_1d(signal, pad, pad, padded);
    if (padded.size() < size_t(win_length)) return {};

    const int64_t n = int64_t(signal.size());
    const int64_t n_frames = center ? n / hop + 1 : (int64_t(padded.size()) - win_length) / hop + 1;

    std::vector<float> window(static_cast<size_t>(win_length));
    // Periodic Hann window: it divides by win_length, unlike the Kaldi window below, which divides
    // by the length less one and reaches zero at both ends.
    for (int k = 0; k < win_length; ++k)
        window[size_t(k)] = 0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * float(k) / float(win_length)));

    std::vector<float> frames(size_t(n_frames) * n_fft, 0.0f);
    for (int64_t f = 0; f < n_frames; ++f)
        for (int k = 0; k < win_length; ++k)
            frames[size_t(f) * n_fft + k] = padded[size_t(f * hop + k)] * window[size_t(k)];

    return mel_graph_run(frames, filterbank, int(n_frames), n_fft, n_bins, n_mels, power, log_floor);
}

std::vector<float> mel_extract_24k_80(const std::vector<float> & signal, const std::vector<float> & filterbank) {
    return mel_extract_stft_hann_ggml(signal, filterbank, 1920, 480, 1920, 80, 0, 1.0f, 1e-5f);
}

std::vector<float> mel_extract_16k_40(const std::vector<float> & signal, const std::vector<float> & filterbank) {
    // The negative floor switches the log off, and the 2.0 keeps the power spectrum without a
    // square root. Centring gives 101 frames for 16000 samples.
    return mel_extract_stft_hann_ggml(signal, filterbank, 400, 160, 400, 40, 1, 2.0f, -1.0f);
}

std::vector<float> fbank_kaldi_80(const std::vector<float> & signal, const std::vector<float> & filterbank) {
    return fbank_kaldi_80_ggml(signal, filterbank);
}

std::vector<float> fbank_kaldi_80_ggml(const std::vector<float> & signal, const std::vector<float> & filterbank) {
    // Kaldi defaults at 16 kHz: 25 ms frames, 10 ms shift, padded to a power of two.
    const int frame_len = 400, shift = 160, n_fft = 512, n_bins = 257, n_mels = 80;
    if (filterbank.size() != size_t(n_mels) * n_bins) {
        std::fprintf(stderr, "fbank_kaldi_80_ggml: filterbank has %zu, expected %d\n", filterbank.size(),
                     n_mels * n_bins);
        return {};
    }
    if (signal.size() < size_t(frame_len)) return {};

    std::vector<float> povey(frame_len);
    for (int i = 0; i < frame_len; ++i)
        povey[size_t(i)] =
            float(std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (frame_len - 1)), 0.85));

    // No padding, so a partial frame at the end is dropped: 16000 samples give (16000 - 400) / 160
    // + 1 = 98 frames.
    const int64_t n_frames = (int64_t(signal.size()) - frame_len) / shift + 1;
    std::vector<float> frames(size_t(n_frames) * n_fft, 0.0f);
    for (int64_t f = 0; f < n_frames; ++f) {
        float * x = &frames[size_t(f) * n_fft];
        const float * src = &signal[size_t(f * shift)];
        double sum = 0.0;
        for (int j = 0; j < frame_len; ++j) {
            x[j] = src[j];
            sum += src[j];
        }
        // The offset is removed from each frame on its own, before pre-emphasis and windowing;
        // changing this order changes the features.
        const float mean = float(sum / frame_len);
        for (int j = 0; j < frame_len; ++j) x[j] -= mean;
        // Pre-emphasis in place runs backwards so that x[j - 1] still holds its unfiltered value
        // when x[j] needs it.
        for (int j = frame_len - 1; j >= 1; --j) x[j] = x[j] - 0.97f * x[j - 1];
        // The first sample has no predecessor and stands in for it itself. This has to follow the
        // loop, which reads the old x[0] for x[1].
        x[0] = x[0] * (1.0f - 0.97f);
        for (int j = 0; j < frame_len; ++j) x[j] *= povey[size_t(j)];
    }
    // Samples 400 to 511 of each frame stay zero. The floor makes a silent band read about -15.94
    // instead of -infinity.
    return mel_graph_run(frames, filterbank, int(n_frames), n_fft, n_bins, n_mels, 2.0f, 1.1920929e-7f);
}
