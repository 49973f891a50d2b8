/*
 * Pins how text turns into token ids and back, using a small fixture vocabulary in which
 * expectations are written as token texts and mapped to ids. The encode cases cover the whole
 * path: language tag, lowering, decomposition, splitting into words and merging. The decode tests
 * go the other way, both for whole id lists and one id at a time. The remaining tests call the
 * text helpers directly, so a failure there can explain one in the encode table.
 */
#include "mtl_text.h"
#include "mtl_tokenizer.h"
#include "mtl_unicode_tables.h"

#include "tokenizer_fixtures.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace zov_uri::chatterbox::detail;

namespace {

class MtlTokenizerEncode : public ::testing::Test {
protected:
    // A fatal failure here makes the test body be skipped, so no test runs on an unloaded
    // tokenizer. Each test gets its own fixture object and loads anew.
    void SetUp() override { ASSERT_TRUE(tok.load_from_json(vocab.json())); }
    tiny_bpe_vocab vocab = tiny_mtl_vocab();
    mtl_tokenizer tok;
};

struct encode_case {
    const char * what;
    // Non-ASCII text is written as hex byte escapes. A literal is broken before a letter that is
    // also a hex digit, as in "\xC3\x89" "cole", because the escape would otherwise swallow the c.
    std::string text;
    // Empty means no language: no tag is put in front and no language check fails.
    std::string lang;
    std::vector<std::string> tokens;  // expected, as token texts of the fixture
};

TEST_F(MtlTokenizerEncode, WorkedExamples) {
    // The rows fix the order of steps. Lowering comes before added tokens are matched, so "[STOP]"
    // falls apart while "[en]" is still found; spaces become "[SPACE]" after lowering, so that
    // mark survives. Decomposition then explains the Hangul row: U+D55C is 10588 past U+AC00, and
    // 10588 = 18 * 588 + 4 gives lead U+1112, vowel U+1161 and tail U+11AB. Korean text is trimmed
    // at both ends, whereas under English the ideographic space becomes a space mark.
    const std::vector<encode_case> cases = {
        {"empty text, tag only", "", "en", {"[en]"}},
        {"empty text, no language", "", "", {}},
        {"no tag without a language", "Hello", "", {"hello"}},
        {"english words and the space mark", "Hello World", "en", {"[en]", "hello", "[SPACE]", "world"}},
        {"punctuation is a word of its own", "Hi, there!", "en", {"[en]", "hi", ",", "[SPACE]", "there", "!"}},
        {"tab and line feed only separate", "hi\tthere\nhi", "en", {"[en]", "hi", "there", "hi"}},
        {"leading spaces are marked", "  hi", "en", {"[en]", "[SPACE]", "[SPACE]", "hi"}},
        {"a literal stop token is lowered away", "[STOP]", "en", {"[en]", "[UNK]", "s", "t", "o", "p", "[UNK]"}},
        {"an added token inside a word splits it", "hi[en]hi", "", {"hi", "[en]", "hi"}},
        {"bracketed capitals are lowered and match nothing", "hi[PAD]", "", {"hi", "[UNK]", "p", "a", "d", "[UNK]"}},
        {"no merge rule: one id per character", "xyz", "en", {"[en]", "x", "y", "z"}},
        {"equal pairs merge leftmost first", "lll", "en", {"[en]", "ll", "l"}},
        {"accented capital decomposes into one word", "\xC3\x89" "cole", "fr",
         {"[fr]", "e", "\xCC\x81", "c", "o", "l", "e"}},
        {"ligature fi", "\xEF\xAC\x81", "fr", {"[fr]", "f", "i"}},
        {"full-width capital A", "\xEF\xBC\xA1", "es", {"[es]", "a"}},
        {"dotted capital I", "\xC4\xB0", "tr", {"[tr]", "i", "\xCC\x87"}},
        {"german umlaut and sharp s", "\xC3\x84\xC3\x9F", "de", {"[de]", "a", "\xCC\x88", "\xC3\x9F"}},
        {"greek capitals, final sigma as medial", "\xCE\x9B\xCE\x91\xCE\xA3", "el",
         {"[el]", "\xCE\xBB", "\xCE\xB1", "\xCF\x83"}},
        {"arabic hamza on alef decomposes", "\xD8\xA3", "ar", {"[ar]", "\xD8\xA7", "\xD9\x94"}},
        {"arabic shadda then fatha reorders", "\xD8\xA8\xD9\x91\xD9\x8E", "ar",
         {"[ar]", "\xD8\xA8", "\xD9\x8E", "\xD9\x91"}},
        {"arabic word merges, arabic comma is punctuation",
         "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85\xD8\x8C \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", "ar",
         {"[ar]", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", "\xD8\x8C", "[SPACE]", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"}},
        {"korean syllables split into jamo, trimmed", "\xE3\x80\x80\xED\x95\x9C\xEA\xB5\xAD ", "ko",
         {"[ko]", "\xE1\x84\x92", "\xE1\x85\xA1", "\xE1\x86\xAB", "\xE1\x84\x80", "\xE1\x85\xAE", "\xE1\x86\xA8"}},
        {"korean syllable under english keeps its spaces", "\xE3\x80\x80\xED\x95\x9C", "en",
         {"[en]", "[SPACE]", "\xE1\x84\x92", "\xE1\x85\xA1", "\xE1\x86\xAB"}},
        {"a bad byte joins punctuation", "a\xFF!?", "en", {"[en]", "a", "[UNK]", "!", "?"}},
        {"a bad byte never joins letters", "\xFF" "a", "en", {"[en]", "[UNK]", "a"}},
        {"digits and underscore are word characters", "a_1", "sv", {"[sv]", "a", "_", "1"}},
    };
    for (const auto & c : cases) EXPECT_EQ(tok.encode(c.text, c.lang), vocab.ids(c.tokens)) << c.what;
}

// Both inputs hold the letters of a valid merge with something between them, so a result
// containing "hi" would mean that words were joined after splitting.
TEST_F(MtlTokenizerEncode, MergesStayInsideOneWord) {
    // "h" "i" merge inside a word, but not across a bad byte (punctuation class) or a
    // class change.
    EXPECT_EQ(tok.encode("h\xFFi", ""), vocab.ids({"h", "[UNK]", "i"}));
    EXPECT_EQ(tok.encode("h-i", ""), vocab.ids({"h", "-", "i"}));
}

// Two kinds of refusal have different texts: languages that are known but need outside
// preprocessing, and codes that are not known at all. Callers may show these texts, so they are
// compared whole.
TEST_F(MtlTokenizerEncode, RefusedLanguagesThrowTheirText) {
    for (const char * code : {"ja", "he", "ru", "zh", "hi"}) {
        try {
            tok.encode("x", code);
            // Reached only when encode returns normally. It is a non-fatal failure, so the
            // remaining codes are still tried.
            ADD_FAILURE() << code;
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("mtl_tokenizer: language '") + code +
                          "' requires preprocessing not included in this build (pykakasi / dicta / "
                          "russian_text_stresser / Cangjie mapping). Pre-process the text externally before passing it in.");
        }
    }
    // Codes are matched exactly: neither upper case nor a leading space is forgiven.
    for (const char * code : {"EN", "xx", " en"}) {
        try {
            tok.encode("x", code);
            ADD_FAILURE() << code;
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), std::string("mtl_tokenizer: unsupported language '") + code + "'");
        }
    }
}

TEST_F(MtlTokenizerEncode, DecodeJoinsTokenTexts) {
    struct decode_case {
        std::vector<std::string> tokens;
        std::string text;
    };
    // Token texts are joined with spaces, the start, stop, unknown and padding tokens vanish, and
    // language tags stay. A space mark between two tokens yields two spaces, not the three that a
    // separator on both sides of it would give.
    const std::vector<decode_case> cases = {
        {{"[START]", "he", "[SPACE]", "c"}, "he  c"},
        {{"hello"}, "hello"},
        {{"[SPACE]"}, " "},
        {{"[STOP]"}, ""},
        {{"[UNK]", "[PAD]", "a", "b"}, "a b"},
        {{"[en]", "hi"}, "[en] hi"},
    };
    for (const auto & c : cases) EXPECT_EQ(tok.decode(vocab.ids(c.tokens)), c.text);
    // Ids outside the table are skipped without an error or an extra separator; vocab_size() is
    // the first id past the end.
    EXPECT_EQ(tok.decode({-1, tok.vocab_size(), 1 << 30, vocab.id("a")}), "a");
}

TEST_F(MtlTokenizerEncode, SingleIdDecodingCoversTheNormalisedText) {
    // What the worker does to learn the text of each token: decode one id at a time.
    struct round_trip {
        std::string text;
        std::string lang;
        std::string normalised;
    };
    const std::vector<round_trip> cases = {
        {"Hello World, hi there!", "en", "hello world, hi there!"},
        {"\xC3\x89" "cole", "fr", "e\xCC\x81" "cole"},
        {"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 \xD8\xA3", "ar", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 \xD8\xA7\xD9\x94"},
        {"\xED\x95\x9C\xEA\xB5\xAD", "ko", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xAE\xE1\x86\xA8"},
    };
    for (const auto & c : cases) {
        const auto ids = tok.encode(c.text, c.lang);
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(tok.decode({ids[0]}), "[" + c.lang + "]");
        std::string joined;
        // Decoding single ids adds no separators, so the pieces can be glued together directly.
        // This works only while the fixture knows all characters of the text, because an unknown
        // one decodes to nothing.
        for (size_t i = 1; i < ids.size(); ++i) joined += tok.decode({ids[i]});
        EXPECT_EQ(joined, c.normalised) << c.text;
    }
}

TEST(MtlText, Utf8ReadingNeverFails) {
    struct utf8_case {
        std::string bytes;
        std::vector<uint32_t> cps;
    };
    // A broken sequence costs one byte per U+FFFD, after which reading resumes at the next byte.
    // That is why the cut-off euro sign gives two replacements and the following "a" survives.
    const std::vector<utf8_case> cases = {
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {'a', 0xE9, 0x20AC, 0x1F600}},
        {"\xC3", {0xFFFD}},                        // cut short
        {"\xE2\x82" "a", {0xFFFD, 0xFFFD, 'a'}},  // lead, then a lone continuation byte
        {"\x80\xBF\xF8\xFF", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xC0\x80", {0}},            // overlong forms are taken as they come
        {"\xED\xA0\x80", {0xD800}},   // and so are surrogates
    };
    for (const auto & c : cases) EXPECT_EQ(utf8_to_cps(c.bytes), c.cps);
    // These values sit on both sides of each change in UTF-8 length, from one byte to four, plus
    // the highest code point.
    for (uint32_t cp : {0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu})
        EXPECT_EQ(utf8_to_cps(cps_to_utf8({cp})), std::vector<uint32_t>{cp}) << cp;
}

TEST(MtlText, CanonicalReorderSortsEachMarkRunStably) {
    // a, shadda(33), fatha(30), acute(230), b, dot below(220), acute(230), dot below(220)
    std::vector<uint32_t> cps = {'a', 0x651, 0x64E, 0x301, 'b', 0x323, 0x301, 0x323};
    // Marks move only within their own run. Class 0 letters are barriers, so the acute after "a"
    // stays in front of "b", while in the second run classes 220, 230, 220 become 220, 220, 230.
    canonical_reorder(cps);
    EXPECT_EQ(cps, (std::vector<uint32_t>{'a', 0x64E, 0x651, 0x301, 'b', 0x323, 0x323, 0x301}));
    // Class 0 means the character is not reordered; U+02FF lies directly below the first combining
    // mark.
    EXPECT_EQ(canonical_combining_class(0x2FF), 0);
    EXPECT_EQ(canonical_combining_class(0x300), 230);
    EXPECT_EQ(canonical_combining_class(0x1E94A), 7);  // the last mark of the table
}

TEST(MtlText, TablesHoldTheUnicodeDataOfTheirBlocks) {
    // Exact sizes catch a lost or added row that the sample lookups below would miss.
    EXPECT_EQ(k_mtl_lower_table_rows, 698u);
    EXPECT_EQ(k_mtl_nfkd_table_rows, 2518u);
    EXPECT_EQ(k_mtl_nfkd_data_size, 4761u);
    EXPECT_EQ(k_mtl_ccc_table_rows, 922u);
    // Both columns start from cp itself and are not chained: U+1F88 lowers to U+1F80, yet its
    // decomposition begins with the capital alpha U+0391.
    struct map_case {
        uint32_t cp;
        std::vector<uint32_t> lower;
        std::vector<uint32_t> decomposed;
    };
    const std::vector<map_case> cases = {
        {0x0130, {0x69, 0x307}, {0x49, 0x307}},
        {0x03A3, {0x3C3}, {0x3A3}},
        {0x1F88, {0x1F80}, {0x391, 0x313, 0x345}},
        {0x2160, {0x2170}, {'I'}},                // roman numeral one
        {0x24B6, {0x24D0}, {'A'}},                // circled A
        {0x0531, {0x0531}, {0x0531}},             // Armenian is not lowered
        {0xFB01, {0xFB01}, {'f', 'i'}},
        {0xFDFA, {0xFDFA}, {0x635, 0x644, 0x649, 0x20, 0x627, 0x644, 0x644, 0x647, 0x20, 0x639, 0x644, 0x64A, 0x647,
                           0x20, 0x648, 0x633, 0x644, 0x645}},
        {0x3000, {0x3000}, {0x20}},
        {0x1D400, {0x1D400}, {0x1D400}},          // mathematical letters keep their form
        {0x3250, {0x3250}, {0x3250}},             // enclosed CJK too
        {0xAC01, {0xAC01}, {0x1100, 0x1161, 0x11A8}},
    };
    for (const auto & c : cases) {
        // One vector takes both results, so each helper must overwrite what the previous call
        // left.
        std::vector<uint32_t> out;
        mtl_lower({c.cp}, out);
        EXPECT_EQ(out, c.lower) << std::hex << c.cp;
        mtl_decompose({c.cp}, out);
        EXPECT_EQ(out, c.decomposed) << std::hex << c.cp;
    }
}

TEST(MtlText, WordCharactersAndWhitespace) {
    // Combining marks such as U+0301 count as word characters; otherwise a decomposed accented
    // letter would be split into two words.
    for (uint32_t cp : {uint32_t('_'), uint32_t('7'), 0xC0u, 0xFFu, 0x301u, 0x3B1u, 0x627u, 0x1112u, 0xAC00u, 0xFF21u})
        EXPECT_TRUE(mtl_is_word_char(cp)) << std::hex << cp;
    // Several of these lie inside letter ranges and must be carved out, such as the multiplication
    // and division signs U+00D7 and U+00F7 among the Latin-1 letters. U+0530 sits directly before
    // the first Armenian capital.
    for (uint32_t cp : {uint32_t('-'), 0xD7u, 0xF7u, 0x37Eu, 0x60Cu, 0x61Fu, 0x66Au, 0xFF01u, 0xFFFDu, 0x1F600u, 0x530u})
        EXPECT_FALSE(mtl_is_word_char(cp)) << std::hex << cp;
    for (uint32_t cp : {0x09u, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x200Au, 0x2028u, 0x202Fu, 0x205Fu, 0x3000u})
        EXPECT_TRUE(mtl_is_space(cp)) << std::hex << cp;
    // The near misses: U+0008 comes just before tab, and U+200B just after the last fixed-width
    // space, but neither separates words.
    for (uint32_t cp : {0x08u, 0x200Bu, 0xFEFFu}) EXPECT_FALSE(mtl_is_space(cp)) << std::hex << cp;
}

}  // namespace
