// The frame of the self test: its output lines, the scratch folder, check, wait and
// textRun, the order of the stages and the summary.
#include <glib.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "audio/sound_lib.h"
#include "engines/engines.h"
#include "engines/text_engine.h"
#include "engines/worker_launch.h"
#include "library/app_globals.h"
#include "library/store.h"
#include "platform/child_process.h"
#include "platform/hardware.h"
#include "platform/main_queue.h"
#include "publishing/fonts.h"
#include "selftest.h"
#include "selftest_text.h"

namespace ov::shell {

namespace selftest {

// Runs vsnprintf twice: once with no buffer to learn the length, once to write. A va_list is used
// up by a call, so the first pass works on a copy. The + 1 is for the closing zero, which lands on
// the string's own. A formatting error gives an empty string.
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

std::string plain(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  // A whole number held as a float prints without a fraction: 3.0 gives 3, while 2.5 goes on to
  // toJson. Below 9e15 a double still holds each whole number exactly.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15) return format("%.0f", d);
  }
  return toJson(value);
}

std::string plainAt(const Json& object, const char* key, const std::string& fallback) {
  if (!object.is_object() || !object.contains(key)) return fallback;
  return plain(object[key]);
}

std::string stateOf(const Json& event) { return jsonString(event, "state"); }

}  // namespace selftest

using namespace selftest;
using Clock = std::chrono::steady_clock;

// The earlier root is read in the initializer, before the body replaces it; the other order would
// save the new root and lose the earlier one.
SelfTest::ScratchLibrary::ScratchLibrary(const fs::path& root) : saved_(Store::test()) { Store::setTest(root); }

SelfTest::ScratchLibrary::~ScratchLibrary() { Store::setTest(saved_); }

SelfTest::SelfTest(std::ostream& out, const fs::path& scratchParent)
    : out_(out), scratchParent_(scratchParent), waitScale_(waitScaleFromEnvironment()) {}

// Defined here because deleting an Engines needs its full type, and the header only declares the
// class.
SelfTest::~SelfTest() = default;

void SelfTest::setTextEngines(std::unique_ptr<Engines> engines) { textEngines_ = std::move(engines); }

void SelfTest::print(const std::string& line) { out_ << line << '\n' << std::flush; }

void SelfTest::check(bool passed, const std::string& message) {
  print((passed ? "  ok   " : "  FAIL ") + message);
  if (!passed) ++failures_;
}

// Leaves the failure count alone, so a missing engine or network does not fail the run.
void SelfTest::skip(const std::string& what) { print("  skip " + what); }

void SelfTest::pump(double seconds) {
  MainQueue::runFor(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
}

double SelfTest::secondsSince(Clock::time_point start) const {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string SelfTest::ms(Clock::time_point start) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Each turn lets the main loop deliver events, then searches the whole list; other kinds and
// unfinished states are passed over.
std::optional<Json> SelfTest::wait(const std::string& kind) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(limit(600));
  while (Clock::now() < deadline) {
    pump(0.05);
    for (const Json& e : studio_) {
      const std::string state = stateOf(e);
      if (jsonString(e, "event") == kind &&
          (state == "done" || state == "error" || state == "cancelled" || state == "busy")) {
        // Copied first, since e refers into the list being emptied. Clearing drops events of other
        // kinds too, so only one job at a time should be waited for.
        Json found = e;
        studio_.clear();
        return found;
      }
    }
  }
  return std::nullopt;
}

namespace {
// The "id" of a request or event as text; absent when it is missing or not text.
std::optional<std::string> idOf(const Json& j) {
  if (j.is_object() && j.contains("id") && j["id"].is_string()) return j["id"].get<std::string>();
  return std::nullopt;
}
}  // namespace

// Adds the engine's path to the job, queues it and pumps until an event with the same id carries
// an "ok" key. Events without that key are passed over, and an answer whose "ok" is false is still
// returned for the caller to judge.
std::optional<Json> SelfTest::textRun(Json job, const std::string& engineId, double timeout) {
  std::optional<fs::path> path;
  if (textEngines_ && textEngines_->installed(engineId)) path = textEngines_->path(engineId);
  if (!path) {
    skip(engineId + " (engine not downloaded)");
    return std::nullopt;
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(*path, ec);
  job[engineId == "tashkeel" ? "dir" : "model"] = (ec ? *path : resolved).string();
  TextEngine::shared().enqueue(job, false);
  const auto deadline = Clock::now() + std::chrono::duration<double>(limit(timeout));
  const auto want = idOf(job);
  for (;;) {
    if (Clock::now() >= deadline) return std::nullopt;
    pump(0.1);
    for (const Json& e : text_) {
      if (idOf(e) == want && e.is_object() && e.contains("ok")) {
        Json answer = e;
        text_.clear();
        return answer;
      }
    }
  }
}

fs::path SelfTest::makeScratchFolder(const fs::path& parent, int64_t seconds) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  const std::string base = "ovab-selftest-" + std::to_string(seconds);
  for (int n = 1;; ++n) {
    fs::path candidate = parent / (n == 1 ? base : base + "-" + std::to_string(n));
    // mkdir makes the name ours alone; any other failure (no room, no right) ends the
    // search and a later check fails on the missing folder.
    if (fs::create_directory(candidate, ec)) return candidate;
    // ec is clear when the folder already exists, so the next number is tried; the count keeps the
    // search finite.
    if (ec || n >= 10000) return candidate;
  }
}

double SelfTest::waitScaleFromEnvironment() {
  const char* v = std::getenv("OV_SELFTEST_WAIT_SCALE");
  if (!v || !*v) return 1;
  char* end = nullptr;
  // strtod sets errno on overflow but does not clear it, so it starts at 0. The whole text must be
  // a number: "2" makes the 600 s limit 1200 s, while "2x", "nan", "0" and "-1" give a scale of 1.
  errno = 0;
  const double d = std::strtod(v, &end);
  if (errno != 0 || end == v || *end != '\0' || !std::isfinite(d) || d <= 0) return 1;
  return d;
}

int SelfTest::exitStatus(int64_t failures) {
  if (failures < 0) return 0;
  return static_cast<int>(std::min<int64_t>(failures, 255));
}

std::unique_ptr<Engines> SelfTest::newEngines() const {
  fs::path manifest = fs::path("web") / "engines.json";
  if (auto r = Store::resources()) manifest = *r / "web" / "engines.json";
  return std::make_unique<Engines>(manifest);
}

// The stages hand things on, so their order matters: exportBooks leaves the book.m4b that
// sendToPhone serves, mixAmbience uses the event handler previewChapter set, and the videos,
// e-book and project read line0.wav and line1.wav.
int64_t SelfTest::run() {
  print("Orvane Audiobook Studio " + kAppVersion + " self-test (" + (isArm64() ? "Apple silicon" : "Intel") + ", " +
        std::to_string(workerThreads()) + " threads)");
  T_ = makeScratchFolder(scratchParent_, std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  const auto nerida = Store::voiceDir("b:nerida");
  // Index 0 goes with line0.wav and index 1 with line1.wav; makeVideos and makeEpub pair text and
  // sound by that position.
  lines_ = {{"en", "The lighthouse keeper climbed the stairs one last time.", nerida ? nerida->string() : ""},
            {"ar", "صعد حارس المنارة الدرج للمرة الأخيرة.", ""}};

  readManuscript();
  if (std::getenv("OV_ENGINE_TEST")) downloadEngines();
  countBuiltinVoices();
  if (!narrate()) return 1;
  runTextTools();

  const Json job = bookJob();
  previewChapter(job);
  exportBooks(job);
  exportChapters(job);
  makeVideos();
  {
    // The braces end the scratch library's life before makeEpub; saveAndOpenProject sets one up
    // again over the same store folder.
    ScratchLibrary library(T_ / "store");
    makeSounds();
    mixAmbience(job);
    sendToPhone();
  }
  makeEpub(job);
  saveAndOpenProject();
  timeBackdrops();

  print("files in " + T_.string());
  print(failures_ == 0 ? std::string("all passed") : std::to_string(failures_) + " FAILED");
  return failures_;
}

// Does the process-wide set-up before the run: stdout's buffering has to be chosen before anything
// is written to it, and the fonts are registered before video frames are drawn.
int selfTest() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ignoreSigpipe();
  MainQueue::markMainThread();
  // What the window's start-up would set up: the sound cache in the support folder of the
  // library in use, and the application's fonts for the video frames.
  SoundLib::setSupportFolder([] { return Store::support(); });
  if (auto r = Store::resources()) publishing::registerAppFonts(*r / "web" / "fonts");
  SelfTest run(std::cout, fs::path(g_get_tmp_dir()));
  return SelfTest::exitStatus(run.run());
}

}  // namespace ov::shell
