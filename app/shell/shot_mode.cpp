/*
 * Takes one picture of the studio's page and turns the outcome into an exit status. After the
 * library lock is held, the studio starts under fixed preferences and a chain of timers runs
 * inside the GTK main loop: script, wait, snapshot, quit. A watchdog runs beside the chain and
 * quits if no answer comes. The timers share one Run record, whose status stays 1 until a picture
 * has been written.
 */
#include "shot_mode.h"

#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>

#include "library_lock.h"
#include "platform/timer.h"
#include "studio_app.h"

namespace ov::shell {

namespace {

// strtod skips leading blanks and stops at the first odd character, so both are ruled out here: "
// 12" and "12px" give nothing, and neither do "inf" and "nan".
std::optional<double> decimal(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

const char* env(const char* name) { return std::getenv(name); }

}  // namespace

// Unreadable pieces are dropped, not counted as places. "1600x900" gives 1600 by 900 and "1600"
// keeps the height of 840, but "x900" makes 900 the width.
ShotSize parseShotSize(const char* text) {
  std::vector<double> numbers;
  std::string all = text ? text : "";
  size_t start = 0;
  while (start <= all.size()) {
    size_t cut = all.find('x', start);
    if (cut == std::string::npos) cut = all.size();
    if (auto n = decimal(all.substr(start, cut - start))) numbers.push_back(*n);
    start = cut + 1;
  }
  ShotSize size;
  if (!numbers.empty()) size.width = numbers[0];
  if (numbers.size() > 1) size.height = numbers[1];
  return size;
}

double parseShotWait(const char* text) {
  if (!text) return 3.0;
  return decimal(text).value_or(3.0);
}

int runShot(const std::vector<std::string>& args, const std::filesystem::path& webRoot,
            const std::filesystem::path& settingsFile) {
  struct Run {
    std::string path;
    std::string script;
    double wait = 3.0;
    int status = 1;
    bool shotTaken = false;
    std::unique_ptr<StudioApp> app;
    Timer startTimer, shotTimer, watchdog;
  };
  // A shot works on the library like any studio: while another studio holds it, this one
  // would store over what that one narrates. It says so and takes no shot.
  LockRefusal refusal;
  // Held in a local until the function returns, so the lock covers the studio's whole life.
  std::optional<LibraryLock> library = LibraryLock::take(refusal);
  if (!library) {
    const RefusalText text = refusalText(refusal);
    std::fprintf(stderr, "orvane-studio: %s. %s\n", text.title.c_str(), text.body.c_str());
    return 1;
  }

  auto run = std::make_shared<Run>();
  run->path = args.at(0);
  const std::string lang = args.size() > 1 ? args[1] : "en";
  const std::string theme = args.size() > 2 ? args[2] : "";

  StudioApp::Options options;
  options.webRoot = webRoot;
  options.settingsFile = settingsFile;
  // The language, appearance and engine question are fixed; "prefsSet" writes here only,
  // and the window's frame is not saved on quit.
  options.testPrefs = Json{{"lang", lang}, {"theme", theme}, {"enginesAsked", true}};
  run->app = std::make_unique<StudioApp>(std::move(options));
  StudioApp& app = *run->app;
  app.start();

  const ShotSize size = parseShotSize(env("OV_SHOT_SIZE"));
  // Only after start, which makes the window.
  app.resizeContent(size.width, size.height);
  if (theme == "dark" || theme == "light") app.applyTheme(theme);
  if (const char* js = env("OV_SHOT_JS")) run->script = js;
  // A negative wait parses as a number, so it is raised to 0 here.
  run->wait = std::max(0.0, parseShotWait(env("OV_SHOT_WAIT")));

  auto ms = [](double seconds) { return std::chrono::milliseconds(static_cast<long long>(seconds * 1000)); };
  // The callback is stored in a timer that Run itself owns; a strong pointer in it would keep Run
  // alive through itself.
  std::weak_ptr<Run> weak = run;
  run->startTimer.start<Run>(ms(2.0), run, [weak, ms](Run& r) {
    if (!r.script.empty()) r.app->evaluatePage(r.script);
    // The wait begins once the script was handed over, so by default the picture is asked for
    // about 2 + 3 = 5 s after the start.
    r.shotTimer.start<Run>(ms(r.wait), weak.lock(), [](Run& later) {
      later.app->snapshotPng(later.path, [&later](bool ok, const std::string& why) {
        later.shotTaken = true;
        later.watchdog.cancel();
        if (ok) {
          later.status = 0;
        } else {
          std::fprintf(stderr, "orvane-studio: the screenshot could not be written to %s: %s\n",
                       later.path.c_str(), why.c_str());
        }
        later.app->requestQuit();
      });
    });
  });
  // A web process that never answers the snapshot must not keep the run alive.
  run->watchdog.start<Run>(ms(2.0 + run->wait + 30.0), run, [](Run& r) {
    if (r.shotTaken) return;
    std::fprintf(stderr, "orvane-studio: the page did not answer the screenshot in time\n");
    r.status = 1;
    r.app->requestQuit();
  });

  gtk_main();
  int status = run->status;
  // Destroys the studio while the library lock is still held.
  run->app.reset();
  return status;
}

}  // namespace ov::shell
