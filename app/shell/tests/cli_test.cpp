// The staged program: usage without a display, the headless modes, and its libraries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

// The result of one shell command. `status` is the exit code, or -1 when the pipe could not be
// opened or the command did not exit normally; `output` holds stdout and stderr together.
struct Outcome {
  int status;
  std::string output;
};

// Reads to the end of the pipe before closing it, so a command with long output never blocks on a
// full pipe, and `pclose` then waits for its exit status. The stderr redirect is added at the end
// of the string, so pass a single simple command.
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

// "--selftest" comes first in the order and needs no display; without engines in a scratch
// library it stops after the narration stage's check.
TEST(StudioCommandLine, SelfTestRunsBeforeTheOtherModesWithoutADisplay) {
  // The folder is emptied first so nothing from an earlier run is found. Only `tmp` is created;
  // the store and engines paths do not exist when the program starts.
  const std::string scratch = ::testing::TempDir() + "/shell-cli-selftest";
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch + "/tmp");
  Outcome r = run("env -u DISPLAY -u WAYLAND_DISPLAY -u OV_SELFTEST_LINES OV_STORE=" + scratch + "/store OV_ENGINES_DIR=" +
                  scratch + "/engines TMPDIR=" + scratch + "/tmp " + app + " --shot a.png --selftest");
  EXPECT_EQ(r.status, 1) << r.output;
  // `rfind(text, 0) == 0` means "starts with". The version is part of the expected text, so this
  // line changes with each release number.
  EXPECT_EQ(r.output.rfind("Orvane Audiobook Studio 1.0.81 self-test (", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("  FAIL voice engine files present (set OV_ENGINES_DIR)\n"), std::string::npos) << r.output;
  // The child inherits this process's working directory, so a picture from "--shot" would land
  // here.
  EXPECT_FALSE(std::filesystem::exists("a.png"));
}

TEST(StudioCommandLine, ImportDumpPrintsTheReading) {
  std::string file = ::testing::TempDir() + "/shell-dump.txt";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("# One\nHello there.\n", f);
  // Closing flushes the text to disk before the program reads it.
  std::fclose(f);
  // "--backdrops" with its folder comes later in the order, so the dump runs.
  Outcome r = run("env -u DISPLAY " + app + " --backdrops out --import-dump " + file);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.rfind("{", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("chapters"), std::string::npos) << r.output;
  // Without a file after it, the flag selects no mode and the program goes on to open a display.
  Outcome bare = run("env -u DISPLAY -u WAYLAND_DISPLAY " + app + " --import-dump");
  EXPECT_NE(bare.output.find("cannot open a display"), std::string::npos) << bare.output;  // a normal start
}

// Every file of a folder, by name, with its bytes.
std::map<std::string, std::string> folderBytes(const std::filesystem::path& dir) {
  // Keyed by bare file name, so the same pictures in two different folders compare equal.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // A file that cannot be opened still gets an entry, with empty bytes, so it counts in the
    // size.
    FILE* f = std::fopen(e.path().c_str(), "rb");
    std::string bytes;
    std::array<char, 65536> buf;
    size_t n;
    while (f && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0) bytes.append(buf.data(), n);
    if (f) std::fclose(f);
    out[e.path().filename().string()] = bytes;
  }
  return out;
}

TEST(StudioCommandLine, BackdropsWritesEveryDesignAndItsMotion) {
  namespace fs = std::filesystem;
  const fs::path base = fs::path(::testing::TempDir()) / "shell-backdrops";
  fs::remove_all(base);
  // Neither folder exists yet, and "one/deeper" is two levels down: the program has to make the
  // parents too.
  const fs::path first = base / "one" / "deeper", second = base / "two";
  Outcome a = run("env -u DISPLAY -u WAYLAND_DISPLAY " + app + " --backdrops " + first.string());
  ASSERT_EQ(a.status, 0) << a.output;

  // The order matters: the motion lines below are matched to these names by position.
  const char* designs[] = {"aurora", "starry", "desert", "lanterns", "geometric", "fireplace",
                           "rain",   "snow",   "bokeh",  "fireflies", "skyline",  "sunset",
                           "waves",  "dust",   "paper",  "pulse",    "cover",     "minimal"};
  auto files = folderBytes(first);
  // 18 designs in two shapes each.
  EXPECT_EQ(files.size(), 36u);
  for (const char* d : designs) {
    for (auto [shape, w, h] : {std::tuple{"16x9", 640, 360}, std::tuple{"9x16", 360, 640}}) {
      const fs::path jpg = first / (std::string(d) + "-" + shape + ".jpg");
      int fw = 0, fh = 0;
      ASSERT_TRUE(gdk_pixbuf_get_file_info(jpg.c_str(), &fw, &fh)) << jpg;
      EXPECT_EQ(std::pair(fw, fh), std::pair(w, h)) << jpg;
      // The three bytes that open a JPEG, so the extension alone is not enough.
      EXPECT_EQ(files[jpg.filename().string()].rfind("\xFF\xD8\xFF", 0), 0u) << jpg;
    }
  }

  // After "jumps:" comes either "none" or one to eight times, such as "1.20s 3.45s".
  const std::regex line(R"(([a-z]+) +motion median (\d+\.\d\d) max (\d+\.\d\d)  jumps: (none|(\d+\.\d\ds)( \d+\.\d\ds){0,7}))");
  std::istringstream lines(a.output);
  std::string text;
  std::size_t i = 0;
  while (std::getline(lines, text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    // Stops a surplus line before it indexes past the array.
    ASSERT_LT(i, std::size(designs));
    EXPECT_EQ(m[1].str(), designs[i]);
    // For "rain" the first ten characters are the name and six spaces, so the last non-space is at
    // 3 and the length is 4. With less padding, "motion" would reach into those ten and give a
    // larger number.
    EXPECT_EQ(text.substr(0, 10).find_last_not_of(' ') + 1, std::string(designs[i]).size()) << "padded to 10";
    EXPECT_LE(std::stod(m[2].str()), std::stod(m[3].str()));
    ++i;
  }
  // The loop catches a surplus line; this catches a missing one.
  EXPECT_EQ(i, std::size(designs));

  // The same pictures and lines on a second run; another theme draws other pictures.
  Outcome b = run("env -u DISPLAY " + app + " --backdrops " + second.string() + " tangerine");
  EXPECT_EQ(b.status, 0);
  // The first run named no theme and this one names "tangerine", so equality also fixes what is
  // drawn when none is given.
  EXPECT_EQ(b.output, a.output);
  EXPECT_EQ(folderBytes(second), files);
  Outcome c = run("env -u DISPLAY " + app + " --backdrops " + (base / "three").string() + " ocean");
  EXPECT_EQ(c.status, 0);
  auto ocean = folderBytes(base / "three");
  EXPECT_EQ(ocean.size(), 36u);
  EXPECT_NE(ocean["aurora-16x9.jpg"], files["aurora-16x9.jpg"]);

  // A folder that cannot be made: no pictures, the motion lines all the same.
  const fs::path blocker = base / "file";
  { FILE* f = std::fopen(blocker.c_str(), "w"); if (f) std::fclose(f); }
  // The parent is a regular file, so making the folder fails whatever the user's permissions.
  Outcome d = run("env -u DISPLAY " + app + " --backdrops " + (blocker / "sub").string());
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.output, a.output);
}

// A FIFO without a writer and an endless device answer the usual error at once.
TEST(StudioCommandLine, ImportDumpOfAFifoOrADeviceAnswersTheError) {
  const std::string fifo = ::testing::TempDir() + "/shell-dump-pipe.txt";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    // If the program hung on the read, `timeout` would end it with status 124 and fail the check
    // below instead of stalling the suite.
    Outcome r = run("env -u DISPLAY timeout 60 " + app + " --import-dump " + path);
    EXPECT_EQ(r.status, 0) << path << ": " << r.output;
    // The whole output is compared, so a trailing newline or a warning on stderr fails too. The
    // error is reported in the JSON, while the exit status stays 0.
    EXPECT_EQ(r.output, R"({"error":"unreadable"})") << path;
  }
  ::unlink(fifo.c_str());
}

TEST(StudioCommandLine, EveryLibraryIsFound) {
  Outcome r = run("ldd " + app);
  EXPECT_EQ(r.status, 0);
  // `ldd` can exit with 0 although a library is missing, so the text has to be searched as well.
  EXPECT_EQ(r.output.find("not found"), std::string::npos) << r.output;
  // Matched as parts of names, which leaves the version suffixes free.
  for (const char* lib : {"libmp3lame", "libavformat", "libavcodec", "libgtk-3", "libwebkit2gtk-4.1"})
    EXPECT_NE(r.output.find(lib), std::string::npos) << lib;
}

}  // namespace
