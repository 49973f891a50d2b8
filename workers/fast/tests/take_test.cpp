// The take file, part files, their folder purge, and the join of parts.
#include "take.h"

#include "fast_test_util.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <cmath>
#include <cstring>

using namespace ovfast;
using namespace fasttest;

namespace {

std::string wav_bytes(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                      const std::vector<int16_t> &pcm, bool data_first = false,
                      const std::string &extra_chunk = "") {
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char *>(&v), 2); };
  std::string fmt = "fmt " + u32(16) + u16(format) + u16(channels) + u32(rate) +
                    u32(rate * channels * bits / 8) + u16(uint16_t(channels * bits / 8)) + u16(bits);
  std::string data = "data" + u32(uint32_t(pcm.size() * 2)) +
                     std::string(reinterpret_cast<const char *>(pcm.data()), pcm.size() * 2);
  std::string body = data_first ? data + fmt : extra_chunk + fmt + data;
  return "RIFF" + u32(uint32_t(4 + body.size())) + "WAVE" + body;
}

TEST(TakeFile, ExactLayoutWithRoundingAndLimits) {
  ov::TempDir dir("fast-take");
  const fs::path p = dir.path() / "take.wav";
  const std::vector<float> x = {0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.4f / 32767, 1.6f / 32767, NAN};
  ASSERT_TRUE(write_wav(p.string(), x.data(), x.size(), 24000));
  const std::string b = slurp(p);
  ASSERT_EQ(b.size(), 44 + 2 * x.size());
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(b, 4), 36 + 2 * x.size());
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(b, 16), 16u);
  EXPECT_EQ(u32_at(b, 20), 1u | (1u << 16));  // PCM, one channel
  EXPECT_EQ(u32_at(b, 24), 24000u);
  EXPECT_EQ(u32_at(b, 28), 48000u);
  EXPECT_EQ(u32_at(b, 32), 2u | (16u << 16));
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(u32_at(b, 40), 2 * x.size());
  std::vector<int16_t> pcm(x.size());
  std::memcpy(pcm.data(), b.data() + 44, pcm.size() * 2);
  // Rounded to the nearest step, limited, and a NaN written as silence.
  EXPECT_EQ(pcm, (std::vector<int16_t>{0, 32767, -32767, 32767, -32768, 0, 2, 0}));
  EXPECT_FALSE(fs::exists(p.string() + ".part"));

  ASSERT_TRUE(write_wav(p.string(), nullptr, 0, 24000));
  const std::string empty = slurp(p);
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(u32_at(empty, 4), 36u);
  EXPECT_EQ(u32_at(empty, 40), 0u);

  EXPECT_FALSE(write_wav((dir.path() / "no-such-folder" / "t.wav").string(), x.data(), x.size(), 24000));
}

// A take that finds no room leaves no file and says why through errno, so the reply can
// name a full disk. Mounting the small tmpfs needs root; elsewhere the test skips.
TEST(TakeFile, AFullDiskIsToldApartAndLeavesNothing) {
  ov::TempDir dir("fast-take");
  const fs::path small = dir.path() / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  {
    std::ofstream filler(small / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), std::streamsize(block.size()))) {
    }
  }
  const std::vector<float> x(240000, 0.25f);
  errno = 0;
  EXPECT_FALSE(write_wav((small / "t.wav").string(), x.data(), x.size(), 24000));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(fs::exists(small / "t.wav"));
  EXPECT_EQ(std::distance(fs::directory_iterator(small), {}), 1);  // the filler only: no temporary left
  ::umount2(small.c_str(), MNT_DETACH);
}

TEST(TakeFile, PartFilesAreReadBackOnlyWhenMono16Bit) {
  ov::TempDir dir("fast-take");
  const std::vector<int16_t> pcm = {100, -200, 32767};
  struct Case {
    const char *why;
    std::string bytes;
    bool usable;
  } cases[] = {
      {"plain", wav_bytes(1, 1, 22050, 16, pcm), true},
      {"format code is not looked at", wav_bytes(3, 1, 22050, 16, pcm), true},
      {"odd chunk before fmt, padded", wav_bytes(1, 1, 22050, 16, pcm, false, std::string("LIST\3\0\0\0abc\0", 12)), true},
      {"data before fmt", wav_bytes(1, 1, 22050, 16, pcm, true), false},
      {"two channels", wav_bytes(1, 2, 22050, 16, pcm), false},
      {"eight bits", wav_bytes(1, 1, 22050, 8, pcm), false},
      {"rate zero", wav_bytes(1, 1, 0, 16, pcm), false},
      {"not RIFF", "RIFX" + wav_bytes(1, 1, 22050, 16, pcm).substr(4), false},
      {"too short", "RIFF", false},
  };
  for (const Case &c : cases) {
    const fs::path p = dir.path() / "part.wav";
    spit(p, c.bytes);
    std::vector<float> out;
    int rate = 0;
    ASSERT_EQ(read_part_file(p.string(), out, rate), c.usable) << c.why;
    if (c.usable) {
      EXPECT_EQ(rate, 22050) << c.why;
      EXPECT_EQ(out, (std::vector<float>{100 / 32767.0f, -200 / 32767.0f, 1.0f})) << c.why;
    }
  }
  // A data chunk that claims more than the file holds gives what is there.
  std::string cut = wav_bytes(1, 1, 16000, 16, pcm);
  cut.resize(cut.size() - 1);
  spit(dir.path() / "cut.wav", cut);
  std::vector<float> out;
  int rate = 0;
  ASSERT_TRUE(read_part_file((dir.path() / "cut.wav").string(), out, rate));
  EXPECT_EQ(out.size(), 2u);
}

// Two processes writing the same take: the file in place is always one writer's whole
// take, never a mix, and no temporary file is left behind.
TEST(TakeFile, TwoWritersOfOneTakeNeverMixTheirTakes) {
  ov::TempDir dir("fast-two-writers");
  const fs::path p = dir.path() / "take.wav";
  const size_t n = 200000;
  auto writer = [&](float level) {
    const std::vector<float> x(n, level);
    for (int k = 0; k < 20; ++k)
      if (!write_wav(p.string(), x.data(), x.size(), 24000)) _exit(1);
    _exit(0);
  };
  pid_t a = fork();
  if (a == 0) writer(0.25f);
  pid_t b = fork();
  if (b == 0) writer(-0.5f);
  for (pid_t child : {a, b}) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer reported a failure";
  }
  std::vector<float> back;
  int rate = 0;
  ASSERT_TRUE(read_part_file(p.string(), back, rate));
  ASSERT_EQ(back.size(), n);
  EXPECT_EQ(u32_at(slurp(p), 4), 36 + 2 * n);
  const float first = back[0];
  EXPECT_TRUE(std::fabs(first - 0.25f) < 1e-4f || std::fabs(first + 0.5f) < 1e-4f) << first;
  EXPECT_EQ(std::count(back.begin(), back.end(), first), std::ptrdiff_t(n)) << "the take mixes two writers";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Something other than a regular file where the take goes is an error and stays as it was;
// a FIFO, a device or an oversized file where a part is read back is refused at once.
TEST(TakeFile, OnlyRegularFilesAreReplacedOrReadBack) {
  ov::TempDir dir("fast-special");
  const fs::path folder = dir.path() / "folder.wav", fifo = dir.path() / "pipe.wav";
  fs::create_directory(folder);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<float> x(100, 0.1f);
  for (const fs::path &target : {folder, fifo, fs::path("/dev/null")})
    EXPECT_FALSE(write_wav(target.string(), x.data(), x.size(), 24000)) << target;
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // A link at the take is replaced by the take, never written through.
  const fs::path victim = dir.path() / "victim.txt", link = dir.path() / "link.wav";
  spit(victim, "keep");
  fs::create_symlink(victim, link);
  ASSERT_TRUE(write_wav(link.string(), x.data(), x.size(), 24000));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(link));

  const fs::path huge = dir.path() / "huge.wav";
  spit(huge, wav_bytes(1, 1, 24000, 16, {1, 2, 3}));
  fs::resize_file(huge, uintmax_t(1) << 30);  // sparse: costs no disk
  std::vector<float> out;
  int rate = 0;
  for (const fs::path &part : {fifo, fs::path("/dev/zero"), huge})
    EXPECT_FALSE(read_part_file(part.string(), out, rate)) << part;
}

TEST(TakeFile, PurgeRemovesOnlyOldRegularFilesOncePerFolder) {
  ov::TempDir dir("fast-take");
  const fs::path parts = dir.path() / "parts", outside = dir.path() / "outside";
  fs::create_directories(parts / "old-folder");
  fs::create_directories(outside);
  const auto now = fs::file_time_type::clock::now();
  const auto old = now - std::chrono::seconds(2592000 + 600);
  const auto young = now - std::chrono::seconds(2592000 - 600);
  spit(parts / "old.wav", "o");
  spit(parts / "young.wav", "y");
  spit(outside / "target.wav", "t");
  fs::last_write_time(parts / "old.wav", old);
  fs::last_write_time(parts / "young.wav", young);
  fs::last_write_time(outside / "target.wav", old);
  fs::last_write_time(parts / "old-folder", old);
  fs::create_symlink(outside / "target.wav", parts / "link.wav");

  purge_part_folder(parts.string());
  EXPECT_FALSE(fs::exists(parts / "old.wav"));
  EXPECT_TRUE(fs::exists(parts / "young.wav"));
  EXPECT_TRUE(fs::is_symlink(parts / "link.wav")) << "a link is not a regular file of the folder";
  EXPECT_TRUE(fs::exists(outside / "target.wav")) << "a link is never followed";
  EXPECT_TRUE(fs::exists(parts / "old-folder"));

  // Once per folder and process.
  spit(parts / "later.wav", "l");
  fs::last_write_time(parts / "later.wav", old);
  purge_part_folder(parts.string());
  EXPECT_TRUE(fs::exists(parts / "later.wav"));

  // A folder that does not exist yet is created.
  purge_part_folder((dir.path() / "new" / "deep").string());
  EXPECT_TRUE(fs::is_directory(dir.path() / "new" / "deep"));
}

TEST(Join, SpeechLevelIsTheNinetiethPercentileOfLoudFrames) {
  const int sr = 1000;  // frames of 10 samples
  std::vector<float> x;
  for (int f = 0; f < 10; ++f) x.insert(x.end(), 10, f == 0 ? 0.0f : 0.01f * float(f));
  x.insert(x.end(), 5, 1.0f);  // a partial frame is not measured
  EXPECT_NEAR(speech_level(x.data(), x.size(), sr), 0.09, 1e-7);
  EXPECT_EQ(speech_level(x.data(), x.size(), 99), 0);
  std::vector<float> quiet(100, 0.00005f);
  EXPECT_EQ(speech_level(quiet.data(), quiet.size(), sr), 0);
}

std::vector<float> tone(size_t n, float amp = 0.5f) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = amp * float(std::sin(double(i) * 0.3 + 1.0));
  return x;
}

TEST(Join, GapsTrimmingAndFades) {
  const int rate = 1000;
  std::vector<float> a(20, 0.0f), b(20, 0.0f), c(20, 0.0f);
  std::vector<float> ta = tone(100), tb = tone(100), tc = tone(100);
  a.insert(a.begin() + 10, ta.begin(), ta.end());  // 10 silent, 100 tone, 10 silent
  b.insert(b.begin() + 10, tb.begin(), tb.end());
  c.insert(c.begin() + 10, tc.begin(), tc.end());

  struct Case {
    const char *why;
    std::vector<std::string> gaps;
    size_t pause1, pause2;
  } cases[] = {
      {"no gaps: one empty entry, then the default", {""}, 0, 300},
      {"limits", {"-50", "5000"}, 0, 3000},
      {"numbers", {"12.9", "7"}, 12, 7},
      {"not numbers", {"x", "100"}, 0, 100},
  };
  for (const Case &k : cases) {
    std::vector<float> out;
    std::vector<int> bounds;
    join_parts({a, b, c}, rate, k.gaps, out, bounds);
    // First part loses its trailing silence, the middle one both ends, the last its head.
    const size_t len_a = 110, len_b = 100, len_c = 110;
    ASSERT_EQ(out.size(), len_a + k.pause1 + len_b + k.pause2 + len_c) << k.why;
    EXPECT_EQ(bounds, (std::vector<int>{int(len_a + k.pause1), int(len_a + k.pause1 + len_b + k.pause2)}))
        << k.why;
    // Tail-trimmed parts that still sound at their end fade to an exact zero.
    EXPECT_EQ(out[len_a - 1], 0.0f) << k.why;
    EXPECT_EQ(out[len_a + k.pause1 + len_b - 1], 0.0f) << k.why;
    EXPECT_EQ(out.back(), c.back()) << k.why;
  }

  // A single part is never trimmed nor faded.
  std::vector<float> out;
  std::vector<int> bounds;
  join_parts({a}, rate, {"500"}, out, bounds);
  EXPECT_EQ(out, a);
  EXPECT_TRUE(bounds.empty());

  // A silent part adds nothing of its own, but the pause after it stays.
  std::vector<float> silent(50, 0.000001f);
  out.clear();
  bounds.clear();
  join_parts({a, silent, c}, rate, {"10", "20"}, out, bounds);
  EXPECT_EQ(out.size(), 110 + 10 + 0 + 20 + 110u);
}

TEST(Join, DeclickFadesInSoundStartingAfterSilence) {
  const int rate = 24000;
  std::vector<float> x(rate / 2, 0.0f);
  for (size_t i = 6000; i < x.size(); ++i) x[i] = 0.5f;  // a hard step after 250 ms of silence
  std::vector<float> y = x;
  onset_declick(y, rate, {});
  const size_t h = rate / 200;
  EXPECT_NEAR(y[6000], 0.5 * (0.5 - 0.5 * std::cos(M_PI / (h + 1))), 1e-7);
  EXPECT_LT(y[6000 + h / 2], 0.5f);
  EXPECT_EQ(y[6000 + h], 0.5f);
  // A part boundary inside sound is an onset too.
  std::vector<float> z(rate / 2, 0.5f);
  onset_declick(z, rate, {10000});
  EXPECT_LT(z[10000], 0.01f);
  EXPECT_LT(z[0], 0.01f);
  EXPECT_EQ(z[5000], 0.5f);

  std::vector<float> e = tone(rate / 2);
  end_fade(e, rate);
  EXPECT_EQ(e.back(), 0.0f);
  EXPECT_EQ(e[e.size() - rate / 40 - 1], tone(rate / 2)[e.size() - rate / 40 - 1]);
}

}  // namespace
