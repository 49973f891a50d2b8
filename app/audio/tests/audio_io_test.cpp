/*
 * Checks how AudioIO reads, writes and resamples sound, and how AudioErr prints itself. Tests on
 * the fixture put files in a temporary folder, as raw 16-bit WAVs, through the ffmpeg command or
 * through AudioIO's own writers, then read them back as float samples. Expected values come from
 * the integer samples divided by 32768, from a sine computed at the target rate, or from the
 * stream facts that probeStream prints. The type of an exception matters as much as its being
 * thrown: an empty sound, an undecodable file, a failed write and a bad bit depth are told apart
 * by it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "audio/audio_err.h"
#include "audio/audio_io.h"
#include "audio/ffmpeg_decoder.h"
#include "platform/disk_full.h"
#include "platform/files.h"
#include "platform/tests/full_disk.h"
#include "test_audio.h"

namespace ov {
namespace {

using test::probeStream;

TEST(AudioErrTest, PrintedForms) {
  struct Case {
    AudioErr err;
    const char* printed;
  } cases[] = {
      {AudioErr::read(), "read"},
      {AudioErr::write(), "write"},
      {AudioErr::encode("aac: cannot start writer"), "encode(\"aac: cannot start writer\")"},
      {AudioErr::encode("say \"hi\"\n"), "encode(\"say \\\"hi\\\"\\n\")"},
  };
  for (const auto& c : cases) {
    // An encode message is printed in quotes with its own quotes and line breaks escaped, so it
    // stays on one line. what() has to give the same text as printedError.
    EXPECT_EQ(printedError(c.err), c.printed);
    EXPECT_STREQ(c.err.what(), c.printed);
  }
}

class AudioIOTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so no TempDir object is shared.
  // FailedWritesLeaveNothingBehind relies on the folder being empty at the start.
  TempDir dir{"audio-test"};
  fs::path file(const char* name) const { return dir.path() / name; }
};

TEST_F(AudioIOTest, StereoReadsAsTheMeanOfItsChannels) {
  // The pairs reach the limits and the half steps: 32767 with -32768 gives -0.5/32768, and 7 with
  // 8 gives 7.5/32768, which a mean taken in integers would round away.
  const std::vector<int16_t> left = {1000, -2000, 32767, -32768, 7, 0, 123, -5};
  const std::vector<int16_t> right = {3000, 2000, -32768, -32768, 8, 1, -123, 5};
  test::writeRawWav16(file("stereo.wav"), 44100, {left, right});
  const Samples got = AudioIO::read(file("stereo.wav"), 44100);
  ASSERT_EQ(got.size(), left.size());
  for (size_t i = 0; i < left.size(); ++i) {
    // 16-bit values over 32768, their sum and its half all fit a float exactly, so the comparison
    // needs no tolerance.
    const float expected = (float(left[i]) / 32768.0f + float(right[i]) / 32768.0f) * 0.5f;
    EXPECT_EQ(got[i], expected) << i;
  }
}

TEST_F(AudioIOTest, MonoReadsBitIdenticalWithoutConversion) {
  std::vector<int16_t> pcm(1000);
  // 977 is odd, so the 1000 values are all different while they sweep the 16-bit range: i = 0
  // gives -32768, i = 1 gives -31791, and i = 68 has wrapped round to -31868.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(int(i * 977 % 65536) - 32768);
  test::writeRawWav16(file("mono.wav"), 44100, {pcm});
  // 0.4 Hz away from the file's rate is not worth a conversion.
  for (double rate : {44100.0, 44100.4, 44099.6}) {
    const Samples got = AudioIO::read(file("mono.wav"), rate);
    ASSERT_EQ(got.size(), pcm.size()) << rate;
    for (size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(got[i], float(pcm[i]) / 32768.0f) << i;
  }
  // One hertz away is converted.
  EXPECT_NE(AudioIO::read(file("mono.wav"), 44101), AudioIO::read(file("mono.wav"), 44100));
}

TEST_F(AudioIOTest, CompressedFilesFromAnotherWriter) {
  // Made by the ffmpeg command line: stereo AAC in M4A and MP3, a 440 Hz tone of one second.
  for (const char* name : {"tone.m4a", "tone.mp3", "tone.flac"}) {
    const fs::path p = file(name);
    // ffmpeg picks the format from the file extension, and -nostdin keeps it from waiting on the
    // terminal. The source runs at 48000 Hz, so the read at 44100 Hz also covers conversion after
    // decoding.
    test::run("ffmpeg -v error -nostdin -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -ac 2 '" +
              p.string() + "'");
    ASSERT_TRUE(fs::exists(p)) << name;
    const Samples s = AudioIO::read(p, 44100);
    // 2200 samples are about 50 ms, which leaves room for the padding that lossy encoders add
    // around the sound.
    EXPECT_NEAR(double(s.size()), 44100, 2200) << name;
    int crossings = 0;
    // A rising zero crossing happens once per cycle, so 440 Hz gives about 352 in this window of
    // 0.8 s. The first and last tenth of a second stay out, where padding and codec edges would
    // disturb the count.
    for (size_t i = 4411; i < 39690; ++i)
      if (s[i - 1] < 0 && s[i] >= 0) ++crossings;
    EXPECT_NEAR(crossings / 0.8, 440, 3) << name;
    // lavfi's sine sits at 1/8 of full scale, and ffmpeg spreads it over both channels at
    // -3 dB each, so their mean peaks at 0.125 / sqrt(2).
    EXPECT_NEAR(test::peakOf(s), 0.125 / std::sqrt(2.0), 0.01) << name;
  }
}

TEST_F(AudioIOTest, FilesWithoutSamplesFailClearly) {
  // One channel that holds no samples: the file is a WAV, yet there is nothing to return, and that
  // has to arrive as AudioErr of kind read.
  test::writeRawWav16(file("empty.wav"), 44100, {{}});
  try {
    AudioIO::read(file("empty.wav"), 44100);
    FAIL() << "no error";
  } catch (const AudioErr& e) {
    EXPECT_EQ(e.kind(), AudioErr::Kind::read);
  }
  // Not audio at all, or no file: the decoder's own error, not AudioErr.
  std::ofstream(file("notes.wav")) << "these are not samples\n";
  // The temporary ofstream is closed at the end of its statement, so the text has been written out
  // before read opens the file.
  EXPECT_THROW(AudioIO::read(file("notes.wav"), 44100), MediaError);
  EXPECT_THROW(AudioIO::read(file("missing.wav"), 44100), MediaError);
}

// A rate far below hearing would be converted into billions of samples (a 1 Hz file of a
// few kilobytes into gigabytes), and a sound longer than the caller can use is not decoded
// to its end: both are refused with the reason.
TEST_F(AudioIOTest, RatesOutsideHearingAndOverlongSoundsAreRefused) {
  // Both ends of the rate range are accepted and one hertz beyond is refused. The length limit is
  // inclusive too: 16000 samples at 8000 Hz are exactly 2 seconds and are read, while 16001 are
  // refused.
  struct Case {
    int rate;
    size_t samples;
    double maxSeconds;
    std::string error;  // empty: read
  } cases[] = {
      {1, 4000, AudioIO::kMaxReadSeconds, "sample rate 1 Hz is outside 8000 to 384000 Hz"},
      {7999, 4000, AudioIO::kMaxReadSeconds, "sample rate 7999 Hz is outside 8000 to 384000 Hz"},
      {8000, 4000, AudioIO::kMaxReadSeconds, ""},
      {384000, 4000, AudioIO::kMaxReadSeconds, ""},
      {384001, 4000, AudioIO::kMaxReadSeconds, "sample rate 384001 Hz is outside 8000 to 384000 Hz"},
      {8000, 16000, 2.0, ""},
      {8000, 16001, 2.0, "longer than 2 seconds"},
      {8000, 8000 * 61, 60.0, "longer than 1 minute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.samples) + " samples");
    const fs::path p = file("r.wav");
    test::writeRawWav16(p, c.rate, {std::vector<int16_t>(c.samples, 1000)});
    try {
      const Samples got = AudioIO::read(p, 24000, c.maxSeconds);
      // Getting here means nothing was thrown, so a case that expects an error fails on this line.
      // The reverse, an unexpected MediaError, fails in the catch because its text is longer than
      // the bare prefix.
      EXPECT_TRUE(c.error.empty()) << "read " << got.size() << " samples";
      // The length scales with the rates: 4000 samples at 8000 Hz become 12000 at 24000 Hz, and
      // 4000 at 384000 Hz become 250.
      EXPECT_NEAR(double(got.size()), double(c.samples) * 24000.0 / c.rate, 2.0);
    } catch (const MediaError& e) {
      EXPECT_EQ(e.what(), "cannot read audio file " + p.string() + ": " + c.error);
    }
  }
}

TEST_F(AudioIOTest, ResampledLengths) {
  // A 24000 Hz take of n samples read at 44100 Hz yields about n x 44100 / 24000.
  struct Case {
    int from;
    size_t n;
    double to;
  } cases[] = {{24000, 24000, 44100}, {24000, 12345, 44100}, {22050, 50000, 44100}, {48000, 48000, 16000}};
  for (const auto& c : cases) {
    std::vector<int16_t> pcm(c.n);
    for (size_t i = 0; i < c.n; ++i) pcm[i] = int16_t(8000 * std::sin(double(i) * 0.05));
    test::writeRawWav16(file("take.wav"), c.from, {pcm});
    const Samples got = AudioIO::read(file("take.wav"), c.to);
    // 12345 samples from 24000 to 44100 Hz give 22683.94, not a whole number, hence the tolerance
    // of two samples.
    const double expected = double(c.n) * c.to / c.from;
    EXPECT_NEAR(double(got.size()), expected, 2.0) << c.from << " -> " << c.to;
    EXPECT_LE(double(got.size()), expected + 4096);
  }
  EXPECT_TRUE(AudioIO::resample({}, 24000, 44100).empty());
}

TEST_F(AudioIOTest, ResamplingKeepsATone) {
  const Samples tone = test::sine(440, 0.5, 1.0, 24000);
  const Samples up = AudioIO::resample(tone, 24000, 44100);
  const Samples expected = test::sine(440, 0.5, 1.0, 44100);
  // This has to be an ASSERT: the loop below indexes up to 43000 and must not run on a shorter
  // result.
  ASSERT_NEAR(double(up.size()), 44100.0, 1.0);
  double err = 0;
  // The ends are left out because a resampling filter lacks neighbours there. The comparison is by
  // position, so it also catches a delay: at this pitch and level, a shift of one sample would
  // differ by up to 0.03, far above the limit of 0.001.
  for (size_t i = 1000; i < 43000; ++i) err = std::max(err, double(std::fabs(up[i] - expected[i])));
  EXPECT_LT(err, 1e-3);
}

TEST_F(AudioIOTest, WavWriterDepthsAndReplacement) {
  const Samples tone = test::sine(1000, 0.9, 0.1, 44100);
  std::ofstream(file("out.wav")) << "an older file";
  AudioIO::writeWAV(tone, 44100, file("out.wav"));
  // With no depth given the writer uses 24 bits. A duration of 4410 is 0.1 s at 44100 Hz, and it
  // also shows that the older text file was replaced.
  EXPECT_EQ(probeStream(file("out.wav")),
            "codec_name=pcm_s24le\nsample_rate=44100\nchannels=1\nbits_per_sample=24\nduration_ts=4410\n"
            "bits_per_raw_sample=24\n");
  Samples back = AudioIO::read(file("out.wav"), 44100);
  ASSERT_EQ(back.size(), tone.size());
  // The tolerance is one step of the written depth, 1/2^23 here and 1/2^15 for the 16-bit file
  // below.
  for (size_t i = 0; i < tone.size(); ++i) ASSERT_NEAR(back[i], tone[i], 1.0 / 8388608) << i;

  AudioIO::writeWAV(tone, 24000, file("out16.wav"), 16);
  EXPECT_NE(probeStream(file("out16.wav")).find("codec_name=pcm_s16le\nsample_rate=24000"), std::string::npos);
  back = AudioIO::read(file("out16.wav"), 24000);
  ASSERT_EQ(back.size(), tone.size());
  for (size_t i = 0; i < tone.size(); ++i) ASSERT_NEAR(back[i], tone[i], 1.0 / 32768) << i;

  // Beyond full scale clips instead of wrapping around.
  AudioIO::writeWAV({1.5f, -1.5f}, 44100, file("clip.wav"), 16);
  // The 16-bit range is lopsided: 1.5 stops at 32767, just below full scale, while -1.5 stops at
  // -32768, which reads back as exactly -1.
  EXPECT_EQ(AudioIO::read(file("clip.wav"), 44100), (Samples{32767.0f / 32768.0f, -1.0f}));
}

TEST_F(AudioIOTest, FailedWritesLeaveNothingBehind) {
  EXPECT_THROW(AudioIO::writeWAV({0.1f}, 44100, file("no-such-folder") / "out.wav"), std::system_error);
  EXPECT_THROW(AudioIO::writeWAV({0.1f}, 44100, file("bad.wav"), 12), std::invalid_argument);
  EXPECT_THROW(AudioIO::writeFLAC({0.1f}, 44100, file("no-such-folder") / "out.flac"), std::system_error);
  // Neither a partial bad.wav nor a newly made no-such-folder may be there after the three
  // failures.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(AudioIOTest, FlacIs24BitMono) {
  const Samples tone = test::sine(440, 0.7, 0.5, 44100);
  std::ofstream(file("out.flac")) << "an older file";
  AudioIO::writeFLAC(tone, 44100, file("out.flac"));
  const std::string probe = probeStream(file("out.flac"));
  EXPECT_NE(probe.find("codec_name=flac\nsample_rate=44100\nchannels=1\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("bits_per_raw_sample=24"), std::string::npos) << probe;
  const Samples back = AudioIO::read(file("out.flac"), 44100);
  ASSERT_EQ(back.size(), tone.size());
  // Two steps of 24 bits are allowed here, one more than for WAV.
  for (size_t i = 0; i < tone.size(); ++i) ASSERT_NEAR(back[i], tone[i], 2.0 / 8388608) << i;
}

// A book written as WAV or FLAC on a full disk says the disk is full, not that input or
// output failed, and leaves no file.
TEST_F(AudioIOTest, PcmBooksOnAFullDiskSayTheDiskIsFull) {
  test::FullDisk disk(dir.path() / "full");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  disk.fill();
  // These 480000 samples take 960000 bytes as 16-bit WAV. A constant signal packs very small as
  // FLAC, so that writer has to notice the full disk even with little to store.
  const Samples tone(24000 * 20, 0.25f);
  using Write = void (*)(const Samples&, const fs::path&);
  // Lambdas without captures convert to a plain function pointer, which lets both writers share
  // one table although their parameters differ.
  const std::pair<const char*, Write> writers[] = {
      {"book.flac", [](const Samples& s, const fs::path& p) { AudioIO::writeFLAC(s, 24000, p); }},
      {"book.wav", [](const Samples& s, const fs::path& p) { AudioIO::writeWAV(s, 24000, p, 16); }},
  };
  for (const auto& [name, write] : writers) {
    try {
      write(tone, disk.path() / name);
      ADD_FAILURE() << name << " was written on a full disk";
    } catch (const std::system_error& e) {
      // The error code is checked, not just the type, because a general input/output error would
      // also arrive as a system_error.
      EXPECT_TRUE(isDiskFull(e.code())) << name << ": " << e.what();
    }
    EXPECT_FALSE(fs::exists(disk.path() / name)) << name;
  }
}

}  // namespace
}  // namespace ov
