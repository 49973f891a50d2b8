// Long sounds encoded in stretches on several threads against the same sound encoded in one
// pass: decoded through the ffmpeg command line, the two agree within the codec's own noise
// everywhere, joins included (no click, no gap, no lost or doubled frame), and ffprobe and
// the ebur128 meter see the same file. Also the book writers fed piece by piece against the
// whole-buffer writers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <regex>

#include "audio/encode.h"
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
  size_t frame;
  std::function<void(const Samples&, const fs::path&, Encode::Stretches)> write;
};

void PrintTo(const Codec& c, std::ostream* os) { *os << c.name; }

class EncodeStretchTest : public ::testing::TestWithParam<Codec> {
 protected:
  TempDir dir{"encode-stretch-test"};
};

constexpr double kSeconds = 14.3;
constexpr double kStretch = 3;

TEST_P(EncodeStretchTest, StretchesDecodeLikeOnePassAtEveryJoin) {
  const Codec& c = GetParam();
  const Samples original = speechLike(kSeconds, 44100);
  const fs::path one = dir.path() / (std::string("one.") + c.ext);
  const fs::path par = dir.path() / (std::string("par.") + c.ext);
  c.write(original, one, {1, kStretch});
  c.write(original, par, {4, kStretch});

  const Samples a = decode(one), b = decode(par);
  ASSERT_GT(a.size(), original.size());
  ASSERT_EQ(a.size(), b.size()) << "a join lost or doubled a frame";

  // Where the one-pass decode lines up with the original (the MP3 carries LAME's delay).
  size_t lag = 0;
  double best = INFINITY;
  for (size_t l = 0; l < 4000; ++l) {
    const double e = rmsDiff(a, original, 44100, 44100 + 8192, l);
    if (e < best) best = e, lag = l;
  }
  const Samples shifted(a.begin() + ptrdiff_t(lag), a.begin() + ptrdiff_t(lag + original.size()));
  const Samples shiftedB(b.begin() + ptrdiff_t(lag), b.begin() + ptrdiff_t(lag + original.size()));

  // The codec's noise: one pass against the original, over the whole sound.
  const double noise = rmsDiff(shifted, original, 0, original.size());
  ASSERT_LT(noise, 0.05) << "the one-pass decode does not line up with the original";
  const size_t stretch = size_t(kStretch * 44100) / c.frame * c.frame;
  for (size_t join = stretch; join + 4096 < original.size(); join += stretch) {
    // Each 10 ms around the join: the parallel decode is no further from the original than
    // the one-pass decode is, give or take the codec's noise, and no sample jumps.
    for (size_t from = join - 2205; from < join + 2205; from += 441) {
      const double ours = rmsDiff(shiftedB, original, from, from + 441);
      const double theirs = rmsDiff(shifted, original, from, from + 441);
      EXPECT_LT(ours, theirs + 2 * noise) << c.name << " join at " << join << ", window at " << from;
    }
    // A click is a peak: in each 2.5 ms, the parallel decode's worst sample is no further
    // from the original than the one-pass decode's worst, give or take the codec's noise.
    for (size_t from = join - 2200; from < join + 2200; from += 110) {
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
        Codec{"aac", "m4b", 1024,
              [](const Samples& s, const fs::path& p, Encode::Stretches st) {
                Encode::Meta meta;
                meta.title = "Book";
                Encode::aac(s, 44100, p, 96, {{"One", 0}, {"Two", 5.5}, {"Three", 11}}, meta, st);
              }},
        Codec{"mp3_192", "mp3", 1152,
              [](const Samples& s, const fs::path& p, Encode::Stretches st) {
                Encode::mp3(s, 44100, p, 192, {}, 1, st);
              }},
        // A low rate keeps the reservoir busy, so the joins have to move its bytes.
        Codec{"mp3_48", "mp3", 1152,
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

}  // namespace
}  // namespace ov
