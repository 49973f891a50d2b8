// The clip, frame rate and count, caption timing and level track of a video export.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "video_timing.h"

namespace ov::publishing::video {
namespace {

constexpr double R = 44100;

TEST(VideoTiming, ClipRangeClampsAndRefusesEmptyClips) {
  struct Case {
    double from, to;
    std::size_t count;
    bool empty;
    std::size_t s0, s1;
  };
  const std::size_t ten = 10 * 44100;
  const Case cases[] = {
      {0, 0, ten, false, 0, ten},                     // whole chapter
      {2, 0, ten, false, 88200, ten},                 // clipTo 0: to the end
      {2, 1, ten, false, 88200, ten},                 // clipTo not above clipFrom: to the end
      {-5, 3, ten, false, 0, 132300},                 // negative start counts from the beginning
      {1.5, 4, ten, false, 66150, 176400},            // an inner clip
      {3, 1e300, ten, false, 132300, ten},            // huge end clamped, no overflow
      {10, 0, ten, true, 0, 0},                       // start at the very end
      {1e300, 0, ten, true, 0, 0},                    // start far beyond the end
      {std::numeric_limits<double>::infinity(), 0, ten, true, 0, 0},
      {0, 0, 0, true, 0, 0},                          // no audio at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " .. " << c.to);
    const auto range = clipRange(c.from, c.to, c.count, R);
    ASSERT_EQ(!range, c.empty);
    if (range) {
      EXPECT_EQ(range->s0, c.s0);
      EXPECT_EQ(range->s1, c.s1);
    }
  }
}

TEST(VideoTiming, FrameRateAndCountFollowTheClipLength) {
  EXPECT_EQ(frameRate(240), 30);
  EXPECT_EQ(frameRate(240.01), 24);
  EXPECT_EQ(frameCount(10, 30), 301);
  EXPECT_EQ(frameCount(2.999, 30), 90);
  EXPECT_EQ(frameCount(600, 24), 14401);
}

Json line(Json item, double b, double e, const char* text, Json words = Json::array()) {
  return Json{{"item", std::move(item)}, {"b", b}, {"e", e}, {"text", text}, {"words", std::move(words)}};
}

TEST(VideoTiming, CaptionLinesWithoutAValidTakeAreLeftOut) {
  const std::vector<double> marks = {0.5, 3.0};
  Json lines = Json::array();
  for (Json item : {Json(), Json(-1), Json(2), Json(1.5), Json("1"), Json(1)}) lines.push_back(line(item, 0, 1, "x"));
  lines.push_back(Json{{"b", 0}});  // no item at all
  const auto caps = captions(lines, marks, 0, 30, 1);
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_DOUBLE_EQ(caps[0].start, 3.0);
}

TEST(VideoTiming, CaptionTimesFollowMarksSpeedRateAndClipStart) {
  // Take 1 starts at 4 s in the chapter, the clip at 1 s; book speed 2 and take rate 0.5
  // cancel out, so the take's own seconds are clip seconds shifted by 3.
  const std::vector<double> marks = {0, 4};
  Json words = Json::array({Json::array({"one", 0.5, 1.0}), Json::array({"two", 1.0}),  // too short
                            Json::array({3, 1.0, 2.0}),                                 // not a word
                            Json::array({"three", 1.2, 2.0})});
  Json l = line(1, 0.5, 2, "one three", words);
  l["rate"] = 0.5;
  const auto caps = captions(Json::array({l}), marks, 1, 30, 2);
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_DOUBLE_EQ(caps[0].start, 3.5);
  EXPECT_DOUBLE_EQ(caps[0].end, 5.0 + 0.35);
  EXPECT_EQ(caps[0].text, "one three");
  ASSERT_EQ(caps[0].words.size(), 2u);
  EXPECT_EQ(caps[0].words[1].word, "three");
  EXPECT_DOUBLE_EQ(caps[0].words[1].start, 4.2);
  EXPECT_DOUBLE_EQ(caps[0].words[1].end, 5.0);

  // A rate below 0.25 counts as 0.25, and so does a book speed below it.
  l["rate"] = 0.1;
  const auto slow = captions(Json::array({l}), marks, 0, 30, 0.1f);
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_DOUBLE_EQ(slow[0].start, 4 + 0.5 * 16);
}

TEST(VideoTiming, CaptionsOutsideTheClipAreDropped) {
  const std::vector<double> marks = {10};
  struct Case {
    double b, e;
    bool kept;
  };
  // Clip from 5 s, 10 s long: the take starts at clip time 5.
  const Case cases[] = {{-6, -5, false}, {-6, -4.999, true}, {5, 6, false}, {4.999, 6, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.b << " .. " << c.e);
    EXPECT_EQ(captions(Json::array({line(0, c.b, c.e, "x")}), marks, 5, 10, 1).size(), c.kept ? 1u : 0u);
  }
}

TEST(VideoTiming, ShortGapsJoinAndOverlapsAreCut) {
  const std::vector<double> marks = {0};
  // Sorted by start, equal starts in their given order.
  const Json lines = Json::array({line(0, 6, 7, "d"), line(0, 0, 1, "a"), line(0, 1.5, 2, "b"),
                                  line(0, 2.2, 4, "c"), line(0, 6, 6.5, "e")});
  const auto caps = captions(lines, marks, 0, 30, 1);
  ASSERT_EQ(caps.size(), 5u);
  const char* order[] = {"a", "b", "c", "d", "e"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(caps[i].text, order[i]);
  EXPECT_DOUBLE_EQ(caps[0].end, 1.5);   // 0.15 s gap after the tail: joined
  EXPECT_DOUBLE_EQ(caps[1].end, 2.2);   // overlap with its tail: cut
  EXPECT_DOUBLE_EQ(caps[2].end, 4.35);  // 1.65 s gap: keeps its end
  EXPECT_DOUBLE_EQ(caps[3].end, 6);     // same start as the next: ends where it starts
  EXPECT_DOUBLE_EQ(caps[4].end, 6.85);  // the last keeps its end
}

TEST(VideoTiming, LevelsArePeaksOfFiftiethsOfASecond) {
  std::vector<float> clip(882 * 3 + 10, 0.0f);
  clip[882 + 5] = -0.2f;   // window 1: 0.44
  clip[2 * 882] = 0.5f;    // window 2: clipped to 1
  clip.back() = 0.1f;      // a short last window of its own
  const auto lv = levels(clip.data(), clip.size(), R);
  ASSERT_EQ(lv.size(), 4u);
  EXPECT_FLOAT_EQ(lv[0], 0);
  EXPECT_FLOAT_EQ(lv[1], 0.44f);
  EXPECT_FLOAT_EQ(lv[2], 1);
  EXPECT_FLOAT_EQ(lv[3], 0.22f);
  EXPECT_FLOAT_EQ(levelAt(lv, 0.025), 1 * lv[1]);
  EXPECT_FLOAT_EQ(levelAt(lv, -1), lv[0]);
  EXPECT_FLOAT_EQ(levelAt(lv, 99), lv[3]);
  EXPECT_FLOAT_EQ(levelAt({}, 1), 0);
}

}  // namespace
}  // namespace ov::publishing::video
