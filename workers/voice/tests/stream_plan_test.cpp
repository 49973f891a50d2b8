// The model-free pieces of streamed synthesis: chunk plans, gaps, the 16-bit conversion,
// and cutting live input into sentences.
#include "stream_plan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <csignal>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct plan_case {
    int32_t total, chunk, first;
    std::vector<int32_t> want;
};

TEST(StreamChunkPlan, CasesFromTheRules) {
    const std::vector<plan_case> cases = {
        {33, 25, 0, {0, 25, 33}},          // the 8-token tail is not shorter than min_tail 8
        {31, 25, 0, {0, 31}},              // a 6-token tail merges into one chunk
        {33, 25, 12, {0, 12, 33}},         // first chunk of 12; tail of 21
        {40, 25, 12, {0, 12, 40}},         // 12, 37, then a 3-token tail that merges
        {15, 10, 0, {0, 15}},              // c = 10: min_tail 6, a 5-token tail merges...
        {16, 10, 0, {0, 10, 16}},          // ...a 6-token one stays
        {39, 30, 0, {0, 39}},              // c = 30: min_tail 10, a 9-token tail merges
        {40, 30, 0, {0, 30, 40}},
        {3, 25, 0, {0, 3}},                // shorter than one chunk
        {0, 25, 0, {}},
        {16, 5, 0, {0, 5, 10, 16}},
        {16, 2, 1, {0, 5, 7, 9, 11, 13, 16}},  // first chunks within the decoder's look-ahead join the next
    };
    for (const auto & c : cases) {
        EXPECT_EQ(stream_chunk_plan(c.total, c.chunk, c.first), c.want)
            << "total " << c.total << " chunk " << c.chunk << " first " << c.first;
    }
}

TEST(StreamChunkPlan, EveryPlanCoversTheSegmentAndGivesTheFirstChunkAudio) {
    for (int32_t total = 1; total <= 60; ++total)
        for (int32_t chunk = 1; chunk <= 30; chunk += 3)
            for (int32_t first : {0, 1, 2, 3, 4, 12}) {
                const auto b = stream_chunk_plan(total, chunk, first);
                ASSERT_GE(b.size(), 2u);
                EXPECT_EQ(b.front(), 0);
                EXPECT_EQ(b.back(), total);
                for (size_t k = 1; k < b.size(); ++k) EXPECT_LT(b[k - 1], b[k]);
                if (b.size() > 2) {
                    EXPECT_GT(b[1], 3) << total << "/" << chunk << "/" << first;
                }
            }
}

TEST(StreamGap, MillisecondsBetweenSegments) {
    const std::vector<std::pair<int32_t, int32_t>> cases = {{30, 150}, {75, 150}, {76, 152}, {100, 200}, {0, 0}, {-5, 0}};
    for (const auto & [fade, gap] : cases) EXPECT_EQ(stream_gap_ms(fade), gap) << fade;
    EXPECT_EQ(int64_t(stream_gap_ms(30)) * kStreamSampleRate / 1000, 3600);
}

TEST(PcmToS16le, RoundsClampsAndWritesLittleEndian) {
    const std::vector<float> in = {0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.5f, 1.0f / 32767.0f * 1.5f};
    const std::vector<int16_t> want = {0, 32767, -32767, 32767, -32768, 16384, -16384, 2};
    const std::vector<uint8_t> b = pcm_to_s16le(in);
    ASSERT_EQ(b.size(), 2 * in.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(int16_t(uint16_t(b[2 * i] | b[2 * i + 1] << 8)), want[i]) << i;
}

// A reader that has gone shows as a failed emit, not a killed process.
TEST(PcmToS16le, EmitToAClosedPipeFails) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const auto old = std::signal(SIGPIPE, SIG_IGN);
    std::FILE * f = ::fdopen(fds[1], "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(stream_emit_pcm(f, std::vector<float>(100, 0.1f)));
    std::fclose(f);
    std::signal(SIGPIPE, old);
}

struct cut_case {
    const char * what;
    std::string pending;
    bool flush;
    live_cut_rules rules;
    bool cut;
    std::string out, rest;
};

TEST(TakeLiveSentence, CasesFromTheRules) {
    const live_cut_rules plain{false, 180, 4096}, lines{true, 180, 4096}, w5{false, 5, 4096}, w0{false, 0, 4096};
    const std::string long_text(361, 'a');
    const std::vector<cut_case> cases = {
        {"empty", "", true, plain, false, "", ""},
        {"end mark then space", "Hello there. How", false, plain, true, "Hello there. ", "How"},
        {"end mark as the last byte", "Hello there!", false, plain, true, "Hello there!", ""},
        {"end mark before an upper-case letter", "One.Two", false, plain, true, "One.", "Two"},
        {"a period between digits", "pi is 3.14 ok", false, plain, false, "", "pi is 3.14 ok"},
        {"a line feed and the white space after it", "one\n  two", false, plain, true, "one\n  ", "two"},
        {"no boundary, short: wait", "no end yet", false, plain, false, "", "no end yet"},
        {"no boundary with flush: all of it", "no end yet", true, plain, true, "no end yet", ""},
        {"no boundary, longer than twice w: w bytes", "abcdefghijk", false, w5, true, "abcde", "fghijk"},
        {"no boundary, exactly twice w: wait", "abcdefghij", false, w5, false, "", "abcdefghij"},
        {"w = 0 waits for a boundary", "abcdefghijk", false, w0, false, "", "abcdefghijk"},
        {"line mode: only line feeds cut", "One. Two\nThree", false, lines, true, "One. Two\n", "Three"},
        {"line mode without a line feed", "One. Two", false, lines, false, "", "One. Two"},
        {"no boundary, 361 bytes over w 180", long_text, false, plain, true, long_text.substr(0, 180),
         long_text.substr(180)},
    };
    for (const auto & c : cases) {
        std::string pending = c.pending, out;
        EXPECT_EQ(take_live_sentence(pending, out, c.flush, c.rules), c.cut) << c.what;
        if (c.cut) {
            EXPECT_EQ(out, c.out) << c.what;
        }
        EXPECT_EQ(pending, c.rest) << c.what;
    }
}

// Without a length limit, text that never ends a sentence is still spoken once it grows
// past the bound, cut on a character boundary.
TEST(TakeLiveSentence, PendingTextWithoutBoundaryIsBounded) {
    const live_cut_rules rules{false, 0, 10};
    std::string pending = "abcdefghi\xC3\xA9xyz", out;  // é straddles byte 10
    ASSERT_TRUE(take_live_sentence(pending, out, false, rules));
    EXPECT_EQ(out, "abcdefghi");
    EXPECT_EQ(pending, "\xC3\xA9xyz");
    pending = "0123456789";
    EXPECT_FALSE(take_live_sentence(pending, out, false, rules));
}

TEST(LiveDisplay, LongTextsAreShortenedAndWordlessOnesSkipped) {
    EXPECT_EQ(live_display_text(std::string(80, 'a')), std::string(80, 'a'));
    EXPECT_EQ(live_display_text(std::string(81, 'a')), std::string(77, 'a') + "...");
    EXPECT_FALSE(has_word_characters(" ... !? -"));
    EXPECT_TRUE(has_word_characters("... 7"));
    EXPECT_TRUE(has_word_characters("\xC3\xA9"));
}

}  // namespace
