// The staged program: usage without a display, modes that are not built yet, and its libraries.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct Outcome {
  int status;
  std::string output;
};

Outcome run(const std::string& command) {
  Outcome r{-1, {}};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

const std::string app = std::string(OV_STAGE_DIR) + "/bin/orvane-studio";

TEST(StudioCommandLine, UsageNeedsNoDisplay) {
  Outcome r = run("env -u DISPLAY -u WAYLAND_DISPLAY " + app + " --help");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Usage: orvane-studio"), std::string::npos) << r.output;
}

TEST(StudioCommandLine, NoDisplayIsAClearError) {
  Outcome r = run("env -u DISPLAY -u WAYLAND_DISPLAY " + app);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("cannot open a display"), std::string::npos) << r.output;
}

TEST(StudioCommandLine, ModesNotBuiltYetSaySoAndFail) {
  for (const char* args : {"--selftest", "--backdrops out", "--shot a.png --selftest"}) {
    Outcome r = run("env -u DISPLAY " + app + " " + args);
    EXPECT_NE(r.status, 0) << args;
    EXPECT_NE(r.output.find("not available yet"), std::string::npos) << args << ": " << r.output;
  }
}

TEST(StudioCommandLine, ImportDumpPrintsTheReading) {
  std::string file = ::testing::TempDir() + "/shell-dump.txt";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("# One\nHello there.\n", f);
  std::fclose(f);
  // "--backdrops" with its folder comes later in the order, so the dump runs.
  Outcome r = run("env -u DISPLAY " + app + " --backdrops out --import-dump " + file);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.rfind("{", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("chapters"), std::string::npos) << r.output;
  Outcome bare = run("env -u DISPLAY -u WAYLAND_DISPLAY " + app + " --import-dump");
  EXPECT_NE(bare.output.find("cannot open a display"), std::string::npos) << bare.output;  // a normal start
}

TEST(StudioCommandLine, EveryLibraryIsFound) {
  Outcome r = run("ldd " + app);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.find("not found"), std::string::npos) << r.output;
  for (const char* lib : {"libmp3lame", "libavformat", "libavcodec", "libgtk-3", "libwebkit2gtk-4.1"})
    EXPECT_NE(r.output.find(lib), std::string::npos) << lib;
}

}  // namespace
