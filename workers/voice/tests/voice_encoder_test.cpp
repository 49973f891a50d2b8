// The VoiceEncoder on the tiny T3 file: loading, the cut into partials, and the embedding
// against PyTorch's own LSTM run in double precision.
#include "chatterbox_tts/mel_features.h"
#include "chatterbox_tts/voice_encoder.h"
#include "npy.h"
#include "t3_fixture.h"

#include <ggml-cpu.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <numbers>

namespace {

// Two sines, 180 Hz under a slow swell and a weaker 1100 Hz, plus uniform noise, sampled at 16
// kHz. Peaks stay within about 0.45: 0.3 * (0.6 + 0.4) + 0.1 + 0.05. The noise comes from a seeded
// generator, so a failing comparison can be repeated with the same samples.
std::vector<float> speechlike(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-0.05f, 0.05f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / 16000.0;
        v[i] = float(0.3 * std::sin(2 * std::numbers::pi * 180.0 * t) * (0.6 + 0.4 * std::sin(7.0 * t)) +
                     0.1 * std::sin(2 * std::numbers::pi * 1100.0 * t)) + d(gen);
    }
    return v;
}

// googletest builds a new fixture object for each test, so a test may change w without affecting
// the next one. dir has to stay declared before t3: members are initialised in declaration order,
// and t3 is made from dir.
struct VoiceEncoderTest : ::testing::Test {
    scratch_dir dir;
    std::string t3 = make_tiny_t3(dir);
    voice_encoder_weights w;
    // A fatal failure in SetUp keeps the test body from running, so the bodies may index w.layers
    // without checking the load again.
    void SetUp() override { ASSERT_TRUE(voice_encoder_load(t3, w)); }
};

}  // namespace

// The expected numbers follow the same arithmetic as the Python script further down: v =
// max(frames - 160 + step, 0), count = v / step rounded down, and one more partial if that gives
// none or if the leftover covers at least 0.8 of a partial. No tensors are loaded, as the cut
// depends on the frame count and scalar settings alone.
TEST(VoiceEncoderPlan, CutsPartialsAsTheWorkedExamples) {
    struct row {
        int64_t frames;
        float rate, overlap;
        int32_t step, count;
        // Frames spanned by the partials, 160 + step * (count - 1). It can exceed the input, which
        // then needs zero frames, or fall short of it, which drops the end of the mel.
        int64_t covered;
    };
    // The row with rate 0.2 in numbers: step = floor(1 / 0.2 + 0.5) = 5, v = 1000 - 160 + 5 = 845,
    // count = 169 with nothing left over. The next partial would still be 155 / 160 = 97% covered,
    // so the count becomes 170 and the span 160 + 5 * 169 = 1005. A rate of 0 takes the step from
    // the overlap instead.
    const row rows[] = {
        {1000, 1.3f, 0.5f, 1, 842, 1001},  // last partial 99% covered: kept, reads one zero frame
        {1000, 0.0f, 0.5f, 80, 11, 960},   // last partial 75% covered: dropped, mel cut
        {50, 1.3f, 0.5f, 1, 1, 160},       // shorter than a partial: one, zero-padded
        {160, 1.3f, 0.5f, 1, 2, 161},
        {1000, 0.2f, 0.5f, 5, 170, 1005},
        {1000, 0.0f, 1.0f, 1, 842, 1001},  // no overlap step rounds to 0: one frame
    };
    for (const row & r : rows) {
        voice_encoder_weights w;
        w.rate = r.rate;
        w.overlap = r.overlap;
        const voice_encoder_partials p = voice_encoder_plan(r.frames, w);
        EXPECT_EQ(p.step, r.step) << r.frames << " " << r.rate;
        EXPECT_EQ(p.count, r.count) << r.frames << " " << r.rate;
        EXPECT_EQ(p.frames, r.covered) << r.frames << " " << r.rate;
    }
}

TEST_F(VoiceEncoderTest, LoadsTheTinyFamilyWithTheT3SpeakerSize) {
    EXPECT_EQ(w.num_layers, 3);
    EXPECT_EQ(w.hidden_size, ve_tiny_hidden);
    EXPECT_EQ(w.embedding_size, t3_tiny().speaker);
    ASSERT_EQ(w.layers.size(), 3u);
    // The first layer reads the 40 mel values of a frame, the later ones read the hidden state of
    // the layer below, hence the different input sizes.
    EXPECT_EQ(w.layers[0].input_size, 40);
    EXPECT_EQ(w.layers[2].input_size, ve_tiny_hidden);
    // The factor 4 is the LSTM's four gates, whose rows are stacked in one matrix.
    EXPECT_EQ(w.layers[1].weight_ih.size(), size_t(4 * ve_tiny_hidden * ve_tiny_hidden));
    EXPECT_EQ(w.proj_weight.size(), size_t(t3_tiny().speaker * ve_tiny_hidden));
    EXPECT_EQ(w.mel_fb.size(), 40u * 201u);
}

// Both kinds of bad file make the load return false, but they differ in what is printed: a file
// without the encoder's hidden_size key counts as having no encoder and stays silent, while one
// that has the encoder with a damaged part must name that part.
TEST_F(VoiceEncoderTest, RefusesFilesWithoutOrWithBrokenWeights) {
    struct row {
        const char * what;
        t3_file_edit edit;
        const char * message;  // empty: no message at all
    };
    const std::vector<row> rows = {
        {"no encoder", {[](gguf_context * g) { gguf_remove_key(g, "voice_encoder.hidden_size"); }, {}, {}}, ""},
        {"missing tensor", {{}, {"voice_encoder/lstm/weight_hh_l2"}, {}},
         "missing expected tensor 'voice_encoder/lstm/weight_hh_l2'"},
        {"key of another type", {[](gguf_context * g) { gguf_set_val_f32(g, "voice_encoder.num_layers", 3.0f); }, {}, {}},
         "key voice_encoder.num_layers"},
        {"misshapen tensor",
         {{}, {}, [](ggml_context * c, ggml_tensor * t) {
              // Tensors other than the projection bias pass through unchanged; this one is
              // replaced by a tensor one value shorter.
              if (std::string(ggml_get_name(t)) != "voice_encoder/proj/bias") return t;
              ggml_tensor * r = ggml_new_tensor_1d(c, GGML_TYPE_F32, t->ne[0] - 1);
              // A new ggml tensor has no name. Without the copied one the file would lack the bias
              // altogether, and the row would no longer be about a wrong shape.
              ggml_set_name(r, ggml_get_name(t));
              return r;
          }},
         "tensor 'voice_encoder/proj/bias'"},
    };
    for (const row & r : rows) {
        // The rows share one output path, but each edit starts again from the untouched t3, so
        // edits don't add up.
        const std::string path = dir.file("edited.gguf");
        ASSERT_TRUE(rewrite_gguf(t3, path, r.edit));
        voice_encoder_weights v;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(voice_encoder_load(path, v)) << r.what;
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Silence needs its own comparison: searching for an empty string succeeds in any text, so
        // the find below would accept unwanted output.
        if (*r.message == 0) EXPECT_EQ(err, "") << r.what;
        else EXPECT_NE(err.find(r.message), std::string::npos) << r.what << ": " << err;
    }
    voice_encoder_weights v;
    ::testing::internal::CaptureStderr();
    // A file that can't be opened is reported, unlike a readable file that merely has no encoder.
    EXPECT_FALSE(voice_encoder_load(dir.file("absent.gguf"), v));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("voice_encoder_load: failed to open"), std::string::npos);
}

// The same weights in torch.nn.LSTM (float64), the partials cut from the text of the
// algorithm, and the same normalised mean.
TEST_F(VoiceEncoderTest, MatchesPyTorchsLstmAcrossBatches) {
    // The reference needs Python with torch and numpy; where the import fails the test is skipped,
    // not failed.
    if (std::system("/usr/bin/python3 -c 'import torch, numpy' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no PyTorch";
    struct row {
        size_t samples;
        float rate;
    };
    // 1 s: one zero-padded partial; 3 s: 142 partials in three batches; step 80.
    for (const row & r : {row{16000, 1.3f}, row{48000, 1.3f}, row{48000, 0.0f}}) {
        // The rate steers both sides: the script gets it as text and the C++ code reads it from w.
        w.rate = r.rate;
        const std::vector<float> pcm = speechlike(r.samples, uint32_t(r.samples));
        const std::vector<float> mel = mel_extract_16k_40(pcm, w.mel_fb);
        const int64_t F = int64_t(mel.size() / 40);
        npy_save_f32(dir.file("mel.npy"), {F, 40}, mel.data());
        // One .npy file per layer and matrix. The script copies them into torch.nn.LSTM without
        // reordering, so the loaded weights must already have PyTorch's row order of input,
        // forget, cell and output gate.
        for (int l = 0; l < 3; ++l) {
            const auto & L = w.layers[size_t(l)];
            const int64_t G = 4 * w.hidden_size;
            const std::string s = std::to_string(l);
            npy_save_f32(dir.file("wih" + s + ".npy"), {G, L.input_size}, L.weight_ih.data());
            npy_save_f32(dir.file("whh" + s + ".npy"), {G, w.hidden_size}, L.weight_hh.data());
            npy_save_f32(dir.file("bih" + s + ".npy"), {G}, L.bias_ih.data());
            npy_save_f32(dir.file("bhh" + s + ".npy"), {G}, L.bias_hh.data());
        }
        npy_save_f32(dir.file("pw.npy"), {w.embedding_size, w.hidden_size}, w.proj_weight.data());
        npy_save_f32(dir.file("pb.npy"), {w.embedding_size}, w.proj_bias.data());
        const std::string d = dir.path.string() + "/";
        // Step 80 in numbers, for the 300 mel frames of 3 s: v = 300 - 160 + 80 = 220, n = 2, rem
        // = 60, and (60 + 80) / 160 = 0.875 reaches 0.8, so n = 3. That needs 320 frames, 20 of
        // them zeros. The last layer's final hidden state of each partial is projected, rectified
        // and scaled to length 1; the mean of these is scaled again.
        const std::string script =
            "import numpy as np, torch, math\n"
            "d = '" + d + "'\n"
            "L = lambda n: torch.from_numpy(np.load(d + n).astype(np.float64))\n"
            "mel = np.load(d + 'mel.npy').astype(np.float64)\n"
            "rate, overlap, P, cov = " + std::to_string(r.rate) + ", 0.5, 160, 0.8\n"
            "s = math.floor(1 / rate + 0.5) if rate > 0 else math.floor((1 - overlap) * P + 0.5)\n"
            "s = min(max(s, 1), P)\n"
            "v = max(len(mel) - P + s, 0); n = v // s; rem = v - n * s\n"
            "if n == 0 or (rem + P - s) / P >= cov: n += 1\n"
            "need = P + s * (n - 1)\n"
            "mel = np.concatenate([mel, np.zeros((max(need - len(mel), 0), 40))])[:need]\n"
            "x = torch.from_numpy(np.stack([mel[k * s:k * s + P] for k in range(n)]))\n"
            "H = " + std::to_string(w.hidden_size) + "\n"
            "lstm = torch.nn.LSTM(40, H, 3, batch_first=True).double()\n"
            "with torch.no_grad():\n"
            "    for l in range(3):\n"
            "        getattr(lstm, 'weight_ih_l%d' % l).copy_(L('wih%d.npy' % l))\n"
            "        getattr(lstm, 'weight_hh_l%d' % l).copy_(L('whh%d.npy' % l))\n"
            "        getattr(lstm, 'bias_ih_l%d' % l).copy_(L('bih%d.npy' % l))\n"
            "        getattr(lstm, 'bias_hh_l%d' % l).copy_(L('bhh%d.npy' % l))\n"
            "    _, (h, _) = lstm(x)\n"
            "    e = torch.relu(h[-1] @ L('pw.npy').T + L('pb.npy'))\n"
            "    e = e / e.norm(dim=1, keepdim=True).clamp_min(1e-300)\n"
            "    m = e.mean(0); m = m / m.norm()\n"
            "np.save(d + 'want.npy', m.numpy().astype(np.float32))\n"
            "np.save(d + 'count.npy', np.array([n], dtype=np.int32))\n";
        std::vector<uint8_t> bytes(script.begin(), script.end());
        write_bytes(dir.file("ref.py"), bytes);
        // This has to be fatal: the rows share the folder, so after a failed script the loads
        // below could pick up the previous row's results.
        ASSERT_EQ(std::system(("/usr/bin/python3 " + dir.file("ref.py")).c_str()), 0);
        const npy_array want = npy_load(dir.file("want.npy"));
        const npy_array count = npy_load(dir.file("count.npy"));
        // The script stores the count as int32 to match this cast. Comparing it first tells a
        // wrong cut from a wrong LSTM result.
        EXPECT_EQ(*reinterpret_cast<const int32_t *>(count.data.data()), voice_encoder_plan(F, w).count);

        std::vector<float> got;
        ASSERT_TRUE(voice_encoder_embed(pcm, w, nullptr, got));
        ASSERT_EQ(got.size(), size_t(w.embedding_size));
        const float * wv = reinterpret_cast<const float *>(want.data.data());
        // The tolerance leaves room for single precision against the float64 reference. The size
        // check above keeps the index inside the reference array.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], wv[i], 1e-4) << r.samples << " " << r.rate << " " << i;

        // Deterministic, and a caller's backend gives the same values.
        if (r.samples != 16000) continue;
        // The caller owns this backend: it is made here, lent to the call and freed afterwards.
        // The comparison below is exact, so running on two threads may not change a single value.
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, 2);
        std::vector<float> again;
        ASSERT_TRUE(voice_encoder_embed(pcm, w, cpu, again));
        ggml_backend_free(cpu);
        EXPECT_EQ(again, got);
    }
}

TEST_F(VoiceEncoderTest, IgnoresAudioPastTheLengthCap) {
    w.rate = 0.0f;  // step 80 keeps this long run cheap
    const std::vector<float> capped = speechlike(kVoiceEncoderMaxSamples, 4);
    std::vector<float> longer = capped;
    // The extra 2 s come from another seed and are as loud as the rest, so reading them would be
    // likely to alter the embedding.
    const std::vector<float> tail = speechlike(32000, 9);
    longer.insert(longer.end(), tail.begin(), tail.end());
    std::vector<float> a, b;
    ASSERT_TRUE(voice_encoder_embed(capped, w, nullptr, a));
    ASSERT_TRUE(voice_encoder_embed(longer, w, nullptr, b));
    EXPECT_EQ(a, b);
}

TEST_F(VoiceEncoderTest, RectifiedAwayProjectionGivesTheZeroVector) {
    // LSTM outputs lie between -1 and 1, so a bias of -100 outweighs the tiny projection and the
    // rectifier leaves only zeros. Scaling such a vector to length 1 would be 0 / 0; the expected
    // result is zeros, and a NaN would fail the comparison.
    std::fill(w.proj_bias.begin(), w.proj_bias.end(), -100.0f);
    std::vector<float> out;
    ASSERT_TRUE(voice_encoder_embed(speechlike(16000, 2), w, nullptr, out));
    EXPECT_EQ(out, std::vector<float>(size_t(w.embedding_size), 0.0f));
}

TEST_F(VoiceEncoderTest, FailsWithoutTouchingTheOutput) {
    const std::vector<float> keep = {1.0f, 2.0f};
    struct row {
        const char * what;
        std::function<void(voice_encoder_weights &)> edit;
        std::vector<float> pcm;
        const char * message;
    };
    // The messages show how far each call gets: a missing filterbank or layer is caught by the
    // completeness check, empty audio at the mel step, and a bias that is present but one value
    // short only when its size is compared.
    const std::vector<row> rows = {
        {"no filterbank", [](voice_encoder_weights & v) { v.mel_fb.clear(); }, speechlike(16000, 1), "weights are incomplete"},
        {"layer missing", [](voice_encoder_weights & v) { v.layers.pop_back(); }, speechlike(16000, 1), "weights are incomplete"},
        {"no audio", [](voice_encoder_weights &) {}, {}, "mel extraction failed"},
        {"short bias", [](voice_encoder_weights & v) { v.proj_bias.pop_back(); }, speechlike(16000, 1),
         "size mismatch for ve/proj_b"},
    };
    for (const row & r : rows) {
        // Edits go to a copy, so a row can't pass its damage on to the next.
        voice_encoder_weights v = w;
        r.edit(v);
        std::vector<float> out = keep;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(voice_encoder_embed(r.pcm, v, nullptr, out)) << r.what;
        EXPECT_NE(::testing::internal::GetCapturedStderr().find(r.message), std::string::npos) << r.what;
        EXPECT_EQ(out, keep) << r.what;
    }
}
