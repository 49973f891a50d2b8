// The whole sound library made from an empty cache, checked with independent tools (ffprobe
// for the files, ffmpeg's ebur128 for the levels), and a chapter preview carrying a bed from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>

#include "audio/busy.h"
#include "audio/dsp.h"
#include "audio/studio.h"
#include "platform/main_queue.h"
#include "sound_test_support.h"
#include "test_audio.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::map<std::string, size_t> kLengths = {
    {"calm", 2751840},   {"hopeful", 2751840}, {"mystery", 3439800}, {"lullaby", 1735775}, {"suspense", 2690100},
    {"oud", 2667168},    {"rain", 2690100},    {"storm", 2690100},   {"wind", 2646000},    {"ocean", 2646000},
    {"fire", 2690100},   {"night", 2690100},   {"river", 2690100},   {"birds", 2690100},   {"knock", 87759},
    {"thunder", 266805}, {"bell", 198450},     {"magic", 145089},    {"whoosh", 48510},    {"heartbeat", 201096},
    {"clock", 168903},   {"page", 26460},      {"steps", 123480},    {"gong", 308700},     {"sting", 132300}};

// Runs the commands at once and gives their outputs in order.
std::vector<std::string> runAll(const std::vector<std::string>& cmds) {
  std::vector<std::unique_ptr<FILE, int (*)(FILE*)>> pipes;
  for (const auto& c : cmds) pipes.emplace_back(popen(c.c_str(), "r"), pclose);
  std::vector<std::string> outs;
  for (auto& p : pipes) {
    std::string out;
    char buf[4096];
    size_t got;
    while (p && (got = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, got);
    outs.push_back(out);
  }
  return outs;
}

double integratedLoudness(const std::string& ebur128Output) {
  std::smatch m;
  const std::string summary = ebur128Output.substr(std::min(ebur128Output.size(), ebur128Output.rfind("Summary:")));
  if (!std::regex_search(summary, m, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)"))) return 0;
  return std::stod(m[1]);
}

// One pass over the whole library from an empty cache (a few seconds to make), checked file
// by file.
TEST(SoundLibraryTest, TheWholeLibraryFromAnEmptyCache) {
  test::SoundSupport support;
  std::map<std::string, fs::path> files;
  for (const std::string& name : SoundLib::all) {
    const auto file = SoundLib::path(name);
    ASSERT_TRUE(file.has_value()) << name;
    EXPECT_EQ(*file, support.sounds() / ("v1-" + name + ".wav"));
    files[name] = *file;
  }

  std::vector<std::string> beds, meters;
  for (const std::string& name : SoundLib::all)
    if (SoundLib::kind(name) != "effect") {
      beds.push_back(name);
      meters.push_back("ffmpeg -nostats -nostdin -i '" + files[name].string() + "' -af ebur128 -f null - 2>&1");
    }
  const std::vector<std::string> meterOutputs = runAll(meters);
  const double ceiling = std::pow(10.0, -2 / 20.0) + 1.0 / 32768;

  for (const std::string& name : SoundLib::all) {
    SCOPED_TRACE(name);
    const std::string probed = test::probeStream(files[name]);
    for (const std::string& expected : {std::string("codec_name=pcm_s16le"), std::string("sample_rate=44100"),
                                        std::string("channels=1"), "duration_ts=" + std::to_string(kLengths.at(name))})
      EXPECT_NE(probed.find(expected + "\n"), std::string::npos) << expected << " in\n" << probed;
    const Samples back = AudioIO::read(files[name], SoundLib::sr);
    // What the self test asks of every sound: long enough and not silent.
    EXPECT_GT(back.size(), 22050u);
    EXPECT_GT(test::peakOf(back), 0.05);

    const std::string kind = SoundLib::kind(name);
    if (kind == "effect") {
      EXPECT_NEAR(test::peakOf(back), 0.7, 1.0 / 32768 + 1e-6);
      continue;
    }
    EXPECT_LE(test::peakOf(back), ceiling);
    // The limiter may take a little off a peaky bed, never add to it.
    const double target = kind == "music" ? -20 : -22;
    const size_t at = size_t(std::find(beds.begin(), beds.end(), name) - beds.begin());
    const double measured = integratedLoudness(meterOutputs[at]);
    EXPECT_LE(measured, target + 0.3);
    EXPECT_GE(measured, target - 1.5);

    // Played end to start, the step across the loop's seam is one of the bed's ordinary steps.
    std::vector<float> steps;
    for (size_t i = 1; i < back.size(); ++i) steps.push_back(std::fabs(back[i] - back[i - 1]));
    const auto mark = steps.begin() + std::ptrdiff_t(steps.size() * 999 / 1000);
    std::nth_element(steps.begin(), mark, steps.end());
    EXPECT_LE(std::fabs(back.front() - back.back()), *mark) << "usual step " << *mark;
  }

  // Deterministic on one build. libm's sin, exp and pow may round differently on another
  // machine, so the files are compared with ones made here, never with stored ones.
  for (const char* name : {"oud", "storm", "sting"}) {
    SCOPED_TRACE(name);
    const std::string first = readFile(files[name]);
    fs::remove(files[name]);
    ASSERT_EQ(SoundLib::path(name), files[name]);
    EXPECT_EQ(readFile(files[name]), first);
  }
  EXPECT_FALSE(SoundLib::path("Rain").has_value());
  EXPECT_FALSE(fs::exists(support.sounds() / "v1-Rain.wav"));
}

TEST(SoundLibraryTest, RainAndStormShareARecipeButNotTheirDraws) {
  const Samples rain = SoundLib::make("rain"), storm = SoundLib::make("storm");
  ASSERT_EQ(rain.size(), storm.size());
  EXPECT_NE(rain, storm);
  EXPECT_EQ(SoundLib::make("rain"), rain);
  // The storm's rumbles add low energy the rain lacks.
  EXPECT_GT(test::toneAt(storm, 60, 0, storm.size()), 10 * test::toneAt(rain, 60, 0, rain.size()));
}

struct FakeActivity : Busy::Activity {};

// A chapter preview with the library's rain as its ambience carries the rain under the takes
// and in the pauses between them.
TEST(SoundLibraryTest, AChapterPreviewCarriesTheRainBed) {
  test::SoundSupport support;
  const auto rainFile = SoundLib::path("rain");
  ASSERT_TRUE(rainFile.has_value());
  Busy::setPlatformForTesting([](const std::string&) { return std::make_unique<FakeActivity>(); });
  std::vector<Json> events;
  Studio::shared().onEvent = [&](const Json& e) { events.push_back(e); };
  TempDir dir("sound-preview");
  const fs::path take = dir.path() / "take.wav";
  AudioIO::writeWAV(test::sine(220, 0.3, 2, 24000), 24000, take, 16);

  auto previewWith = [&](Json ambience, const std::string& token) {
    Json job = {{"headMs", 0}, {"tailMs", 0}, {"ambience", ambience}};
    job["chapters"] = Json::array({Json{{"title", "One"},
                                        {"items", Json::array({Json{{"path", take.string()}, {"gapMs", 3000}},
                                                               Json{{"path", take.string()}, {"gapMs", 0}}})}}});
    events.clear();
    const fs::path to = dir.path() / ("listen-" + token + ".wav");
    Studio::shared().preview(job, to, token);
    EXPECT_TRUE(MainQueue::runUntil(
        [&] { return !events.empty() && events.back().value("state", "") != "progress"; }, 120s));
    EXPECT_EQ(events.back().value("state", ""), "done") << events.back().dump();
    return AudioIO::read(to, 44100);
  };
  const Samples plain = previewWith(Json::object(), "plain");
  const Samples rainy = previewWith(Json{{"path", rainFile->string()}, {"volumeDB", -20}}, "rain");
  Studio::shared().onEvent = nullptr;
  Busy::setPlatformForTesting(nullptr);

  ASSERT_EQ(plain.size(), rainy.size());
  // Hiss well above the 220 Hz voice, under the voice (0.5-1.5 s) and in the pause (2.5-4.5 s).
  auto hiss = [](const Samples& s, double from, double to) {
    double sum = 0;
    for (double f : {2000.0, 2500.0, 3000.0, 3500.0})
      sum += test::toneAt(s, f, size_t(from * 44100), size_t(to * 44100));
    return sum;
  };
  EXPECT_GT(hiss(rainy, 0.5, 1.5), 100 * hiss(plain, 0.5, 1.5) + 1e-12);
  EXPECT_GT(hiss(rainy, 2.5, 4.5), 100 * hiss(plain, 2.5, 4.5) + 1e-12);
  EXPECT_GT(test::rmsOf(rainy, size_t(2.5 * 44100), size_t(4.5 * 44100)), 1e-3);
  EXPECT_LT(test::rmsOf(plain, size_t(2.5 * 44100), size_t(4.5 * 44100)), 1e-5);
}

}  // namespace
}  // namespace ov
