// Long sounds encoded in stretches on several threads against the same sound encoded in one
// pass: decoded through the ffmpeg command line, the two agree within the codec's own noise
// everywhere, joins included (no click, no gap, no lost or doubled frame), and ffprobe and
// the ebur128 meter see the same file. Also the book writers fed piece by piece against the
// whole-buffer writers.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <regex>

#include "audio/encode.h"
#include "audio/mp3_stream.h"
#include "platform/files.h"
#include "platform/json.h"
#include "test_audio.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

using test::run;

Samples decode(const fs::path& file) {
  const std::string raw = run("ffmpeg -v error -nostdin -i '" + file.string() + "' -f f32le -ac 1 -ar 44100 -");
  Samples s(raw.size() / sizeof(float));
  std::memcpy(s.data(), raw.data(), s.size() * sizeof(float));
  return s;
}

Json probe(const fs::path& file) {
  auto j = parseJson(run("ffprobe -v error -of json -count_packets -show_chapters -show_format -show_streams '" +
                         file.string() + "'"));
  return j ? *j : Json::object();
}

// Integrated loudness and loudness range from ffmpeg's ebur128 filter.
std::pair<double, double> ebur128(const fs::path& file) {
  const std::string out =
      run("ffmpeg -nostats -nostdin -v info -i '" + file.string() + "' -af ebur128 -f null - 2>&1 | tail -n 12");
  std::smatch i, lra;
  std::regex_search(out, i, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)"));
  std::regex_search(out, lra, std::regex(R"(LRA:\s+(-?[0-9.]+) LU)"));
  return {i.empty() ? NAN : std::stod(i[1]), lra.empty() ? NAN : std::stod(lra[1])};
}

// The rms of a[shift + i] - b[i] over i in [from, to).
double rmsDiff(const Samples& a, const Samples& b, size_t from, size_t to, size_t shift = 0) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) {
    const double d = double(a[shift + i]) - double(b[i]);
    sum += d * d;
  }
  return std::sqrt(sum / double(to - from));
}

// Speech-like: a voiced tone with harmonics under a syllable envelope, bursts of noise for
// consonants and short pauses, so the encoders switch windows and lean on their reservoirs.
Samples speechLike(double seconds, double sr) {
  Samples s(size_t(seconds * sr));
  uint32_t seed = 7;
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = double(i) / sr;
    seed = seed * 1664525u + 1013904223u;
    const double noise = double(seed >> 8) / double(1u << 24) - 0.5;
    const double f0 = 120 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t);
    const double voiced = 0.3 * std::sin(2 * std::numbers::pi * f0 * t) + 0.1 * std::sin(4 * std::numbers::pi * f0 * t);
    const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * 3.3 * t));
    const bool consonant = std::fmod(t, 0.9) < 0.06;
    const bool pause = std::fmod(t, 3.7) > 3.3;
    s[i] = pause ? 0.0f : float(consonant ? 0.4 * noise : voiced * syllable + 0.01 * noise);
  }
  return s;
}

struct Codec {
  const char* name;
  const char* ext;
  size_t stretch;    // samples from one join to the next, for stretches of kStretch seconds
  size_t joinMoves;  // how far past that a join may move
  bool gapless;  // decodes to exactly the samples given
  std::function<void(const Samples&, const fs::path&, Encode::Stretches)> write;
};

void PrintTo(const Codec& c, std::ostream* os) { *os << c.name; }

class EncodeStretchTest : public ::testing::TestWithParam<Codec> {
 protected:
  void expectSeamlessJoins(const Codec& c, const Samples& original);
  TempDir dir{"encode-stretch-test"};
};

constexpr double kSeconds = 14.3;
constexpr double kStretch = 3;
// MP3 stretches are whole periods of LAME's frame padding (49 frames at 44.1 kHz), and a
// join may move up to 16 frames on.
constexpr size_t kMp3Stretch = 147 * 1152;
constexpr size_t kMp3JoinMoves = 16 * 1152;

TEST_P(EncodeStretchTest, StretchesDecodeLikeOnePassAtEveryJoin) {
  const Codec& c = GetParam();
  // A pure tone shows any step in phase or level at a join; speech makes the encoders
  // switch windows and lean on their reservoirs.
  for (const bool tone : {false, true}) {
    SCOPED_TRACE(tone ? "tone" : "speech");
    const Samples original = tone ? test::sine(440, 0.5, kSeconds, 44100) : speechLike(kSeconds, 44100);
    expectSeamlessJoins(c, original);
  }
}

void EncodeStretchTest::expectSeamlessJoins(const Codec& c, const Samples& original) {
  const fs::path one = dir.path() / (std::string("one.") + c.ext);
  const fs::path par = dir.path() / (std::string("par.") + c.ext);
  c.write(original, one, {1, kStretch});
  c.write(original, par, {4, kStretch});

  const Samples a = decode(one), b = decode(par);
  if (c.gapless) {
    ASSERT_EQ(a.size(), original.size()) << "the encoder's delay and padding are not trimmed";
  }
  ASSERT_GE(a.size(), original.size());
  ASSERT_EQ(a.size(), b.size()) << "a join lost or doubled a frame";

  // Where the one-pass decode lines up with the original (decoders that keep the encoder's
  // delay play it first).
  size_t lag = 0;
  double best = INFINITY;
  for (size_t l = 0; l <= std::min<size_t>(4000, a.size() - original.size()); ++l) {
    const double e = rmsDiff(a, original, 44100, 44100 + 8192, l);
    if (e < best) best = e, lag = l;
  }
  const Samples shifted(a.begin() + ptrdiff_t(lag), a.begin() + ptrdiff_t(lag + original.size()));
  const Samples shiftedB(b.begin() + ptrdiff_t(lag), b.begin() + ptrdiff_t(lag + original.size()));

  // The codec's noise: one pass against the original, over the whole sound.
  const double noise = rmsDiff(shifted, original, 0, original.size());
  ASSERT_LT(noise, 0.05) << "the one-pass decode does not line up with the original";
  for (size_t join = c.stretch; join + 4096 < original.size(); join += c.stretch) {
    // Each 10 ms around the join: the parallel decode is no further from the original than
    // the one-pass decode is, give or take the codec's noise, and no sample jumps.
    const size_t last = std::min(join + c.joinMoves + 2205, original.size() - 441);
    for (size_t from = join - 2205; from < last; from += 441) {
      const double ours = rmsDiff(shiftedB, original, from, from + 441);
      const double theirs = rmsDiff(shifted, original, from, from + 441);
      EXPECT_LT(ours, theirs + 2 * noise) << c.name << " join at " << join << ", window at " << from;
    }
    // A click is a peak: in each 2.5 ms, the parallel decode's worst sample is no further
    // from the original than the one-pass decode's worst, give or take the codec's noise.
    for (size_t from = join - 2200; from < last; from += 110) {
      float ours = 0, theirs = 0;
      for (size_t i = from; i < from + 110; ++i) {
        ours = std::max(ours, std::fabs(shiftedB[i] - original[i]));
        theirs = std::max(theirs, std::fabs(shifted[i] - original[i]));
      }
      EXPECT_LT(ours, 1.5 * theirs + 4 * noise) << c.name << " click at the join at " << join << ", at " << from;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, EncodeStretchTest,
    ::testing::Values(
        Codec{"aac", "m4b", 129 * 1024, 0, false,
              [](const Samples& s, const fs::path& p, Encode::Stretches st) {
                Encode::Meta meta;
                meta.title = "Book";
                Encode::aac(s, 44100, p, 96, {{"One", 0}, {"Two", 5.5}, {"Three", 11}}, meta, st);
              }},
        Codec{"mp3_192", "mp3", kMp3Stretch, kMp3JoinMoves, true,
              [](const Samples& s, const fs::path& p, Encode::Stretches st) {
                Encode::mp3(s, 44100, p, 192, {}, 1, st);
              }},
        // A low rate keeps the reservoir busy, so the joins have to move its bytes. LAME
        // writes no Info frame at 48 kbps (too small for it), so the delay stays in.
        Codec{"mp3_48", "mp3", kMp3Stretch, kMp3JoinMoves, false,
              [](const Samples& s, const fs::path& p, Encode::Stretches st) {
                Encode::mp3(s, 44100, p, 48, {}, 1, st);
              }}),
    [](const ::testing::TestParamInfo<Codec>& p) { return std::string(p.param.name); });

// ffprobe and the loudness meter see the same book either way: streams, duration, packet
// count, chapters, tags; integrated loudness and range within a tenth of a unit.
TEST(EncodeStretchProbe, ParallelM4bProbesLikeOnePass) {
  TempDir dir("encode-stretch-probe");
  const Samples book = speechLike(kSeconds, 44100);
  Encode::Meta meta;
  meta.title = "The Mill";
  meta.author = "A. Writer";
  meta.narrator = "A Voice";
  meta.year = "2026";
  const Encode::Chapters chapters{{"One", 0}, {"Two", 4.25}, {"Three", 9.5}};
  const fs::path one = dir.path() / "one.m4b", par = dir.path() / "par.m4b";
  Encode::aac(book, 44100, one, 64, chapters, meta, {1, kStretch});
  Encode::aac(book, 44100, par, 64, chapters, meta, {3, kStretch});

  Json a = probe(one), b = probe(par);
  ASSERT_EQ(a["streams"].size(), b["streams"].size());
  for (size_t i = 0; i < a["streams"].size(); ++i)
    for (const char* key : {"codec_name", "codec_type", "sample_rate", "channels", "duration_ts", "nb_read_packets",
                            "start_pts", "extradata_size"})
      EXPECT_EQ(a["streams"][i].value(key, Json()), b["streams"][i].value(key, Json())) << "stream " << i << " " << key;
  EXPECT_EQ(a["chapters"], b["chapters"]);
  EXPECT_EQ(a["format"]["duration"], b["format"]["duration"]);
  EXPECT_EQ(a["format"]["tags"], b["format"]["tags"]);
  EXPECT_EQ(a["format"]["nb_streams"], b["format"]["nb_streams"]);

  const auto [ia, la] = ebur128(one);
  const auto [ib, lb] = ebur128(par);
  ASSERT_TRUE(std::isfinite(ia) && std::isfinite(ib));
  EXPECT_NEAR(ia, ib, 0.1);
  EXPECT_NEAR(la, lb, 0.1);
}

// ---- MP3 streams ----

uint32_t be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}

// CRC-16 with the reflected polynomial 0xA001, as the Info tag's fields are defined.
uint16_t crc16(const std::string& b, size_t from, size_t to) {
  uint16_t crc = 0;
  for (size_t i = from; i < to; ++i) {
    crc ^= uint8_t(b[i]);
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

// Where the ID3v2 tag ends: ten bytes of header and a sync-safe size.
size_t id3End(const std::string& b) {
  if (b.compare(0, 3, "ID3") != 0) return 0;
  return 10 + (size_t(uint8_t(b[6]) & 0x7f) << 21 | size_t(uint8_t(b[7]) & 0x7f) << 14 |
               size_t(uint8_t(b[8]) & 0x7f) << 7 | size_t(uint8_t(b[9]) & 0x7f));
}

// A mono MPEG-1 Layer III file read frame by frame: every byte after the ID3v2 tag belongs
// to a frame, no frame's main data begins before the first audio frame's, and LAME's Info
// frame (when there is one) describes the frames after it. Returns the Info frame's
// encoder delay and padding, or nothing without one.
std::optional<std::pair<unsigned, unsigned>> expectSoundStream(const std::string& b, const std::string& what) {
  static constexpr unsigned kKbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  size_t at = id3End(b);
  const size_t streamStart = at;
  size_t info = std::string::npos, audioStart = 0, frames = 0, mainDataSoFar = 0;
  while (at < b.size()) {
    if (at + 21 > b.size() || uint8_t(b[at]) != 0xFF || (uint8_t(b[at + 1]) & 0xFE) != 0xFA ||
        (uint8_t(b[at + 2]) >> 2 & 3) != 0 || (uint8_t(b[at + 3]) >> 6) != 3) {
      ADD_FAILURE() << what << ": no mono 44.1 kHz MPEG-1 Layer III frame at byte " << at;
      return std::nullopt;
    }
    const size_t length = 144000 * kKbps[uint8_t(b[at + 2]) >> 4] / 44100 + (uint8_t(b[at + 2]) >> 1 & 1);
    const unsigned reach = unsigned(uint8_t(b[at + 4 + 2 * ((uint8_t(b[at + 1]) & 1) == 0)])) << 1 |
                           unsigned(uint8_t(b[at + 5 + 2 * ((uint8_t(b[at + 1]) & 1) == 0)])) >> 7;
    if (at == streamStart && b.compare(at + 21, 4, "Info") == 0) {
      info = at;
    } else {
      if (frames == 0) audioStart = at;
      EXPECT_LE(reach, mainDataSoFar) << what << ": frame " << frames << " reaches before the stream";
      mainDataSoFar += length - 21;
      ++frames;
    }
    at += length;
  }
  EXPECT_EQ(at, b.size()) << what << ": the last frame is cut short";
  if (info == std::string::npos) return std::nullopt;
  const size_t i = info + 21;
  EXPECT_EQ(be32(b, i + 8), frames) << what << ": Info frame count";
  EXPECT_EQ(be32(b, i + 12), b.size() - streamStart) << what << ": Info byte count";
  EXPECT_EQ(be32(b, i + 148), b.size() - streamStart) << what << ": Info music length";
  EXPECT_EQ(uint16_t(uint8_t(b[i + 152]) << 8 | uint8_t(b[i + 153])), crc16(b, audioStart, b.size()))
      << what << ": music CRC";
  EXPECT_EQ(uint16_t(uint8_t(b[i + 154]) << 8 | uint8_t(b[i + 155])), crc16(b, info, i + 154)) << what << ": tag CRC";
  const unsigned delayPadding = unsigned(uint8_t(b[i + 141])) << 16 | unsigned(uint8_t(b[i + 142])) << 8 | uint8_t(b[i + 143]);
  return std::pair{delayPadding >> 12, delayPadding & 0xFFF};
}

// A parallel MP3 is a sound stream of its own, tagged for all of its frames, that ffmpeg
// decodes without a complaint, to exactly the book's samples where LAME writes its Info
// frame; ffprobe and the loudness meter see the one-pass file.
TEST(EncodeStretchMp3, ParallelStreamIsWholeAndProbesLikeOnePass) {
  TempDir dir("encode-stretch-mp3");
  Encode::Meta meta;
  meta.title = "The Mill";
  meta.author = "A. Writer";
  meta.comment = "Read aloud";
  struct Case {
    const char* name;
    Samples book;
    int kbps;
  };
  const Case cases[] = {
      {"speech 192", speechLike(kSeconds, 44100), 192},
      {"speech 64", speechLike(kSeconds, 44100), 64},
      {"tone 128", test::sine(1000, 0.7, 9.1, 44100), 128},
      {"speech 40", speechLike(8, 44100), 40},  // no Info frame at this rate
  };
  for (const Case& c : cases) {
    const fs::path one = dir.path() / "one.mp3", par = dir.path() / "par.mp3";
    Encode::mp3(c.book, 44100, one, c.kbps, meta, 4, {1, 2});
    Encode::mp3(c.book, 44100, par, c.kbps, meta, 4, {3, 2});
    const std::string a = readFile(one), b = readFile(par);
    const auto tagA = expectSoundStream(a, std::string(c.name) + " one pass");
    const auto tagB = expectSoundStream(b, std::string(c.name) + " parallel");
    EXPECT_EQ(tagA, tagB) << c.name << ": encoder delay and padding";
    EXPECT_EQ(tagB.has_value(), c.kbps >= 64) << c.name;
    EXPECT_EQ(a.substr(0, id3End(a)), b.substr(0, id3End(b))) << c.name << ": the ID3v2 tag";

    EXPECT_EQ(run("ffmpeg -v error -nostdin -i '" + par.string() + "' -f null - 2>&1"), "") << c.name;
    if (tagB) {
      EXPECT_EQ(decode(par).size(), c.book.size()) << c.name;
    }
    Json pa = probe(one), pb = probe(par);
    EXPECT_EQ(pa["format"]["duration"], pb["format"]["duration"]) << c.name;
    EXPECT_EQ(pa["format"]["tags"], pb["format"]["tags"]) << c.name;
    EXPECT_EQ(pa["streams"][0].value("nb_read_packets", Json()), pb["streams"][0].value("nb_read_packets", Json()))
        << c.name;
    const auto [ia, la] = ebur128(one);
    const auto [ib, lb] = ebur128(par);
    ASSERT_TRUE(std::isfinite(ia) && std::isfinite(ib)) << c.name;
    EXPECT_NEAR(ia, ib, 0.1) << c.name;
    EXPECT_NEAR(la, lb, 0.1) << c.name;
  }
}

// Where no frame near a stretch's start can take its reservoir, the stretch is encoded
// again together with the one before: with no join allowed anywhere the parallel writer
// makes the one-pass file byte for byte, its Info frame included.
TEST(EncodeStretchMp3, StretchesThatCannotJoinMakeTheOnePassFile) {
  TempDir dir("encode-stretch-mp3-fallback");
  Encode::Meta meta;
  meta.title = "Fallback";
  const Samples book = speechLike(kSeconds, 44100);
  for (const int kbps : {192, 48}) {
    const fs::path one = dir.path() / "one.mp3", par = dir.path() / "par.mp3";
    Encode::mp3(book, 44100, one, kbps, meta, 1, {1, 2});
    Encode::mp3(book, 44100, par, kbps, meta, 1, {4, 2, 0});
    const std::string a = readFile(one), b = readFile(par);
    EXPECT_EQ(a.size(), b.size()) << kbps;
    EXPECT_TRUE(a == b) << kbps << " kbps: not the one-pass file";
    EXPECT_EQ(run("ffmpeg -v error -nostdin -i '" + par.string() + "' -f null - 2>&1"), "") << kbps;
  }
}

// The side information as the joins read it, on LAME's own one-pass stream of clicks over a
// quiet tone: the clicks bring short blocks, and every granule's window follows the one
// before it as the format requires (long, start, short..., stop, long).
TEST(EncodeStretchMp3, WindowsReadFromLameStreamFollowEachOther) {
  TempDir dir("encode-stretch-mp3-windows");
  Samples clicks = test::sine(220, 0.05, 3, 44100);
  for (size_t at = 4410; at + 20 < clicks.size(); at += 13230)
    for (size_t i = 0; i < 20; ++i) clicks[at + i] = i % 2 ? -0.9f : 0.9f;
  const fs::path out = dir.path() / "clicks.mp3";
  Encode::mp3(clicks, 44100, out, 128, {}, 0, {1, 40});
  const std::string b = readFile(out);
  const std::vector<Encode::Mp3Stream::Frame> frames = Encode::Mp3Stream::frames(b, id3End(b));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().end, b.size());
  size_t shortGranules = 0;
  for (size_t k = 0; k < frames.size(); ++k) {
    shortGranules += (frames[k].firstBlock == 2) + (frames[k].lastBlock == 2);
    EXPECT_TRUE(Encode::Mp3Stream::windowsJoin(frames[k].firstBlock, frames[k].lastBlock)) << "frame " << k;
    if (k > 0) {
      EXPECT_TRUE(Encode::Mp3Stream::windowsJoin(frames[k - 1].lastBlock, frames[k].firstBlock)) << "frame " << k;
    }
  }
  EXPECT_GT(shortGranules, 0u);
}

// A book fed to its writer in uneven pieces is the file the whole-buffer writer makes, byte
// for byte, wherever the encoding runs in one pass.
TEST(EncodeStretchPieces, PiecewiseWritersMatchTheWholeBufferWriters) {
  TempDir dir("encode-pieces");
  const Samples book = speechLike(5.1, 44100);
  Encode::Meta meta;
  meta.title = "Pieces";
  const Encode::Chapters chapters{{"One", 0}, {"Two", 2}};
  struct Case {
    const char* ext;
    std::function<void(const fs::path&)> whole;
    std::function<std::unique_ptr<Encode::BookWriter>(const fs::path&)> open;
  };
  const std::vector<Case> cases = {
      {"wav", [&](const fs::path& p) { AudioIO::writeWAV(book, 44100, p); },
       [](const fs::path& p) { return Encode::wavWriter(44100, p); }},
      {"16.wav", [&](const fs::path& p) { AudioIO::writeWAV(book, 44100, p, 16); },
       [](const fs::path& p) { return Encode::wavWriter(44100, p, 16); }},
      {"flac", [&](const fs::path& p) { AudioIO::writeFLAC(book, 44100, p); },
       [](const fs::path& p) { return Encode::flacWriter(44100, p); }},
      {"m4b", [&](const fs::path& p) { Encode::aac(book, 44100, p, 96, chapters, meta, {1, 40}); },
       [&](const fs::path& p) { return Encode::aacWriter(44100, p, 96, meta, {1, 40}); }},
      // One stretch only: the parallel writer is the one-pass writer.
      {"par.m4b", [&](const fs::path& p) { Encode::aac(book, 44100, p, 96, chapters, meta, {1, 40}); },
       [&](const fs::path& p) { return Encode::aacWriter(44100, p, 96, meta, {4, 40}); }},
      {"mp3", [&](const fs::path& p) { Encode::mp3(book, 44100, p, 128, meta, 2, {1, 40}); },
       [&](const fs::path& p) { return Encode::mp3Writer(44100, p, 128, meta, 2, {1, 40}); }},
      {"par.mp3", [&](const fs::path& p) { Encode::mp3(book, 44100, p, 128, meta, 2, {1, 40}); },
       [&](const fs::path& p) { return Encode::mp3Writer(44100, p, 128, meta, 2, {4, 40}); }},
  };
  for (const Case& c : cases) {
    const fs::path whole = dir.path() / (std::string("whole.") + c.ext);
    const fs::path pieces = dir.path() / (std::string("pieces.") + c.ext);
    c.whole(whole);
    auto w = c.open(pieces);
    for (size_t at = 0, step = 1; at < book.size(); at += step, step = step * 3 + 7)
      w->append(book.data() + at, std::min(step, book.size() - at));
    EXPECT_FALSE(fs::exists(pieces)) << c.ext << ": in place before it was finished";
    w->finish(chapters);
    EXPECT_EQ(w->length(), book.size());
    EXPECT_TRUE(readFile(whole) == readFile(pieces)) << c.ext;
  }
}

// A writer dropped before finishing (a cancelled export) leaves the previous file and no
// stray files beside it.
TEST(EncodeStretchPieces, AnUnfinishedWriterLeavesThePreviousFile) {
  TempDir dir("encode-unfinished");
  const Samples book = speechLike(7, 44100);
  for (const char* ext : {"m4b", "mp3", "wav"}) {
    const fs::path out = dir.path() / (std::string("Book.") + ext);
    atomicWrite(out, "previous");
    {
      std::unique_ptr<Encode::BookWriter> w = std::string(ext) == "m4b" ? Encode::aacWriter(44100, out, 64, {}, {4, 1})
                                              : std::string(ext) == "mp3" ? Encode::mp3Writer(44100, out, 64, {}, 0, {4, 1})
                                                                          : Encode::wavWriter(44100, out);
      w->append(book.data(), book.size());
    }
    EXPECT_EQ(readFile(out), "previous") << ext;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

// A writer told to stop gives up within a few frames of the moment (wherever it is: one pass,
// stretches on threads, the PCM writers; while appending or while finishing) and leaves the
// previous file and nothing beside it. "Within a few frames" is counted in sound, not in time:
// after the stop the writer encodes at most the stretches already under way.
TEST(EncodeStretchPieces, AStoppedWriterGivesUpAtOnceAndLeavesThePreviousFile) {
  TempDir dir("encode-stopped");
  const double kSeconds = 30;
  const Samples book = speechLike(kSeconds, 44100);
  const size_t stopAfter = 44100;  // samples encoded when the stop comes, in the appending case
  const size_t bound = 10 * 44100;  // far less than the book, more than the stretches under way
  struct Case {
    const char* ext;
    std::function<std::unique_ptr<Encode::BookWriter>(const fs::path&, Encode::Watch)> open;
  };
  const std::vector<Case> cases = {
      {"m4b", [](const fs::path& p, Encode::Watch w) { return Encode::aacWriter(44100, p, 64, {}, {1, 40}, w); }},
      {"par.m4b", [](const fs::path& p, Encode::Watch w) { return Encode::aacWriter(44100, p, 64, {}, {4, 1}, w); }},
      {"mp3", [](const fs::path& p, Encode::Watch w) { return Encode::mp3Writer(44100, p, 64, {}, 0, {1, 40}, w); }},
      {"par.mp3", [](const fs::path& p, Encode::Watch w) { return Encode::mp3Writer(44100, p, 64, {}, 0, {4, 1}, w); }},
      {"wav", [](const fs::path& p, Encode::Watch w) { return Encode::wavWriter(44100, p, 24, w); }},
      {"flac", [](const fs::path& p, Encode::Watch w) { return Encode::flacWriter(44100, p, w); }},
  };
  for (const Case& c : cases) {
    for (const bool whileFinishing : {false, true}) {
      SCOPED_TRACE(std::string(c.ext) + (whileFinishing ? " while finishing" : " while appending"));
      const fs::path out = dir.path() / (std::string("Book.") + c.ext);
      atomicWrite(out, "previous");
      std::atomic<bool> stop{false};
      std::atomic<size_t> encoded{0};
      Encode::Watch watch;
      watch.stop = [&] { return stop.load(); };
      watch.encoded = [&](size_t n) {
        encoded = std::max(encoded.load(), n);
        if (!whileFinishing && n >= stopAfter) stop = true;
      };
      auto w = c.open(out, watch);
      if (whileFinishing) {
        // Everything appended; the stop comes as the file is to be finished.
        w->append(book.data(), book.size());
        stop = true;
        EXPECT_THROW(w->finish({}), Encode::Stopped);
      } else {
        EXPECT_THROW(w->append(book.data(), book.size()), Encode::Stopped);
        EXPECT_LT(encoded.load(), bound) << "encoded on after the stop";
      }
      w.reset();
      EXPECT_EQ(readFile(out), "previous");
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
          << "a temporary file stayed";
      fs::remove(out);
    }
  }
}

}  // namespace
}  // namespace ov
