/*
 * Runs two WAV writers, stream_write_wav and write_wav, and checks the bytes they leave on disk.
 * Tests of shared behaviour loop over kWriters, write into a scratch folder, read the file back
 * and pass it to expect_header. The remaining tests call the writers by name, because they pin
 * down where the two differ: clamping, NaN, rounding of halves, and a path that cannot be opened.
 */
#include "wav_writer.h"

#include "test_files.h"

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

namespace {

using writer_fn = std::function<void(const std::string &, const std::vector<float> &, int32_t)>;

struct named_writer {
    const char * name;
    writer_fn write;
};

// A writer added here is run through the three looping tests, but not through the sample
// conversion or missing folder tests.
const named_writer kWriters[] = {{"stream_write_wav", stream_write_wav}, {"write_wav", write_wav}};

// Expects 16-bit mono, so n samples take 2 * n bytes: n = 1 gives a data size of 2, a RIFF size of
// 38 and a 46-byte file.
void expect_header(const std::vector<uint8_t> & b, uint32_t n, uint32_t sr) {
    // Stops this helper before the fixed-offset reads below could run past a short file; the
    // calling test carries on.
    ASSERT_GE(b.size(), 44u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(u32_at(b, 4), 36 + 2 * n);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 16u);
    EXPECT_EQ(u16_at(b, 20), 1);
    EXPECT_EQ(u16_at(b, 22), 1);
    EXPECT_EQ(u32_at(b, 24), sr);
    EXPECT_EQ(u32_at(b, 28), 2 * sr);
    EXPECT_EQ(u16_at(b, 32), 2);
    EXPECT_EQ(u16_at(b, 34), 16);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(u32_at(b, 40), 2 * n);
    EXPECT_EQ(b.size(), 44 + 2 * size_t(n));
}

TEST(WavWriters, EmptyTakeIsA44ByteFile) {
    scratch_dir dir;
    for (const auto & w : kWriters) {
        // Failures are reported from inside expect_header, so the trace is what tells which writer
        // caused them.
        SCOPED_TRACE(w.name);
        const auto path = dir.file(std::string(w.name) + ".wav");
        w.write(path, {}, 24000);
        expect_header(read_bytes(path), 0, 24000);
    }
}

TEST(WavWriters, OneSecondAt24kHasByteRate48000) {
    scratch_dir dir;
    std::vector<float> samples(24000, 0.25f);
    for (const auto & w : kWriters) {
        SCOPED_TRACE(w.name);
        const auto path = dir.file(std::string(w.name) + ".wav");
        w.write(path, samples, 24000);
        expect_header(read_bytes(path), 24000, 24000);
    }
}

TEST(WavWriters, ReplacesALongerFile) {
    scratch_dir dir;
    for (const auto & w : kWriters) {
        SCOPED_TRACE(w.name);
        const auto path = dir.file(std::string(w.name) + ".wav");
        w.write(path, std::vector<float>(1000, 0.1f), 24000);
        // Goes from 2044 bytes to 46; leftover bytes from the first take would break the exact
        // size check.
        w.write(path, {0.5f}, 16000);
        expect_header(read_bytes(path), 1, 16000);
    }
}

TEST(WavWriters, SampleConversionDiffersAtTheEdges) {
    // 0.5 / 32767 sits exactly halfway between 0 and 1; 2.5 / 32767 between 2 and 3.
    // Both quotients are exact in float when multiplied back, which is what matters.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct row {
        float in;
        int16_t stream, decoder;
    };
    const row rows[] = {
        {1.0f, 32767, 32767},       {-1.0f, -32767, -32767}, {-1.5f, -32768, -32767}, {1.5f, 32767, 32767},
        {0.0f, 0, 0},               {0.5f, 16384, 16384},    {nan, 0, 32767},
    };
    scratch_dir dir;
    std::vector<float> in;
    for (const auto & r : rows) in.push_back(r.in);
    stream_write_wav(dir.file("s.wav"), in, 24000);
    write_wav(dir.file("d.wav"), in, 24000);
    const auto s = read_bytes(dir.file("s.wav"));
    const auto d = read_bytes(dir.file("d.wav"));
    for (size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE(i);
        // NaN is compared for the decoder writer only, so the 0 in that row asserts nothing.
        if (!std::isnan(rows[i].in)) {
            EXPECT_EQ(i16_at(s, 44 + 2 * i), rows[i].stream);
        }
        EXPECT_EQ(i16_at(d, 44 + 2 * i), rows[i].decoder);
    }
}

TEST(WavWriters, HalfwayProductsRoundAwayInStreamAndToEvenInDecoder) {
    // Find floats whose product with 32767 is exactly k + 0.5.
    std::vector<float> in;
    std::vector<int16_t> away, even;
    for (int k = 0; k < 4000 && in.size() < 6; ++k) {
        const float x = (float(k) + 0.5f) / 32767.0f;
        // Division rounds, so some products miss k + 0.5 and are no longer ties; those are
        // skipped.
        if (x * 32767.0f != float(k) + 0.5f) continue;
        in.push_back(x);
        away.push_back(int16_t(k + 1));
        // Only even k separates the writers: 2.5 gives 3 against 2, while 3.5 gives 4 in both.
        even.push_back(int16_t(k % 2 == 0 ? k : k + 1));
    }
    ASSERT_GE(in.size(), 2u);
    scratch_dir dir;
    stream_write_wav(dir.file("s.wav"), in, 24000);
    write_wav(dir.file("d.wav"), in, 24000);
    const auto s = read_bytes(dir.file("s.wav"));
    const auto d = read_bytes(dir.file("d.wav"));
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(i16_at(s, 44 + 2 * i), away[i]);
        EXPECT_EQ(i16_at(d, 44 + 2 * i), even[i]);
    }
}

TEST(WavWriters, MissingFolderLogsInStreamWriterAndThrowsInDecoderWriter) {
    scratch_dir dir;
    const auto path = dir.file("no-such-folder/take.wav");
    // Capture has to start before the write, and the whole text must match, so extra stderr output
    // fails too.
    testing::internal::CaptureStderr();
    stream_write_wav(path, {0.1f}, 24000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: cannot write " + path + "\n");
    try {
        write_wav(path, {0.1f}, 24000);
        FAIL() << "write_wav did not throw";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "cannot open " + path);
    }
}

}  // namespace
