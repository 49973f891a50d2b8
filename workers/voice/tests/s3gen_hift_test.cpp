/*
 * Checks the vocoder in the order its data flows: a pitch curve is predicted from the mel, an
 * excitation signal is made from pitch, that signal goes through a short-time transform, and the
 * decoder turns mel and spectrum into samples. The stages are compared with a separate
 * double-precision reference, and the transform with PyTorch too when it is installed. Later tests
 * rewrite single tensors of the model file to reach the output clamps and the error paths. Mel
 * frames, samples and spectrum frames must agree: T mel frames mean 480 * T samples and 480 * T /
 * 4 + 1 spectrum frames.
 */
#include "chatterbox_tts/s3gen_hift.h"
#include "npy.h"
#include "s3gen_fixture.h"
#include "s3gen_reference.h"
#include "t3_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace zov_uri::chatterbox;
using s3ref::rel_err;

namespace {

::testing::Environment * const cleanup = ::testing::AddGlobalTestEnvironment(new s3gen_fixture_cleanup);

// Read on first use and kept, so the tiny model file is made only when a test needs it and parsed
// once for all tests here.
const s3ref::weights & ref_weights() {
    static const s3ref::weights w(tiny_s3gen_path());
    return w;
}

s3ref::vec to_double(const std::vector<float> & v) { return s3ref::vec(v.begin(), v.end()); }

TEST(HiftSource, MatchesTheDoubleReference) {
    // Voiced and unvoiced stretches, the 10 Hz threshold itself, and a pitch glide.
    std::vector<float> f0;
    // The glide rises from 155 at sample 900 to just under 210 at sample 1999 and then jumps to
    // 220, so the phase has to add up correctly both under a changing pitch and across a step.
    for (int j = 0; j < 3000; ++j) f0.push_back(j < 500 ? 0.0f : j < 900 ? 10.0f : j < 2000 ? 110.0f + 0.05f * j : 220.0f);
    const std::vector<float> w = {0.3f, -0.2f, 0.15f, 0.1f, -0.05f, 0.02f, 0.4f, -0.3f, 0.25f};
    const std::vector<float> got = sinegen_source(f0, 24000, w, 0.01f, 43);
    const s3ref::vec want = s3ref::sine_source(to_double(f0), 24000, to_double(w), 0.01f, 43);
    ASSERT_EQ(got.size(), want.size());
    for (size_t j = 0; j < got.size(); ++j) ASSERT_NEAR(got[j], want[j], 1e-6) << "sample " << j;
}

TEST(HiftSource, DeterministicInTheSeedAndEmptyForNoSamples) {
    const std::vector<float> f0(960, 150.0f), w(9, 0.2f);
    const auto a = sinegen_source(f0, 24000, w, 0.0f, 7);
    EXPECT_EQ(a, sinegen_source(f0, 24000, w, 0.0f, 7));
    // Only the seed differs here, so it alone must change the samples.
    EXPECT_NE(a, sinegen_source(f0, 24000, w, 0.0f, 8));
    EXPECT_TRUE(sinegen_source({}, 24000, w, 0.0f, 7).empty());
    // Nine weights are required; eight are refused.
    EXPECT_THROW(sinegen_source(f0, 24000, std::vector<float>(8, 0.2f), 0.0f, 7), std::runtime_error);
}

TEST(HiftF0, PredictorMatchesTheReference) {
    const int T = 6;
    const std::vector<float> mel = random_values(80 * T, 11, -2.0f, 1.0f);
    const std::vector<float> got = run_f0_predictor(tiny_s3gen_model(), mel, T);
    const s3ref::vec want = s3ref::f0_predictor(ref_weights(), s3ref::from_runs(mel, 80));
    EXPECT_LT(rel_err(got, want), 1e-5);
    // The predicted pitch must not be negative, whatever the mel holds.
    for (float v : got) EXPECT_GE(v, 0.0f);
}

TEST(HiftStft, MatchesTheTextbookTransform) {
    const std::vector<float> x = random_values(970, 3);
    const std::vector<float> got = run_stft(tiny_s3gen_model(), x);
    const s3ref::mat want = s3ref::stft(to_double(x));
    // 970 is no multiple of the hop of 4, so the division rounds down: 242 + 1 = 243 frames.
    const size_t F = 970 / 4 + 1;
    ASSERT_EQ(got.size(), 18 * F);
    // The result is stored channel by channel: nine real parts, then nine imaginary parts, the
    // bins 0 to 8 of a 16-point transform.
    for (size_t c = 0; c < 18; ++c)
        for (size_t f = 0; f < F; ++f) ASSERT_NEAR(got[c * F + f], want[c][f], 1e-5) << c << "," << f;
}

// The same transform by PyTorch's own STFT (centred, reflection padding, periodic Hann).
TEST(HiftStft, MatchesPyTorchsStft) {
    if (std::system("/usr/bin/python3 -c 'import torch, numpy' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no PyTorch";
    scratch_dir dir;
    const std::vector<float> x = random_values(1203, 8);
    npy_save_f32(dir.file("x.npy"), {int64_t(x.size())}, x.data());
    const std::string script =
        "import numpy as np, torch\n"
        "x = torch.from_numpy(np.load('" + dir.file("x.npy") + "'))\n"
        "s = torch.stft(x, 16, 4, 16, window=torch.hann_window(16, periodic=True), center=True,\n"
        "               pad_mode='reflect', return_complex=True)\n"
        "np.save('" + dir.file("s.npy") + "', torch.cat([s.real, s.imag]).numpy().astype(np.float32))\n";
    write_bytes(dir.file("stft.py"), std::vector<uint8_t>(script.begin(), script.end()));
    ASSERT_EQ(std::system(("/usr/bin/python3 " + dir.file("stft.py")).c_str()), 0);
    const npy_array want = npy_load(dir.file("s.npy"));
    const std::vector<float> got = run_stft(tiny_s3gen_model(), x);
    // 1203 / 4 rounds down to 300, so 301 frames are expected. The shape is checked before the raw
    // bytes are read as floats.
    ASSERT_EQ(want.shape, (std::vector<int64_t>{18, 1203 / 4 + 1}));
    const float * w = reinterpret_cast<const float *>(want.data.data());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], w[i], 1e-5) << i;
}

TEST(HiftStft, ConstantSignalGivesEqualFramesAndShortSignalsAreRefused) {
    const std::vector<float> got = run_stft(tiny_s3gen_model(), std::vector<float>(40, 0.5f));
    // 40 samples at a hop of 4 give 40 / 4 + 1 frames. Reflecting a constant signal gives the same
    // constant, so the edge frames must equal the inner ones.
    const size_t F = 11;
    for (size_t c = 0; c < 18; ++c)
        for (size_t f = 1; f < F; ++f) EXPECT_NEAR(got[c * F + f], got[c * F], 1e-6);
    EXPECT_NEAR(got[0], 0.5 * 8.0, 1e-5);  // DC of a Hann window of 16 sums to 8
    EXPECT_THROW(run_stft(tiny_s3gen_model(), std::vector<float>(9, 0.5f)), std::runtime_error);
}

TEST(HiftDecode, MatchesTheReferenceAndGives480SamplesPerFrame) {
    const int T = 3;
    const model_ctx & m = tiny_s3gen_model();
    const std::vector<float> mel = random_values(80 * T, 21, -3.0f, 1.0f);
    // A real transform of 480 * T samples gives the frame count that the decoder expects: 1440 / 4
    // + 1 = 361 for T = 3.
    const std::vector<float> spec = run_stft(m, random_values(480 * T, 22, -0.3f, 0.3f));
    const int F = int(spec.size() / 18);
    const std::vector<float> wav = run_hift_decode(m, mel, T, spec, F);
    ASSERT_EQ(wav.size(), size_t(480 * T));
    for (float v : wav) ASSERT_LE(std::fabs(v), 0.99f);
    const s3ref::vec want = s3ref::hift_decode(ref_weights(), s3ref::from_runs(mel, 80), s3ref::from_runs(spec, 18));
    EXPECT_LT(rel_err(wav, want), 1e-4);
    EXPECT_GT(s3ref::max_abs(want), 1e-3);  // the comparison is not between two silences
    EXPECT_EQ(wav, run_hift_decode(m, mel, T, spec, F));
}

// A generator whose output convolution is silent except for its bias: the log-magnitudes
// are the bias, so the clamps of the inverse STFT decide the samples.
std::vector<float> decode_with_post_bias(const scratch_dir & dir, float log_mag, float phase) {
    t3_file_edit edit;
    edit.replace = [&](ggml_context * c, ggml_tensor * t) {
        const std::string name = ggml_get_name(t);
        // Returning t keeps a tensor as it is; returning another one puts that in its place.
        if (name != "hift/conv_post/weight" && name != "hift/conv_post/bias") return t;
        // The copy has the same type and shape but neither name nor values, so both are set here.
        // Without the name the loader could not find the tensor.
        ggml_tensor * r = ggml_dup_tensor(c, t);
        ggml_set_name(r, name.c_str());
        float * d = static_cast<float *>(r->data);
        // The weights become 0, so the bias alone comes out in each frame. Its first nine entries
        // are log-magnitudes, the other nine phases.
        for (int64_t i = 0; i < ggml_nelements(r); ++i)
            d[i] = name == "hift/conv_post/weight" ? 0.0f : (i < 9 ? log_mag : phase);
        return r;
    };
    // The name contains log_mag, so calls with different values in the same folder do not share a
    // file.
    const std::string path = dir.file("post" + std::to_string(log_mag) + ".gguf");
    // EXPECT_TRUE, because ASSERT_TRUE cannot be used in a function that returns a value.
    EXPECT_TRUE(rewrite_gguf(tiny_s3gen_path(), path, edit));
    const auto m = s3gen_load_model(path, false);
    const std::vector<float> spec = run_stft(*m, random_values(480, 4, -0.3f, 0.3f));
    return run_hift_decode(*m, random_values(80, 5), 1, spec, int(spec.size() / 18));
}

TEST(HiftDecode, LogMagnitudesAreClampedBeforeTheExponential) {
    scratch_dir dir;
    // The samples must be exactly zero, not merely small.
    for (float v : decode_with_post_bias(dir, -1e7f, 0.3f)) ASSERT_EQ(v, 0.0f);
    // e^100 and e^150 both saturate the output clamp once the clamp at 100 holds.
    EXPECT_EQ(decode_with_post_bias(dir, 100.0f, 0.3f), decode_with_post_bias(dir, 150.0f, 0.3f));
    // Magnitude 1 and phase 0 in every bin: the inverse STFT alone makes the samples,
    // checked against the textbook inverse.
    const std::vector<float> wav = decode_with_post_bias(dir, 0.0f, 0.0f);
    // One mel frame is 480 samples, hence 480 / 4 + 1 = 121 frames of nine bins. Magnitude e^0 = 1
    // at phase 0 means real parts of 1 and imaginary parts of 0.
    s3ref::mat re = s3ref::zeros(9, 121), im = s3ref::zeros(9, 121);
    for (auto & r : re)
        for (double & x : r) x = 1.0;
    const s3ref::vec want = s3ref::istft(re, im);
    ASSERT_EQ(wav.size(), want.size());
    // The textbook inverse has no output limit, so the decoder's limit of ±0.99 is applied to it
    // here.
    for (size_t i = 0; i < wav.size(); ++i) ASSERT_NEAR(wav[i], std::clamp(want[i], -0.99, 0.99), 1e-5) << i;
}

TEST(HiftDecode, RefusesMismatchedSpectraAndBrokenWeights) {
    const model_ctx & m = tiny_s3gen_model();
    const std::vector<float> mel(80 * 2, 0.0f);
    const std::vector<float> spec(18 * 200, 0.0f);
    EXPECT_THROW(run_hift_decode(m, mel, 2, spec, 200), std::runtime_error);  // 241 expected
    // Zero mel frames are not an error: the matching spectrum count is 0 / 4 + 1 = 1, and the
    // result is empty.
    EXPECT_TRUE(run_hift_decode(m, {}, 0, {}, 1).empty());

    scratch_dir dir;
    struct row {
        const char * name;
        t3_file_edit edit;
        const char * message;
    };
    t3_file_edit drop;
    drop.drop_tensors = {"hift/conv_post/bias"};
    t3_file_edit reshape;
    reshape.replace = [](ggml_context * c, ggml_tensor * t) {
        if (std::string(ggml_get_name(t)) != "hift/source_downs/1/weight") return t;
        // Only the first dimension, the kernel length, is changed. The values are left unset
        // because the size check throws on the shape.
        ggml_tensor * r = ggml_new_tensor_3d(c, GGML_TYPE_F32, 2, t->ne[1], t->ne[2]);  // kernel 2 misses 40 T
        ggml_set_name(r, ggml_get_name(t));
        return r;
    };
    const row rows[] = {{"dropped", drop, "tensor not found: hift/conv_post/bias"},
                        {"reshaped", reshape, "tensor hift/source_downs/1/weight has kernel 2"}};
    // 241 is the right frame count for two mel frames, so the call gets past the size check that
    // failed above and the error comes from the weights.
    const std::vector<float> good_spec(18 * 241, 0.0f);
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.file(std::string(r.name) + ".gguf");
        ASSERT_TRUE(rewrite_gguf(tiny_s3gen_path(), path, r.edit));
        // Both damaged files must still load; the error is expected from the decode call inside
        // the try block.
        const auto broken = s3gen_load_model(path, false);
        try {
            run_hift_decode(*broken, mel, 2, good_spec, 241);
            FAIL();
        } catch (const std::runtime_error & e) {
            // Searches for the expected text within the message, so the error may say more than
            // that. A mismatch prints the full message.
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
