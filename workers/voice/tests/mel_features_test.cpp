/*
 * Compares three mel front ends with a slow reference and pins their frame counts, silence values
 * and error text. A signal goes through hann_frames or kaldi_frames to become windowed frames, and
 * reference_mel turns those into band energies for comparison with the tested function's output.
 * Filterbanks are random matrices, stored band after band with n_fft / 2 + 1 values each, because
 * the comparison only needs both sides to use the same one. Seeds are fixed, so a failure can be
 * repeated.
 */
#include "chatterbox_tts/mel_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace {

// Asking for n = 0 gives an empty signal, which the frame-count rows rely on.
std::vector<float> random_vector(size_t n, unsigned seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) x = d(rng);
    return v;
}

// Plain double-precision reference: DFT by definition of already-windowed frames of
// n_fft samples, |X|^power, filterbank, optional natural log with a floor.
std::vector<double> reference_mel(const std::vector<std::vector<double>> & frames, const std::vector<float> & fb,
                                  int n_fft, int n_mels, double power, double floor) {
    // The spectrum of a real signal is mirrored, so the bins up to n_fft / 2 are enough: 961 for
    // 1920, 201 for 400, 257 for 512.
    const int n_bins = n_fft / 2 + 1;
    std::vector<double> out;
    for (const auto & fr : frames) {
        std::vector<double> spec(static_cast<size_t>(n_bins));
        for (int b = 0; b < n_bins; ++b) {
            double re = 0, im = 0;
            for (int j = 0; j < n_fft; ++j) {
                // Whole turns are dropped in integers before scaling, which keeps the angle below
                // 2 pi and precise. With n_fft = 400, b = 200 and j = 3, 600 % 400 = 200 gives
                // exactly half a turn.
                const double a = 2.0 * std::numbers::pi * double((int64_t(b) * j) % n_fft) / n_fft;
                re += fr[size_t(j)] * std::cos(a);
                im -= fr[size_t(j)] * std::sin(a);
            }
            const double p = re * re + im * im;
            // Only 1.0 selects the magnitude; any other power gives the squared magnitude.
            spec[size_t(b)] = power == 1.0 ? std::sqrt(p) : p;
        }
        for (int m = 0; m < n_mels; ++m) {
            double acc = 0;
            for (int b = 0; b < n_bins; ++b) acc += double(fb[size_t(m) * n_bins + b]) * spec[size_t(b)];
            // A floor of zero or less means linear output, as the 16 kHz comparison asks with -1.
            // Otherwise the floor is applied before the log, so a silent band never reaches
            // log(0).
            out.push_back(floor > 0 ? std::log(std::max(acc, floor)) : acc);
        }
    }
    return out;
}

// The flag center changes only the frame count, not the padding. With pad = n_fft / 2 both
// formulas agree: 3200 samples, n_fft 400 and hop 160 give 21 frames either way.
std::vector<std::vector<double>> hann_frames(const std::vector<float> & x, int n_fft, int hop, int pad, bool center) {
    const int64_t n = int64_t(x.size());
    // One reflection per side is handled, so the signal must be longer than pad. With pad 720, i =
    // 0 reads sample 720, and the first index past the end, k = n, reads n - 2.
    auto padded_at = [&](int64_t i) -> double {  // reflect without repeating the edge
        int64_t k = i - pad;
        if (k < 0) k = -k;
        if (k >= n) k = 2 * (n - 1) - k;
        return x[size_t(k)];
    };
    const int64_t padded_len = n + 2 * pad;
    const int64_t count = center ? n / hop + 1 : (padded_len - n_fft) / hop + 1;
    std::vector<std::vector<double>> frames;
    for (int64_t f = 0; f < count; ++f) {
        std::vector<double> fr(static_cast<size_t>(n_fft));
        // Dividing by n_fft makes this the periodic Hann window; the Kaldi frames below use the
        // symmetric form, which divides by 399.
        for (int k = 0; k < n_fft; ++k)
            fr[size_t(k)] = padded_at(f * hop + k) * 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * k / n_fft));
        frames.push_back(fr);
    }
    return frames;
}

// No padding here: a tail shorter than 400 samples is dropped, so 3200 samples give 18 frames and
// 399 give none. Comparing start + 400 with the size avoids an unsigned subtraction that would
// wrap on short input.
std::vector<std::vector<double>> kaldi_frames(const std::vector<float> & x) {
    std::vector<std::vector<double>> frames;
    for (size_t start = 0; start + 400 <= x.size(); start += 160) {
        std::vector<double> fr(x.begin() + std::ptrdiff_t(start), x.begin() + std::ptrdiff_t(start) + 400);
        double mean = 0;
        for (double v : fr) mean += v;
        mean /= 400;
        for (double & v : fr) v -= mean;
        // Pre-emphasis runs from the end backwards because each step needs its left neighbour
        // still unfiltered.
        for (int j = 399; j >= 1; --j) fr[size_t(j)] -= 0.97 * fr[size_t(j - 1)];
        // The first sample has no left neighbour and acts as its own. This has to follow the loop,
        // whose last step reads the original fr[0].
        fr[0] *= 1 - 0.97;
        for (int i = 0; i < 400; ++i) fr[size_t(i)] *= std::pow(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / 399), 0.85);
        // Zeros fill the frame up to the transform length only after mean, pre-emphasis and
        // window, which cover the 400 real samples alone.
        fr.resize(512, 0.0);
        frames.push_back(fr);
    }
    return frames;
}

// The same vector receives all three results, so each call must replace its contents and size.
TEST(ReflectPad, MirrorsWithoutRepeatingTheEdge) {
    std::vector<float> out;
    reflect_pad_1d({1, 2, 3, 4}, 2, 2, out);
    EXPECT_EQ(out, (std::vector<float>{3, 2, 1, 2, 3, 4, 3, 2}));
    reflect_pad_1d({1, 2}, 3, 3, out);  // padding longer than the signal reads zeros
    EXPECT_EQ(out, (std::vector<float>{0, 0, 2, 1, 2, 1, 0, 0}));
    reflect_pad_1d({}, 2, 1, out);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0}));
}

TEST(MelPresets, FrameCounts) {
    const auto fb24 = random_vector(80 * 961, 1, 0, 0.01f);
    const auto fb16 = random_vector(40 * 201, 2, 0, 0.01f);
    const auto fbk = random_vector(80 * 257, 3, 0, 0.01f);
    struct row {
        const char * what;
        size_t n;
        size_t frames;
    };
    // Frames follow (n + 1440 - 1920) / 480 + 1: 240000 samples give 500, 480 give exactly one,
    // and 479 fall one short of a full window.
    const row r24[] = {{"10 s", 240000, 500}, {"480", 480, 1}, {"479", 479, 0}, {"empty", 0, 0}};
    for (const auto & r : r24) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(mel_extract_24k_80(random_vector(r.n, 4, -1, 1), fb24).size(), r.frames * 80);
    }
    // Centred framing gives n / 160 + 1, so even an empty signal yields one frame.
    const row r16[] = {{"1 s", 16000, 101}, {"161", 161, 2}, {"empty", 0, 1}};
    for (const auto & r : r16) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(mel_extract_16k_40(random_vector(r.n, 5, -1, 1), fb16).size(), r.frames * 40);
    }
    const row rk[] = {{"10 s", 160000, 998}, {"400", 400, 1}, {"399", 399, 0}};
    for (const auto & r : rk) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(fbank_kaldi_80(random_vector(r.n, 6, -1, 1), fbk).size(), r.frames * 80);
    }
    // The one frame of an empty signal stays at plain zero, since this preset takes no log.
    const auto zeros = mel_extract_16k_40({}, fb16);
    for (float v : zeros) EXPECT_EQ(v, 0.0f);
}

TEST(MelPresets, WrongFilterbankSizeIsReported) {
    struct row {
        const char * what;
        std::vector<float> (*fn)(const std::vector<float> &, const std::vector<float> &);
        size_t given;
        std::string message;
    };
    // The expected sizes are bands times bins: 80 * 961, 40 * 201 and 80 * 257. The signal is long
    // enough for frames in each preset, so an empty result points to the filterbank check.
    const row rows[] = {
        {"24k", mel_extract_24k_80, 80 * 960, "mel_extract_stft_hann_ggml: filterbank has 76800, expected 76880\n"},
        {"16k", mel_extract_16k_40, 0, "mel_extract_stft_hann_ggml: filterbank has 0, expected 8040\n"},
        {"kaldi", fbank_kaldi_80, 80 * 256, "fbank_kaldi_80_ggml: filterbank has 20480, expected 20560\n"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(r.fn(std::vector<float>(24000, 0.1f), std::vector<float>(r.given, 0.1f)).empty());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
    }
}

TEST(MelPresets, SilenceSitsOnTheLogFloor) {
    // With a zero spectrum the filterbank values don't matter, and each band lands on its preset's
    // floor. The two floors differ: 1e-5 here, 1.1920929e-7 for Kaldi.
    const auto mel = mel_extract_24k_80(std::vector<float>(4800, 0.0f), random_vector(80 * 961, 7, 0, 1));
    ASSERT_EQ(mel.size(), 10u * 80);
    for (float v : mel) EXPECT_FLOAT_EQ(v, std::log(1e-5f));
    const auto fb = fbank_kaldi_80(std::vector<float>(800, 0.0f), random_vector(80 * 257, 8, 0, 1));
    ASSERT_EQ(fb.size(), 3u * 80);
    for (float v : fb) EXPECT_FLOAT_EQ(v, std::log(1.1920929e-7f));
}

TEST(MelPresets, GgmlMatchesAPlainDoubleDft) {
    const auto x24 = random_vector(12000, 11, -0.5f, 0.5f);
    const auto fb24 = random_vector(80 * 961, 12, 0, 0.01f);
    const auto got24 = mel_extract_24k_80(x24, fb24);
    // The padding of 720 is (1920 - 480) / 2 per side, which gives (12000 + 1440 - 1920) / 480 + 1
    // = 25 frames.
    const auto want24 = reference_mel(hann_frames(x24, 1920, 480, 720, false), fb24, 1920, 80, 1.0, 1e-5);
    ASSERT_EQ(got24.size(), want24.size());
    ASSERT_EQ(got24.size(), 25u * 80);
    for (size_t i = 0; i < got24.size(); ++i) ASSERT_NEAR(got24[i], want24[i], 2e-4) << i;

    const auto x16 = random_vector(3200, 13, -0.5f, 0.5f);
    const auto fb16 = random_vector(40 * 201, 14, 0, 0.01f);
    const auto got16 = mel_extract_16k_40(x16, fb16);
    const auto want16 = reference_mel(hann_frames(x16, 400, 160, 200, true), fb16, 400, 40, 2.0, -1);
    ASSERT_EQ(got16.size(), want16.size());
    ASSERT_EQ(got16.size(), 21u * 40);
    // These values are linear energies, so the tolerance grows with the value, plus a small
    // absolute part near zero. The log outputs use a fixed tolerance, which already amounts to a
    // relative one.
    for (size_t i = 0; i < got16.size(); ++i) ASSERT_NEAR(got16[i], want16[i], 2e-4 * std::fabs(want16[i]) + 1e-6) << i;

    const auto xk = random_vector(3200, 15, -0.5f, 0.5f);
    const auto fbk = random_vector(80 * 257, 16, 0, 0.01f);
    const auto gotk = fbank_kaldi_80(xk, fbk);
    const auto wantk = reference_mel(kaldi_frames(xk), fbk, 512, 80, 2.0, 1.1920929e-7);
    ASSERT_EQ(gotk.size(), wantk.size());
    ASSERT_EQ(gotk.size(), 18u * 80);
    for (size_t i = 0; i < gotk.size(); ++i) ASSERT_NEAR(gotk[i], wantk[i], 2e-4) << i;
}

TEST(MelPresets, RepeatedCallsGiveTheSameResult) {
    const auto x = random_vector(4000, 21, -1, 1);
    const auto fb = random_vector(40 * 201, 22, 0, 0.01f);
    const auto a = mel_extract_16k_40(x, fb);
    // A larger graph in between must not disturb the kept graph memory.
    mel_extract_24k_80(random_vector(24000, 23, -1, 1), random_vector(80 * 961, 24, 0, 0.01f));
    // Exact equality is intended: the same input must give the same floats, with no tolerance to
    // hide leftover state.
    EXPECT_EQ(mel_extract_16k_40(x, fb), a);
}

}  // namespace
