/*
 * Turns speech tokens into 24 kHz samples with tiny model files and checks sample counts, values,
 * error texts and the files left on disk. Cases that want samples in memory build options with
 * base_opts and pass them to run, which captures standard error and hands back the return code;
 * expected_samples gives the length to compare with. One case measures the samples against a
 * double-precision reference fed the same noise. Others call the function directly to test the
 * output path, and the last starts the installed program through a shell and reads the WAV bytes
 * back.
 */
#include "chatterbox_tts/s3gen_synthesize.h"
#include "npy.h"
#include "s3gen_fixture.h"
#include "s3gen_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace zov_uri::chatterbox;

namespace {

::testing::Environment * const cleanup = ::testing::AddGlobalTestEnvironment(new s3gen_fixture_cleanup);

// Two mel frames belong to each prompt token, so the two constants must change together, and with
// the tiny model file.
constexpr int kBuiltinPromptTokens = 4;  // the tiny file's built-in voice
constexpr int kBuiltinPromptFrames = 8;

// A fixed seed and a single thread keep runs repeatable, which the exact vector comparisons below
// depend on. No output is set here: run adds pcm_out, and a direct call has to choose its own.
s3gen_synthesize_opts base_opts(const std::string & kind = "s3gen") {
    s3gen_synthesize_opts o;
    o.s3gen_gguf_path = tiny_s3gen_path(kind);
    o.seed = 42;
    o.n_threads = 1;
    return o;
}

// Output length for n speech tokens in range: prompt tokens, speech and three silence
// tokens give two mel frames each; the prompt's frames are cut; 480 samples per frame.
size_t expected_samples(size_t n_speech) {
    // Three speech tokens give 480 * (2 * (4 + 3 + 3) - 8) = 5760 samples. This holds for the
    // built-in voice with silence padding and finalize left on; cases that change these work out
    // their own length.
    return 480 * (2 * (kBuiltinPromptTokens + n_speech + 3) - kBuiltinPromptFrames);
}

// Takes the options by value, so setting pcm_out never alters the caller's copy and one options
// object can serve several runs. A refused request comes back as a nonzero code, while an
// exception passes through to the test.
int run(const std::vector<int32_t> & tokens, s3gen_synthesize_opts o, std::vector<float> & pcm, std::string * err = nullptr) {
    o.pcm_out = &pcm;
    ::testing::internal::CaptureStderr();
    int rc;
    // The capture has to be ended on the throwing path too: GoogleTest allows one standard error
    // capture at a time, so a leftover one would abort the next test that starts its own.
    try {
        rc = s3gen_synthesize_to_wav(tokens, o);
    } catch (...) {
        ::testing::internal::GetCapturedStderr();
        throw;
    }
    const std::string e = ::testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return rc;
}

TEST(S3genSynthesize, BothVariantsMatchTheDoublePipelineOnTheSameNoise) {
    struct row {
        const char * kind;
        bool meanflow;
        int steps;
        double cfg;
    };
    // The two kinds differ in time grid, step count and guidance strength, and the reference needs
    // these spelled out because it does not take them from the options.
    for (const row & r : {row{"s3gen", true, 2, 0.0}, row{"s3gen_guided", false, 10, 0.7}}) {
        SCOPED_TRACE(r.kind);
        const std::vector<int32_t> speech = {12, 4000, 77};
        // Noise covers prompt, speech and silence frames alike: 2 * (4 + 3 + 3) = 20 frames of 80
        // values, 1600 in all. The prompt's frames are cut after decoding, so they still need
        // noise.
        const size_t T_mu = 2 * (kBuiltinPromptTokens + speech.size() + 3);
        s3gen_synthesize_opts o = base_opts(r.kind);
        o.cfm_z0_override = random_values(80 * T_mu, 99);
        std::vector<float> pcm;
        ASSERT_EQ(run(speech, o, pcm), 0);
        ASSERT_EQ(pcm.size(), expected_samples(speech.size()));
        const s3ref::weights W(tiny_s3gen_path(r.kind));
        const s3ref::vec want =
            s3ref::synthesize(W, speech, s3ref::from_runs(o.cfm_z0_override, 80), 42, r.meanflow, r.steps, r.cfg);
        ASSERT_EQ(want.size(), pcm.size());
        double d = 0;
        for (size_t i = 0; i < pcm.size(); ++i) d = std::max(d, std::fabs(double(pcm[i]) - want[i]));
        // The largest single deviation is bounded, not the average, so one bad sample fails the
        // test. The check after it makes sure the reference is not near silence, where a silent
        // output would pass too.
        EXPECT_LT(d, 1e-3);
        EXPECT_GT(s3ref::max_abs(want), 1e-2);
    }
}

TEST(S3genSynthesize, SameInputsSameSamplesAndTheHeadIsFadedIn) {
    std::vector<float> a, b, c;
    ASSERT_EQ(run({5, 6, 7}, base_opts(), a), 0);
    ASSERT_EQ(run({5, 6, 7}, base_opts(), b), 0);
    EXPECT_EQ(a, b);
    s3gen_synthesize_opts other = base_opts();
    other.seed = 43;
    ASSERT_EQ(run({5, 6, 7}, other, c), 0);
    EXPECT_NE(a, c);
    ASSERT_GE(a.size(), 960u);
    // The bound is inclusive: the first 481 samples are exactly zero, one more than a whole mel
    // frame. The size check above keeps this index valid.
    for (size_t i = 0; i <= 480; ++i) ASSERT_EQ(a[i], 0.0f) << i;
    for (float v : a) ASSERT_LE(std::fabs(v), 0.99f);
}

TEST(S3genSynthesize, OutOfRangeTokensAreDroppedAndSkippedFramesShortenTheTake) {
    std::vector<float> clean, noisy;
    ASSERT_EQ(run({5, 6}, base_opts(), clean), 0);
    // Token ids -1 and 6561 lie just outside the accepted range on either side. Dropping them
    // leaves {5, 6}, so the samples must equal the first take exactly, with no gap where they
    // stood.
    ASSERT_EQ(run({-1, 5, 6561, 6}, base_opts(), noisy), 0);
    EXPECT_EQ(clean, noisy);

    s3gen_synthesize_opts o = base_opts();
    o.skip_mel_frames = 4;
    std::vector<float> skipped;
    ASSERT_EQ(run({5, 6}, o, skipped), 0);
    // Two tokens give 4800 samples, or 10 frames; skipping 4 leaves 2880.
    EXPECT_EQ(skipped.size(), expected_samples(2) - 4 * 480);

    // Skipping exactly all 10 frames is still a success, and the 1.0f placed in the vector
    // beforehand shows that an empty take replaces old contents. Skipping more than there is gets
    // refused, as the table of bad arguments shows.
    o.skip_mel_frames = int(expected_samples(2) / 480);  // everything: an empty take
    std::vector<float> none = {1.0f};
    ASSERT_EQ(run({5, 6}, o, none), 0);
    EXPECT_TRUE(none.empty());
}

TEST(S3genSynthesize, StreamingFieldsCarryTheSourceTail) {
    s3gen_synthesize_opts o = base_opts();
    std::vector<float> tail, pcm;
    // The options keep a pointer to tail, so it must outlive both runs.
    o.cache_source_out = &tail;
    o.finalize = false;
    o.pad_silence = false;
    o.head_fade = false;
    ASSERT_EQ(run({5, 6, 7, 8}, o, pcm), 0);  // 8 prompt + speech tokens, 6 frames trimmed
    // Without silence tokens there are 16 frames; taking off 6 trimmed and 8 prompt frames leaves
    // 2, which is 960 samples.
    EXPECT_EQ(pcm.size(), size_t(480 * (2 * 8 - 6 - kBuiltinPromptFrames)));
    EXPECT_EQ(tail.size(), 480u);
    // A length beyond the source is clamped rather than refused, so the tail grows from the
    // default 480 samples to all 960.
    o.cache_source_len = 100000;
    ASSERT_EQ(run({5, 6, 7, 8}, o, pcm), 0);
    EXPECT_EQ(tail.size(), pcm.size());  // the whole source
}

TEST(S3genSynthesize, BadArgumentsAndShapesFailWithoutOutput) {
    struct row {
        const char * name;
        std::vector<int32_t> tokens;
        std::function<void(s3gen_synthesize_opts &)> edit;
        const char * message;
    };
    // Each row spoils one thing in otherwise usable options, and the numbers in the messages
    // follow from its tokens. For the long prompt, 1 prompt + 1 speech + 3 silence tokens give
    // T_mu = 10, below its 100 prompt frames. For the skip row, 2 * (4 + 1 + 3) - 8 = 8 frames are
    // available. The short chunk has 2 tokens, so 4 frames, fewer than the 6 a non-final chunk
    // loses.
    const row rows[] = {
        {"no weights", {5}, [](auto & o) { o.s3gen_gguf_path.clear(); }, "s3gen_gguf_path is required"},
        {"debug without folder", {5}, [](auto & o) { o.debug = true; }, "--debug requires --ref-dir"},
        {"no tokens", {}, [](auto &) {}, "speech_tokens is empty"},
        {"short chunk", {7}, [](auto & o) {
             o.finalize = false;
             o.pad_silence = false;
             o.prompt_token_override = {1};
             o.embedding_override.assign(192, 0.1f);
             o.prompt_feat_override.assign(80, 0.0f);
             o.prompt_feat_frames = 1;
         }, "streaming chunk too short"},
        {"long prompt", {5}, [](auto & o) {
             o.prompt_token_override = {1};
             o.embedding_override.assign(192, 0.1f);
             o.prompt_feat_frames = 100;
             o.prompt_feat_override.assign(80 * 100, 0.0f);
         }, "error: mel_len1=100 > T_mu=10"},
        {"noise size", {5}, [](auto & o) { o.cfm_z0_override.assign(7, 0.0f); }, "cfm_z0_override has 7 elements"},
        {"skip", {5}, [](auto & o) { o.skip_mel_frames = 1000; }, "skip_mel_frames=1000 > T_mel_full=8"},
        {"short embedding", {5}, [](auto & o) {
             o.prompt_token_override = {1};
             o.embedding_override.assign(191, 0.1f);
             o.prompt_feat_override.assign(80, 0.0f);
             o.prompt_feat_frames = 1;
         }, "speaker embedding has 191 values"},
        {"short prompt mel", {5}, [](auto & o) {
             o.prompt_token_override = {1};
             o.embedding_override.assign(192, 0.1f);
             o.prompt_feat_override.assign(80, 0.0f);
             o.prompt_feat_frames = 2;
         }, "too few for 2 frames"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        s3gen_synthesize_opts o = base_opts();
        r.edit(o);
        // The 0.5f marks the caller's vector: a failed call must leave it as it was, neither
        // cleared nor partly filled.
        std::vector<float> pcm = {0.5f};
        std::string err;
        EXPECT_EQ(run(r.tokens, o, pcm, &err), 1);
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
        EXPECT_EQ(pcm, std::vector<float>{0.5f});
    }
    s3gen_synthesize_opts o = base_opts();
    ::testing::internal::CaptureStderr();
    // Called directly because run would fill in pcm_out and hide the error.
    EXPECT_EQ(s3gen_synthesize_to_wav({5}, o), 1);  // neither a path nor a vector
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("at least one of out_wav_path or pcm_out"), std::string::npos);
}

TEST(S3genSynthesize, VoiceFolderIsUsedWholeAndAMissingArrayFails) {
    scratch_dir dir;
    const std::vector<int32_t> prompt = {3, 9, 27};
    const std::vector<float> emb = random_values(192, 5), feat = random_values(80 * 6, 6);
    // The prompt has 3 tokens and 6 frames, keeping two frames per token. The mel array is stored
    // frames first, {6, 80}, in the same order as the flat vector used for prompt_feat_override
    // below.
    npy_save(dir.file("prompt_token.npy"), "<i4", {3}, prompt.data(), 4);
    npy_save_f32(dir.file("embedding.npy"), {192}, emb.data());
    npy_save_f32(dir.file("prompt_feat.npy"), {6, 80}, feat.data());
    s3gen_synthesize_opts o = base_opts();
    o.ref_dir = dir.path.string();
    std::vector<float> from_dir;
    ASSERT_EQ(run({5, 6}, o, from_dir), 0);
    EXPECT_EQ(from_dir.size(), size_t(480 * (2 * (3 + 2 + 3) - 6)));

    s3gen_synthesize_opts same = base_opts();
    same.prompt_token_override = prompt;
    same.embedding_override = emb;
    same.prompt_feat_override = feat;
    same.prompt_feat_frames = 6;
    std::vector<float> from_memory;
    ASSERT_EQ(run({5, 6}, same, from_memory), 0);
    EXPECT_EQ(from_dir, from_memory);

    // No prompt tokens and no speech token in range leave nothing to decode.
    const std::vector<int32_t> no_prompt;
    npy_save(dir.file("prompt_token.npy"), "<i4", {0}, no_prompt.data(), 4);
    // With padding on, three silence tokens would remain and the run would have something to
    // decode, so it has to be off to reach this error.
    o.pad_silence = false;
    std::vector<float> nothing = {0.5f};
    std::string err;
    EXPECT_EQ(run({-3, 9000}, o, nothing, &err), 1);
    EXPECT_NE(err.find("no tokens left"), std::string::npos) << err;
    EXPECT_EQ(nothing, std::vector<float>{0.5f});

    std::filesystem::remove(dir.file("embedding.npy"));
    std::vector<float> pcm;
    // A missing array throws instead of returning 1, and the built-in voice does not step in for
    // it.
    EXPECT_THROW(run({5, 6}, o, pcm), std::runtime_error);
}

TEST(S3genSynthesize, ATakeThatCannotBeWrittenIsAnErrorAndLeavesNoFile) {
    scratch_dir dir;
    s3gen_synthesize_opts o = base_opts();
    // The parent folder does not exist, and the call must neither create it nor leave anything in
    // the scratch folder.
    o.out_wav_path = dir.file("missing/take.wav");
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(s3gen_synthesize_to_wav({5}, o), std::runtime_error);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));

    o.out_wav_path = dir.file("take.wav");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(s3gen_synthesize_to_wav({5}, o), 0);
    ::testing::internal::GetCapturedStderr();
    // A 44-byte header and two bytes per sample: 44 + 2 * 3840 = 7724 for one token.
    EXPECT_EQ(std::filesystem::file_size(o.out_wav_path), 44 + 2 * expected_samples(1));
    EXPECT_FALSE(std::filesystem::exists(o.out_wav_path + ".partial"));
}

TEST(S3genTimeGrid, MeanFlowIsLinearAndTheGuidedGridIsBent) {
    // n steps need n + 1 points, both ends included.
    EXPECT_EQ(s3gen_time_grid(2, true), (std::vector<float>{0.0f, 0.5f, 1.0f}));
    const std::vector<float> g = s3gen_time_grid(1, false);
    EXPECT_EQ(g.size(), 2u);
    EXPECT_FLOAT_EQ(g[0], 0.0f);
    EXPECT_NEAR(g[1], 1.0f, 1e-7);
    // The guided grid follows 1 - cos(t * pi / 2), so its midpoint is about 0.293 instead of 0.5
    // and the early steps are shorter.
    EXPECT_NEAR(s3gen_time_grid(2, false)[1], 1.0 - std::cos(M_PI / 4), 1e-6);
}

// The command line's speech-token road, as a user runs it.
TEST(OvvoiceSpeechTokens, WritesADeterministic24kHzTakeOfTheExpectedLength) {
    scratch_dir dir;
    write_bytes(dir.file("tokens.txt"), {'5', ',', '6', ',', '7', '\n'});
    const std::string prog = std::string(OV_STAGE_DIR) + "/libexec/orvane-studio/ovvoice";
    // Standard error goes to a file that each run overwrites, so err.txt must be read before the
    // next run if its text matters.
    const auto run_cli = [&](const std::string & out) {
        const std::string cmd = prog + " --s3gen-gguf " + tiny_s3gen_path() + " --tokens-file " + dir.file("tokens.txt") +
                                " --out " + out + " --threads 1 2>" + dir.file("err.txt");
        return std::system(cmd.c_str());
    };
    ASSERT_EQ(run_cli(dir.file("a.wav")), 0);
    ASSERT_EQ(run_cli(dir.file("b.wav")), 0);
    const std::vector<uint8_t> a = read_bytes(dir.file("a.wav")), b = read_bytes(dir.file("b.wav"));
    EXPECT_EQ(a, b);
    const size_t n = expected_samples(3);
    ASSERT_EQ(a.size(), 44 + 2 * n);
    // Fixed offsets of the 44-byte WAV header: sample rate at 24, channel count at 22, bits per
    // sample at 34. Samples start at 44.
    EXPECT_EQ(u32_at(a, 24), 24000u);
    EXPECT_EQ(u16_at(a, 22), 1u);
    EXPECT_EQ(u16_at(a, 34), 16u);
    for (size_t i = 0; i < 480; ++i) ASSERT_EQ(i16_at(a, 44 + 2 * i), 0) << i;
    const std::vector<uint8_t> err = read_bytes(dir.file("err.txt"));
    EXPECT_NE(std::string(err.begin(), err.end()).find("BENCH: S3GEN_INFER_MS="), std::string::npos);

    // A lone line feed holds no token, so the program must fail before it creates the output file.
    write_bytes(dir.file("tokens.txt"), {'\n'});
    EXPECT_NE(run_cli(dir.file("c.wav")), 0);
    const std::vector<uint8_t> err2 = read_bytes(dir.file("err.txt"));
    EXPECT_NE(std::string(err2.begin(), err2.end()).find("error: empty speech tokens file"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.file("c.wav")));
}

}  // namespace
