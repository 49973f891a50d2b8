/*
 * Computes triangular mel filter banks as flat row-major float arrays, one row per filter and one
 * column per FFT bin. Both designs space their edge points evenly in mel and let neighbouring
 * triangles overlap, but the Slaney one draws its slopes in Hz and scales by area, while the Kaldi
 * one draws them in mel with no scaling. The functions at the end fix the parameters for each
 * voice front end.
 */
#include "voice_mel_filterbanks.h"

#include <algorithm>
#include <cmath>

namespace {

// Slaney's scale: linear below 1 kHz (200/3 Hz per mel), logarithmic above.
constexpr double kSlaneyHzPerMel = 200.0 / 3.0;
constexpr double kSlaneyLogStart = 1000.0;
// A factor of 6.4 in frequency spans 27 mels, so 6400 Hz lies at 15 + 27 = 42.
const double kSlaneyLogStep = std::log(6.4) / 27.0;

double kaldi_mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

}  // namespace

double slaney_hz_to_mel(double hz) {
    // The mel value at the 1 kHz joint, 15, where both branches meet; slaney_mel_to_hz switches at
    // the same point and so stays the exact inverse.
    const double min_log_mel = kSlaneyLogStart / kSlaneyHzPerMel;
    if (hz < kSlaneyLogStart) return hz / kSlaneyHzPerMel;
    return min_log_mel + std::log(hz / kSlaneyLogStart) / kSlaneyLogStep;
}

double slaney_mel_to_hz(double mel) {
    const double min_log_mel = kSlaneyLogStart / kSlaneyHzPerMel;
    if (mel < min_log_mel) return mel * kSlaneyHzPerMel;
    return kSlaneyLogStart * std::exp(kSlaneyLogStep * (mel - min_log_mel));
}

std::vector<float> slaney_mel_filterbank(double sample_rate, int n_fft, int n_mels, double fmin, double fmax) {
    const int n_bins = n_fft / 2 + 1;
    std::vector<double> fft_hz(static_cast<size_t>(n_bins));
    for (int k = 0; k < n_bins; ++k) fft_hz[size_t(k)] = double(k) * (sample_rate / 2.0) / double(n_bins - 1);
    const double mel_lo = slaney_hz_to_mel(fmin), mel_hi = slaney_hz_to_mel(fmax);
    // Each filter needs a left edge, a peak and a right edge, and shares them with its neighbours,
    // hence two points more than filters. fmin must be below fmax, or the slopes divide by zero.
    std::vector<double> pts(static_cast<size_t>(n_mels + 2));
    for (int i = 0; i < n_mels + 2; ++i)
        pts[size_t(i)] = slaney_mel_to_hz(mel_lo + (mel_hi - mel_lo) * double(i) / double(n_mels + 1));

    std::vector<float> fb(size_t(n_mels) * size_t(n_bins), 0.0f);
    for (int m = 0; m < n_mels; ++m) {
        const double lo = pts[size_t(m)], mid = pts[size_t(m + 1)], hi = pts[size_t(m + 2)];
        // A triangle of this height over the base hi - lo has area 1, so wide high filters get
        // lower peaks.
        const double enorm = 2.0 / (hi - lo);
        for (int k = 0; k < n_bins; ++k) {
            const double f = fft_hz[size_t(k)];
            const double up = (f - lo) / (mid - lo);
            const double down = (hi - f) / (hi - mid);
            fb[size_t(m) * n_bins + k] = float(std::max(0.0, std::min(up, down)) * enorm);
        }
    }
    return fb;
}

std::vector<float> kaldi_mel_banks(int num_bins, int padded_window, double sample_rate, double low_freq,
                                   double high_freq) {
    const int n_fft_bins = padded_window / 2;
    const double nyquist = sample_rate / 2.0;
    // Zero or a negative value counts back from Nyquist: at 16 kHz, 0 means 8000 Hz and -400 means
    // 7600 Hz.
    if (high_freq <= 0.0) high_freq += nyquist;
    const double bin_hz = sample_rate / double(padded_window);
    const double mel_lo = kaldi_mel(low_freq), mel_hi = kaldi_mel(high_freq);
    const double delta = (mel_hi - mel_lo) / double(num_bins + 1);

    const int cols = n_fft_bins + 1;
    std::vector<float> fb(size_t(num_bins) * size_t(cols), 0.0f);
    for (int b = 0; b < num_bins; ++b) {
        const double left = mel_lo + b * delta, centre = left + delta, right = centre + delta;
        // Stops before the last column, which keeps its initial zero.
        for (int i = 0; i < n_fft_bins; ++i) {
            const double mel = kaldi_mel(bin_hz * i);
            const double up = (mel - left) / (centre - left);
            const double down = (right - mel) / (right - centre);
            fb[size_t(b) * cols + i] = float(std::max(0.0, std::min(up, down)));
        }
    }
    return fb;
}

std::vector<float> s3gen_mel_fb_24k_80() { return slaney_mel_filterbank(24000, 1920, 80, 0, 8000); }

std::vector<float> voice_encoder_mel_fb() { return slaney_mel_filterbank(16000, 400, 40, 0, 8000); }

std::vector<float> campplus_mel_fb_kaldi_80() { return kaldi_mel_banks(80, 512, 16000, 20, 0); }
