// Text preparation of a synth request: letter counts, clean-up, the piece splitter and
// the two-halves split, as tables of worked cases.
#include "serve_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ovserve;

TEST(ServeText, LettersCountPerCodePoint) {
    const struct {
        const char * text;
        int letters;
    } cases[] = {
        {"abc", 3},
        {"a b", 2},                       // the space counts nothing
        {"1,2\t", 4},                     // digits, punctuation and other white space count one
        {"\xED\x95\x9C", 3},              // Hangul syllable
        {"\xE4\xB8\xAD\xE3\x80\x82", 4},  // ideograph 3, ideographic full stop 1
        {"\xD9\x85\xD9\x8E", 1},          // Arabic letter with a fatha
        {"\xD9\xB0", 0},                  // superscript alef
        {"\xE4\xB8", 1},                  // a sequence cut by the end of the text
        {"", 0},
    };
    for (const auto & c : cases) EXPECT_EQ(count_letters(c.text), c.letters) << c.text;
}

TEST(ServeText, PhraseEndings) {
    for (const char * yes : {"Hi.", "Hi!", "Why?", "end-", "and,", "\xE3\x80\x82", "\xD8\x9F", "\xD8\x8C", "\xD8\x9B"})
        EXPECT_TRUE(ends_phrase(yes)) << yes;
    for (const char * no : {"", "Hi", "Hi. ", "\"Hi.\"", ":"}) EXPECT_FALSE(ends_phrase(no)) << no;
}

TEST(ServeText, ReplaceAllNeverSearchesInsertedText) {
    std::string s = "aXa";
    replace_all(s, "a", "aa");
    EXPECT_EQ(s, "aaXaa");
    s = "....";
    replace_all(s, "...", ", ");
    EXPECT_EQ(s, ", .");
}

TEST(ServeText, CleanUp) {
    const struct {
        const char * in;
        const char * out;
    } cases[] = {
        {"  Hello   world  ", "Hello world."},
        {"Wait... what", "Wait,  what."},  // the space after the dots stays
        {"Wait\xE2\x80\xA6 what", "Wait,  what."},
        {"Note: this", "Note, this."},
        {"a - b", "a, b."},
        {"a\xE2\x80\x94" "b\xE2\x80\x93" "c", "a-b-c."},
        {"a ; b", "a,  b."},
        {"\xE2\x80\x9CHi\xE2\x80\x9D", "\"Hi\"."},
        {"it\xE2\x80\x99s \xE2\x80\x98ok\xE2\x80\x99", "it's 'ok'."},
        {"Why?", "Why?"},
        {"\xD9\x86\xD8\xB9\xD9\x85\xD8\x8C", "\xD9\x86\xD8\xB9\xD9\x85\xD8\x8C"},
        {"\xC2\xA0\xE3\x80\x80Hi\xE2\x80\x83\n there\t", "Hi there."},
        {" \t\n\xE3\x80\x80", ""},
    };
    for (const auto & c : cases) EXPECT_EQ(clean_text(c.in), c.out) << c.in;
}

TEST(ServeText, PieceLimitGrowsForWideScripts) {
    EXPECT_EQ(piece_limit("Hello there.", 220), 220u);
    std::string arabic;
    for (int i = 0; i < 100; ++i) arabic += "\xD8\xA8";  // 200 bytes, 100 letters
    EXPECT_EQ(piece_limit(arabic, 220), 300u);
    EXPECT_EQ(piece_limit("", 90), 90u);
    EXPECT_EQ(piece_limit("", -5), 0u);
}

TEST(ServeText, SplitterCases) {
    const struct {
        const char * text;
        size_t limit;
        std::vector<std::string> pieces;
    } cases[] = {
        {"One. Two three four.", 220, {"One. Two three four."}},
        // a full stop inside a number is no sentence end
        {"Pi is 3.14 ok. Yes sir.", 15, {"Pi is 3.14 ok.", "Yes sir."}},
        // ideographic full stops end sentences without a following space
        {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82\xE5\x86\x8D\xE8\xA7\x81\xE3\x80\x82", 9,
         {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", "\xE5\x86\x8D\xE8\xA7\x81\xE3\x80\x82"}},
        // a cut of fewer than three letters joins the piece before it
        {"Hello world. No", 14, {"Hello world. No"}},
        // a long sentence breaks after a clause mark past half the limit
        {"aaaa aaaa aaaa, bbbb bbbb bbbb cccc.", 20, {"aaaa aaaa aaaa,", "bbbb bbbb bbbb cccc."}},
        {"Stay whole. Even so.", 0, {"Stay whole. Even so."}},
    };
    for (const auto & c : cases) EXPECT_EQ(split_pieces(c.text, c.limit), c.pieces) << c.text;
}

TEST(ServeText, LongSentenceIsCutAtLateSpacesAndJoinedWithCommas) {
    std::string text;
    for (int i = 0; i < 120; ++i) text += (i ? " " : "") + std::string("abcd");
    text += ".";
    const std::vector<std::string> pieces = split_pieces(text, 220);
    ASSERT_GE(pieces.size(), 3u);
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LE(pieces[i].size(), 220u);
        EXPECT_TRUE(ends_phrase(pieces[i])) << i;
        std::string p = pieces[i];
        if (i + 1 < pieces.size()) {
            EXPECT_GT(p.size(), 165u);
            ASSERT_EQ(p.back(), ',');
            p.pop_back();
        }
        joined += (i ? " " : "") + p;
    }
    EXPECT_EQ(joined, text);
}

TEST(ServeText, HalvesSplitNearTheMiddle) {
    const struct {
        const char * piece;
        bool ok;
        const char * first;
        const char * second;
    } cases[] = {
        {"one two three four", true, "one two", "three four"},
        {"alpha beta gamma delta", true, "alpha beta,", "gamma delta"},  // both halves long: a comma joins them
        {"aaaaaaa, bbbbbbbbb cccccc", true, "aaaaaaa,", "bbbbbbbbb cccccc"},  // a space after a comma weighs half
        {"x\xD8\x8C yyyyyyyyyyyy zzzz", true, "x\xD8\x8C", "yyyyyyyyyyyy zzzz"},  // also after an Arabic comma
        {"abcdef", false, "", ""},
        {" abc", false, "", ""},
        {"ab", false, "", ""},
    };
    for (const auto & c : cases) {
        std::string a, b;
        EXPECT_EQ(split_in_halves(c.piece, a, b), c.ok) << c.piece;
        if (!c.ok) continue;
        EXPECT_EQ(a, c.first) << c.piece;
        EXPECT_EQ(b, c.second) << c.piece;
    }
}
