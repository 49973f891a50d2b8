// Music, ambience and effects in the real window: a person hears a music bed before choosing
// it, chooses the rain for the book and a bell after a line, and the chapter preview carries
// both.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "audio/audio_io.h"
#include "audio/busy.h"
#include "audio/playback.h"
#include "audio/studio.h"
#include "library/store.h"
#include "page_script.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "scratch_studio.h"
#include "studio_app.h"
#include "studio_ops.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct CancelledPanels : Panels {
  void openFiles(const std::string&, const std::string&, const std::vector<std::string>&, bool, Files done) override {
    MainQueue::post([done] { done({}); });
  }
  void chooseFolder(const std::string&, File done) override {
    MainQueue::post([done] { done(std::nullopt); });
  }
  void saveFile(const std::string&, const std::string&, const std::string&, File done) override {
    MainQueue::post([done] { done(std::nullopt); });
  }
};

TEST(SoundWindowTest, ChosenBedAndEffectReachTheChapterPreview) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  TempDir dir{"shell-sounds"};
  ScratchStudio studio{dir.path()};
  Playback::setSinkForTesting("fakesink sync=true");

  // A narrated book of two one-second lines.
  for (const char* line : {"c1l1", "c1l2"}) {
    Samples s(24000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * float(std::sin(2 * std::numbers::pi * 220 * double(i) / 24000));
    AudioIO::writeWAV(s, 24000, Store::bookDir("b1") / "audio" / (std::string(line) + ".wav"), 16);
  }
  ASSERT_TRUE(Store::saveBook("b1", R"({"version":1,"id":"b1","title":"Rainy night","author":"","sid":0,"lang":"en",
    "chapters":[{"id":"c1","title":"One","lines":[{"id":"c1l1","text":"First.","status":"done"},
                                                  {"id":"c1l2","text":"Second.","status":"done"}]}]})"));

  auto app = startStudio(dir.path(), std::make_unique<CancelledPanels>());
  ASSERT_TRUE(app) << "the page never sent ready";
  WebKitWebView* web = app->webView();
  auto check = [&](const std::string& script) { return waitForTrue(web, script, 120s); };
  auto choose = [&](const std::string& testid, const std::string& value) {
    runScript(web, "const s = document.querySelector('[data-testid=" + testid + "]'); s.value = " + Json(value).dump() +
                       "; s.dispatchEvent(new Event('change')); return 1;");
  };

  ASSERT_TRUE(check("return !!document.querySelector('[data-testid=book-b1]');"));
  runScript(web, "document.querySelector('[data-testid=book-b1]').click(); return 1;");
  ASSERT_TRUE(check("return !document.querySelector('[data-testid=book-view]').hidden && "
                    "document.querySelectorAll('[data-testid=book-ambience] option').length > 8;"));

  // Listening to a music bed before choosing it makes the sound and leaves the book as it was.
  runScript(web, "document.querySelector('[data-testid=book-music]').value = 'sound:calm';"
                 "document.querySelector('[data-testid=book-music-listen]').click(); return 1;");
  const fs::path sounds = Store::support() / "sounds";
  ASSERT_TRUE(MainQueue::runUntil([&] { return fs::exists(sounds / "v1-calm.wav"); }, 120s));

  choose("book-ambience", "sound:rain");
  choose("effect-c1l1", "bell");
  ASSERT_TRUE(MainQueue::runUntil(
      [&] {
        const auto doc = Store::loadBook("b1");
        return doc && doc->find("sound:rain") != std::string::npos && doc->find("\"effect\":\"bell\"") != std::string::npos;
      },
      30s));
  EXPECT_EQ(Store::loadBook("b1")->find("sound:calm"), std::string::npos);
  EXPECT_EQ(runScript(web, "return document.querySelector('[data-testid=chapter-ambience]').value;"), "\"book\"");

  runScript(web, "document.querySelector('[data-testid=preview-chapter]').click(); return 1;");
  const fs::path preview = Store::support() / "listen-c1.wav";
  ASSERT_TRUE(check("return document.querySelector('[data-testid=book-job]').textContent === 'Playing the chapter.';"))
      << runScript(web, "return document.querySelector('[data-testid=book-job]').textContent;").value_or("");
  EXPECT_TRUE(fs::exists(sounds / "v1-rain.wav"));
  EXPECT_TRUE(fs::exists(sounds / "v1-bell.wav"));

  // Head 0.7 s, take, gap, the 4.5 s bell, gap, take, gap, tail 2 s: without the bell the
  // preview would last about 6 s.
  const Samples heard = AudioIO::read(preview, 44100);
  EXPECT_GT(heard.size(), size_t(9.5 * 44100));
  // The same chapter assembled here without the rain.
  Json plainJob = {{"chapters", {{{"title", "One"},
                                  {"items", {{{"path", (Store::bookDir("b1") / "audio" / "c1l1.wav").string()}},
                                             {{"path", (sounds / "v1-bell.wav").string()}},
                                             {{"path", (Store::bookDir("b1") / "audio" / "c1l2.wav").string()}}}}}}}};
  const auto [settings, chapters] = Studio::parse(plainJob);
  const Samples plain = Studio::chapterAudio(chapters[0], settings, std::nullopt);
  ASSERT_EQ(plain.size(), heard.size());
  // What the preview holds beyond that is the rain, some 30 dB under the voice; without it
  // the two would differ by the 16-bit rounding alone (about 1e-5).
  double sum = 0;
  const size_t from = size_t(2.5 * 44100), to = size_t(6.5 * 44100);
  for (size_t i = from; i < to; ++i) sum += double(heard[i] - plain[i]) * double(heard[i] - plain[i]);
  EXPECT_GT(std::sqrt(sum / double(to - from)), 5e-4);

  auto shot = [&](const std::string& name) { shootWindow(web, name); };
  runScript(web, "document.querySelector('[data-testid=sound-panel]').open = true; return 1;");
  shot("sound-choices.png");

  // The choices speak Arabic too.
  ASSERT_TRUE(switchLanguage(web, true));
  EXPECT_TRUE(check("return [...document.querySelectorAll('[data-testid=book-ambience] option')]"
                    ".some(o => o.value === 'sound:rain' && o.textContent === 'مطر');"));
  shot("sound-choices-ar.png");
}

}  // namespace
}  // namespace ov::shell
