// S3TokenizerV2 on the tiny S3Gen file: loading and its faults, frame and token counts,
// the quantiser's digits, and the encoder against a float64 numpy model of the network.
#include "chatterbox_tts/s3_tokenizer_v2.h"
#include "npy.h"
#include "t3_fixture.h"

#include <ggml-cpu.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace {

// Each test gets its own scratch directory, a freshly written file and weights loaded from it, so
// a test may edit or overwrite files without affecting another.
struct S3TokenizerTest : ::testing::Test {
    scratch_dir dir;
    // Built from the directory, so it has to be declared after it: members are initialised in
    // declaration order.
    std::string s3gen = dir.file("s3gen.gguf");
    s3tokv2_weights w;
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so tests can rely on loaded
        // weights.
        ASSERT_TRUE(write_tiny_voice_file("s3gen", s3gen, 21));
        ASSERT_TRUE(s3tokv2_load(s3gen, w));
    }
};

// Speech-like enough to move the codes: every 80 ms a new pitch and level over noise.
std::vector<float> test_signal(size_t n, uint32_t seed) {
    // The seed makes the signal repeatable with one standard library. The distributions may give
    // other values elsewhere, so tests should not hard-code tokens derived from them.
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::uniform_real_distribution<double> pitch(90.0, 3000.0), level(0.02, 0.5);
    std::vector<float> v(n);
    double f = 0.0, a = 0.0, phase = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // At 640 samples a token, each pitch lasts two tokens.
        if (i % 1280 == 0) {
            f = pitch(gen);
            a = level(gen);
        }
        // The phase is accumulated, not computed from i, so a change of pitch does not make the
        // wave jump.
        phase += 2 * std::numbers::pi * f / 16000.0;
        v[i] = float(a * (std::sin(phase) + 0.3 * std::sin(2.0 * phase))) + noise(gen);
    }
    return v;
}

// An independent copy of the network in float64. Its arguments are the directory, the head count
// and the quantiser levels, in that order. It reads the exported weights, turning dots in file
// names back into slashes, and pcm.npy, then writes the expected mel, encoder output and tokens.
// Blocks are counted by probing for their attn_ln weight. A token with any value within 1e-4 of a
// rounding edge is written as -1, since a tiny difference could flip it. A change to the network's
// arithmetic has to be made here as well.
const char * kReference = R"PY(
import numpy as np, sys, os
d = sys.argv[1]; H = int(sys.argv[2]); levels = int(sys.argv[3])
W = {f[:-4].replace('.', '/'): np.load(os.path.join(d, f)).astype(np.float64) for f in os.listdir(d) if f.startswith('s3tokv2.')}
x = np.load(os.path.join(d, 'pcm.npy')).astype(np.float64)
n_fft, hop, half = 400, 160, 200
N = len(x)
pad = np.concatenate([x[1:half + 1][::-1], x, x[N - 1 - half:N - 1][::-1]])
F = (N + 2 * half - n_fft) // hop
win = 0.5 * (1 - np.cos(2 * np.pi * np.arange(n_fft) / n_fft))
frames = np.stack([pad[t * hop:t * hop + n_fft] for t in range(F)]) * win
power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
L = np.log10(np.maximum(power @ W['s3tokv2/mel_fb'].T, 1e-10))
L = (np.maximum(L, L.max() - 8) + 4) / 4
np.save(os.path.join(d, 'want_mel.npy'), np.ascontiguousarray(L.T).astype(np.float32))
gelu = lambda v: 0.5 * v * (1 + np.tanh(np.sqrt(2 / np.pi) * (v + 0.044715 * v ** 3)))
def conv(v, w, b):  # v: (C, T), stride 2, one zero frame each side
    vp = np.pad(v, ((0, 0), (1, 1)))
    To = (v.shape[1] - 1) // 2 + 1
    return sum(w[:, :, k] @ vp[:, k:k + 2 * (To - 1) + 1:2] for k in range(3)) + b[:, None]
e = 's3tokv2/encoder/'
h = gelu(conv(L.T, W[e + 'conv1/weight'], W[e + 'conv1/bias']))
h = gelu(conv(h, W[e + 'conv2/weight'], W[e + 'conv2/bias'])).T  # (T, S)
T, S = h.shape; hd = S // H
def ln(v, p):
    mu = v.mean(1, keepdims=True); var = ((v - mu) ** 2).mean(1, keepdims=True)
    return (v - mu) / np.sqrt(var + 1e-5) * W[p + '/weight'] + W[p + '/bias']
ang = np.arange(T)[:, None] * 10000.0 ** (-2 * np.arange(hd // 2) / hd)
def rope(v):  # (T, H, hd): pairs i and i + hd/2
    a, b = v[..., :hd // 2], v[..., hd // 2:]
    c, s = np.cos(ang)[:, None], np.sin(ang)[:, None]
    return np.concatenate([a * c - b * s, b * c + a * s], -1)
i = 0
while e + 'blocks/%d/attn_ln/weight' % i in W:
    p = e + 'blocks/%d/' % i
    y = ln(h, p + 'attn_ln')
    q = rope((y @ W[p + 'attn/query/weight'].T + W[p + 'attn/query/bias']).reshape(T, H, hd))
    k = rope((y @ W[p + 'attn/key/weight'].T).reshape(T, H, hd))
    v = y @ W[p + 'attn/value/weight'].T + W[p + 'attn/value/bias']
    fw = W[p + 'attn/fsmn_block/weight'][:, 0, :]  # (S, K)
    K = fw.shape[1]
    vp = np.pad(v, (((K - 1) // 2, (K - 1) // 2), (0, 0)))
    m = v + sum(vp[j:j + T] * fw[:, j] for j in range(K))
    vh = v.reshape(T, H, hd)
    att = np.zeros((T, H, hd))
    for n in range(H):
        s = q[:, n] @ k[:, n].T / np.sqrt(hd)
        s = np.exp(s - s.max(1, keepdims=True)); s /= s.sum(1, keepdims=True)
        att[:, n] = s @ vh[:, n]
    h = h + att.reshape(T, S) @ W[p + 'attn/out/weight'].T + W[p + 'attn/out/bias'] + m
    f = gelu(ln(h, p + 'mlp_ln') @ W[p + 'mlp/0/weight'].T + W[p + 'mlp/0/bias'])
    h = h + f @ W[p + 'mlp/2/weight'].T + W[p + 'mlp/2/bias']
    i += 1
np.save(os.path.join(d, 'want_x.npy'), h.astype(np.float32))
q = 's3tokv2/quantizer/_codebook/project_down/'
t = np.tanh(h @ W[q + 'weight'].T + W[q + 'bias']) * 0.999
r = np.sign(t) * np.floor(np.abs(t) + 0.5)
digits = np.minimum(np.maximum(r, -1) + 1, levels - 1)
tokens = (digits * levels ** np.arange(digits.shape[1])).sum(1)
near_half = (np.abs(np.abs(t) - 0.5) < 1e-4).any(1)  # too close to a rounding edge to compare
np.save(os.path.join(d, 'want_tokens.npy'), np.where(near_half, -1, tokens).astype(np.int32))
)PY";

// Takes the bytes as 32-bit floats without looking at the array's type, which is why the script
// converts to float32 before saving.
std::vector<float> floats(const npy_array & a) {
    std::vector<float> v(a.data.size() / 4);
    std::memcpy(v.data(), a.data.data(), a.data.size());
    return v;
}

// The same for 32-bit integers. Saving numpy's usual 64-bit integers would double the count here,
// hence the script's int32 conversion.
std::vector<int32_t> ints(const npy_array & a) {
    std::vector<int32_t> v(a.data.size() / 4);
    std::memcpy(v.data(), a.data.data(), a.data.size());
    return v;
}

}  // namespace

TEST_F(S3TokenizerTest, LoadsTheTinyFamilyWithCodesInsideTheT3SpeechVocabulary) {
    const s3tokv2_tiny_sizes & z = s3tokv2_tiny();
    EXPECT_EQ(w.n_audio_state, z.state);
    EXPECT_EQ(w.n_audio_layer, z.layers);
    EXPECT_EQ(w.fsmn_kernel, z.fsmn_kernel);
    EXPECT_EQ(w.codebook_size, 27);
    EXPECT_EQ(w.n_mels, 128);
    // 201 is the number of bins a 400-point real FFT gives: 400 / 2 + 1.
    EXPECT_EQ(w.mel_fb.size(), 128u * 201u);
    ASSERT_EQ(w.blocks.size(), size_t(z.layers));
    // The second MLP matrix maps the widened layer back to the state size, so it has state x ratio
    // columns and state rows.
    EXPECT_EQ(w.blocks[1].mlp2_w.size(), size_t(z.state * z.state * z.mlp_ratio));
    EXPECT_EQ(w.proj_w.size(), size_t(z.state * z.fsq_dim));
    // The codes condition the tiny T3s: every one lies below their start-of-speech token.
    EXPECT_LT(w.codebook_size, t3_tiny().speech_vocab - 2);
    EXPECT_LT(w.codebook_size, t3_serve_tiny().speech_vocab - 2);
}

// Each row makes a damaged copy of a good file, so the refusal can be traced to that row's edit.
TEST_F(S3TokenizerTest, RefusesBrokenFiles) {
    struct row {
        const char * what;
        // The rows fill its three parts in order: a change to the metadata, names of tensors to
        // drop, and tensors to put in place of existing ones.
        t3_file_edit edit;
        std::vector<std::string> messages;  // empty: no message at all
    };
    const std::string b0 = "s3tokv2/encoder/blocks/0";
    // A file without the n_audio_state key counts as having no tokenizer and is refused silently.
    // The row with two missing tensors expects both names, so loading must go on past the first to
    // report the second. The misshapen weight has the right 512 elements with its dimensions
    // swapped, so an element count alone would not catch it.
    const std::vector<row> rows = {
        {"no tokenizer", {[](gguf_context * g) { gguf_remove_key(g, "s3tokv2.n_audio_state"); }, {}, {}}, {}},
        {"no filterbank and a block tensor missing",
         {{}, {"s3tokv2/mel_fb", b0 + "/attn/fsmn_block/weight"}, {}},
         {"s3tokv2_load: missing tensor s3tokv2/mel_fb\n",
          "s3tokv2_load: missing tensor " + b0 + "/attn/fsmn_block/weight\n"}},
        {"misshapen weight", {{}, {}, zeroed_tensor(b0 + "/mlp/0/weight", GGML_TYPE_F32, {32, 16})},
         {"s3tokv2_load: tensor " + b0 + "/mlp/0/weight must be F32 [16, 32, 1]\n"}},
        {"16-bit weight", {{}, {}, zeroed_tensor(b0 + "/attn/key/weight", GGML_TYPE_F16, {16, 16})},
         {"tensor " + b0 + "/attn/key/weight must be F32"}},
        {"signed key", {[](gguf_context * g) { gguf_set_val_i32(g, "s3tokv2.fsq_dim", 3); }, {}, {}},
         {"s3tokv2_load: key s3tokv2.fsq_dim must be a UINT32"}},
        {"codebook not levels^dim", {[](gguf_context * g) { gguf_set_val_u32(g, "s3tokv2.codebook_size", 26); }, {}, {}},
         {"s3tokv2_load: unsupported sizes"}},
        {"stride 3", {[](gguf_context * g) { gguf_set_val_u32(g, "s3tokv2.conv_stride", 3); }, {}, {}},
         {"s3tokv2_load: unsupported sizes"}},
    };
    for (const row & r : rows) {
        const std::string path = dir.file("edited.gguf");
        // Starts from the intact file each time, so edits do not pile up although the output path
        // is reused.
        ASSERT_TRUE(rewrite_gguf(s3gen, path, r.edit)) << r.what;
        s3tokv2_weights v;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(s3tokv2_load(path, v)) << r.what;
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (r.messages.empty()) {
            EXPECT_EQ(err, "") << r.what;
        }
        // Messages are looked for as parts of the output, so other lines around them do not fail
        // the row.
        for (const std::string & m : r.messages) EXPECT_NE(err.find(m), std::string::npos) << r.what << ": " << err;
    }
    ::testing::internal::CaptureStderr();
    // A file that cannot be opened is reported, unlike one that merely lacks a tokenizer.
    s3tokv2_weights v;
    EXPECT_FALSE(s3tokv2_load(dir.file("absent.gguf"), v));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("s3tokv2_load: cannot open "), std::string::npos);
}

// 100 mel frames a second (the centred STFT's last frame dropped), 25 tokens a second.
TEST_F(S3TokenizerTest, FrameAndTokenCounts) {
    struct row {
        size_t samples;
        int frames;  // 0: no mel
        int tokens;
    };
    // Frames are samples / 160 rounded down, and two stride-2 convolutions turn them into a
    // quarter as many tokens, rounded up. 7777 samples give 48 frames and 12 tokens; 400 give 2
    // frames and 1 token. 399 samples do not fill one 400-sample window and give nothing.
    for (const row & r : {row{399, 0, 0}, row{400, 2, 1}, row{7777, 48, 12}, row{160000, 1000, 250}}) {
        const std::vector<float> x = test_signal(r.samples, 5);
        // A marker value: when the signal is too short, the frame count must be left as it was.
        int frames = -7;
        const std::vector<float> mel = s3tokv2_log_mel(x, w, frames);
        EXPECT_EQ(mel.size(), size_t(128 * r.frames)) << r.samples;
        EXPECT_EQ(frames, r.frames == 0 ? -7 : r.frames) << r.samples;
        // 99 is not a valid code in the 27-entry codebook, so it cannot be mistaken for a result.
        // A refused call must leave it in place.
        std::vector<int32_t> tokens = {99};
        EXPECT_EQ(s3tokv2_tokenize(x, w, -1, tokens, 2, nullptr), r.tokens > 0) << r.samples;
        if (r.tokens == 0) {
            EXPECT_EQ(tokens, std::vector<int32_t>{99});
            continue;
        }
        ASSERT_EQ(tokens.size(), size_t(r.tokens)) << r.samples;
        for (int32_t t : tokens) ASSERT_TRUE(t >= 0 && t < w.codebook_size) << t;
    }
}

TEST_F(S3TokenizerTest, CapKeepsTheFirstTokensAndRunsAreRepeatable) {
    const std::vector<float> x = test_signal(32000, 9);  // 50 tokens
    std::vector<int32_t> all;
    // No backend is passed here, while the loop below passes one of its own. Both ways must give
    // the same tokens.
    ASSERT_TRUE(s3tokv2_tokenize(x, w, -1, all, 1, nullptr));
    ASSERT_EQ(all.size(), 50u);
    // Guards against a constant output, which would satisfy the prefix comparisons below without
    // proving anything.
    EXPECT_GT(std::set<int32_t>(all.begin(), all.end()).size(), 3u) << "codes should vary with the signal";
    ggml_backend_t cpu = ggml_backend_cpu_init();
    struct row {
        int cap;
        size_t kept;
    };
    // A cap of 0 or less means no limit, and a cap above the 50 available tokens neither pads nor
    // fails.
    for (const row & r : {row{20, 20}, row{0, 50}, row{-1, 50}, row{80, 50}, row{50, 50}}) {
        std::vector<int32_t> got;
        ASSERT_TRUE(s3tokv2_tokenize(x, w, r.cap, got, 1, cpu)) << r.cap;
        EXPECT_EQ(got, std::vector<int32_t>(all.begin(), all.begin() + long(r.kept))) << r.cap;
    }
    // The caller owns the backend, and the tokenizer must leave it usable, since one instance
    // serves all five runs.
    ggml_backend_free(cpu);
}

// Sets up the weights by hand, without a file, so the digit arithmetic is tested apart from the
// encoder. With eight base-3 digits the codes run from 0 to 3^8 - 1 = 6560, which the first two
// rows reach by saturating the tanh.
TEST(S3TokenizerQuantiser, DigitsAreBaseLevelsWithDimensionZeroLeast) {
    s3tokv2_weights q;
    q.n_audio_state = 2;
    q.fsq_dim = 8;
    struct row {
        std::vector<float> bias;  // weights are zero, so z is the bias
        int32_t token;
    };
    const std::vector<row> rows = {
        {std::vector<float>(8, -9.0f), 0},
        {std::vector<float>(8, 9.0f), 6560},
        // digits 0, 1, 2, 1, 1, 1, 1, 1: tanh(0.3) x 0.999 rounds to 0, tanh(0.6) x 0.999 to 1
        {{-9.0f, 0.3f, 0.6f, 0.0f, -0.3f, 0.2f, 0.1f, 0.0f}, 0 + 1 * 3 + 2 * 9 + 27 + 81 + 243 + 729 + 2187},
    };
    for (const row & r : rows) {
        // Eight dimensions by two channels make 16 weights.
        q.proj_w.assign(16, 0.0f);
        q.proj_b = r.bias;
        // The input holds two frames of two channels. With zero weights the channel values must
        // not matter, so both frames give the same token.
        EXPECT_EQ(s3tokv2_quantise({0.5f, -0.25f, 1.0f, 2.0f}, 2, q), (std::vector<int32_t>{r.token, r.token}));
    }
    // The projection reads frame t's own values: row j of the weights against channel c.
    q.proj_b.assign(8, 0.0f);
    q.proj_w.assign(16, 0.0f);
    // Weights are stored row by row, so the index is dimension x state size + channel.
    q.proj_w[0 * 2 + 1] = 10.0f;  // z_0 = 10 x channel 1
    // Channel 1 is 1 in the first frame and -1 in the second, so dimension zero saturates to digit
    // 2, then 0. The other seven stay at the middle digit 1. All eight middle digits add up to
    // 3280, and taking away dimension zero's own 1 leaves 3279, giving tokens 3281 and 3279.
    EXPECT_EQ(s3tokv2_quantise({0.0f, 1.0f, 0.0f, -1.0f}, 2, q),
              (std::vector<int32_t>{2 + 3280 - 1, 0 + 3280 - 1}));
}

// The filterbank is one value short. 4000 samples are more than a window, so the empty result
// comes from the size check and not from a short signal.
TEST(S3TokenizerLogMel, RefusesAFilterbankOfTheWrongSize) {
    s3tokv2_weights q;
    q.mel_fb.assign(128 * 201 - 1, 0.0f);
    int frames = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(s3tokv2_log_mel(std::vector<float>(4000, 0.1f), q, frames).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "s3tokv2_log_mel: mel_fb size mismatch (25727 vs 25728)\n");
}

// 7777 samples: 48 mel frames and 12 positions, fewer than the FSMN's 9 taps reach past;
// 24000 samples: 150 frames, 38 positions.
TEST_F(S3TokenizerTest, MatchesTheFloat64Reference) {
    // The reference needs numpy, so a machine without it skips the test and does not fail.
    if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no numpy";
    // Both sides use weights from the same file, so a difference can only come from the
    // computation. The weights and the script are written once; the signal and the expected arrays
    // are overwritten for each length.
    export_tensors_npy(s3gen, dir, "s3tokv2/");
    write_bytes(dir.file("ref.py"), std::vector<uint8_t>(kReference, kReference + std::strlen(kReference)));
    size_t compared = 0;
    for (size_t n : {size_t(7777), size_t(24000)}) {
        const std::vector<float> x = test_signal(n, uint32_t(n));
        npy_save_f32(dir.file("pcm.npy"), {int64_t(n)}, x.data());
        // The script must finish with status 0 before its output is read, or arrays left by the
        // previous length could be compared by mistake.
        ASSERT_EQ(std::system(("/usr/bin/python3 " + dir.file("ref.py") + " " + dir.path.string() + " " +
                               std::to_string(w.n_audio_head) + " " + std::to_string(w.fsq_levels))
                                  .c_str()),
                  0);
        int frames = 0;
        const std::vector<float> mel = s3tokv2_log_mel(x, w, frames);
        const std::vector<float> want_mel = floats(npy_load(dir.file("want_mel.npy")));
        ASSERT_EQ(mel.size(), want_mel.size());
        // Stops at the first mismatch; the longer signal has 19200 mel values, and a report for
        // each would bury the cause.
        for (size_t i = 0; i < mel.size(); ++i) ASSERT_NEAR(mel[i], want_mel[i], 1e-4) << n << " mel " << i;

        std::vector<float> enc;
        int L = 0;
        ASSERT_TRUE(s3tokv2_encode(x, w, 2, nullptr, enc, L));
        const std::vector<float> want_x = floats(npy_load(dir.file("want_x.npy")));
        ASSERT_EQ(enc.size(), want_x.size());
        // The encoder output is stored position by position, each with the full state, which
        // matches the script's row order and is what the quantiser expects.
        ASSERT_EQ(size_t(L) * size_t(w.n_audio_state), enc.size());
        double scale = 0.0;
        for (float v : want_x) scale = std::max(scale, double(std::fabs(v)));
        // The tolerance below is absolute, so outputs near zero would pass too easily. This makes
        // sure the values are large enough for 1e-4 to mean something.
        EXPECT_GT(scale, 0.5);
        for (size_t i = 0; i < enc.size(); ++i) ASSERT_NEAR(enc[i], want_x[i], 1e-4) << n << " x " << i;

        // Quantises this encoder's own output, not the reference's, so tokens are checked through
        // the whole chain.
        const std::vector<int32_t> tokens = s3tokv2_quantise(enc, L, w);
        const std::vector<int32_t> want = ints(npy_load(dir.file("want_tokens.npy")));
        ASSERT_EQ(tokens.size(), want.size());
        for (size_t t = 0; t < tokens.size(); ++t) {
            // -1 marks a position too close to a rounding edge to compare.
            if (want[t] < 0) continue;
            EXPECT_EQ(tokens[t], want[t]) << n << " token " << t;
            ++compared;
        }
    }
    // The two lengths give 12 + 38 = 50 tokens. Requiring more than 40 comparisons keeps the
    // skipped positions from hollowing out the check.
    EXPECT_GT(compared, 40u);
}
