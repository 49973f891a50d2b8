/*
 * Signal and alignment helpers that need no model. align_check wants start once per take, then
 * update once per generated step; it follows where attention sits in the text and raises flags
 * that the caller turns into a stop. The frame at which it became complete later tells end_cut
 * where to look for noise. end_cut and shorten_pauses judge silence against the loudness of the
 * audio they are given, in 10 ms frames.
 */
#include "serve_pieces.h"

#include <algorithm>
#include <cmath>

namespace ovserve {

namespace {

// Largest b in [1, n] with at least `want` non-mark tokens at b or later; 0 when none.
int32_t last_from(const std::vector<uint8_t> & marks, int32_t want) {
    // Marks {0,0,1,0,0} with want 3: the count is 1 at b = 4, 2 at 3, still 2 at the mark, and 3
    // at b = 1, which is returned.
    int32_t count = 0;
    for (int32_t b = int32_t(marks.size()) - 1; b >= 1; --b) {
        if (!marks[size_t(b)]) ++count;
        if (count >= want) return b;
    }
    return 0;
}

// RMS of every whole 10 ms frame, and 2 % of the 90th-percentile value.
std::vector<double> frame_rms(const std::vector<float> & pcm, size_t f, size_t frames, double floor_add,
                              double & threshold) {
    std::vector<double> rms(frames);
    for (size_t k = 0; k < frames; ++k) {
        double sum = 0.0;
        for (size_t j = 0; j < f; ++j) {
            const double x = pcm[k * f + j];
            sum += x * x;
        }
        rms[k] = std::sqrt(sum / double(f)) + floor_add;
    }
    std::vector<double> sorted = rms;
    std::sort(sorted.begin(), sorted.end());
    // The index needs at least one frame; 30 frames give sorted[27]. In all-zero audio with no
    // floor_add the threshold is 0 and no frame counts as quiet.
    threshold = 0.02 * sorted[size_t(std::floor(0.9 * double(frames)))];
    return rms;
}

}  // namespace

void align_check::start(const std::vector<uint8_t> & marks) {
    n_text = int32_t(marks.size());
    frame = 1;
    pos = peak = 0;
    complete_frame = -1;
    complete = long_tail = read_again = past_end = false;
    prefix.assign(marks.size() + 1, 0);
    for (size_t i = 0; i < marks.size(); ++i) prefix[i + 1] = prefix[i] + (marks[i] ? 0 : 1);
    non_mark = prefix.back();
    last3_from = last_from(marks, 3);
    last5_from = last_from(marks, 5);
    tail_mass.assign(size_t(n_text - last3_from), 0.0);
    early_mass = 0.0;
    // True only when last3_from is 0, a text with fewer than three non-mark tokens after the
    // first: it counts as read from the start.
    if (pos >= last3_from) {
        complete = true;
        complete_frame = 0;
    }
}

void align_check::update(const std::vector<float> & row) {
    // Tokens further along than the current frame number count as 0, so the first row can only
    // peak at token 0 or 1.
    const auto value = [&](int32_t i) { return i > frame ? 0.0 : double(row[size_t(i)]); };
    double best = -1.0;
    for (int32_t i = 0; i < n_text; ++i) {
        if (value(i) > best) {
            best = value(i);
            peak = i;
        }
    }
    // Distance in non-mark tokens: from 10 to 16 moves pos, from 10 to 17 is taken as a stray peak
    // and leaves it.
    const int32_t jump = prefix[size_t(peak)] - prefix[size_t(pos)];
    if (jump >= -3 && jump <= 6) pos = peak;
    if (!complete) {
        if (pos >= last3_from) {
            complete = true;
            complete_frame = frame;
        }
    } else {
        for (int32_t i = last3_from; i < n_text; ++i) tail_mass[size_t(i - last3_from)] += value(i);
        const int32_t m = std::min({last5_from, frame + 1, n_text});
        double strongest = 0.0;
        for (int32_t i = 0; i < m; ++i) strongest = std::max(strongest, double(row[size_t(i)]));
        early_mass += strongest;
        for (double t : tail_mass)
            if (t >= 5.0) long_tail = true;
        if (early_mass > 5.0) read_again = true;
        // Complete at frame 40 sets this at frame 65.
        if (frame - complete_frame >= 25) past_end = true;
    }
    ++frame;
}

void append_pcm_crossfade(std::vector<float> & dst, const std::vector<float> & src, int32_t sample_rate, int32_t ms) {
    if (src.empty()) return;
    size_t n = 0;
    if (!dst.empty() && ms > 0) {
        n = size_t(int64_t(sample_rate) * ms / 1000);
        n = std::min({n, dst.size(), src.size()});
        const size_t len = dst.size();
        for (size_t i = 0; i < n; ++i) {
            // For n = 3 the gains are about 0.15, 0.5 and 0.85, never quite 0 or 1.
            const double g = (1.0 - std::cos(M_PI * double(i + 1) / double(n + 1))) / 2.0;
            float & d = dst[len - n + i];
            d = float((1.0 - g) * d + g * src[i]);
        }
    }
    dst.insert(dst.end(), src.begin() + std::ptrdiff_t(n), src.end());
}

size_t end_cut(std::vector<float> & pcm, int32_t sample_rate, int32_t end_frame) {
    if (sample_rate < 100 || end_frame < 0) return 0;
    const size_t f = size_t(sample_rate / 100);
    const size_t frames = pcm.size() / f;
    if (frames < 30) return 0;
    double threshold = 0.0;
    const std::vector<double> rms = frame_rms(pcm, f, frames, 0.0, threshold);
    // A speech token spans four 10 ms frames, and 16 more are skipped: end_frame 50 starts the
    // search at 216.
    const size_t s = 4 * size_t(end_frame) + 16;
    int quiet = 0;
    for (size_t i = s; i < frames; ++i) {
        quiet = rms[i] < threshold ? quiet + 1 : 0;
        if (quiet < 20) continue;
        if (i + 1 >= frames) return 0;
        bool noise_after = false;
        for (size_t k = i + 1; k < frames; ++k) noise_after = noise_after || rms[k] >= threshold;
        if (!noise_after) return 0;
        // Quiet frames 216 to 235 give i = 235 and a cut at 231, which leaves 15 of the 20.
        const size_t cut = (i - 4) * f;
        const size_t fade = std::min(cut, size_t(sample_rate / 100));
        for (size_t j = 0; j < fade; ++j) pcm[cut - fade + j] *= float(double(fade - j) / double(fade));
        const size_t removed = pcm.size() - cut;
        pcm.resize(cut);
        return removed;
    }
    return 0;
}

void shorten_pauses(std::vector<float> & take, int32_t sample_rate) {
    if (sample_rate < 100) return;
    const size_t f = size_t(sample_rate / 100);
    const size_t frames = take.size() / f;
    if (frames < 21) return;
    double threshold = 0.0;
    const std::vector<double> rms = frame_rms(take, f, frames, 1e-9, threshold);
    size_t first = frames, end = 0;
    for (size_t k = 0; k < frames; ++k) {
        if (rms[k] < threshold) continue;
        if (first == frames) first = k;
        end = k + 1;
    }
    if (first == frames) return;
    const size_t c = std::max<size_t>(1, std::min(22 * f, size_t(sample_rate / 200)));
    std::vector<float> out(take.begin(), take.begin() + std::ptrdiff_t(first * f));
    for (size_t k = first; k < end;) {
        if (rms[k] >= threshold) {
            out.insert(out.end(), take.begin() + std::ptrdiff_t(k * f), take.begin() + std::ptrdiff_t((k + 1) * f));
            ++k;
            continue;
        }
        const size_t r = k;
        size_t q = k;
        while (q < end && rms[q] < threshold) ++q;
        if (q - r <= 45) {
            out.insert(out.end(), take.begin() + std::ptrdiff_t(r * f), take.begin() + std::ptrdiff_t(q * f));
        } else {
            // A pause from frame 100 up to 160 keeps 100 to 121 and 137 to 159, 45 in all, blended
            // over c samples where they meet.
            out.insert(out.end(), take.begin() + std::ptrdiff_t(r * f),
                       take.begin() + std::ptrdiff_t((r + 22) * f - c));
            for (size_t j = 0; j < c; ++j) {
                // The squares of the two weights add up to 1, which keeps background noise level
                // across the join.
                const double th = (double(j) + 0.5) * (M_PI / 2.0) / double(c);
                out.push_back(float(std::sin(th) * take[(q - 23) * f - c + j] +
                                    std::cos(th) * take[(r + 22) * f - c + j]));
            }
            out.insert(out.end(), take.begin() + std::ptrdiff_t((q - 23) * f), take.begin() + std::ptrdiff_t(q * f));
        }
        k = q;
    }
    out.insert(out.end(), take.begin() + std::ptrdiff_t(end * f), take.end());
    take = std::move(out);
}

}  // namespace ovserve
