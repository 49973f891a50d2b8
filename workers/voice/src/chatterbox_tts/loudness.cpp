#include "reference_audio.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

struct biquad {
    double b0, b1, b2, a1, a2;
};

// The two K-weighting sections of ITU-R BS.1770, designed for any rate.
biquad high_shelf(double rate) {
    const double K = std::tan(5284.07885523997 / rate);
    const double Q = 0.7071752369554196;
    const double Vh = 1.5848647011308556;
    const double Vb = 1.2587209302332443;
    const double a0 = 1.0 + K / Q + K * K;
    return {(Vh + Vb * K / Q + K * K) / a0, 2.0 * (K * K - Vh) / a0, (Vh - Vb * K / Q + K * K) / a0,
            2.0 * (K * K - 1.0) / a0, (1.0 - K / Q + K * K) / a0};
}

biquad high_pass(double rate) {
    const double K = std::tan(119.8061151453059 / rate);
    const double Q = 0.5003270373238773;
    const double a0 = 1.0 + K / Q + K * K;
    return {1.0 / a0, -2.0 / a0, 1.0 / a0, 2.0 * (K * K - 1.0) / a0, (1.0 - K / Q + K * K) / a0};
}

void run_direct_form_1(const biquad & f, std::vector<double> & x) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double & v : x) {
        const double y = f.b0 * v + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
        x2 = x1;
        x1 = v;
        y2 = y1;
        y1 = y;
        v = y;
    }
}

double block_loudness(double z) { return 10.0 * std::log10(std::max(z, 1e-30)) - 0.691; }

}  // namespace

double measure_lufs(const std::vector<float> & samples, int sample_rate) {
    const double neg_inf = -std::numeric_limits<double>::infinity();
    const int64_t n = int64_t(samples.size());
    if (sample_rate <= 0 || n < int64_t(0.4 * sample_rate)) return neg_inf;

    std::vector<double> y(samples.begin(), samples.end());
    run_direct_form_1(high_shelf(sample_rate), y);
    run_direct_form_1(high_pass(sample_rate), y);

    const int64_t L = std::llround(0.4 * sample_rate);
    const int64_t H = std::llround(0.1 * sample_rate);
    if (n < L || L <= 0 || H <= 0) return neg_inf;
    const int64_t blocks = (n - L) / H + 1;
    std::vector<double> z(static_cast<size_t>(blocks)), loud(static_cast<size_t>(blocks));
    for (int64_t j = 0; j < blocks; ++j) {
        double sum = 0.0;
        for (int64_t i = j * H; i < j * H + L; ++i) sum += y[size_t(i)] * y[size_t(i)];
        z[size_t(j)] = sum / double(L);
        loud[size_t(j)] = block_loudness(z[size_t(j)]);
    }

    double sum_abs = 0.0;
    int64_t n_abs = 0;
    for (int64_t j = 0; j < blocks; ++j)
        if (loud[size_t(j)] >= -70.0) {
            sum_abs += z[size_t(j)];
            ++n_abs;
        }
    if (n_abs == 0) return neg_inf;
    const double relative = block_loudness(sum_abs / double(n_abs)) - 10.0;

    double sum_rel = 0.0;
    int64_t n_rel = 0;
    for (int64_t j = 0; j < blocks; ++j)
        if (loud[size_t(j)] >= -70.0 && loud[size_t(j)] >= relative) {
            sum_rel += z[size_t(j)];
            ++n_rel;
        }
    if (n_rel == 0) return neg_inf;
    return block_loudness(sum_rel / double(n_rel));
}

void normalise_lufs(std::vector<float> & samples, int sample_rate, double target_lufs) {
    const double lufs = measure_lufs(samples, sample_rate);
    if (!std::isfinite(lufs)) return;
    const double g = std::pow(10.0, (target_lufs - lufs) / 20.0);
    if (!std::isfinite(g) || !(g > 0.0)) return;
    for (float & s : samples) s = float(double(s) * g);
}
