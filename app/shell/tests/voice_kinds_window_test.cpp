// Voices of every pack kind in the real window: with the tiny Supertonic and natural packs
// installed beside the voice pack, the voice choices offer their voices, and a line spoken
// with a Supertonic voice and its chapter's other line with a natural voice come back as takes
// of each kind's rate (measured with ffprobe).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "road_window.h"
#include "page_paths.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;

// The pack as a folder of links beside the voice pack, named as a request names it.
void installPack(const fs::path& engines, const std::string& name) {
  const fs::path pack = engines / name;
  fs::create_directories(pack);
  for (const auto& entry : fs::directory_iterator(fs::path(OV_FAST_PACKS) / name))
    fs::create_symlink(entry.path(), pack / entry.path().filename());
}

int sampleRate(const fs::path& take) {
  const std::string out = commandOutput(
      "ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate "
      "-of csv=p=0 '" +
      take.string() + "' 2>&1");
  try {
    return std::stoi(out);
  } catch (const std::exception&) {
    ADD_FAILURE() << take << ": " << out;
    return 0;
  }
}

TEST(VoiceKindsWindow, ALineSpeaksWithASupertonicVoiceAndItsChapterWithANaturalOne) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  test::RoadWindow road("shell-voice-kinds");
  installPack(road.dir.path() / "engines", "voice-supertonic");
  installPack(road.dir.path() / "engines", "voice-natural-tone");
  const fs::path manuscript = road.lantern();
  ASSERT_TRUE(road.start(road.dir.path() / "out" / "lantern.m4b")) << "the page never sent ready";
  WebKitWebView* web = road.web;

  noteSourceFile(manuscript.string());  // the manuscript the person chose
  runScript(web, "await window.OVApp.importPath(" + Json(manuscript.string()).dump() + "); return 1;");
  ASSERT_TRUE(road.check("return !document.querySelector('[data-testid=book-view]').hidden;"));

  // The book's choice lists both packs' voices: the Supertonic pack's ten by number, in
  // English, then the fourteen the worker mixes from them, and the natural pack's three by the
  // names it gives them.
  const std::string groups =
      "return [...document.querySelectorAll('[data-testid=book-voice] optgroup')]"
      ".filter(g => g.dataset.group === 'supertonic' || g.dataset.group === 'natural')"
      ".map(g => g.dataset.group + ':' + [...g.children].map(o => o.textContent).join(','));";
  ASSERT_TRUE(
      road.check("return document.querySelector('[data-testid=book-voice] optgroup[data-group=natural]') !== null;"));
  std::string supertonic = "supertonic:";
  for (int n = 1; n <= 10; ++n)
    supertonic += (n > 1 ? "," : "") + std::string("voice-supertonic voice ") + std::to_string(n) + " (English)";
  for (int n = 1; n <= 14; ++n)
    supertonic += ",voice-supertonic mixed voice " + std::to_string(n) + " (English)";
  EXPECT_EQ(runScript(web, groups), Json::array({supertonic, "natural:voice0,voice1,voice2"}).dump());

  // The chapter speaks with the second natural voice, its first line with the second of the
  // voices mixed from the Supertonic pack's own (speaker 11).
  runScript(web,
            "document.querySelector('[data-testid=tuning-panel]').open = true;"
            "const chapter = document.querySelector('[data-testid=chapter-voice]');"
            "chapter.value = 'natural:voice-natural-tone::1'; chapter.dispatchEvent(new Event('change'));"
            "document.querySelector('[data-testid=line-tuning-open-c1l1]').click();"
            "await new Promise(r => setTimeout(r, 100));"
            "const line = document.querySelector('[data-testid=line-voice-c1l1]');"
            "line.value = 'supertonic:voice-supertonic:en:11'; line.dispatchEvent(new Event('change'));"
            "return 1;");
  EXPECT_EQ(runScript(web,
                      "return [document.querySelector('[data-testid=chapter-voice]').value,"
                      "document.querySelector('[data-testid=line-voice-c1l1]').value];"),
            Json::array({"natural:voice-natural-tone::1", "supertonic:voice-supertonic:en:11"}).dump());

  runScript(web, "document.querySelector('[data-testid=narrate-chapter]').click(); return 1;");
  ASSERT_TRUE(
      road.check("return [...document.querySelectorAll('[data-testid=book-lines] > li')]"
                 ".every(li => li.dataset.status === 'done');"))
      << runScript(web, "return document.querySelector('[data-testid=book-lines]').innerText;").value_or("");

  const auto audio =
      parseJson(runScript(web, "return (await import('./views/book.js')).videoSource().audio;").value_or(""));
  ASSERT_TRUE(audio && audio->is_string());
  const fs::path takes = audio->get<std::string>();
  EXPECT_EQ(sampleRate(takes / "c1l1.wav"), 44100);
  EXPECT_EQ(sampleRate(takes / "c1l2.wav"), 24000);
}

}  // namespace
}  // namespace ov::shell
