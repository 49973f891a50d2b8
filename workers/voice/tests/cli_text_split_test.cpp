// Cutting a long text into segments for the speech-token model.
#include "cli_text_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// want lists the segments in order, without the white space at a cut.
struct split_case {
    const char * what;
    std::string text;
    int max_chars;
    std::vector<std::string> want;
};

TEST(SplitTextForTts, CasesFromTheRules) {
    const std::string s400(400, 'x');
    // The expected cuts follow from the limit. With 180 and no spaces a cut falls at three
    // quarters, 135, so 400 bytes give 135, 135 and a rest of 130 that fits. With 30, the comma
    // ending the 23-byte "alpha beta gamma delta," lies past 15 and cuts. With 20, the comma after
    // "ab" lies before 10 and is ignored, so the cut falls at 15.
    const std::vector<split_case> cases = {
        {"short sentences merge up to the limit", "One two. Three four! Five six?", 180, {"One two. Three four! Five six?"}},
        {"a limit smaller than any two sentences keeps each alone, without its space", "One two. Three four! Five six?",
         12, {"One two.", "Three four!", "Five six?"}},
        {"a period not followed by white space ends nothing", "Pi is 3.14 and a.b is a name. Next one.", 30,
         {"Pi is 3.14 and a.b is a name.", "Next one."}},
        {"white-space runs after the end mark stay with the sentence", "Hi there.  \n Go on.", 14, {"Hi there.", "Go on."}},
        {"a clause mark past half the limit cuts a long sentence",
         "alpha beta gamma delta, epsilon zeta eta theta iota kappa", 30,
         {"alpha beta gamma delta,", "epsilon zeta eta theta iota", "kappa"}},
        {"a clause mark before half the limit does not cut", "ab, cdefghijklmnopqrstuvwxyz", 20,
         {"ab, cdefghijklm", "nopqrstuvwxyz"}},
        {"a piece at the limit is cut after its last space from three quarters on",
         "aaaaaaaaaaaaaaa bbbb ccccccccc", 20, {"aaaaaaaaaaaaaaa", "bbbb ccccccccc"}},
        {"400 bytes without spaces are cut every 135 bytes", s400, 180,
         {s400.substr(0, 135), s400.substr(135, 135), s400.substr(270)}},
        {"only white space comes back unchanged", " \t\n ", 180, {" \t\n "}},
        {"a limit below 1 keeps the text whole", "One. Two.", 0, {"One. Two."}},
        {"empty text is one empty segment", "", 180, {""}},
    };
    for (const auto & c : cases) EXPECT_EQ(split_text_for_tts(c.text, c.max_chars), c.want) << c.what;
}

// The cut-backwards rule: a space before three quarters of the limit is not used, and a cut
// that would not pass half the limit takes the whole piece.
TEST(SplitTextForTts, LongSentenceCutsStayWithinTheLimit) {
    // Numbered words make a lost, repeated or swapped word visible in the joined text.
    std::string text;
    for (int i = 0; i < 40; ++i) text += "word" + std::to_string(i) + " ";
    text += "end";
    // At 8 a segment holds at most one whole word, as "word0 word1" already takes 11 bytes; at 180
    // it holds many.
    for (int limit : {8, 20, 33, 180}) {
        const auto segs = split_text_for_tts(text, limit);
        std::string joined;
        for (const auto & s : segs) {
            EXPECT_LE(s.size(), size_t(limit)) << limit << ": " << s;
            EXPECT_FALSE(s.empty());
            joined += s;
        }
        // Cuts drop the spaces around them, so both sides are compared with their spaces removed.
        // This proves that content and order survive, not where the cuts fall.
        std::string squeezed;
        for (char c : text)
            if (c != ' ') squeezed += c;
        std::string got;
        for (char c : joined)
            if (c != ' ') got += c;
        EXPECT_EQ(got, squeezed) << "no text is lost at limit " << limit;
    }
}

}  // namespace
