// The reference-length check and the prompt-feature driver on recordings written here and
// the tiny S3Gen file.
#include "chatterbox_tts/reference_audio.h"
#include "chatterbox_tts/s3_tokenizer_v2.h"
#include "chatterbox_tts/voice_features.h"
#include "t3_fixture.h"
#include "wav_writer.h"

#include <cmath>
#include <numbers>

using namespace zov_uri::chatterbox::detail;

namespace {

// A 220 Hz sine of amplitude 0.2. Dividing by the rate keeps the pitch the same whatever the rate,
// so recordings at different rates differ in sampling and length only.
std::vector<float> tone(size_t n, int rate) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(0.2 * std::sin(2 * std::numbers::pi * 220.0 * double(i) / rate));
    return v;
}

}  // namespace

TEST(ReferenceAudio, NeedsStrictlyMoreThanFiveSeconds) {
    scratch_dir dir;
    struct row {
        size_t samples;
        int rate;
        bool ok;
        const char * message;  // empty: silent
    };
    // The lengths sit around the limit: 220500 / 44100 is exactly 5 s and refused, 441 samples
    // more make 5.01 s, which passes with a warning, and 192000 / 16000 = 12 s lies in the
    // recommended range and prints nothing.
    const row rows[] = {
        {220500, 44100, false, "error: --reference-audio is only 5.00 s; Chatterbox requires strictly more than 5 s"},
        {220941, 44100, true, "warning: --reference-audio is 5.01 s; 10\u201315 s is recommended"},
        {192000, 16000, true, ""},
    };
    for (const row & r : rows) {
        write_wav(dir.file("ref.wav"), tone(r.samples, r.rate), r.rate);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(validate_reference_audio(dir.file("ref.wav")), r.ok) << r.samples;
        const std::string err = ::testing::internal::GetCapturedStderr();
        // An empty expectation is compared for equality, because a search for an empty string
        // would succeed whatever was printed.
        if (*r.message == 0) EXPECT_EQ(err, "");
        else EXPECT_NE(err.find(r.message), std::string::npos) << err;
    }
    ::testing::internal::CaptureStderr();
    // An unreadable recording is a plain false with its own message, not an exception and not a
    // length complaint.
    EXPECT_FALSE(validate_reference_audio(dir.file("absent.wav")));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: failed to load --reference-audio: "),
              std::string::npos);
}

// The features have 50 frames per second of 80 values each, so 10 s give 500 and 7 s give 350. One
// recording has to be resampled and cut, the other is already at 24 kHz and short enough to be
// used whole.
TEST(PromptFeatures, TenSecondsAt24kHzWhateverTheRecordingsRate) {
    scratch_dir dir;
    const std::string s3gen = dir.file("s3gen.gguf");
    ASSERT_TRUE(write_tiny_voice_file("s3gen", s3gen, 3));
    struct row {
        size_t samples;
        int rate;
        int frames;
    };
    // 30 s at 48 kHz keeps 10 s: 500 frames; 7 s at 24 kHz keeps all: 350 frames.
    for (const row & r : {row{1440000, 48000, 500}, row{168000, 24000, 350}}) {
        write_wav(dir.file("ref.wav"), tone(r.samples, r.rate), r.rate);
        std::vector<float> feat;
        int frames = 0;
        ASSERT_TRUE(compute_prompt_feat_native(dir.file("ref.wav"), s3gen, feat, frames, false));
        EXPECT_EQ(frames, r.frames);
        EXPECT_EQ(feat.size(), size_t(r.frames) * 80);
        // The fatal form stops at the first bad value instead of reporting thousands of them.
        for (float v : feat) ASSERT_TRUE(std::isfinite(v));
    }
}

// Covers a filterbank that is absent, one of the wrong size, a model that can't be opened and a
// recording that can't be read. In each case the call returns false and leaves the caller's frame
// count alone.
TEST(PromptFeatures, RefusesAModelWithoutAUsableFilterbank) {
    scratch_dir dir;
    const std::string s3gen = dir.file("s3gen.gguf");
    ASSERT_TRUE(write_tiny_voice_file("s3gen", s3gen, 3));
    write_wav(dir.file("ref.wav"), tone(48000, 24000), 24000);
    ASSERT_TRUE(rewrite_gguf(s3gen, dir.file("nofb.gguf"), {{}, {"s3gen/mel_fb/24k_80"}, {}}));
    ASSERT_TRUE(rewrite_gguf(s3gen, dir.file("smallfb.gguf"),
                             {{}, {}, [](ggml_context * c, ggml_tensor * t) {
                                  if (std::string(ggml_get_name(t)) != "s3gen/mel_fb/24k_80") return t;
                                  // ggml puts the fastest-running dimension first, so 960 is the
                                  // number of values per band: one fewer than the 961 the message
                                  // asks for, with the 80 bands unchanged.
                                  ggml_tensor * s = ggml_new_tensor_2d(c, GGML_TYPE_F32, 960, 80);
                                  // The replacement keeps the old name so that it is found and
                                  // refused for its size, not reported as missing.
                                  ggml_set_name(s, ggml_get_name(t));
                                  return s;
                              }}));
    struct row {
        std::string model, wav, message;
    };
    const std::vector<row> rows = {
        {dir.file("nofb.gguf"), dir.file("ref.wav"), "voice: s3gen/mel_fb/24k_80 missing from GGUF"},
        {dir.file("smallfb.gguf"), dir.file("ref.wav"), "is not 80 x 961 F32 values"},
        {dir.file("absent.gguf"), dir.file("ref.wav"), "voice: failed to open"},
        {s3gen, dir.file("absent.wav"), ""},
    };
    for (const row & r : rows) {
        std::vector<float> feat;
        // No real result is negative, so -1 shows whether a failed call wrote to frames.
        int frames = -1;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(compute_prompt_feat_native(r.wav, r.model, feat, frames, false)) << r.message;
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The row with the absent recording has an empty message, which is found in any text: for
        // it only the return value and the untouched frame count are tested.
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
        EXPECT_EQ(frames, -1);
    }
}

// 1.5 s at 48 kHz is 24000 samples at 16 kHz: 148 filter-bank frames; a silent recording
// stays silent and still gives an embedding. (The 10 s cap is the same cut as the prompt
// features'; 998 frames run too long under the sanitizers.)
TEST(SpeakerEmbedding, TenSecondsOfFilterBankFramesGive192Values) {
    // The 148 follows from Kaldi's usual framing, windows of 25 ms every 10 ms without padding: at
    // 16 kHz that is 1 + (24000 - 400) / 160, rounded down. The same sum for 10 s gives the 998
    // mentioned above.
    scratch_dir dir;
    const std::string s3gen = dir.file("s3gen.gguf");
    ASSERT_TRUE(write_tiny_voice_file("s3gen", s3gen, 3));
    struct row {
        std::vector<float> pcm;
        int rate;
    };
    // The first row goes through resampling. The second is half a second of zeros, already at 16
    // kHz.
    for (const row & r : {row{tone(72000, 48000), 48000}, row{std::vector<float>(8000, 0.0f), 16000}}) {
        write_wav(dir.file("ref.wav"), r.pcm, r.rate);
        std::vector<float> emb;
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(compute_embedding_native(dir.file("ref.wav"), s3gen, emb, nullptr, true));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(emb.size(), 192u);
        // This matters most for the silent row, where a logarithm of zero energy or a division by
        // a zero spread would show up as an infinity or NaN.
        for (float v : emb) ASSERT_TRUE(std::isfinite(v));
        // The frame count isn't among the outputs, so it is read from the printed line, and only
        // for the row whose count is worked out above.
        if (r.rate == 48000) {
            EXPECT_NE(err.find("via CAMPPlus (148 fbank frames)"), std::string::npos) << err;
        }
    }
}

// Two different gaps with two different messages: without the embedding_size key the model counts
// as having no CAMPPlus at all, while with the key present but the filterbank gone the advice is
// to convert the model again.
TEST(SpeakerEmbedding, RefusesAModelWithoutCampplus) {
    scratch_dir dir;
    const std::string s3gen = dir.file("s3gen.gguf");
    ASSERT_TRUE(write_tiny_voice_file("s3gen", s3gen, 3));
    write_wav(dir.file("ref.wav"), tone(96000, 16000), 16000);
    ASSERT_TRUE(rewrite_gguf(s3gen, dir.file("nokey.gguf"),
                             {[](gguf_context * g) { gguf_remove_key(g, "campplus.embedding_size"); }, {}, {}}));
    ASSERT_TRUE(rewrite_gguf(s3gen, dir.file("nofb.gguf"), {{}, {"campplus/mel_fb_kaldi_80"}, {}}));
    struct row {
        std::string model, message;
    };
    for (const row & r : {row{dir.file("nokey.gguf"), "voice: s3gen GGUF has no CAMPPlus weights"},
                          row{dir.file("nofb.gguf"), "voice: campplus/mel_fb_kaldi_80 missing; rerun converter"}}) {
        std::vector<float> emb = {1.0f};
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(compute_embedding_native(dir.file("ref.wav"), r.model, emb, nullptr, false));
        EXPECT_NE(::testing::internal::GetCapturedStderr().find(r.message), std::string::npos) << r.message;
    }
}

// Prompt tokens cover the first 10 s uncapped, conditioning tokens the first 15 s with the
// cap; both come from the recording brought to -27 LUFS at 16 kHz.
TEST(SpeechTokens, TenSecondsOfPromptTokensAndFifteenCappedForConditioning) {
    // The tokenizer is also loaded directly into w, so that the last part of the test can run it
    // on audio prepared by hand and compare with what the driver returned.
    scratch_dir dir;
    const std::string s3gen = dir.file("s3gen.gguf");
    ASSERT_TRUE(write_tiny_voice_file("s3gen", s3gen, 3));
    s3tokv2_weights w;
    ASSERT_TRUE(s3tokv2_load(s3gen, w));
    struct row {
        size_t samples;
        int rate, cap;
        size_t prompt, cond;
    };
    // Tokens come at 25 per second. 16 s is cut to 10 s for the prompt, 250 tokens, and to 15 s
    // for conditioning, 375. The 7 s recording is shorter than both limits and gives 7 * 25 = 175
    // prompt tokens; its cap of 6 shortens the conditioning tokens only. A cap of -1 means no cap.
    const row rows[] = {
        {256000, 16000, -1, 250, 375},  // 16 s
        {308700, 44100, 6, 175, 6},     // 7 s: all of it, then capped
    };
    for (const row & r : rows) {
        write_wav(dir.file("ref.wav"), tone(r.samples, r.rate), r.rate);
        std::vector<int32_t> prompt, cond;
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(compute_speech_tokens_native(dir.file("ref.wav"), s3gen, r.cap, prompt, cond, 1, nullptr, true));
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Both sizes are checked fatally, since the ranges built below depend on them.
        ASSERT_EQ(prompt.size(), r.prompt) << r.samples;
        ASSERT_EQ(cond.size(), r.cond) << r.samples;
        EXPECT_NE(err.find("voice: prompt_token=(" + std::to_string(r.prompt) + ",) cond_prompt_speech_tokens=(" +
                           std::to_string(r.cond) + ",) via S3TokenizerV2"),
                  std::string::npos)
            << err;
        // Both lists start at the beginning of the recording, so they must agree for as long as
        // the shorter one lasts: 250 tokens in the first row, 6 in the second.
        const size_t shared = std::min(prompt.size(), cond.size());
        EXPECT_EQ(std::vector<int32_t>(cond.begin(), cond.begin() + long(shared)),
                  std::vector<int32_t>(prompt.begin(), prompt.begin() + long(shared)));
        if (r.rate == 16000) continue;  // one check of the preparation is enough under the sanitizers
        // Repeats the driver's preparation step by step. The order is part of the check: loudness
        // is set at the recording's own rate and the resampling to 16 kHz comes after it; swapping
        // the two could change samples and with them tokens.
        std::vector<float> pcm;
        int rate = 0;
        ASSERT_TRUE(wav_load(dir.file("ref.wav"), pcm, rate));
        normalise_lufs(pcm, rate, -27.0);
        if (rate != 16000) pcm = resample_sinc(pcm, rate, 16000, 16);
        // 160000 samples are 10 s at 16 kHz. The min matters because resize also grows a vector:
        // the 7 s recording has about 112000 samples here and would otherwise be padded with
        // zeros, giving extra tokens.
        pcm.resize(std::min<size_t>(pcm.size(), 160000));
        std::vector<int32_t> want;
        // Runs without a cap, as the driver does for the prompt, so all 175 tokens are compared.
        ASSERT_TRUE(s3tokv2_tokenize(pcm, w, -1, want, 1, nullptr));
        EXPECT_EQ(prompt, want);
    }
}

TEST(SpeechTokens, RefusesAModelWithoutTheTokenizerAndAnUnreadableRecording) {
    scratch_dir dir;
    const std::string s3gen = dir.file("s3gen.gguf");
    ASSERT_TRUE(write_tiny_voice_file("s3gen", s3gen, 3));
    ASSERT_TRUE(rewrite_gguf(s3gen, dir.file("nokey.gguf"),
                             {[](gguf_context * g) { gguf_remove_key(g, "s3tokv2.n_audio_state"); }, {}, {}}));
    write_wav(dir.file("ref.wav"), tone(96000, 16000), 16000);
    // Recognisable values that both failing calls below must leave in place; the checks at the end
    // cover the two calls together.
    std::vector<int32_t> prompt = {5}, cond = {6};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(compute_speech_tokens_native(dir.file("ref.wav"), dir.file("nokey.gguf"), -1, prompt, cond, 1,
                                              nullptr, false));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "voice: s3gen GGUF has no S3TokenizerV2 weights; cannot synthesise speech tokens natively"),
              std::string::npos);
    ::testing::internal::CaptureStderr();
    // Only the refusal is tested here. The output is captured to keep it out of the test log, and
    // its text is not compared.
    EXPECT_FALSE(compute_speech_tokens_native(dir.file("absent.wav"), s3gen, -1, prompt, cond, 1, nullptr, false));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(prompt, std::vector<int32_t>{5});
    EXPECT_EQ(cond, std::vector<int32_t>{6});
}
