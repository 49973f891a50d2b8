// Read-along books exported through the "export" op from takes the tiny voice pack narrated,
// checked by epubcheck and ffprobe, and "phoneShare" handing one to a phone over loopback.
#include <cairo.h>
#include <zip.h>

#include <cstdio>
#include <regex>

#include "audio/studio.h"
#include "ops_fixture.h"
#include "publishing/epub_maker.h"
#include "publishing/phone_share.h"

namespace ov::shell {
namespace {

using test::OpsFixture;

std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string shellArg(const fs::path& p) { return "'" + p.string() + "'"; }

double clockSeconds(const std::string& clock) {
  int h = 0, m = 0;
  double s = 0;
  std::sscanf(clock.c_str(), "%d:%d:%lf", &h, &m, &s);
  return h * 3600 + m * 60 + s;
}

std::string entry(zip_t* z, const std::string& name) {
  zip_stat_t st;
  if (zip_stat(z, name.c_str(), 0, &st) != 0) return {};
  zip_file_t* f = zip_fopen(z, name.c_str(), 0);
  std::string out(st.size, '\0');
  zip_fread(f, out.data(), st.size);
  zip_fclose(f);
  return out;
}

struct Line {
  std::string id, text;
};
struct Chapter {
  std::string title;
  std::vector<Line> lines;
};

class PublishingOpsTest : public OpsFixture {
 protected:
  void SetUp() override {
    OpsFixture::SetUp();
    ::setenv("OV_SHARE_HOST", "127.0.0.1", 1);
    EpubMaker::shared().onEvent = [this](const Json& e) { events.push_back(e); };
    Studio::shared().onEvent = [this](const Json& e) { events.push_back(e); };
  }
  void TearDown() override {
    PhoneShare::shared().stop();
    ::unsetenv("OV_SHARE_HOST");
    EpubMaker::shared().onEvent = nullptr;
    Studio::shared().onEvent = nullptr;
    OpsFixture::TearDown();
  }

  // Narrates every line with the tiny English pack (the only tiny pack that speaks without
  // a named voice) and returns the EPUB job the page would send.
  Json narratedJob(const std::string& book, const std::string& lang, const std::vector<Chapter>& chapters) {
    Json jobs = Json::array();
    for (const Chapter& c : chapters)
      for (const Line& l : c.lines)
        jobs.push_back({{"engine", "fast"}, {"id", book + "/" + l.id}, {"book", book}, {"file", l.id + ".wav"},
                        {"text", l.text}, {"voice", ""}, {"lang", "en"}});
    EXPECT_EQ(ask("synth", {{"jobs", jobs}})["ok"], true);
    const std::string last = jobs.back()["id"];
    const Json* end = waitEvent("voice", [&](const Json& e) { return e["id"] == last && e["state"] != "start"; });
    EXPECT_TRUE(end && (*end)["state"] == "done") << (end ? end->dump() : "no event");

    Json out = Json::array();
    for (const Chapter& c : chapters) {
      Json items = Json::array(), ids = Json::array(), lines = Json::array();
      for (const Line& l : c.lines) {
        items.push_back({{"path", (Store::bookDir(book) / "audio" / (l.id + ".wav")).string()}});
        ids.push_back(l.id);
        lines.push_back({{"id", l.id}, {"text", l.text}, {"title", false}, {"paraEnd", true}});
      }
      out.push_back({{"title", c.title}, {"items", items}, {"ids", ids}, {"lines", lines}, {"lang", lang}});
    }
    return {{"format", "epub"}, {"name", book}, {"lang", lang}, {"chapters", out}};
  }

  // Exports through the save panel and waits for the book.
  fs::path exportEpub(const Json& job, const std::string& name) {
    const fs::path out = dir.path() / "out" / name;
    fs::create_directories(out.parent_path());
    events.clear();
    panels.answers = {out};
    EXPECT_EQ(ask("export", job), (Json{{"ok", true}, {"path", out.string()}}));
    const Json* done = waitEvent("export", [](const Json& e) { return e["state"] != "progress"; });
    EXPECT_TRUE(done && (*done)["state"] == "done") << (done ? done->dump() : "no event");
    return out;
  }

  // What every reading system relies on: a valid book, "mimetype" stored first, overlay
  // clips inside their audio, and durations that match the audio.
  void checkBook(const fs::path& book, const std::string& dir) {
    int status = -1;
    const std::string report = run("java -jar /usr/bin/epubcheck " + shellArg(book) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << report;

    const std::string raw = readFile(book);
    EXPECT_EQ(raw.substr(30, 8), "mimetype");
    EXPECT_EQ(raw.substr(38, 20), "application/epub+zip");
    int err = 0;
    zip_t* z = zip_open(book.c_str(), ZIP_RDONLY, &err);
    ASSERT_TRUE(z);
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, 0, 0, &st), 0);
    EXPECT_STREQ(st.name, "mimetype");
    EXPECT_EQ(st.comp_method, ZIP_CM_STORE);

    const std::string opf = entry(z, "OEBPS/package.opf");
    EXPECT_NE(opf.find("page-progression-direction=\"" + dir + "\""), std::string::npos);
    const TempDir unpacked("epub-unpacked");
    int chaptersWithAudio = 0;
    char nnn[16];
    for (int i = 1; std::snprintf(nnn, sizeof nnn, "%03d", i),
             zip_name_locate(z, (std::string("OEBPS/text/ch") + nnn + ".xhtml").c_str(), 0) >= 0;
         ++i) {
      EXPECT_NE(entry(z, std::string("OEBPS/text/ch") + nnn + ".xhtml").find("dir=\"" + dir + "\""), std::string::npos);
      const std::string smil = entry(z, std::string("OEBPS/smil/ch") + nnn + ".smil");
      if (smil.empty()) continue;
      ++chaptersWithAudio;
      const fs::path audio = unpacked.path() / (std::string("ch") + nnn + ".m4a");
      atomicWrite(audio, entry(z, std::string("OEBPS/audio/ch") + nnn + ".m4a"));
      const double probed = std::stod(
          run("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " + shellArg(audio)));
      std::smatch m;
      ASSERT_TRUE(std::regex_search(opf, m, std::regex(std::string("refines=\"#smil") + nnn + "\">([0-9:.]+)<")));
      const double stated = clockSeconds(m[1]);
      EXPECT_NEAR(probed, stated, 0.05) << nnn;
      std::regex clip("clipBegin=\"([0-9:.]+)\" clipEnd=\"([0-9:.]+)\"");
      int clips = 0;
      for (auto it = std::sregex_iterator(smil.begin(), smil.end(), clip); it != std::sregex_iterator(); ++it, ++clips) {
        const double b = clockSeconds((*it)[1]), e = clockSeconds((*it)[2]);
        EXPECT_GE(b, 0);
        EXPECT_GT(e, b);
        EXPECT_LE(e, stated) << nnn;
        EXPECT_LE(e, probed + 0.001) << nnn;
      }
      EXPECT_GT(clips, 0);
    }
    EXPECT_GT(chaptersWithAudio, 0);
    zip_discard(z);
  }
};

TEST_F(PublishingOpsTest, NarratedBooksInEnglishAndArabicAndWithACoverPassEpubcheck) {
  installTinyPack();
  Json english = narratedJob("en1", "en",
                             {{"The Harbour", {{"c1l1", "The boats came home at dusk."}, {"c1l2", "Nobody spoke."}}},
                              {"Morning", {{"c2l1", "Then the sun rose over the water."}}}});
  english["meta"] = {{"title", "Harbour Tales"}, {"author", "A. Writer"}};
  checkBook(exportEpub(english, "english.epub"), "ltr");

  Json arabic = narratedJob("ar1", "ar", {{"الميناء", {{"c1l1", "عادت القوارب عند الغروب."}, {"c1l2", "لم يتكلم أحد."}}}});
  arabic["meta"] = {{"title", "حكايات الميناء"}};
  checkBook(exportEpub(arabic, "arabic.epub"), "rtl");

  const fs::path png = dir.path() / "cover.png";
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 300, 450);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.1, 0.3, 0.6);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(surface, png.c_str());
  cairo_surface_destroy(surface);
  english["meta"]["cover"] = png.string();
  const fs::path covered = exportEpub(english, "covered.epub");
  checkBook(covered, "ltr");
  int err = 0;
  zip_t* z = zip_open(covered.c_str(), ZIP_RDONLY, &err);
  ASSERT_TRUE(z);
  EXPECT_GE(zip_name_locate(z, "OEBPS/cover.jpg", 0), 0);
  zip_discard(z);
}

TEST_F(PublishingOpsTest, ASecondReadAlongExportWhileOneRunsIsRefusedWithoutAPanel) {
  const fs::path take = dir.path() / "t.wav";
  AudioIO::writeWAV(Samples(24000, 0.1f), 24000, take, 16);
  const Json job = {{"format", "epub"},
                    {"name", "A"},
                    {"chapters", {{{"title", "A"}, {"items", {{{"path", take.string()}}}}, {"ids", {"x"}},
                                   {"lines", {{{"id", "x"}, {"text", "X"}}}}}}}};
  panels.answers = {dir.path() / "a.epub"};
  EXPECT_EQ(ask("export", job)["ok"], true);
  ASSERT_TRUE(EpubMaker::shared().busy);
  EXPECT_EQ(ask("export", job), (Json{{"ok", false}, {"busy", true}}));
  EXPECT_EQ(panels.asked.size(), 1u);
  ASSERT_TRUE(waitEvent("export", [](const Json& e) { return e["state"] == "done"; }));
  EXPECT_FALSE(EpubMaker::shared().busy);
}

TEST_F(PublishingOpsTest, PhoneShareHandsTheFileToAPhoneUntilStopped) {
  const fs::path file = dir.path() / "Book é.epub";
  std::string bytes(70000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31);
  atomicWrite(file, bytes);

  const Json r = ask("phoneShare", {{"path", file.string()}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(panels.asked.empty());
  EXPECT_EQ(r["qr"], (Store::support() / "phone-qr.png").string());
  EXPECT_EQ(r["name"], "Book é.epub");
  const std::string link = r["link"];
  EXPECT_EQ(run("zbarimg --raw -q " + shellArg(r["qr"].get<std::string>())), link + "\n");
  const fs::path got = dir.path() / "got.epub";
  const std::string headers = run("curl -s --max-time 30 -D - -o " + shellArg(got) + " '" + link + "'");
  EXPECT_EQ(headers, PhoneShare::header(file, bytes.size()));
  EXPECT_EQ(readFile(got), bytes);

  EXPECT_EQ(ask("phoneShareStop"), (Json{{"ok", true}}));
  int status = 0;
  run("curl -s --max-time 10 -o /dev/null '" + link + "'", &status);
  EXPECT_EQ(status, 7) << "connection refused";
  EXPECT_EQ(ask("phoneShareStop"), (Json{{"ok", true}}));

  // No file named: the panel asks for one; cancelling it answers "cancelled".
  EXPECT_EQ(ask("phoneShare", {{"path", (dir.path() / "gone.m4b").string()}}), (Json{{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(panels.asked, (std::vector<std::string>{"open:Choose the audiobook, video or e-book to send to your phone"}));
  ::setenv("OV_SHARE_HOST", "none", 1);
  panels.answers = {file};
  EXPECT_EQ(ask("phoneShare", {{"path", ""}}), (Json{{"ok", false}, {"reason", "network"}}));
}

}  // namespace
}  // namespace ov::shell
