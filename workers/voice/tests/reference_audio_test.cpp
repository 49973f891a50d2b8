/*
 * Builds WAV files and test tones in memory, then checks the steps that prepare a voice reference:
 * decoding to mono floats, resampling, and measuring or normalising loudness. The WAV tests pass a
 * header description and raw sample bytes through one builder, write the result to a scratch
 * directory, load it and compare samples, rate and stderr text. The resampling and loudness tests
 * skip files and compare sine waves with values worked out from formulas. Tests share no state.
 * Where stderr is checked, capture has to start before the call and be collected straight after
 * it.
 */
#include "chatterbox_tts/reference_audio.h"
#include "wav_writer.h"

#include "test_files.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// The defaults describe mono 16-bit PCM at 16 kHz, so a test names just the fields it changes.
// Designated initialisers must follow the declaration order, so moving a field can break the
// callers.
struct wav_spec {
    uint16_t format = 1;  // 1 integer PCM, 3 float
    uint16_t channels = 1;
    uint32_t rate = 16000;
    uint16_t bits = 16;
    uint32_t data_size_override = 0;  // 0: the real size
};

// Lays out a 44-byte header followed by the samples. The spec is not checked against the data,
// which is what lets tests write headers that are impossible or that disagree with the bytes
// behind them.
std::vector<uint8_t> wav_bytes(const wav_spec & s, const std::vector<uint8_t> & data) {
    std::vector<uint8_t> b;
    append_text(b, "RIFF");
    // The RIFF size counts what follows it: 4 bytes for WAVE, 24 for the format chunk and 8 for
    // the data header make 36. It follows the real data even when the data size is overridden.
    append_u32(b, uint32_t(36 + data.size()));
    append_text(b, "WAVEfmt ");
    append_u32(b, 16);
    append_u16(b, s.format);
    append_u16(b, s.channels);
    append_u32(b, s.rate);
    // Bytes per frame: two 16-bit channels give 4, and at 44100 Hz a byte rate of 176400. Zero
    // channels or zero bits give 0 here without a division by zero.
    const uint16_t block = uint16_t(s.channels * s.bits / 8);
    append_u32(b, s.rate * block);
    append_u16(b, block);
    append_u16(b, s.bits);
    append_text(b, "data");
    append_u32(b, s.data_size_override ? s.data_size_override : uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

std::vector<uint8_t> pcm16(const std::vector<int16_t> & v) {
    std::vector<uint8_t> b;
    // The cast keeps the two's complement bits, so -32768 is stored as 0x8000.
    for (int16_t x : v) append_u16(b, uint16_t(x));
    return b;
}

// The length is rounded, not truncated, so a product that lands just under a whole number does not
// lose a sample.
std::vector<float> sine(double freq, double amp, int rate, double seconds) {
    std::vector<float> v(size_t(std::llround(rate * seconds)));
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(amp * std::sin(2.0 * std::numbers::pi * freq * double(i) / rate));
    return v;
}

TEST(WavLoad, MonoSixteenBitReadsBackAtItsRate) {
    scratch_dir dir;
    // Full scale is 32768, so 16384 reads as 0.5 and -32768 as exactly -1.
    write_bytes(dir.file("m.wav"), wav_bytes({.rate = 22050}, pcm16({0, 16384, -32768, 32767})));
    std::vector<float> s;
    int sr = 0;
    ASSERT_TRUE(wav_load(dir.file("m.wav"), s, sr));
    EXPECT_EQ(sr, 22050);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_FLOAT_EQ(s[0], 0.0f);
    EXPECT_FLOAT_EQ(s[1], 0.5f);
    EXPECT_FLOAT_EQ(s[2], -1.0f);
}

TEST(WavLoad, StereoIsTheMeanOfItsChannels) {
    scratch_dir dir;
    // Values are interleaved left, right. The third frame is 8192 and 24576, or 0.25 and 0.75,
    // whose mean is 0.5.
    write_bytes(dir.file("s.wav"), wav_bytes({.channels = 2, .rate = 44100}, pcm16({16384, 0, -16384, -16384, 8192, 24576})));
    std::vector<float> s;
    int sr = 0;
    ASSERT_TRUE(wav_load(dir.file("s.wav"), s, sr));
    EXPECT_EQ(sr, 44100);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_FLOAT_EQ(s[0], 0.25f);
    EXPECT_FLOAT_EQ(s[1], -0.5f);
    EXPECT_FLOAT_EQ(s[2], 0.5f);
}

TEST(WavLoad, FloatFilesAndOurOwnTakesDecode) {
    scratch_dir dir;
    std::vector<uint8_t> f32;
    for (float x : {0.25f, -0.75f}) {
        uint32_t u;
        // Copies the float's bit pattern, since a cast to an integer would convert the value.
        std::memcpy(&u, &x, 4);
        append_u32(f32, u);
    }
    write_bytes(dir.file("f.wav"), wav_bytes({.format = 3, .rate = 48000, .bits = 32}, f32));
    std::vector<float> s;
    int sr = 0;
    ASSERT_TRUE(wav_load(dir.file("f.wav"), s, sr));
    EXPECT_EQ(s, (std::vector<float>{0.25f, -0.75f}));

    // The vector still holds two samples from the first load, so a size of three also shows that
    // loading replaces the contents and does not append.
    stream_write_wav(dir.file("take.wav"), {0.5f, -0.5f, 0.0f}, 24000);
    ASSERT_TRUE(wav_load(dir.file("take.wav"), s, sr));
    EXPECT_EQ(sr, 24000);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_NEAR(s[0], 0.5f, 1e-4);
}

TEST(WavLoad, DataShorterThanHeaderGivesTheFramesPresent) {
    scratch_dir dir;
    // The header promises 20 bytes, or 10 frames of 2 bytes, while 6 bytes are there. That is the
    // 3 / 10 in the message, and the load still succeeds.
    write_bytes(dir.file("short.wav"), wav_bytes({.data_size_override = 20}, pcm16({100, 200, 300})));
    std::vector<float> s;
    int sr = 0;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(wav_load(dir.file("short.wav"), s, sr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "wav_load: short read (3 / 10)\n");
    EXPECT_EQ(s.size(), 3u);
}

TEST(WavLoad, AnEncodingDrWavCannotConvertYieldsNoSamples) {
    scratch_dir dir;
    write_bytes(dir.file("odd.wav"), wav_bytes({.format = 0x55}, pcm16({1, 2, 3, 4})));
    // The old sample must be gone afterwards. Success with an empty result is possible, so a true
    // return alone does not mean there is audio.
    std::vector<float> s = {1.0f};
    int sr = 0;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(wav_load(dir.file("odd.wav"), s, sr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "wav_load: short read (0 / 4)\n");
    EXPECT_TRUE(s.empty());
}

TEST(WavLoad, HugeDeclaredDataDoesNotAllocateForIt) {
    scratch_dir dir;
    // At 4 bytes a frame the header declares 1073741820 frames, about 4 GiB as mono floats, while
    // 8 bytes are present. At 16 kHz that is also far beyond a minute, so acceptance shows that
    // the length limit cannot rest on the declared count.
    write_bytes(dir.file("huge.wav"), wav_bytes({.channels = 2, .data_size_override = 0xFFFFFFF0u}, pcm16({1, 2, 3, 4})));
    std::vector<float> s;
    int sr = 0;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(wav_load(dir.file("huge.wav"), s, sr));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.size(), 2u);
}

TEST(WavLoad, MalformedFilesAreRefusedAndLeaveTheOutputs) {
    scratch_dir dir;
    const auto data = pcm16({1, 2, 3, 4});
    std::vector<uint8_t> truncated = wav_bytes({}, data);
    // The format chunk's 16-byte body starts at byte 20, so cutting at 30 leaves 10 bytes of it.
    truncated.resize(30);
    std::vector<uint8_t> garbage(200);
    // A fixed pattern keeps the failure repeatable; it starts with 11, not the letter R.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);
    struct row {
        const char * what;
        std::vector<uint8_t> bytes;
    };
    const row rows[] = {
        {"sample rate 0", wav_bytes({.rate = 0}, data)},
        {"no channels", wav_bytes({.channels = 0}, data)},
        {"zero bits", wav_bytes({.bits = 0}, data)},
        {"header cut off", truncated},
        {"not a WAV", garbage},
        {"empty file", {}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        const auto path = dir.file("bad.wav");
        write_bytes(path, r.bytes);
        // Values a failed load would not produce by itself, so any write to the outputs before the
        // refusal shows up.
        std::vector<float> s = {9.0f};
        int sr = 1234;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(wav_load(path, s, sr));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("wav_load: "), std::string::npos);
        EXPECT_NE(err.find(path), std::string::npos);
        EXPECT_EQ(s, std::vector<float>{9.0f});
        EXPECT_EQ(sr, 1234);
    }
    std::vector<float> s;
    int sr = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(wav_load(dir.file("absent.wav"), s, sr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "wav_load: failed to open " + dir.file("absent.wav") + "\n");
}

// Rates outside 8 kHz to 384 kHz are refused before a sample is read (a 1 Hz file would
// become billions of samples once resampled), and so is more than a minute of audio; the
// refusal says why and leaves the outputs alone.
TEST(WavLoad, RatesOutsideSpeechAndOverlongRecordingsAreRefused) {
    scratch_dir dir;
    struct row {
        uint32_t rate;
        uint16_t channels;
        size_t frames;
        const char * why;  // empty: accepted
    };
    // The rows sit on both sides of each lower limit: 480000 frames at 8000 Hz are exactly 60
    // seconds and pass, and one frame more is refused.
    const row rows[] = {
        {1, 1, 8, "rate 1 Hz is outside 8000 to 384000 Hz"},
        {7999, 1, 8, "rate 7999 Hz is outside 8000 to 384000 Hz"},
        {8000, 1, 8, ""},
        {384000, 2, 8, ""},
        {8000, 1, 60 * 8000, ""},
        {8000, 1, 60 * 8000 + 1, "longer than 60 seconds"},
        {8000, 3, 61 * 8000, "longer than 60 seconds"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::to_string(r.rate) + " Hz, " + std::to_string(r.frames) + " frames");
        const std::string path = dir.file("r.wav");
        write_bytes(path, wav_bytes({.channels = r.channels, .rate = r.rate},
                                    pcm16(std::vector<int16_t>(r.frames * r.channels, 1000))));
        std::vector<float> s = {9.0f};
        int sr = 1234;
        // Accepted rows expect an empty reason, so a successful load has to clear this text.
        std::string why = "stale";
        testing::internal::CaptureStderr();
        const bool ok = wav_load(path, s, sr, &why);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(why, r.why);
        // Tests the first character, so an empty string selects the accepted branch.
        if (*r.why) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err, "wav_load: " + path + ": " + r.why + "\n");
            EXPECT_EQ(s, std::vector<float>{9.0f});
            EXPECT_EQ(sr, 1234);
        } else {
            EXPECT_TRUE(ok) << err;
            EXPECT_EQ(sr, int(r.rate));
            EXPECT_EQ(s.size(), r.frames);
        }
    }
}

// Many channels are mixed down block by block: memory follows the mono result.
TEST(WavLoad, ManyChannelsAreTheMeanOfTheirValues) {
    scratch_dir dir;
    // Channels alternate between 0 and 0.5, giving a mean of 0.25. Taking the first channel would
    // give 0, and summing without dividing would give 50.
    std::vector<int16_t> v;
    for (int frame = 0; frame < 5; ++frame)
        for (int c = 0; c < 200; ++c) v.push_back(int16_t(c % 2 ? 16384 : 0));
    write_bytes(dir.file("wide.wav"), wav_bytes({.channels = 200, .rate = 16000}, pcm16(v)));
    std::vector<float> s;
    int sr = 0;
    ASSERT_TRUE(wav_load(dir.file("wide.wav"), s, sr));
    ASSERT_EQ(s.size(), 5u);
    for (float x : s) EXPECT_FLOAT_EQ(x, 0.25f);
}

// Lengths are n x to / from rounded down: 1001 samples from 16 to 24 kHz make 1501.5, so 1501, and
// 2 samples from 48 to 16 kHz make none.
TEST(ResampleSinc, OutputLengths) {
    struct row {
        size_t n;
        int from, to;
        size_t expected;
    };
    const row rows[] = {
        {1000, 48000, 16000, 333}, {1001, 16000, 24000, 1501}, {2, 48000, 16000, 0},
        {0, 16000, 24000, 0},      {7, 24000, 24000, 7},       {44100, 44100, 16000, 16000},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(testing::Message() << r.n << " " << r.from << "->" << r.to);
        EXPECT_EQ(resample_sinc(std::vector<float>(r.n, 0.1f), r.from, r.to, 16).size(), r.expected);
    }
}

// Equal rates must return the input bit for bit. With no zero crossings the filter has no width,
// yet the length still follows the rates: 30 samples become 10 zeros.
TEST(ResampleSinc, EqualRatesCopyAndNoZeroCrossingsGiveZeros) {
    const std::vector<float> in = {0.1f, -0.2f, 0.3f};
    EXPECT_EQ(resample_sinc(in, 16000, 16000, 16), in);
    EXPECT_EQ(resample_sinc(std::vector<float>(30, 1.0f), 48000, 16000, 0), std::vector<float>(10, 0.0f));
}

TEST(ResampleSinc, KeepsThePassbandAndRemovesWhatTheTargetCannotHold) {
    // 48 kHz to 16 kHz: a 1 kHz tone survives, a 14 kHz tone (above the new Nyquist) goes.
    const auto low = resample_sinc(sine(1000, 0.5, 48000, 0.5), 48000, 16000, 16);
    // Without the low-pass filter this tone would fold down to 2 kHz at nearly full strength, so a
    // small output proves the filtering.
    const auto high = resample_sinc(sine(14000, 0.5, 48000, 0.5), 48000, 16000, 16);
    ASSERT_EQ(low.size(), 8000u);
    double max_err = 0, max_high = 0;
    // The first and last 100 outputs are left out because the filter reaches past the ends of the
    // input there. Both results have 8000 samples, so one index serves both.
    for (size_t i = 100; i < low.size() - 100; ++i) {
        const double want = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / 16000.0);
        max_err = std::max(max_err, std::fabs(low[i] - want));
        max_high = std::max(max_high, double(std::fabs(high[i])));
    }
    EXPECT_LT(max_err, 0.01);
    EXPECT_LT(max_high, 0.01);

    // 16 kHz to 24 kHz: samples at whole input positions come back as they were.
    const auto in = sine(440, 0.8, 16000, 0.25);
    const auto up = resample_sinc(in, 16000, 24000, 16);
    ASSERT_EQ(up.size(), 6000u);
    // Output i lies at input position i x 2 / 3, which is whole for multiples of three: output 300
    // is input 200. Dividing before multiplying is exact for these indices.
    for (size_t i = 300; i < 5700; i += 3) EXPECT_NEAR(up[i], in[i / 3 * 2], 1e-5) << i;
}

// A full-scale sine has a mean square of 0.5, or -3.01 dB. The expected values lie slightly lower
// and differ by rate, and the tolerance is tight enough to tell the two apart.
TEST(Loudness, FullScale997HzSineAtTwoRates) {
    struct row {
        int rate;
        double lufs;
    };
    for (const row & r : {row{48000, -3.05}, row{16000, -3.10}}) {
        SCOPED_TRACE(r.rate);
        const double l = measure_lufs(sine(997, 1.0, r.rate, 2.0), r.rate);
        EXPECT_NEAR(l, r.lufs, 0.005);
    }
}

// Loudness is gated over 400 ms blocks, so 19152 samples at 48 kHz fall short of the 19200 needed
// for one. An amplitude of 1e-4 is 80 dB below full scale and measures near -83, under the -70
// gate.
TEST(Loudness, TooShortSilentOrGatedSignalsMeasureMinusInfinity) {
    struct row {
        const char * what;
        std::vector<float> samples;
    };
    const row rows[] = {
        {"399 ms", sine(997, 1.0, 48000, 0.399)},
        {"empty", {}},
        {"digital silence", std::vector<float>(48000, 0.0f)},
        {"below -70 LUFS", sine(997, 1e-4, 48000, 1.0)},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(measure_lufs(r.samples, 48000), -std::numeric_limits<double>::infinity());
        auto copy = r.samples;
        // The gap to a loudness of minus infinity would ask for infinite gain, so the samples must
        // come back unchanged.
        normalise_lufs(copy, 48000, -27.0);
        EXPECT_EQ(copy, r.samples);
    }
}

TEST(Loudness, NormaliseScalesByTheLoudnessGapWithoutClipping) {
    auto s = sine(997, 1.0, 48000, 2.0);
    const double l = measure_lufs(s, 48000);
    // Brings the tone to -37: the gap of about -34 dB, divided by 20 as an amplitude exponent,
    // scales the peak to roughly 0.02.
    for (float & x : s) x = float(double(x) * std::pow(10.0, (-37.0 - l) / 20.0));
    ASSERT_NEAR(measure_lufs(s, 48000), -37.0, 1e-6);
    auto loud = s;
    normalise_lufs(loud, 48000, -27.0);
    // A 10 dB gap is a gain of the square root of 10, about 3.162. Samples near zero are skipped
    // because rounding would dominate their ratio.
    for (size_t i = 0; i < s.size(); i += 101)
        if (std::fabs(s[i]) > 1e-3) {
            EXPECT_NEAR(loud[i] / s[i], std::sqrt(10.0), 1e-5);
        }
    EXPECT_NEAR(measure_lufs(loud, 48000), -27.0, 1e-6);

    // Going from -37 to 0 multiplies by about 71 and takes the peak to roughly 1.42. A peak above
    // 1 shows that the gain is neither limited nor clipped.
    auto hot = s;
    normalise_lufs(hot, 48000, 0.0);
    float peak = 0;
    for (float x : hot) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 1.2f);
}

}  // namespace
