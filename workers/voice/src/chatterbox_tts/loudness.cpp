/*
 * Measures the loudness of mono samples and scales them to a target: two biquad filters run over a
 * double-precision copy, the mean square is taken over overlapping 400 ms blocks, and
 * bs1770::gatedLoudness reduces those powers to one figure, from which normalise_lufs derives a
 * single gain.
 */
#include "reference_audio.h"

#include "bs1770.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

void run_direct_form_1(const bs1770::Biquad & f, std::vector<double> & x) {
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

}  // namespace

double measure_lufs(const std::vector<float> & samples, int sample_rate) {
    const double neg_inf = -std::numeric_limits<double>::infinity();
    const int64_t n = int64_t(samples.size());
    if (sample_rate <= 0 || n < int64_t(0.4 * sample_rate)) return neg_inf;

    std::vector<double> y(samples.begin(), samples.end());
    run_direct_form_1(bs1770::highShelf(sample_rate), y);
    run_direct_form_1(bs1770::highPass(sample_rate), y);

    const int64_t L = std::llround(0.4 * sample_rate);
    const int64_t H = std::llround(0.1 * sample_rate);
    if (n < L || L <= 0 || H <= 0) return neg_inf;
    // Only whole blocks count, one starting each 100 ms. One second at 16 kHz has L = 6400 and H =
    // 1600, so (16000 - 6400) / 1600 + 1 = 7 blocks.
    const int64_t blocks = (n - L) / H + 1;
    std::vector<double> z(static_cast<size_t>(blocks));
    for (int64_t j = 0; j < blocks; ++j) {
        double sum = 0.0;
        for (int64_t i = j * H; i < j * H + L; ++i) sum += y[size_t(i)] * y[size_t(i)];
        z[size_t(j)] = sum / double(L);
    }
    return bs1770::gatedLoudness(z).value_or(neg_inf);
}

void normalise_lufs(std::vector<float> & samples, int sample_rate, double target_lufs) {
    const double lufs = measure_lufs(samples, sample_rate);
    // Silence or a short signal measures -infinity, which would ask for an infinite gain, so the
    // samples stay as they are.
    if (!std::isfinite(lufs)) return;
    const double g = std::pow(10.0, (target_lufs - lufs) / 20.0);
    if (!std::isfinite(g) || !(g > 0.0)) return;
    for (float & s : samples) s = float(double(s) * g);
}
