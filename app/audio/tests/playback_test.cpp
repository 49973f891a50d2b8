/*
 * Drives the one shared player through play, pause, resume, seek, rate changes and stop, and
 * judges it almost entirely by the JSON that state() returns. The fixture writes short sine tones
 * to a folder of its own and replaces the sound output with a test sink, which has to be set
 * before play() is called. Waiting is done by running the main queue, so the player's work can go
 * on while a test polls. Because the player outlives each test, teardown stops it and puts the
 * sink setting back before the folder is deleted.
 */
#include "audio/playback.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "audio/audio_io.h"
#include "platform/main_queue.h"
#include "test_audio.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ov {
namespace {

// A missing key throws here and fails the test, where a default of zero could pass for a real
// position.
double num(const Json& j, const char* key) { return j.at(key).get<double>(); }

class PlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("ov-playback-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // A clock-synchronised sink, so positions advance in real time as on a sound card.
    Playback::setSinkForTesting("fakesink sync=true");
  }
  void TearDown() override {
    // Stopping comes first, so the player is not still reading a file when its folder is removed.
    Playback::shared().stop();
    Playback::setSinkForTesting("");
    fs::remove_all(dir_);
  }

  fs::path tone(const std::string& name, double seconds, double freq = 440) {
    fs::path p = dir_ / name;
    AudioIO::writeWAV(test::sine(freq, 0.5, seconds, 24000), 24000, p, 16);
    return p;
  }

  // Polls like the page does until pred holds for the state.
  Json waitFor(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout = 5s) {
    Json s;
    // Each poll stores the state it tested, so the caller gets the very state that satisfied pred.
    // On a timeout the last state comes back without an error of its own, and the caller's
    // expectations have to catch it.
    MainQueue::runUntil([&] { return pred(s = Playback::shared().state()); }, timeout);
    return s;
  }

  // Media seconds per wall-clock second over `span`, while playing.
  double speedOver(std::chrono::milliseconds span) {
    const double p0 = num(Playback::shared().state(), "pos");
    const auto t0 = std::chrono::steady_clock::now();
    MainQueue::runFor(span);
    const double p1 = num(Playback::shared().state(), "pos");
    // The time that really passed is the divisor, because runFor may take longer than span on a
    // busy machine. For example, 1.7 s of media in a measured 0.85 s is still a speed of 2.
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return (p1 - p0) / dt;
  }

  fs::path dir_;
};

TEST_F(PlaybackTest, IdleStateHasIntegerZerosAndNoEndedKey) {
  Json s = Playback::shared().state();
  // The text comparison also pins the absence of "ended", which appears once something has been
  // played. That is why other tests read it with value("ended", false).
  EXPECT_EQ(toJson(s), R"({"dur":0,"playing":false,"pos":0})");
  EXPECT_TRUE(s["pos"].is_number_integer());
  EXPECT_TRUE(s["dur"].is_number_integer());

  Playback::shared().play(tone("a.wav", 2).string(), 1, 0);
  waitFor([](const Json& j) { return j["playing"] == true; });
  Playback::shared().stop();
  EXPECT_EQ(toJson(Playback::shared().state()), R"({"dur":0,"playing":false,"pos":0})");
  // Calls without a player change nothing.
  Playback::shared().pause();
  Playback::shared().resume();
  Playback::shared().seek(1);
  EXPECT_EQ(toJson(Playback::shared().state()), R"({"dur":0,"playing":false,"pos":0})");
}

TEST_F(PlaybackTest, PlaysFromTheStartOrTheGivenPosition) {
  const fs::path file = tone("a.wav", 3);
  struct Case {
    double from;
    double firstAtLeast, firstBelow;
  };
  // A negative start counts as the beginning, so -1 has the same bounds as 0. The half second
  // above each start leaves room for what plays before the first poll sees it.
  for (Case c : {Case{0, 0, 0.5}, Case{1.5, 1.5, 2.0}, Case{-1, 0, 0.5}}) {
    SCOPED_TRACE(c.from);
    Playback::shared().play(file.string(), 1, c.from);
    // Idle and failed states give the length as an integer 0, so the wait asks for a float as well
    // before the length is checked.
    Json s = waitFor([](const Json& j) { return j["playing"] == true && j["dur"].is_number_float(); });
    ASSERT_EQ(s["playing"], true);
    EXPECT_GE(num(s, "pos"), c.firstAtLeast - 0.01);
    EXPECT_LT(num(s, "pos"), c.firstBelow);
    EXPECT_NEAR(num(s, "dur"), 3.0, 0.01);
    EXPECT_TRUE(s["dur"].is_number_float());
    EXPECT_EQ(s["ended"], false);
    // Time moves on while playing.
    const double before = num(s, "pos");
    s = waitFor([&](const Json& j) { return num(j, "pos") > before + 0.2; });
    EXPECT_GT(num(s, "pos"), before + 0.2);
  }
}

TEST_F(PlaybackTest, PauseHoldsThePositionAndSeekMovesIt) {
  Playback::shared().play(tone("a.wav", 3).string(), 1, 0);
  // Pausing past 0.2 s makes the held position distinct from a reset to zero.
  waitFor([](const Json& j) { return j["playing"] == true && num(j, "pos") > 0.2; });
  Playback::shared().pause();
  const double held = num(Playback::shared().state(), "pos");
  MainQueue::runFor(300ms);
  Json s = Playback::shared().state();
  EXPECT_EQ(s["playing"], false);
  // Had playback gone on, the position would have moved by about 0.3 s, ten times the tolerance.
  EXPECT_NEAR(num(s, "pos"), held, 0.03);

  // A seek while paused moves exactly there and stays paused.
  Playback::shared().seek(2.25);
  MainQueue::runFor(300ms);
  s = Playback::shared().state();
  EXPECT_EQ(s["playing"], false);
  EXPECT_NEAR(num(s, "pos"), 2.25, 0.002);

  Playback::shared().resume();
  s = waitFor([](const Json& j) { return num(j, "pos") > 2.45; });
  EXPECT_EQ(s["playing"], true);
  // The upper bound shows that playback went on from 2.25 and did not jump towards the end at 3 s.
  EXPECT_LT(num(s, "pos"), 2.9);

  // A seek while playing plays on from the new place.
  Playback::shared().seek(0.5);
  // The position was above 2.45 before the seek, so this condition cannot be met by the old place.
  s = waitFor([](const Json& j) { return num(j, "pos") < 1.0; });
  EXPECT_GE(num(s, "pos"), 0.5);
  s = waitFor([](const Json& j) { return num(j, "pos") > 0.7; });
  EXPECT_EQ(s["playing"], true);
}

TEST_F(PlaybackTest, RateSetsTheSpeed) {
  // Six seconds outlast every measurement. The final round uses about 0.45 s at half speed and
  // then about 2 s of media at double speed, so the end of the file never cuts a measured span
  // short.
  const fs::path file = tone("a.wav", 6);
  // With 30 % tolerance the accepted speeds are 0.7 to 1.3, 1.4 to 2.6 and 0.35 to 0.65, which do
  // not overlap.
  for (float rate : {1.0f, 2.0f, 0.5f}) {
    SCOPED_TRACE(rate);
    Playback::shared().play(file.string(), rate, 0);
    waitFor([](const Json& j) { return j["playing"] == true && num(j, "pos") > 0.05; });
    // Wide enough for a loaded machine, narrow enough to tell the three rates apart.
    EXPECT_NEAR(speedOver(800ms), rate, 0.3 * rate);
  }
  // Changing the rate while playing takes effect at once.
  Playback::shared().setRate(2);
  // This pause keeps the moment of the switch out of the measured span.
  MainQueue::runFor(200ms);
  EXPECT_NEAR(speedOver(800ms), 2.0, 0.6);
  EXPECT_FLOAT_EQ(Playback::shared().rate(), 2.0f);
}

TEST_F(PlaybackTest, RateSetWhilePausedWaitsForResume) {
  Playback::shared().play(tone("a.wav", 6).string(), 1, 0);
  waitFor([](const Json& j) { return j["playing"] == true && num(j, "pos") > 0.1; });
  Playback::shared().pause();
  Playback::shared().setRate(1.5);
  const double held = num(Playback::shared().state(), "pos");
  MainQueue::runFor(300ms);
  Json s = Playback::shared().state();
  EXPECT_EQ(s["playing"], false);
  // A rate change that started playback again would have moved the position by about 0.45 s here.
  EXPECT_NEAR(num(s, "pos"), held, 0.03);

  Playback::shared().resume();
  waitFor([&](const Json& j) { return j["playing"] == true && num(j, "pos") > held + 0.05; });
  // The accepted range is 1.1 to 1.9, which excludes the speed of 1 used before the pause.
  EXPECT_NEAR(speedOver(800ms), 1.5, 0.4);
}

TEST_F(PlaybackTest, RateKeepsThePitch) {
  // The sink writes what would reach the speakers, as fast as it can.
  const fs::path out = dir_ / "heard.wav";
  Playback::setSinkForTesting("audioconvert ! audio/x-raw,format=S16LE ! wavenc ! filesink location=" +
                              out.string());
  Playback::shared().play(tone("a.wav", 2, 440).string(), 2, 0);
  // Waiting for the end lets the whole tone reach the file before it is measured.
  waitFor([](const Json& j) { return j.value("ended", false); });
  Playback::shared().stop();

  Samples heard = AudioIO::read(out, 24000);
  EXPECT_NEAR(double(heard.size()) / 24000, 1.0, 0.1);  // twice as fast
  size_t crossings = 0;
  // A sine changes sign twice per cycle, so 440 Hz over one second gives about 880 crossings.
  // Speeding up by plain resampling would give about 1760 and a result of 880 Hz.
  for (size_t i = 1; i < heard.size(); ++i) crossings += (heard[i - 1] < 0) != (heard[i] < 0);
  const double freq = double(crossings) / 2 / (double(heard.size()) / 24000);
  EXPECT_NEAR(freq, 440, 15);  // not 880
}

TEST_F(PlaybackTest, EndOfFileStopsAndIsReportedAsEnded) {
  Playback::shared().play(tone("short.wav", 0.4).string(), 1, 0);
  Json s = waitFor([](const Json& j) { return j.value("ended", false); });
  EXPECT_EQ(s["ended"], true);
  EXPECT_EQ(s["playing"], false);
  EXPECT_NEAR(num(s, "pos"), num(s, "dur"), 0.05);
  EXPECT_NEAR(num(s, "dur"), 0.4, 0.01);
  // The last 50 ms play out; the player then stays at its end.
  MainQueue::runFor(300ms);
  s = Playback::shared().state();
  EXPECT_EQ(s["ended"], true);
  EXPECT_EQ(s["playing"], false);
  EXPECT_NEAR(num(s, "pos"), num(s, "dur"), 1e-9);

  // Seeking back after the end shows the new place, still paused, until resumed.
  Playback::shared().seek(0.1);
  // The seek has to clear "ended" without starting playback; the resume below then plays the
  // remaining 0.3 s and reaches the end a second time.
  MainQueue::runFor(200ms);
  s = Playback::shared().state();
  EXPECT_EQ(s["ended"], false);
  EXPECT_EQ(s["playing"], false);
  EXPECT_NEAR(num(s, "pos"), 0.1, 0.002);
  Playback::shared().resume();
  s = waitFor([](const Json& j) { return j.value("ended", false); });
  EXPECT_EQ(s["ended"], true);
}

TEST_F(PlaybackTest, AFileThatCannotPlayShowsAsNotPlaying) {
  const fs::path garbage = dir_ / "garbage.wav";
  std::ofstream(garbage, std::ios::binary) << std::string(5000, '\x5a');
  const fs::path empty = dir_ / "empty.wav";
  std::ofstream{empty};
  const fs::path truncated = dir_ / "truncated.wav";
  std::ofstream(truncated, std::ios::binary) << "RIFF\x24\x00\x00\x00WAVEfmt ";

  for (const fs::path& p : {dir_ / "missing.wav", garbage, empty, truncated}) {
    SCOPED_TRACE(p.filename());
    // A start of 5 s is asked for, yet the failed state must report position 0. It carries
    // "ended", unlike the idle state, and the calls further down must leave it unchanged.
    Playback::shared().play(p.string(), 1, 5);
    MainQueue::runFor(500ms);
    // It says the file is what failed.
    EXPECT_EQ(toJson(Playback::shared().state()), R"({"dur":0,"ended":false,"failed":"file","playing":false,"pos":0})");
    Playback::shared().resume();
    Playback::shared().setRate(2);
    Playback::shared().seek(1);
    MainQueue::runFor(100ms);
    EXPECT_EQ(toJson(Playback::shared().state()), R"({"dur":0,"ended":false,"failed":"file","playing":false,"pos":0})");
  }
  // A good file afterwards plays normally.
  Playback::shared().play(tone("a.wav", 1).string(), 1, 0);
  Json s = waitFor([](const Json& j) { return j["playing"] == true; });
  EXPECT_EQ(s["playing"], true);
}

TEST_F(PlaybackTest, ASoundOutputThatCannotOpenIsToldApartFromTheFile) {
  const fs::path good = tone("a.wav", 1);
  // Outputs that cannot be opened: a sink element that fails, and a chain whose sink does.
  for (const std::string& sink : {"filesink location=" + (dir_ / "no-folder" / "out.raw").string(),
                                  "audioconvert ! wavenc ! filesink location=" + (dir_ / "no-folder" / "out.wav").string()}) {
    SCOPED_TRACE(sink);
    Playback::setSinkForTesting(sink);
    Playback::shared().play(good.string(), 1, 0);
    const Json s = waitFor([](const Json& j) { return j.contains("failed"); });
    // The default text turns a timeout into a failed comparison instead of an exception.
    EXPECT_EQ(s.value("failed", ""), "output");
    EXPECT_EQ(s["playing"], false);
  }
  // The output back: the same file plays, and says nothing of a failure.
  Playback::setSinkForTesting("fakesink sync=true");
  Playback::shared().play(good.string(), 1, 0);
  const Json s = waitFor([](const Json& j) { return j["playing"] == true; });
  EXPECT_FALSE(s.contains("failed"));
}

}  // namespace
}  // namespace ov
