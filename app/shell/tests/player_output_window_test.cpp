// Play on a line in the real window when the sound cannot be played: with no sound output
// that opens the player bar says so in words (not "0:00 / 0:00"), and a take that cannot be
// read says that instead; in English and in Arabic.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "audio/audio_io.h"
#include "audio/busy.h"
#include "audio/playback.h"
#include "library/store.h"
#include "page_script.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "scratch_studio.h"
#include "studio_app.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Case {
  const char* name;
  std::string sink;  // the studio's sound output
  bool damagedTake;  // the line's take is not a sound file
  const char* english;
  const char* arabic;
};

TEST(PlayerOutputWindowTest, PlayThatCannotSoundSaysWhyInWords) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  TempDir dir{"shell-player-output"};
  ScratchStudio studio{dir.path()};

  const std::string noOutput =
      "audioconvert ! wavenc ! filesink location=" + (dir.path() / "no-such-folder" / "out.wav").string();
  const Case cases[] = {
      {"no sound output", noOutput, false, "No sound output could be opened", "تعذّر فتح مخرج للصوت"},
      {"a take that is not sound", "fakesink sync=true", true, "This recording could not be played",
       "تعذّر تشغيل هذا التسجيل"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Playback::setSinkForTesting(c.sink);
    const fs::path take = Store::bookDir("b1") / "audio" / "c1l1.wav";
    fs::create_directories(take.parent_path());
    if (c.damagedTake) {
      atomicWrite(take, "RIFF but not a sound file at all");
    } else {
      Samples s(24000);
      for (size_t i = 0; i < s.size(); ++i)
        s[i] = 0.3f * float(std::sin(2 * std::numbers::pi * 220 * double(i) / 24000));
      AudioIO::writeWAV(s, 24000, take, 16);
    }
    ASSERT_TRUE(Store::saveBook("b1", R"({"version":1,"id":"b1","title":"Quiet room","author":"","sid":0,"lang":"en",
      "chapters":[{"id":"c1","title":"One","lines":[{"id":"c1l1","text":"First.","status":"done"}]}]})"));

    auto app = startStudio(dir.path(), nullptr);
    ASSERT_TRUE(app) << "the page never sent ready";
    WebKitWebView* web = app->webView();
    auto check = [&](const std::string& script) { return waitForTrue(web, script, 60s); };
    const std::string now = "document.querySelector('[data-testid=player-now]').textContent";

    ASSERT_TRUE(check("return !!document.querySelector('[data-testid=book-b1]');"));
    runScript(web, "document.querySelector('[data-testid=book-b1]').click(); return 1;");
    ASSERT_TRUE(check("const b = document.querySelector('[data-testid=play-c1l1]'); return !!b && !b.disabled;"));
    runScript(web, "document.querySelector('[data-testid=play-c1l1]').click(); return 1;");
    EXPECT_TRUE(check("return " + now + ".startsWith(" + Json(c.english).dump() + ");"))
        << runScript(web, "return " + now + ";").value_or("");
    // No time that never moves beside it, and the bar can be played again.
    EXPECT_EQ(runScript(web, "return document.querySelector('[data-testid=player-time]').textContent;"), "\"\"");
    EXPECT_EQ(runScript(web, "return document.querySelector('[data-testid=player-bar]').dataset.state;"), "\"failed\"");

    ASSERT_TRUE(switchLanguage(web, true));
    EXPECT_TRUE(check("return " + now + ".startsWith(" + Json(c.arabic).dump() + ");"))
        << runScript(web, "return " + now + ";").value_or("");
    // Back to English for the next case (the language is stored with the settings).
    ASSERT_TRUE(switchLanguage(web, false));
    app.reset();
  }
}

}  // namespace
}  // namespace ov::shell
