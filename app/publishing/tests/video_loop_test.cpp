// Looping movie backdrops read from movies made by the ffmpeg command line whose grey level
// codes the frame number, so each picture tells which movie frame it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <utility>

#include "movie_poster.h"
#include "picture_load.h"
#include "platform/files.h"
#include "video_loop.h"
#include "video_previews.h"

namespace ov::publishing {
namespace {

namespace fs = std::filesystem;

class LoopingMovies : public ::testing::Test {
 protected:
  // A lossless movie of `frames` frames at `rate` whose luma is 16 + 3·frame number.
  fs::path codedMovie(int rate, int frames) {
    const fs::path out = dir.path() / ("coded-" + std::to_string(rate) + "-" + std::to_string(frames) + ".mp4");
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i \"color=black:s=64x48:r=" + std::to_string(rate) +
                            ",format=yuv420p,geq=lum='16+N*3':cb=128:cr=128\" -frames:v " + std::to_string(frames) +
                            " -c:v libx264 -qp 0 '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  }
  TempDir dir{"video-loop-test"};
};

std::uint8_t greyAt(const Picture& p, int x, int row) {
  cairo_surface_flush(p.surface());
  const unsigned char* d = cairo_image_surface_get_data(p.surface()) +
                           static_cast<std::ptrdiff_t>(row) * cairo_image_surface_get_stride(p.surface());
  return d[4 * x + 1];  // green of B, G, R, A
}

// The movie frame number a picture shows; -1 for none.
int frameNumber(const std::optional<VideoMaker::ClipFrame>& f) {
  if (!f || !f->picture) return -1;
  const double luma = 16 + greyAt(f->picture, 32, 24) * 219.0 / 255.0;
  return static_cast<int>(std::lround((luma - 16) / 3));
}

std::vector<int> shown(VideoLoop& loop, int calls) {
  std::vector<int> out;
  for (int i = 0; i < calls; ++i) out.push_back(frameNumber(loop.next()));
  return out;
}

TEST_F(LoopingMovies, FrameRatesConvertBySkippingOrRepeating) {
  struct Case {
    int movieRate;
    double stride;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {60, 2, {1, 3, 5, 7, 9, 11, 13, 15}},                 // every second movie frame
      {24, 0.8, {-1, 0, 1, 2, 3, 3, 4, 5, 6, 7, 7, 8}},  // nothing at first, then one in five repeats
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.movieRate);
    VideoLoop loop(codedMovie(c.movieRate, 40), 30);
    EXPECT_DOUBLE_EQ(loop.stride(), c.stride);
    EXPECT_EQ(shown(loop, static_cast<int>(c.expected.size())), c.expected);
  }
}

TEST_F(LoopingMovies, TheEndRepeatsOnePictureThenTheMovieStartsAgain) {
  VideoLoop loop(codedMovie(30, 5), 30);
  EXPECT_EQ(shown(loop, 13), (std::vector<int>{0, 1, 2, 3, 4, 4, 0, 1, 2, 3, 4, 4, 0}));
  EXPECT_EQ(loop.opens(), 3);
}

TEST_F(LoopingMovies, UnreadableMoviesGiveNothingAndAreNotReopenedPerFrame) {
  const fs::path text = dir.path() / "notes.mp4", audio = dir.path() / "sound.mp4";
  std::ofstream(text) << "not a movie";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=d=1 '" + audio.string() + "'").c_str()), 0);
  for (const fs::path& p : {text, audio, dir.path() / "missing.mp4"}) {
    SCOPED_TRACE(p.filename().string());
    VideoLoop loop(p, 30);
    EXPECT_EQ(shown(loop, 50), std::vector<int>(50, -1));
    EXPECT_LE(loop.opens(), 2);
  }
}

// A FIFO named like a movie or a picture is no backdrop: reading it would wait for a writer
// that never comes. Each reader gives nothing at once; a reader still waiting after a
// minute is released by opening the FIFO's other end, and the case fails.
TEST_F(LoopingMovies, FifosAreNoBackdrops) {
  const fs::path movie = dir.path() / "pipe.mp4", picture = dir.path() / "pipe.jpg";
  ASSERT_EQ(::mkfifo(movie.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(picture.c_str(), 0600), 0);
  const std::pair<const char*, std::function<bool()>> readers[] = {
      {"looping movie", [&] { return !VideoLoop(movie, 30).next(); }},
      {"movie poster", [&] { return moviePoster(movie).surface() == nullptr; }},
      {"picture", [&] { return loadPicture(picture).surface() == nullptr; }},
      {"preview still",
       [&] {
         return previewStill(dir.path(), Json{{"backdropPath", movie.string()}, {"cover", picture.string()}},
                             7)["ok"] == true;
       }},
  };
  for (const auto& [name, read] : readers) {
    auto done = std::async(std::launch::async, read);
    if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << name << " waits on a FIFO";
      while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        for (const fs::path& p : {movie, picture}) ::close(::open(p.c_str(), O_WRONLY | O_NONBLOCK));
      }
    }
    EXPECT_TRUE(done.get()) << name;
  }
}

// The track header's matrix set to a 2×2 turn (entries −1, 0 or 1): a phone held upright
// records a quarter turn, a front camera may store its picture mirrored.
void setTurn(const fs::path& movie, int a, int b, int c, int d) {
  std::string bytes = readFile(movie);
  const std::size_t tkhd = bytes.find("tkhd");
  ASSERT_NE(tkhd, std::string::npos);
  const std::size_t matrix = tkhd - 4 + 8 + 4 + 4 * 5 + 8 + 8;
  auto fixed = [](int v) { return static_cast<std::uint32_t>(v * (1 << 16)); };
  const std::uint32_t values[9] = {fixed(a), fixed(b), 0, fixed(c), fixed(d), 0, 0, 0, 1u << 30};
  for (int i = 0; i < 9; ++i)
    for (int k = 0; k < 4; ++k) bytes[matrix + 4 * i + k] = static_cast<char>((values[i] >> (24 - 8 * k)) & 0xff);
  std::ofstream(movie, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A stored 64×48 frame with a white marker in its top-left corner, shown through each turn:
// where the marker lands says the frame was turned and mirrored as the matrix asks.
TEST_F(LoopingMovies, PhoneMoviesTurnUprightAndMirroredOnesShowMirrored) {
  struct Case {
    const char* what;
    int a, b, c, d;
    int width, height;
    int markerX, markerY;
  };
  const Case cases[] = {
      {"as stored", 1, 0, 0, 1, 64, 48, 5, 5},
      {"quarter turn clockwise", 0, 1, -1, 0, 48, 64, 40, 5},
      {"quarter turn counter-clockwise", 0, -1, 1, 0, 48, 64, 5, 58},
      {"half turn", -1, 0, 0, -1, 64, 48, 58, 42},
      {"mirrored left to right", -1, 0, 0, 1, 64, 48, 58, 5},
      {"mirrored top to bottom", 1, 0, 0, -1, 64, 48, 5, 42},
      {"quarter turn mirrored (transposed)", 0, 1, 1, 0, 48, 64, 5, 5},
      {"quarter turn mirrored the other way", 0, -1, -1, 0, 48, 64, 40, 58},
  };
  const fs::path stored = dir.path() / "stored.mp4";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i 'color=black:s=64x48:r=30,drawbox=x=0:y=0:w=16:h=16:"
                         "color=white:t=fill,format=yuv420p' -frames:v 3 '" + stored.string() + "'").c_str()),
            0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path movie = dir.path() / "turned.mp4";
    fs::copy_file(stored, movie, fs::copy_options::overwrite_existing);
    setTurn(movie, k.a, k.b, k.c, k.d);
    VideoLoop loop(movie, 30);
    const auto frame = loop.next();
    ASSERT_TRUE(frame && frame->picture);
    const Picture shown = uprightFrame(frame->picture, frame->turn);
    ASSERT_EQ(std::pair(shown.width(), shown.height()), std::pair(k.width, k.height));
    EXPECT_GT(greyAt(shown, k.markerX, k.markerY), 200);
    // The other three corners stay dark.
    for (auto [x, y] : {std::pair{5, 5}, std::pair{k.width - 6, 5}, std::pair{5, k.height - 6},
                        std::pair{k.width - 6, k.height - 6}}) {
      if (std::abs(x - k.markerX) < 8 && std::abs(y - k.markerY) < 8) continue;
      EXPECT_LT(greyAt(shown, x, y), 50) << x << "," << y;
    }
  }
}

// A display matrix reads as its nearest quarter turn, mirrored or not; none, or one that
// collapses an axis, shows the frame as stored.
TEST(FrameTurns, DisplayMatricesReadAsTheirNearestTurn) {
  const int32_t one = 1 << 16;
  const int32_t turned[9] = {0, one, 0, -one, 0, 0, 0, 0, 1 << 30};
  const int32_t mirrored[9] = {-one, 0, 0, 0, one, 0, 0, 0, 1 << 30};
  const int32_t slightly[9] = {one, one / 10, 0, -one / 10, one, 0, 0, 0, 1 << 30};
  const int32_t flat[9] = {one, 0, 0, one, 0, 0, 0, 0, 1 << 30};
  EXPECT_EQ(frameTurn(nullptr), FrameTurn{});
  EXPECT_EQ(frameTurn(turned), (FrameTurn{0, 1, -1, 0}));
  EXPECT_EQ(frameTurn(mirrored), (FrameTurn{-1, 0, 0, 1}));
  EXPECT_EQ(frameTurn(slightly), FrameTurn{});
  EXPECT_EQ(frameTurn(flat), FrameTurn{});
}

}  // namespace
}  // namespace ov::publishing
