// The preview and export jobs driven the way the page bridge drives them: submit on the
// main thread, run the main loop, and read the events and the files they name.
#include "audio/busy.h"
#include "audio/encode.h"
#include "audio/export_progress.h"
#include "audio/studio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "platform/files.h"
#include "platform/main_queue.h"
#include "test_audio.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

Json probe(const fs::path& file) {
  auto j = parseJson(run("ffprobe -v error -of json -show_format -show_streams '" + file.string() + "'"));
  return j ? *j : Json::object();
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

struct FakeActivity : Busy::Activity {};

class StudioJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Busy::setPlatformForTesting([](const std::string&) { return std::make_unique<FakeActivity>(); });
    Studio::shared().onEvent = [this](const Json& e) { events.push_back(e); };
    // Takes as the speech workers write them: 16-bit mono at 24000 Hz.
    for (int i = 0; i < 2; ++i) {
      takes.push_back(dir.path() / ("take" + std::to_string(i) + ".wav"));
      AudioIO::writeWAV(test::sine(220.0 * (i + 1), 0.3, 0.4, 24000), 24000, takes.back(), 16);
    }
  }
  void TearDown() override {
    Studio::shared().onEvent = nullptr;
    Busy::set("export", false);
    Busy::setPlatformForTesting(nullptr);
  }

  // A book job whose chapters each hold the two takes (or the given paths).
  Json book(const std::vector<std::string>& titles, Json extra = Json::object()) {
    Json job = {{"headMs", 100}, {"tailMs", 200}, {"chapters", Json::array()}};
    for (const auto& t : titles) {
      Json items = Json::array();
      for (const auto& take : takes) items.push_back({{"path", take.string()}, {"gapMs", 100}});
      job["chapters"].push_back({{"title", t}, {"items", items}});
    }
    job.update(extra);
    return job;
  }

  std::vector<Json> finals() const {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e.value("state", "") != "progress") out.push_back(e);
    return out;
  }
  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e.value("state", "") == "progress") out.push_back(e);
    return out;
  }
  // The progress events of one export of n chapters: each chapter's first event at its start
  // (i / n x 0.9), then only values within its share; the book file's at 0.92 and on, below
  // 1; never going back.
  void expectProgress(size_t n, bool bookFile) const {
    const auto p = progress();
    ASSERT_FALSE(p.empty());
    double last = -1;
    int chapter = -1;
    for (const Json& e : p) {
      ASSERT_TRUE(e["chapter"].is_number_integer()) << e.dump();
      ASSERT_TRUE(e["progress"].is_number()) << e.dump();
      const int c = e["chapter"].get<int>();
      const double v = e["progress"].get<double>();
      EXPECT_GE(v, last) << e.dump();
      if (c != chapter) {
        EXPECT_EQ(c, chapter + 1) << "a chapter's start was not reported: " << e.dump();
        EXPECT_DOUBLE_EQ(v, size_t(c) < n ? double(c) / double(n) * 0.9 : 0.92) << e.dump();
      } else if (size_t(c) < n) {
        EXPECT_LE(v, double(c + 1) / double(n) * 0.9) << e.dump();
      } else {
        EXPECT_LT(v, 1.0) << e.dump();
      }
      last = v;
      chapter = c;
    }
    EXPECT_EQ(chapter, int(bookFile ? n : n - 1));
  }

  // Runs the main loop until `count` jobs have reported their end.
  bool waitFor(size_t count) {
    return MainQueue::runUntil([&] { return finals().size() >= count; }, 120s);
  }
  // The length of chapter i of a job, as the assembly makes it.
  static size_t chapterLength(const Json& job, size_t i) {
    const auto [settings, chapters] = Studio::parse(job);
    return Studio::chapterAudio(chapters[i], settings, std::nullopt).size();
  }

  TempDir dir{"studio-jobs-test"};
  std::vector<fs::path> takes;
  std::vector<Json> events;
};

TEST(StudioSafeName, Table) {
  const std::string a100(100, 'a');
  const std::string accent = "e\xCC\x81";                                        // e + combining acute
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Intro", "Intro"},
      {"", "Audiobook"},
      {"/\\:?%*|\"<>\n\r\t", "Audiobook"},
      {"Part 1/2: Dawn?", "Part 1 2  Dawn"},
      {" \t Tales \t", "Tales"},
      {"\xE2\x80\x83" "Em space" "\xE2\x80\x83", "Em space"},
      {a100, std::string(80, 'a')},
      {std::string(79, 'b') + " c", std::string(79, 'b') + " "},  // cut, then not trimmed again
      {std::string(79, 'x') + accent + "yz", std::string(79, 'x') + accent},
      {std::string(79, 'x') + family + "yz", std::string(79, 'x') + family},
      {"الفصل: الأول", "الفصل  الأول"},
      // Never a name that leads elsewhere, hides, or ends early.
      {"..", "Audiobook"},
      {".", "Audiobook"},
      {". . .", "Audiobook"},
      {"../..", "Audiobook"},
      {"a/b", "a b"},
      {std::string("\0", 1), "Audiobook"},
      {std::string("a\0b", 3), "a b"},
      {"..hidden.txt", "hidden.txt"},
      {"Part 1...", "Part 1..."},
      {std::string("a\x7F\x01") + "b", "a  b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Studio::safeName(c.in), c.out) << c.in;
}

TEST_F(StudioJobsTest, OneFileExportInEveryFormat) {
  struct Case {
    std::string format, codec;
  } cases[] = {{"m4b", "aac"}, {"m4a", "aac"}, {"mp3", "mp3"}, {"wav", "pcm_s24le"}, {"flac", "flac"}, {"MP3", "aac"}};
  const Json job = book({"One", ""}, {{"meta", {{"title", "Tales"}, {"author", "Ann"}}}});
  const size_t len0 = chapterLength(job, 0), len1 = chapterLength(job, 1);
  const double seconds = double(len0 + len1) / 44100;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    events.clear();
    const fs::path out = dir.path() / ("book." + c.format);
    Json j = job;
    j["format"] = c.format;
    Studio::shared().exportBook(j, out);
    ASSERT_TRUE(waitFor(1));

    expectProgress(2, true);
    const Json done = finals()[0];
    EXPECT_EQ(done["state"], "done") << done.dump();
    EXPECT_EQ(done["files"], Json::array({out.string()}));
    EXPECT_TRUE(done["ms"].is_number_integer());
    EXPECT_TRUE(done["seconds"].is_number_float());
    EXPECT_DOUBLE_EQ(done["seconds"].get<double>(), seconds);
    EXPECT_EQ(done.size(), 5u);

    const Json info = probe(out);
    ASSERT_FALSE(info["streams"].empty());
    EXPECT_EQ(info["streams"][0]["codec_name"], c.codec);
    // MP3 adds the encoder's delay and frame padding (about 0.07 s) that nothing trims.
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), seconds, c.codec == "mp3" ? 0.1 : 0.03);
    if (c.codec == "aac") {
      const auto chapters = Encode::readChapters(out);
      ASSERT_EQ(chapters.size(), 2u);
      EXPECT_EQ(chapters[0], (std::pair<std::string, double>{"One", 0.0}));
      EXPECT_EQ(chapters[1].first, "2");  // an untitled chapter is named by its number
      EXPECT_NEAR(chapters[1].second, double(len0) / 44100, 0.001);
      EXPECT_EQ(info["format"]["tags"]["album"], "Tales");
    }
    if (c.format == "mp3") {
      EXPECT_EQ(info["streams"][0]["bit_rate"], "192000");  // the MP3 default
      EXPECT_FALSE(info["format"]["tags"].contains("track"));
    }
  }
  EXPECT_FALSE(Studio::shared().isBusy());
  EXPECT_FALSE(Busy::held("export"));
}

// The ambience bed a book's chapters mix is decoded once and kept while the export runs; once
// the last job ended it is let go (a long bed held would keep the studio large at rest), and the
// next export decodes it again and sounds the same.
TEST_F(StudioJobsTest, TheBedsAJobDecodedAreLetGoWhenTheLastJobEnds) {
  const fs::path bed = dir.path() / "rain.wav";
  AudioIO::writeWAV(test::sine(90, 0.2, 3.0, 44100), 44100, bed, 16);
  const Json job = book({"One", "Two"}, {{"ambience", {{"path", bed.string()}, {"volumeDB", -20}}}});
  Studio::releaseCachedBeds();
  // What the chapters are made of while the bed is cached: one decoded bed.
  const auto [settings, chapters] = Studio::parse(job);
  const Samples first = Studio::chapterAudio(chapters[0], settings, std::nullopt);
  EXPECT_EQ(Studio::cachedBedCount(), 1u);

  std::vector<uintmax_t> sizes;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    events.clear();
    const fs::path out = dir.path() / ("rain" + std::to_string(i) + ".wav");
    Json j = job;
    j["format"] = "wav";
    Studio::shared().exportBook(j, out);
    ASSERT_TRUE(waitFor(1));
    EXPECT_EQ(finals()[0]["state"], "done") << finals()[0].dump();
    EXPECT_FALSE(Studio::shared().isBusy());
    EXPECT_EQ(Studio::cachedBedCount(), 0u);
    sizes.push_back(fs::file_size(out));
  }
  EXPECT_EQ(sizes[0], sizes[1]);
  // Decoded again after its release, the bed mixes into the chapter as before.
  EXPECT_EQ(Studio::chapterAudio(chapters[0], settings, std::nullopt), first);
  Studio::releaseCachedBeds();
}

// The book goes to its writer chapter by chapter: the file is exactly the chapters laid
// back to back and written whole, as a book held in one buffer would be (and its marks sit
// where each chapter starts).
TEST_F(StudioJobsTest, AOneFileBookIsItsChaptersBackToBack) {
  const Json job = book({"One", "Two", "Three"});
  const auto [settings, chapters] = Studio::parse(job);
  Samples all;
  Encode::Chapters marks;
  for (const auto& c : chapters) {
    marks.emplace_back(c.title, double(all.size()) / 44100);
    const Samples s = Studio::chapterAudio(c, settings, std::nullopt);
    all.insert(all.end(), s.begin(), s.end());
  }
  for (const std::string format : {"wav", "m4b"}) {
    SCOPED_TRACE(format);
    events.clear();
    const fs::path out = dir.path() / ("streamed." + format), whole = dir.path() / ("whole." + format);
    Json j = job;
    j["format"] = format;
    Studio::shared().exportBook(j, out);
    ASSERT_TRUE(waitFor(1));
    ASSERT_EQ(finals()[0]["state"], "done") << finals()[0].dump();
    if (format == "wav") AudioIO::writeWAV(all, 44100, whole);
    else Encode::aac(all, 44100, whole, 96, marks, {});
    EXPECT_TRUE(readFile(out) == readFile(whole));
  }
}

TEST_F(StudioJobsTest, PerChapterExportNamesEachFile) {
  for (const std::string format : {"m4b", "mp3", "wav", "flac"}) {
    SCOPED_TRACE(format);
    events.clear();
    const fs::path out = dir.path() / format;
    fs::create_directory(out);
    const Json job = book({"Intro", "", "Part 1/2: Dawn?"},
                          {{"format", format}, {"perChapter", true}, {"meta", {{"title", "Tales"}}}});
    Studio::shared().exportBook(job, out);
    ASSERT_TRUE(waitFor(1));

    expectProgress(3, false);  // no book-file step
    const Json done = finals()[0];
    ASSERT_EQ(done["state"], "done") << done.dump();
    EXPECT_TRUE(done["seconds"].is_number_integer());
    EXPECT_EQ(done["seconds"].get<int>(), 0);
    const std::vector<std::string> names = {"01 Intro." + format, "02 Tales." + format,
                                            "03 Part 1 2  Dawn." + format};
    ASSERT_EQ(done["files"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(done["files"][i], (out / names[i]).string());
    EXPECT_EQ(namesIn(out), std::set<std::string>(names.begin(), names.end()));

    for (size_t i = 0; i < 3; ++i) {
      const fs::path file = out / names[i];
      if (format == "mp3") {
        EXPECT_EQ(probe(file)["format"]["tags"]["track"], std::to_string(i + 1));
      } else if (format == "m4b") {
        EXPECT_TRUE(Encode::readChapters(file).empty());  // one chapter: no chapter track
        EXPECT_EQ(probe(file)["format"]["tags"]["title"], "Tales");
      }
    }
  }
}

TEST_F(StudioJobsTest, PerChapterSkipsAChapterWithoutAudio) {
  Json job = book({"A", "B", "C"}, {{"format", "wav"}, {"perChapter", true}});
  job["chapters"][1]["items"] = Json::array({{{"path", (dir.path() / "missing.wav").string()}}});
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  Studio::shared().exportBook(job, out);
  ASSERT_TRUE(waitFor(1));
  EXPECT_EQ(finals()[0]["state"], "done");
  EXPECT_EQ(namesIn(out), (std::set<std::string>{"01 A.wav", "03 C.wav"}));
}

// The format text names the files' extension; it cannot lead them out of the folder.
TEST_F(StudioJobsTest, AFormatWithASlashStaysAnExtension) {
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  Studio::shared().exportBook(book({"A"}, {{"format", "m4b/../../x"}, {"perChapter", true}}), out);
  ASSERT_TRUE(waitFor(1));
  EXPECT_EQ(finals()[0]["state"], "done");
  EXPECT_EQ(namesIn(out), (std::set<std::string>{"01 A.m4b_.._.._x"}));
}

TEST_F(StudioJobsTest, AnExportWithNoReadableTakeHasNothingToExport) {
  Json job = book({"A"});
  job["chapters"][0]["items"] = Json::array({{{"path", (dir.path() / "missing.wav").string()}}});
  Studio::shared().exportBook(job, dir.path() / "none.m4b");
  Studio::shared().exportBook(Json::object(), dir.path() / "none2.m4b");
  ASSERT_TRUE(waitFor(2));
  for (const Json& e : finals()) EXPECT_EQ(e, (Json{{"event", "export"}, {"state", "error"}, {"error", "nothing to export"}}));
  EXPECT_FALSE(fs::exists(dir.path() / "none.m4b"));
}

TEST_F(StudioJobsTest, ANewerPreviewSupersedesTheQueuedOnes) {
  const Json job = book({"One", "Two"});
  const fs::path to[] = {dir.path() / "listen-a.wav", dir.path() / "listen-b.wav", dir.path() / "listen-c.wav"};
  Studio::shared().preview(job, to[0], "a");
  Studio::shared().preview(job, to[1], "b");
  Studio::shared().preview(job, to[2], "c");
  ASSERT_TRUE(waitFor(3));

  const auto f = finals();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0]["token"], "a");
  EXPECT_EQ(f[0]["state"], "cancelled");
  EXPECT_EQ(f[1]["token"], "b");
  EXPECT_EQ(f[1]["state"], "cancelled");
  const Json& done = f[2];
  EXPECT_EQ(done["token"], "c");
  ASSERT_EQ(done["state"], "done");
  EXPECT_FALSE(fs::exists(to[0]));
  EXPECT_FALSE(fs::exists(to[1]));

  const size_t len0 = chapterLength(job, 0), len1 = chapterLength(job, 1);
  EXPECT_EQ(done["path"], to[2].string());
  EXPECT_TRUE(done["seconds"].is_number_float());
  EXPECT_DOUBLE_EQ(done["seconds"].get<double>(), double(len0 + len1) / 44100);
  EXPECT_EQ(done["starts"], Json::array({0.0, double(len0) / 44100}));
  ASSERT_EQ(done["marks"].size(), 4u);  // two takes in each chapter
  EXPECT_NEAR(done["marks"][0].get<double>(), 0.1, 1e-9);  // after the head silence
  EXPECT_NEAR(done["marks"][2].get<double>(), double(len0) / 44100 + 0.1, 1e-9);
  EXPECT_TRUE(done["ms"].is_number_integer());
  EXPECT_EQ(done.size(), 8u);

  const Json info = probe(to[2]);
  EXPECT_EQ(info["streams"][0]["codec_name"], "pcm_s16le");
  EXPECT_EQ(info["streams"][0]["sample_rate"], "44100");
  EXPECT_FALSE(Studio::shared().isBusy());
}

TEST_F(StudioJobsTest, APreviewWithNothingToHearIsAnErrorWithoutText) {
  const fs::path to = dir.path() / "listen-none.wav";
  Studio::shared().preview(book({}), to, "n");
  ASSERT_TRUE(waitFor(1));
  const Json e = finals()[0];
  EXPECT_EQ(e["state"], "error");
  EXPECT_FALSE(e.contains("error"));
  EXPECT_TRUE(e["seconds"].is_number_float());
  EXPECT_EQ(e["starts"], Json::array());
  EXPECT_EQ(e["marks"], Json::array());
  EXPECT_FALSE(fs::exists(to));
}

// A cancelled or failed re-export leaves the earlier audiobook as it was and nothing else
// beside it; an export submitted after the cancel runs normally.
TEST_F(StudioJobsTest, CancelledAndFailedExportsKeepTheEarlierOne) {
  const Json job = book({"One", "Two", "Three", "Four"}, {{"format", "m4b"}});
  const fs::path out = dir.path() / "Book.m4b";
  Studio::shared().exportBook(job, out);
  ASSERT_TRUE(waitFor(1));
  ASSERT_EQ(finals()[0]["state"], "done");
  const std::string before = readFile(out);
  const auto namesBefore = namesIn(dir.path());

  events.clear();
  Studio::shared().exportBook(job, out);
  Studio::shared().exportBook(job, dir.path() / "Other.m4b");
  EXPECT_TRUE(Busy::held("export"));
  EXPECT_TRUE(Studio::shared().isBusy());
  Studio::shared().cancel();
  Json failing = job;
  failing["kbps"] = -5;  // refused by the encoder
  Studio::shared().exportBook(failing, out);
  ASSERT_TRUE(waitFor(3));

  const auto f = finals();
  EXPECT_EQ(f[0], (Json{{"event", "export"}, {"state", "cancelled"}}));
  EXPECT_EQ(f[1], (Json{{"event", "export"}, {"state", "cancelled"}}));
  EXPECT_EQ(f[2]["state"], "error");
  EXPECT_EQ(f[2]["error"].get<std::string>().rfind("encode(\"", 0), 0u) << f[2].dump();
  EXPECT_EQ(readFile(out), before);
  EXPECT_EQ(namesIn(dir.path()), namesBefore);
  EXPECT_FALSE(Busy::held("export"));

  events.clear();
  Studio::shared().exportBook(job, dir.path() / "After.m4b");
  ASSERT_TRUE(waitFor(1));
  EXPECT_EQ(finals()[0]["state"], "done");
}

// An export cancelled while its book file is being finished (as soon as it reports that) ends
// as "cancelled" with no new file and no temporary file left beside the old one by the time
// the page hears it. Four minutes of sound take far longer to finish than the cancel takes to
// arrive.
TEST_F(StudioJobsTest, AnExportCancelledWhileItRunsLeavesNothing) {
  const fs::path take = dir.path() / "long.wav";
  AudioIO::writeWAV(test::sine(330, 0.3, 3, 24000), 24000, take, 16);
  Json items = Json::array();
  for (int i = 0; i < 80; ++i) items.push_back({{"path", take.string()}, {"gapMs", 300}});  // four minutes
  for (const std::string format : {"m4b", "mp3"}) {
    SCOPED_TRACE(format);
    const Json job = {{"format", format}, {"chapters", Json::array({{{"title", "Long"}, {"items", items}}})}};
    const fs::path out = dir.path() / ("Cancelled." + format);
    const auto before = namesIn(dir.path());
    events.clear();
    std::set<std::string> namesAtTheEnd;
    bool cancelled = false;
    Studio::shared().onEvent = [&](const Json& e) {
      events.push_back(e);
      if (e.value("state", "") == "progress" && e["progress"].get<double>() >= 0.9 && !cancelled) {
        cancelled = true;
        Studio::shared().cancel();
      }
      if (e.value("state", "") != "progress") namesAtTheEnd = namesIn(dir.path());
    };
    Studio::shared().exportBook(job, out);
    ASSERT_TRUE(waitFor(1));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(finals()[0], (Json{{"event", "export"}, {"state", "cancelled"}}));
    EXPECT_EQ(namesAtTheEnd, before);
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_FALSE(Busy::held("export"));
}

// The progress between the fixed marks, with a clock the test moves: reported only after a
// step and a pause, never past the next chapter's start, never back.
TEST(ExportProgressTest, ReportsMarksAlwaysAndTheRestAFewTimesASecond) {
  using namespace std::chrono_literals;
  ExportProgress::Clock::time_point now{};
  std::vector<std::pair<double, size_t>> seen;
  ExportProgress p(2, [&](double v, size_t c) { seen.emplace_back(v, c); }, [&] { return now; });
  struct Step {
    std::function<void()> act;
    std::chrono::milliseconds wait;  // before the act
    std::optional<std::pair<double, size_t>> reported;
  };
  const std::vector<Step> steps = {
      {[&] { p.chapterStarted(0); }, 0ms, std::pair{0.0, size_t(0)}},
      {[&] { p.takesLaidOut(1, 2); }, 50ms, std::nullopt},  // too soon
      {[&] { p.takesLaidOut(1, 2); }, 200ms, std::pair{0.1125, size_t(0)}},
      {[&] { p.takesLaidOut(1, 2); }, 300ms, std::nullopt},  // not moved
      {[&] { p.chapterEncoded(0.5); }, 300ms, std::pair{0.3375, size_t(0)}},
      {[&] { p.chapterEncoded(0.2); }, 300ms, std::nullopt},  // would go back
      {[&] { p.chapterEncoded(7); }, 300ms, std::pair{0.45, size_t(0)}},  // no further than the chapter's end
      {[&] { p.chapterStarted(1); }, 0ms, std::pair{0.45, size_t(1)}},  // a mark, however soon
      {[&] { p.takesLaidOut(0, 0); }, 300ms, std::nullopt},
      {[&] { p.bookStarted(); }, 0ms, std::pair{0.92, size_t(2)}},
      {[&] { p.bookEncoded(1); }, 300ms, std::pair{0.99, size_t(2)}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    seen.clear();
    now += steps[i].wait;
    steps[i].act();
    if (!steps[i].reported) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NEAR(seen[0].first, steps[i].reported->first, 1e-12);
    EXPECT_EQ(seen[0].second, steps[i].reported->second);
  }
}

}  // namespace
}  // namespace ov
