/*
 * Changes the sample rate by placing each output sample at its position in the input and summing
 * the neighbouring inputs, weighted by a sinc under a Kaiser window. The weights are computed
 * afresh for each output, so any pair of rates works without a table.
 */
#include "reference_audio.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double x) {
    double sum = 1.0;
    double t = 1.0;  // (x/2)^k / k!
    for (int k = 1; k < 30; ++k) {
        t *= (x / 2.0) / k;
        // The series for I0 sums the squares of t, and it stops once a term no longer changes the
        // sum noticeably.
        const double term = t * t;
        sum += term;
        if (term < 1e-12 * sum) break;
    }
    return sum;
}

}  // namespace

std::vector<float> resample_sinc(const std::vector<float> & in, int src_rate, int dst_rate, int zero_crossings) {
    if (src_rate == dst_rate) return in;
    if (in.empty() || src_rate <= 0 || dst_rate <= 0) return {};
    const double r = double(dst_rate) / double(src_rate);
    const int64_t n = int64_t(in.size());
    const int64_t m = int64_t(std::floor(double(n) * r));
    if (m <= 0) return {};
    std::vector<float> out(size_t(m), 0.0f);
    const int z = zero_crossings;
    if (z < 1) return out;

    // Cutoff at the lower Nyquist frequency, in cycles per input sample.
    const double fc = double(std::min(src_rate, dst_rate)) / (2.0 * double(src_rate));
    const double two_pi_fc = 2.0 * std::numbers::pi * fc;
    const double inv_i0_beta = 0.001332513997902426;  // 1 / I0(8.6)
    for (int64_t i = 0; i < m; ++i) {
        const double p = double(i) / r;
        const int64_t b = int64_t(std::floor(p));
        const double phi = p - double(b);
        float acc = 0.0f;
        for (int k = -z; k <= z; ++k) {
            const int64_t j = b + k;
            // Inputs beyond either end count as zero, so the edges fade slightly.
            if (j < 0 || j >= n) continue;
            const double d = phi - k;
            const double s = std::fabs(d) < 1e-12 ? 1.0 : std::sin(two_pi_fc * d) / (two_pi_fc * d);
            const double u = d / z;
            // Outside the window the weight is 0, which also keeps the square root's argument from
            // going negative.
            const double w = std::fabs(u) <= 1.0 ? bessel_i0(8.6 * std::sqrt(1.0 - u * u)) * inv_i0_beta : 0.0;
            // The factor 2 fc keeps the level: from 48 to 16 kHz fc is 1/6, so the wider sinc is
            // scaled by 1/3.
            const float weight = float(2.0 * fc * s * w);
            acc += weight * in[size_t(j)];
        }
        out[size_t(i)] = acc;
    }
    return out;
}
