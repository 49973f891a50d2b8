// The alignment tracker, the end cut, the raised-cosine join and the pause shortening of
// a synth take, on small hand-made rows and signals.
#include "serve_pieces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace ovserve;

namespace {

std::vector<float> one_hot(int n, int at, float v = 1.0f) {
    std::vector<float> row(size_t(n), 0.0f);
    row[size_t(at)] = v;
    return row;
}

constexpr int kRate = 24000;
constexpr size_t kFrame = kRate / 100;

// Frames of a loud tone or of a quiet level, 10 ms each.
void add_frames(std::vector<float> & pcm, size_t frames, bool loud, float quiet_level = 0.0f) {
    for (size_t i = 0; i < frames * kFrame; ++i)
        pcm.push_back(loud ? float(0.5 * std::sin(0.07 * double(pcm.size()))) : quiet_level);
}

}  // namespace

TEST(ServeAlign, StartFindsTheLastReadableTokens) {
    const struct {
        std::vector<uint8_t> marks;
        int non_mark, last3, last5;
        bool complete;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, 8, 5, 3, false},
        {{0, 1, 0, 1, 0, 0}, 4, 2, 0, false},
        {{0, 0, 0, 0}, 4, 1, 0, false},
        {{0, 0, 0}, 3, 0, 0, true},     // one token between start and stop: read at once
        {{0, 0, 1, 0}, 3, 0, 0, true},  // a vowel mark is not readable
    };
    for (const auto & c : cases) {
        align_check a;
        a.start(c.marks);
        EXPECT_EQ(a.non_mark, c.non_mark);
        EXPECT_EQ(a.last3_from, c.last3);
        EXPECT_EQ(a.last5_from, c.last5);
        EXPECT_EQ(a.complete, c.complete);
        EXPECT_EQ(a.complete_frame, c.complete ? 0 : -1);
        EXPECT_EQ(a.prefix.back(), c.non_mark);
    }
}

TEST(ServeAlign, ReadingPositionFollowsSmallStepsAndIgnoresJumps) {
    align_check a;
    a.start(std::vector<uint8_t>(12, 0));
    for (int f = 0; f < 9; ++f) a.update(one_hot(12, 1));
    EXPECT_EQ(a.pos, 1);
    a.update(one_hot(12, 9));  // eight tokens ahead: too far
    EXPECT_EQ(a.peak, 9);
    EXPECT_EQ(a.pos, 1);
    a.update(one_hot(12, 7));  // six ahead: accepted
    EXPECT_EQ(a.pos, 7);
    EXPECT_FALSE(a.complete);
    EXPECT_EQ(a.frame, 12);
    // Attention beyond the current frame does not count.
    align_check b;
    b.start(std::vector<uint8_t>(12, 0));
    b.update(one_hot(12, 5));
    EXPECT_EQ(b.peak, 0);
}

TEST(ServeAlign, AfterCompletionTheTrackerRaisesItsStops) {
    const auto completed = [] {
        align_check a;
        a.start(std::vector<uint8_t>(8, 0));  // last 3 from 5, last 5 from 3
        for (int k = 1; k <= 5; ++k) a.update(one_hot(8, k));
        return a;
    };
    align_check a = completed();
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.complete_frame, 5);

    // a long tail: one of the last three tokens gathers a mass of 5
    for (int i = 0; i < 4; ++i) a.update(one_hot(8, 5));
    EXPECT_FALSE(a.long_tail);
    a.update(one_hot(8, 5));
    EXPECT_TRUE(a.long_tail);
    EXPECT_FALSE(a.read_again);

    // a re-read: the early text gathers more than 5
    align_check b = completed();
    for (int i = 0; i < 5; ++i) b.update(one_hot(8, 0));
    EXPECT_FALSE(b.read_again);
    EXPECT_EQ(b.pos, 5);  // jumping back five readable tokens is ignored
    b.update(one_hot(8, 0));
    EXPECT_TRUE(b.read_again);

    // one second after the end
    align_check c = completed();
    const std::vector<float> spread(8, 0.1f);
    for (int i = 0; i < 24; ++i) c.update(spread);
    EXPECT_FALSE(c.past_end);
    c.update(spread);
    EXPECT_TRUE(c.past_end);
    EXPECT_FALSE(c.long_tail);
    EXPECT_FALSE(c.read_again);
}

TEST(ServeJoin, RaisedCosineCrossfade) {
    const struct {
        std::vector<float> dst, src;
        int ms;
        std::vector<float> out;
    } cases[] = {
        {{1, 1, 1, 1}, {0, 0, 0}, 2, {1, 1, 0.75f, 0.25f, 0}},
        {{1, 1, 1, 1}, {0, 0, 0}, 0, {1, 1, 1, 1, 0, 0, 0}},
        {{1, 1, 1}, {0}, 10, {1, 1, 0.5f}},  // no longer than the piece
        {{}, {2, 3}, 30, {2, 3}},
        {{1, 2}, {}, 30, {1, 2}},
    };
    for (const auto & c : cases) {
        std::vector<float> d = c.dst;
        append_pcm_crossfade(d, c.src, 1000, c.ms);
        ASSERT_EQ(d.size(), c.out.size());
        for (size_t i = 0; i < d.size(); ++i) EXPECT_NEAR(d[i], c.out[i], 1e-6) << i;
    }
}

TEST(ServeEndCut, NoiseAfterTheSilenceIsCut) {
    std::vector<float> pcm;
    add_frames(pcm, 50, true);
    add_frames(pcm, 30, false, 0.001f);
    add_frames(pcm, 20, true);
    const std::vector<float> before = pcm;
    EXPECT_EQ(end_cut(pcm, kRate, 0), 100 * kFrame - 65 * kFrame);
    ASSERT_EQ(pcm.size(), 65 * kFrame);  // 150 ms of the 200 ms silence kept
    EXPECT_FLOAT_EQ(pcm[65 * kFrame - kFrame], 0.001f);
    EXPECT_FLOAT_EQ(pcm[65 * kFrame - 1], 0.001f / float(kFrame));
    EXPECT_EQ(pcm[10], before[10]);
}

TEST(ServeEndCut, CasesThatCutNothing) {
    std::vector<float> silent_end;
    add_frames(silent_end, 50, true);
    add_frames(silent_end, 50, false);
    std::vector<float> noisy;
    add_frames(noisy, 50, true);
    add_frames(noisy, 30, false);
    add_frames(noisy, 20, true);
    std::vector<float> short_piece;
    add_frames(short_piece, 29, true);
    const struct {
        std::vector<float> pcm;
        int end_frame;
    } cases[] = {
        {silent_end, 0},   // the piece simply ends in silence
        {noisy, 30},       // 160 ms after the text lies past the audio
        {noisy, 12},       // less than 200 ms of the silence lies after the search start
        {short_piece, 0},  // fewer than 30 frames
    };
    for (const auto & c : cases) {
        std::vector<float> pcm = c.pcm;
        EXPECT_EQ(end_cut(pcm, kRate, c.end_frame), 0u);
        EXPECT_EQ(pcm, c.pcm);
    }
}

TEST(ServePauses, LongPausesBecome450Ms) {
    const struct {
        size_t pause_frames, kept_frames;
    } cases[] = {{100, 45}, {46, 45}, {45, 45}, {10, 10}};
    for (const auto & c : cases) {
        std::vector<float> take;
        add_frames(take, 30, true);
        for (size_t i = 0; i < c.pause_frames * kFrame; ++i) take.push_back(1e-5f * float(i % 100));
        add_frames(take, 30, true);
        take.push_back(0.25f);  // a part frame at the end stays
        const std::vector<float> before = take;
        shorten_pauses(take, kRate);
        ASSERT_EQ(take.size(), (60 + c.kept_frames) * kFrame + 1) << c.pause_frames;
        EXPECT_TRUE(std::equal(take.begin(), take.begin() + 30 * kFrame, before.begin()));
        EXPECT_TRUE(std::equal(take.end() - std::ptrdiff_t(30 * kFrame + 1), take.end(),
                               before.end() - std::ptrdiff_t(30 * kFrame + 1)));
        if (c.pause_frames <= 45) continue;
        // the pause keeps its first 220 ms (less the crossfade) and its last 230 ms
        const size_t q = 30 + c.pause_frames, cf = kRate / 200;
        EXPECT_EQ(take[52 * kFrame - cf - 1], before[52 * kFrame - cf - 1]);
        for (size_t j = 0; j < 23 * kFrame; ++j)
            ASSERT_EQ(take[(30 + 22) * kFrame + j], before[(q - 23) * kFrame + j]) << j;
        EXPECT_NEAR(take[52 * kFrame - cf], before[52 * kFrame - cf], 2e-5);  // the fade starts on the head
    }
}

TEST(ServePauses, SilenceAtTheEdgesAndQuietTakesStay) {
    std::vector<float> edged;
    add_frames(edged, 60, false);
    add_frames(edged, 20, true);
    add_frames(edged, 60, false);
    std::vector<float> quiet;
    add_frames(quiet, 50, false);
    std::vector<float> tiny;
    add_frames(tiny, 20, true);
    for (const auto & t : {edged, quiet, tiny}) {
        std::vector<float> take = t;
        shorten_pauses(take, kRate);
        EXPECT_EQ(take, t);
    }
}
