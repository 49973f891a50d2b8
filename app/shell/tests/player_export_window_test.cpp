// In the real window: the player bar follows the studio's player and marks the line being
// heard; the export panel's choices arrive in the exported files; Settings change the
// language, the appearance and the voice of new books.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "book_window.h"
#include "page_paths.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Json probe(const fs::path& file) {
  const std::string out = commandOutput("ffprobe -v error -show_entries format=format_name:format_tags:stream=codec_name,codec_type,"
                              "bit_rate:stream_disposition=attached_pic -of json '" + file.string() + "'");
  auto info = parseJson(out);
  return info ? *info : Json::object();
}

TEST(PlayerWindowTest, PlayerBarFollowsPlaybackAndMarksTheHeardLine) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  test::BookWindow w("shell-player");
  ASSERT_TRUE(w.openBook()) << "the book never opened";
  auto state = [&] { return w.value("document.querySelector('[data-testid=player-bar]').dataset.state"); };
  auto heard = [&] {
    return w.value("[...document.querySelectorAll('#book-lines li[data-heard]')].map(li => li.dataset.testid).join()");
  };
  auto playing = [&] {
    return parseJson(w.value("JSON.parse(await window.webkit.messageHandlers.ot.postMessage("
                             "{op: 'playState', args: '{}'})).playing")).value_or(Json()) == Json(true);
  };

  // A line's play button plays its take and marks the line; the bar follows the position.
  w.click("play-c1l2");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=player-bar]').dataset.state === 'playing' && "
                      "document.querySelector('[data-testid=line-c1l2]').dataset.heard === 'true' && "
                      "Number(document.querySelector('[data-testid=player-seek]').value) > 0.2;"))
      << state() << heard();
  EXPECT_EQ(w.text("player-now"), "\"Third.\"");

  // Pause and resume from the bar and with the space bar.
  w.click("player-toggle");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=player-bar]').dataset.state === 'paused';"))
      << state();
  EXPECT_FALSE(playing());
  w.shot("player-bar-en.png");
  w.key(" ");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=player-bar]').dataset.state === 'playing';"));
  EXPECT_TRUE(playing());

  // The rate goes to the player; a seek lands where asked.
  w.change("player-rate", "1.5");
  ASSERT_TRUE(MainQueue::runUntil([] { return Playback::shared().rate() == 1.5f; }, 10s));
  w.click("player-toggle");
  w.change("player-seek", "0.1");
  ASSERT_TRUE(w.check("return Math.abs(Number(document.querySelector('[data-testid=player-seek]').value) - 0.1) < 0.05;"));

  // Stop unloads the file and the mark goes.
  w.click("player-stop");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=player-bar]').dataset.state === 'idle';"));
  EXPECT_EQ(heard(), "\"\"");
  EXPECT_FALSE(playing());
  w.change("player-rate", "1");

  // The arrows choose the line; space then plays the chosen line's take.
  w.key("ArrowDown");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=line-c1l2]').getAttribute('aria-selected') === 'true';"));
  w.key("ArrowUp");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=line-c1l1]').getAttribute('aria-selected') === 'true';"));
  w.key(" ");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=line-c1l1]').dataset.heard === 'true';")) << heard();
  // While playing, the next line plays when it is chosen.
  w.key("ArrowDown");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=line-c1l2]').dataset.heard === 'true';")) << heard();
  // At the end of the take the mark goes.
  w.change("player-seek", std::to_string(test::kTakeSeconds - 0.3));
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=player-bar]').dataset.state === 'ended';", 30s))
      << state();
  EXPECT_EQ(heard(), "\"\"");

  // The chapter preview marks each line in turn as it is heard.
  w.click("preview-chapter");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=line-c1l1]').dataset.heard === 'true';", 60s))
      << heard() << w.text("book-job");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=line-c1l2]').dataset.heard === 'true' && "
                      "document.querySelector('[data-testid=line-c1l1]').dataset.heard === undefined;", 30s))
      << heard();
  EXPECT_EQ(w.text("player-now"), "\"One\"");

  ASSERT_TRUE(w.toggleLanguage(true));
  EXPECT_TRUE(w.check("return document.querySelector('[data-testid=player-toggle]').textContent === 'إيقاف مؤقت';"));
  w.shot("player-bar-ar.png");
  w.click("player-stop");

  // N narrates the chosen line: with no voice engine installed, the line says why it failed.
  w.key("n");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=line-c1l2]').dataset.status === 'error';"));
}

TEST(PlayerWindowTest, ListeningFromAChapterPlaysEachChapterToTheEnd) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  test::BookWindow w("shell-listen-book");
  ASSERT_TRUE(w.openBook()) << "the book never opened";
  w.recordRequests();
  w.click("preview-book");
  // The first chapter plays while the second is prepared; then the second plays, to the end.
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=player-now]').textContent === 'One' && "
                      "document.querySelector('[data-testid=player-bar]').dataset.state === 'playing';"))
      << w.text("book-job");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=player-now]').textContent === 'Two';"))
      << w.text("book-job");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=book-job]').textContent === 'The book has played to its end.';"))
      << w.text("book-job");
  EXPECT_EQ(w.value("window.__asked.filter(m => m.op === 'previewChapter').map(m => JSON.parse(m.args).token)"),
            Json::array({"c1", "c2"}).dump());
  EXPECT_EQ(w.value("window.__asked.filter(m => m.op === 'play').length"), "2");
}

TEST(ExportWindowTest, PanelChoicesArriveInTheExportedFiles) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  test::BookWindow w("shell-export-panel");
  ASSERT_TRUE(w.openBook()) << "the book never opened";
  const fs::path out = w.dir.path() / "out";
  w.panels->pick = {test::writePicture(w.dir.path() / "pictures" / "cover.png")};
  w.panels->saveTo = out / "book.m4b";
  w.panels->folder = out / "chapters";
  fs::create_directories(out / "chapters");
  w.recordRequests();

  // The tags and the cover from the export panel.
  w.js("document.querySelector('[data-testid=export-tags]').open = true;");
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"title", "Rain: at night"}, {"author", "Ann Lee"}, {"narrator", "Nerida"}, {"year", "2024"}})
    w.change("export-" + field, value);
  w.click("export-cover");
  ASSERT_TRUE(w.check("const img = document.querySelector('[data-testid=export-cover-img]');"
                      "return !img.hidden && img.complete && img.naturalWidth > 0;"));
  ASSERT_TRUE(w.storedWhen([](const Json& d) { return !d.value("cover", "").empty(); }));
  EXPECT_EQ(w.stored().value("narrator", ""), "Nerida");
  w.js("document.querySelector('[data-testid=export-tags]').scrollIntoView();");
  w.shot("export-panel-en.png");

  // One M4B at 64 kbit/s with every tag and the cover.
  w.change("export-format", "m4b");
  w.change("export-kbps", "64");
  w.click("export-book");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=export-show]').hidden;", 120s)) << w.text("book-job");
  EXPECT_EQ(w.panels->proposed, "Rain  at night.m4b");
  Json m4b = probe(out / "book.m4b");
  const Json& tags = m4b["format"]["tags"];
  EXPECT_EQ(tags.value("title", ""), "Rain: at night") << m4b.dump();
  EXPECT_EQ(tags.value("artist", ""), "Ann Lee");
  EXPECT_EQ(tags.value("composer", ""), "Nerida");
  EXPECT_EQ(tags.value("date", ""), "2024");
  const Json* audio = nullptr;
  bool cover = false;
  for (const Json& s : m4b["streams"]) {
    if (s.value("codec_type", "") == "audio") audio = &s;
    if (s.contains("disposition") && s["disposition"].value("attached_pic", 0) == 1) cover = true;
  }
  ASSERT_TRUE(audio) << m4b.dump();
  EXPECT_EQ((*audio)["codec_name"], "aac");
  // AAC spends fewer bits on quiet parts than asked, so the rate is checked in the request;
  // the constant-rate MP3 below shows it in the file.
  EXPECT_EQ(parseJson(w.value("JSON.parse(window.__asked.filter(m => m.op === 'export').pop().args).kbps")), Json(64));
  EXPECT_TRUE(cover) << m4b.dump();

  // "Show in folder" shows the exported file.
  w.click("export-show");
  EXPECT_EQ(w.value("window.__asked.filter(m => m.op === 'reveal').map(m => JSON.parse(m.args).path)"),
            Json::array({(out / "book.m4b").string()}).dump());

  // One MP3 per chapter at 128 kbit/s, into a folder named after the book, without the cover.
  w.change("export-format", "mp3");
  EXPECT_EQ(w.value("document.querySelector('[data-testid=export-kbps]').value"), "\"192\"") << "the MP3 default";
  w.change("export-kbps", "128");
  w.change("export-split", "chapters");
  w.js("document.querySelector('[data-testid=export-cover-on]').checked = false;");
  w.click("export-book");
  const fs::path folder = out / "chapters" / "Rain  at night";
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=export-result]').textContent.includes('02 Two.mp3');",
                      120s))
      << w.text("book-job");
  const Json request = *parseJson(w.value("JSON.parse(window.__asked.filter(m => m.op === 'export').pop().args)"));
  EXPECT_EQ(request.value("perChapter", false), true);
  EXPECT_EQ(request.value("kbps", 0), 128);
  EXPECT_FALSE(request["meta"].contains("cover")) << request["meta"].dump();
  for (const char* name : {"01 One.mp3", "02 Two.mp3"}) {
    SCOPED_TRACE(name);
    Json mp3 = probe(folder / name);
    ASSERT_EQ(mp3["streams"].size(), 1u) << mp3.dump();
    EXPECT_EQ(mp3["streams"][0]["codec_name"], "mp3");
    EXPECT_EQ(mp3["streams"][0].value("bit_rate", ""), "128000");
    EXPECT_EQ(mp3["format"]["tags"].value("album", ""), "Rain: at night");
    EXPECT_EQ(mp3["format"]["tags"].value("artist", ""), "Ann Lee");
  }

  // A WAV takes no bit rate.
  w.change("export-format", "wav");
  EXPECT_EQ(w.value("document.querySelector('[data-testid=export-kbps]').disabled"), "true");

  ASSERT_TRUE(w.toggleLanguage(true));
  EXPECT_EQ(w.text("export-show"), Json("إظهار في المجلد").dump());
  w.js("document.querySelector('[data-testid=export-tags]').scrollIntoView();");
  w.shot("export-panel-ar.png");
}

TEST(SettingsWindowTest, LanguageThemeAndVoiceOfNewBooks) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  test::BookWindow w("shell-settings");
  ASSERT_TRUE(w.start()) << "the page never sent ready";
  auto prefs = [&] {
    auto p = parseJson(w.value("JSON.parse(await window.webkit.messageHandlers.ot.postMessage({op: 'prefsGet', args: '{}'}))"));
    return p ? *p : Json::object();
  };
  w.click("tab-settings");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=settings]').hidden;"));
  for (const char* fact : {"fact-version", "fact-threads", "fact-booksDir", "fact-enginesDir", "fact-appleSilicon"})
    EXPECT_NE(w.text(fact), "\"\"") << fact;
  w.shot("settings-en.png");

  w.change("pref-theme", "dark");
  ASSERT_TRUE(w.check("return document.documentElement.dataset.theme === 'dark';"));
  w.change("pref-voice", "fast::en:3");
  ASSERT_TRUE(MainQueue::runUntil([&] { return prefs().value("voice", "") == "fast::en:3"; }, 10s)) << prefs().dump();
  w.change("pref-lang", "ar");
  ASSERT_TRUE(w.check("return document.documentElement.dir === 'rtl';"));
  EXPECT_EQ(w.text("tab-settings"), Json("الإعدادات").dump());
  EXPECT_TRUE(w.check("return document.querySelector('[data-testid=pref-voice] option:checked').textContent === 'الصوت ٤';"))
      << w.value("document.querySelector('[data-testid=pref-voice] option:checked').textContent");
  const Json stored = prefs();
  EXPECT_EQ(stored.value("lang", ""), "ar");
  EXPECT_EQ(stored.value("theme", ""), "dark");
  w.shot("settings-ar.png");

  // A book made now starts with the chosen voice.
  const fs::path manuscript = w.dir.path() / "docs" / "Dawn.md";
  fs::create_directories(manuscript.parent_path());
  std::ofstream(manuscript) << "# Dawn\n\nThe sun rose.\n";
  noteSourceFile(manuscript.string());  // the manuscript the person chose
  w.js("await window.OVApp.importPath(" + Json(manuscript.string()).dump() + ");");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=book-view]').hidden;"));
  const Json books = Store::listBooks().books;
  std::string dawn;
  for (const Json& b : books)
    if (b.contains("title") && b.at("title") == Json("Dawn")) dawn = b.at("id").get<std::string>();
  ASSERT_FALSE(dawn.empty()) << books.dump();
  EXPECT_EQ(w.stored(dawn).value("sid", -1), 3);
  EXPECT_EQ(w.value("document.querySelector('[data-testid=book-voice]').value"), "\"fast::en:3\"");

  // The choices hold in a new window.
  w.app.reset();
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.check("return document.documentElement.dir === 'rtl' && document.documentElement.dataset.theme === 'dark';"));
}

}  // namespace
}  // namespace ov::shell
