// Screenshot mode of the staged program on a virtual display: the picture's size, the script
// and the language, the stored settings left byte for byte as they were, and a failed write.
#include <gtest/gtest.h>

#include <cairo.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string app = std::string(OV_STAGE_DIR) + "/bin/orvane-studio";

struct Outcome {
  int status = -1;
  std::string output;
};

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Outcome run(const std::string& command) {
  Outcome r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Picture {
  int width = 0, height = 0;
  uint32_t centre = 0;  // 0xRRGGBB
};

Picture readPng(const fs::path& p) {
  Picture pic;
  cairo_surface_t* s = cairo_image_surface_create_from_png(p.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(s);
    pic.width = cairo_image_surface_get_width(s);
    pic.height = cairo_image_surface_get_height(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    uint32_t px = *reinterpret_cast<const uint32_t*>(data + (pic.height / 2) * stride + (pic.width / 2) * 4);
    pic.centre = px & 0xffffff;
  }
  cairo_surface_destroy(s);
  return pic;
}

class ShotModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::path(::testing::TempDir()) / ("shot-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "config" / "orvane-studio");
    settings = home / "config" / "orvane-studio" / "settings.json";
  }
  void TearDown() override { fs::remove_all(home); }

  Outcome shot(const std::string& args, const std::string& env) {
    return run("env HOME=" + quoted(home.string()) + " XDG_CONFIG_HOME=" + quoted((home / "config").string()) +
               " XDG_DATA_HOME=" + quoted((home / "data").string()) + " OV_STORE=" + quoted((home / "store").string()) +
               " " + env + " " + app + " --shot " + args);
  }

  fs::path home, settings;
};

// Covers the page with one colour saying which way the page reads.
// It waits for the page to have started, which a loaded machine (the window tests run side by
// side) may take several seconds for; the shot waits 10 s.
const std::string kDirectionScript =
    "(function f(){if(document.body?.dataset.ready!=='true')return setTimeout(f,20);"
    "var d=document.createElement('div');d.style.cssText='position:fixed;left:0;top:0;right:0;bottom:0;"
    "z-index:2147483647;background:'+(document.documentElement.dir==='rtl'?'#00ff00':'#ff0000');"
    "document.body.appendChild(d);})();";

TEST_F(ShotModeTest, SizeScriptAndLanguageWithoutTouchingStoredSettings) {
  // The stored language is the opposite of each run's, and the frame is somewhere else.
  const std::string stored =
      "{\n  \"prefs.v1\": \"{\\\"lang\\\":\\\"ar\\\",\\\"theme\\\":\\\"light\\\"}\",\n"
      "  \"window.main\": {\"x\": 5, \"y\": 6, \"w\": 700, \"h\": 500}\n}\n";
  { std::ofstream(settings, std::ios::binary) << stored; }
  const auto before = fs::last_write_time(settings);

  struct Case {
    std::string args, size;
    int width, height;
    uint32_t colour;
  } cases[] = {
      {"en", "1280x720", 1280, 720, 0xff0000},
      {"ar dark", "800", 800, 840, 0x00ff00},
      {"", "none", 1320, 840, 0xff0000},  // no language: English, whatever is stored
  };
  const char* artifacts = std::getenv("OV_TEST_ARTIFACTS");
  for (const auto& c : cases) {
    fs::path png = home / "out.png";
    fs::remove(png);
    Outcome r = shot(quoted(png.string()) + " " + c.args,
                     "OV_SHOT_WAIT=10 OV_SHOT_SIZE=" + c.size + " OV_SHOT_JS=" + quoted(kDirectionScript));
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.output;
    Picture pic = readPng(png);
    EXPECT_EQ(pic.width, c.width) << c.args;
    EXPECT_EQ(pic.height, c.height) << c.args;
    EXPECT_EQ(pic.centre, c.colour) << c.args << std::hex << " got " << pic.centre;
    EXPECT_FALSE(fs::exists(home / "out.png.writing"));
  }
  EXPECT_EQ(readAll(settings), stored);
  EXPECT_EQ(fs::last_write_time(settings), before);

  // Without a script the page itself is pictured, here in Arabic and dark.
  if (artifacts && *artifacts) {
    fs::create_directories(artifacts);
    Outcome r = shot(quoted((fs::path(artifacts) / "shot-mode-ar-dark.png").string()) + " ar dark", "OV_SHOT_WAIT=0.5");
    EXPECT_EQ(r.status, 0) << r.output;
  }
}

// A shot takes the library's lock like any studio: with another studio on the library it
// stores nothing over that one's books and takes no shot.
TEST_F(ShotModeTest, AShotKeepsOffALibraryAnotherStudioHolds) {
  const fs::path lockFile = home / "store" / "Books" / ".orvane-studio-running";
  fs::create_directories(lockFile.parent_path());
  const int held = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const fs::path png = home / "held.png";
  Outcome r = shot(quoted(png.string()) + " en", "OV_SHOT_WAIT=0");
  ::close(held);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("in use"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(png));
}

TEST_F(ShotModeTest, FailedWriteSaysSoAndExitsOne) {
  fs::path png = home / "missing-folder" / "out.png";
  Outcome r = shot(quoted(png.string()), "OV_SHOT_WAIT=0");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("could not be written"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(png));
  EXPECT_FALSE(fs::exists(settings));  // nothing stored when nothing was there
}

}  // namespace

namespace {

// A page that never answers the snapshot (its script never returns) is ended by the
// watchdog, the wait plus 30 s after the script, with exit 1 and no file.
TEST_F(ShotModeTest, AWebProcessThatNeverAnswersIsEndedWithExitOne) {
  fs::path png = home / "hung.png";
  Outcome r = shot(quoted(png.string()), "OV_SHOT_WAIT=0 OV_SHOT_JS='while(true){}'");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("did not answer the screenshot in time"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(png));
}

}  // namespace
