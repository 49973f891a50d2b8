// Cloned voices in the real window: a voice is made only with its speaker's agreement ticked,
// in the page and in the studio; an audiobook with lines spoken by a cloned voice says so in
// its comment tag, in M4B and MP3, and one without does not.
#include <gtest/gtest.h>

#include <cctype>

#include "book_window.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kClonedComment =
    "Narrated with an AI voice made from a recording (cloned voice), using Orvane Audiobook Studio.";

// The file's tags as ffprobe reads them, with lower-case names.
Json tagsOf(const fs::path& file) {
  const std::string out = commandOutput("ffprobe -v error -show_entries format_tags -of json '" + file.string() + "'");
  Json tags = Json::object();
  if (auto info = parseJson(out); info && info->contains("format") && (*info)["format"].contains("tags")) {
    for (auto it = (*info)["format"]["tags"].begin(); it != (*info)["format"]["tags"].end(); ++it) {
      std::string key = it.key();
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      tags[key] = it.value();
    }
  }
  return tags;
}

// A tone of `seconds` at 44100 Hz, loud enough to be taken for speech.
fs::path recording(const fs::path& p, double seconds) {
  Samples s(static_cast<size_t>(seconds * 44100));
  for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * float(std::sin(2 * std::numbers::pi * 180 * double(i) / 44100));
  fs::create_directories(p.parent_path());
  AudioIO::writeWAV(s, 44100, p, 16);
  return p;
}

TEST(ClonedVoiceWindowTest, AVoiceIsMadeOnlyWithItsSpeakersAgreement) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  test::BookWindow w("shell-voice-consent");
  ASSERT_TRUE(w.start());
  w.panels->pick = {recording(w.dir.path() / "in" / "mira.wav", 8.0)};
  w.click("tab-voices");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=voices-view]').hidden;"));
  w.change("voice-name", "Mira");

  // Unticked: the page offers neither way, and says why.
  EXPECT_EQ(w.value("document.getElementById('voice-add-file').disabled"), "true");
  EXPECT_EQ(w.value("document.getElementById('voice-record').disabled"), "true");
  EXPECT_EQ(w.value("document.getElementById('voice-consent-needed').hidden"), "false");
  EXPECT_EQ(w.text("voice-consent-needed"),
            Json("A voice is made only with its speaker’s agreement: tick the box above first.").dump());
  w.shot("voice-consent-en.png");
  // Asked past the page, the studio refuses too, before any panel.
  const std::string forced = w.value(
      "await window.webkit.messageHandlers.ot.postMessage({op: 'voiceAddFile', args: JSON.stringify({name: 'Mira'})})");
  const auto reply = parseJson(forced);
  ASSERT_TRUE(reply && reply->is_string()) << forced;
  EXPECT_EQ(parseJson(reply->get<std::string>()), (Json{{"ok", false}, {"reason", "consent"}, {"seconds", 0.0}}))
      << forced;
  EXPECT_TRUE(fs::is_empty(Store::myVoices()));

  // Ticked: the voice is made, and keeps the agreement with it.
  w.js("document.getElementById('voice-consent').click();");
  ASSERT_TRUE(
      w.check("return !document.getElementById('voice-add-file').disabled && "
              "document.getElementById('voice-consent-needed').hidden;"));
  w.click("voice-add-file");
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid^=\"voice-state-u:mira-\"]');"))
      << w.text("voice-status");
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(Store::myVoices())) made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(parseJson(readFile(made[0] / "voice.json"))->value("consent", false), true);

  ASSERT_TRUE(w.toggleLanguage(true));
  ASSERT_TRUE(
      w.check("return document.querySelector('[data-testid^=\"voice-state-u:mira-\"]').textContent === "
              "'بانتظار محرك الأصوات المستنسخة';"));
  // The next voice is someone else's: the box is unticked again and the reason shows.
  EXPECT_EQ(w.value("document.getElementById('voice-consent').checked"), "false");
  EXPECT_EQ(w.value("document.getElementById('voice-consent-needed').hidden"), "false");
  EXPECT_EQ(w.text("voice-consent-needed"),
            Json("لا يُصنع صوت إلا بموافقة صاحبه: ضع علامة في المربع أعلاه أولًا.").dump());
  w.shot("voice-consent-ar.png");
}

TEST(ClonedVoiceWindowTest, AnAudiobookSpokenByAClonedVoiceSaysSoInItsComment) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  test::BookWindow w("shell-cloned-export");
  const fs::path out = w.dir.path() / "out";
  fs::create_directories(out);
  // Book "b1" has its second line spoken by a cloned voice; "b2", the same book otherwise, is
  // spoken by the pack voice throughout (and names a cloned voice only for a line not narrated).
  Json cloned = *parseJson(test::kBook);
  cloned["chapters"][0]["lines"][1]["voice"] = "u:anna-1";
  Store::saveBook("b1", cloned.dump());
  Json pack = *parseJson(test::kBook);
  pack["id"] = "b2";
  pack["title"] = "Dry day";
  pack["chapters"][1]["lines"].push_back(
      Json{{"id", "c2l2"}, {"text", "Fifth."}, {"status", "new"}, {"voice", "u:anna-1"}});
  for (const char* take : {"c1l1.wav", "c1l2.wav", "c2l1.wav"})
    fs::copy_file(Store::bookDir("b1") / "audio" / take, Store::bookDir("b2") / "audio" / take);
  Store::saveBook("b2", pack.dump());

  // [the book, the format, whether the comment is there]
  struct Case {
    const char* book;
    const char* format;
    bool marked;
  };
  const std::vector<Case> cases = {
      {"b1", "m4b", true},
      {"b1", "mp3", true},
      {"b2", "m4b", false},
      {"b2", "mp3", false},
  };
  ASSERT_TRUE(w.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.book) + " " + c.format);
    const std::string book = c.book;
    w.js("document.querySelector('[data-testid=book-back]')?.click();");
    ASSERT_TRUE(w.check("return document.querySelector('[data-testid=book-view]').hidden;"));
    // The library may still be drawing when it shows: the book is asked for until it opens.
    ASSERT_TRUE(
        w.check("const view = document.querySelector('[data-testid=book-view]');"
                "if (view.hidden) document.querySelector('[data-testid=book-" +
                book +
                "]')?.click();"
                "return !view.hidden && !!document.querySelector('[data-testid=line-text-c1l1]') && "
                "document.querySelector('[data-testid=export-show]').hidden;"));
    const fs::path file = out / (book + "." + c.format);
    w.panels->saveTo = file;
    w.change("export-format", c.format);
    w.click("export-book");
    // "b2" has a line not narrated: the export goes on without it when the page asks.
    ASSERT_TRUE(w.check("document.querySelector('[data-testid=unnarrated-anyway]')?.click();"
                        "return !document.querySelector('[data-testid=export-show]').hidden;",
                        120s))
        << w.text("book-job");
    ASSERT_TRUE(fs::exists(file));
    const Json tags = tagsOf(file);
    EXPECT_EQ(tags.value("artist", ""), "Ann") << tags.dump();
    if (c.marked)
      EXPECT_EQ(tags.value("comment", ""), kClonedComment) << tags.dump();
    else
      EXPECT_FALSE(tags.contains("comment")) << tags.dump();
  }
}

}  // namespace
}  // namespace ov::shell
