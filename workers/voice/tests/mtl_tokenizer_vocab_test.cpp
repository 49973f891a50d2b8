/*
 * Checks how a tokenizer.json text is turned into special ids, merge ranks and an id table, and
 * what is reported when it can't be. Small JSON texts are assembled by model_json and bpe_json,
 * and load runs one through a tokenizer while collecting stderr. Failing inputs each get a fresh
 * tokenizer, so no earlier load can colour the result. The last tests cover the fixed language
 * lists and reading from disk.
 */
#include "mtl_tokenizer.h"

#include "test_files.h"
#include "tokenizer_fixtures.h"

#include <gtest/gtest.h>

using zov_uri::chatterbox::detail::mtl_tokenizer;

namespace {

// A bare member list without braces, so rows can append further entries that start with a comma.
const std::string k_specials = R"("[START]":0,"[STOP]":1,"[UNK]":2)";

// A tokenizer.json text around the given "model" members.
std::string model_json(const std::string & model_members, const std::string & root_members = "") {
    // The separating comma is written only when there are root members, since a leading comma
    // would be invalid JSON.
    return "{" + root_members + (root_members.empty() ? "" : ",") + "\"model\":{" + model_members + "}}";
}

// The vocab argument is a member list without braces, while merges is a complete array. Text in
// extra follows that array directly and must bring its own leading comma.
std::string bpe_json(const std::string & vocab, const std::string & merges = "[]", const std::string & extra = "") {
    return model_json(R"("type":"BPE","vocab":{)" + vocab + R"(},"merges":)" + merges + extra);
}

struct load_result {
    bool ok;
    std::string err;
};

load_result load(mtl_tokenizer & tok, const std::string & json) {
    ::testing::internal::CaptureStderr();
    const bool ok = tok.load_from_json(json);
    // Fetching the text also ends the capture. It must happen on each call, because GoogleTest
    // allows only one stderr capture at a time.
    return {ok, ::testing::internal::GetCapturedStderr()};
}

TEST(MtlTokenizerVocab, TinyVocabularyLoadsWithItsSpecialIds) {
    const tiny_bpe_vocab v = tiny_mtl_vocab();
    mtl_tokenizer tok;
    // Before loading, an id is -1 and the unknown token already has its default text.
    EXPECT_EQ(tok.sot_id(), -1);
    EXPECT_EQ(tok.unk_text(), "[UNK]");
    ASSERT_TRUE(tok.load_from_json(v.json()));
    EXPECT_EQ(tok.sot_id(), v.id("[START]"));
    EXPECT_EQ(tok.eot_id(), v.id("[STOP]"));
    EXPECT_EQ(tok.unk_id(), v.id("[UNK]"));
    EXPECT_EQ(tok.space_id(), v.id("[SPACE]"));
    // The size is the largest id plus one, so equality with the token count also shows that the
    // fixture's ids have no gaps.
    EXPECT_EQ(tok.vocab_size(), int32_t(v.added.size() + v.tokens.size()));
    // A rule's priority is its position in the merge list, counted from 0, and -1 means there is
    // no such rule.
    EXPECT_EQ(tok.merge_priority("t h"), 0);
    EXPECT_EQ(tok.merge_priority("h e"), 4);
    EXPECT_EQ(tok.merge_priority("x y"), -1);
    // Added tokens are tried longest first.
    for (size_t i = 1; i < tok.added().size(); ++i)
        EXPECT_GE(tok.added()[i - 1].content.size(), tok.added()[i].content.size());
}

TEST(MtlTokenizerVocab, SyntaxErrorsAreReportedWithTheirReason) {
    struct syntax_case {
        std::string text;
        std::string reason;
    };
    // Each row stops at a different point of the parser. The long run of "[" needs the depth
    // limit, as unlimited recursion could exhaust the stack; the run of "{" fails at its second
    // character, where a key must be a string.
    const std::vector<syntax_case> cases = {
        {"", "unexpected eof"},
        {"   ", "unexpected eof"},
        {"{\"model\":", "unexpected eof"},
        {"{\"a\":tru}", "bad literal"},
        {"{\"a\":fals", "bad literal"},
        {"{\"a\":nul}", "bad null"},
        {"{\"a\":@}", "bad token"},
        {"[1 2]", "expected , or ]"},
        {"[1", "expected , or ]"},
        {"{\"a\" 1}", "expected :"},
        {"{\"a\":1 \"b\":2}", "expected , or }"},
        {"{\"a\":1", "expected , or }"},
        {"{1:2}", "expected string"},
        {"{\"a\":\"abc", "unterminated string"},
        {"\"abc\\", "bad escape"},
        {"\"\\u12", "short \\u"},
        {"\"\\u12g4\"", "bad hex"},
        {"\"\\q\"", "bad escape char"},
        {std::string(100000, '['), "nesting too deep"},
        {std::string(50000, '{') , "expected string"},
    };
    for (const auto & c : cases) {
        mtl_tokenizer tok;
        const auto r = load(tok, c.text);
        // The label is cut to 40 characters because two inputs are tens of thousands long.
        EXPECT_FALSE(r.ok) << c.text.substr(0, 40);
        EXPECT_EQ(r.err, "mtl_tokenizer: failed to parse JSON: JSON: " + c.reason + "\n") << c.text.substr(0, 40);
    }
}

TEST(MtlTokenizerVocab, WrongLayoutsFailWithTheirMessage) {
    struct layout_case {
        std::string text;
        std::string message;  // empty: fails silently
    };
    // In the type message, a missing member shows as <missing> and a non-string one as empty. In
    // the special-token message -1 marks what was not found: naming "<unk>" as the unknown token
    // means the "[UNK]" entry no longer counts. The id 2000000000 fits in 32 bits but is still
    // refused, since the table holds a slot for each id up to the largest.
    const std::vector<layout_case> cases = {
        {"[1,2]", ""},
        {"{}", ""},
        {R"({"model":[]})", ""},
        {model_json(R"("type":"WordPiece","vocab":{},"merges":[])"),
         "mtl_tokenizer: unsupported model type 'WordPiece' (expected BPE)\n"},
        {model_json(R"("vocab":{},"merges":[])"), "mtl_tokenizer: unsupported model type '<missing>' (expected BPE)\n"},
        {model_json(R"("type":7,"vocab":{},"merges":[])"), "mtl_tokenizer: unsupported model type '' (expected BPE)\n"},
        {model_json(R"("type":"BPE","vocab":[],"merges":[])"), ""},
        {model_json(R"("type":"BPE","vocab":{},"merges":{})"), ""},
        {bpe_json(R"("[START]":0,"[UNK]":2)"), "mtl_tokenizer: missing required special tokens (sot=0 eot=-1 unk=2)\n"},
        {bpe_json(k_specials, "[]", R"(,"unk_token":"<unk>")"),
         "mtl_tokenizer: missing required special tokens (sot=0 eot=1 unk=-1)\n"},
        // Ids that no vocabulary can have: far too large, or outside 32 bits (not ids at all).
        {bpe_json(k_specials + R"(,"x":2000000000)"), "mtl_tokenizer: token id 2000000000 out of range\n"},
        {bpe_json(R"("[START]":0,"[STOP]":1,"[UNK]":1e300)"),
         "mtl_tokenizer: missing required special tokens (sot=0 eot=1 unk=-1)\n"},
    };
    for (const auto & c : cases) {
        mtl_tokenizer tok;
        const auto r = load(tok, c.text);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.err, c.message) << c.text;
    }
}

TEST(MtlTokenizerVocab, EveryCutOfAGoodVocabularyFailsCleanly) {
    const std::string json = tiny_mtl_vocab().json();
    for (size_t n = 0; n < json.size(); ++n) {
        mtl_tokenizer tok;
        const auto r = load(tok, json.substr(0, n));
        // A proper prefix lacks at least the closing brace of the root object, so no cut may load.
        EXPECT_FALSE(r.ok) << n;
    }
    // Overwriting single bytes either still parses or fails with a message; never worse.
    for (size_t n = 0; n < json.size(); n += 3) {
        std::string bad = json;
        // The literal holds ten bytes, mostly JSON punctuation. Since n moves in steps of 3, n %
        // 10 runs through 0, 3, 6, 9, 2 and so on, and uses all ten.
        bad[n] = "\x01\"\\{[:,}]0"[n % 10];
        mtl_tokenizer tok;
        // The result is ignored because either outcome is allowed; the check is that nothing
        // crashes or throws. Going through load also keeps the messages out of the test output.
        load(tok, bad);
    }
}

TEST(MtlTokenizerVocab, SpecialIdsComeFromAddedTokensOrTheVocabulary) {
    // The insert at position 1 lands just behind the opening brace, which makes "added_tokens" a
    // root member ahead of "model".
    mtl_tokenizer tok;
    // "[START]" only in "vocab"; "[STOP]" in both with different ids: the added token wins.
    ASSERT_TRUE(tok.load_from_json(bpe_json(k_specials + R"(,"[SPACE]":3)", "[]",
                                            "") .insert(1, R"("added_tokens":[{"id":7,"content":"[STOP]"}],)")));
    EXPECT_EQ(tok.sot_id(), 0);
    EXPECT_EQ(tok.eot_id(), 7);
    EXPECT_EQ(tok.space_id(), 3);

    mtl_tokenizer named;
    ASSERT_TRUE(named.load_from_json(bpe_json(k_specials + R"(,"<unk>":5)", "[]", R"(,"unk_token":"<unk>")")));
    // The "[UNK]" entry with id 2 is present too, but the name given in "unk_token" decides.
    EXPECT_EQ(named.unk_id(), 5);
    EXPECT_EQ(named.unk_text(), "<unk>");

    mtl_tokenizer null_unk;
    ASSERT_TRUE(null_unk.load_from_json(bpe_json(k_specials, "[]", R"(,"unk_token":null)")));
    // A null "unk_token" counts as not given, so the default "[UNK]" is looked up.
    EXPECT_EQ(null_unk.unk_id(), 2);
    EXPECT_EQ(null_unk.space_id(), -1);  // no "[SPACE]": not a failure
}

TEST(MtlTokenizerVocab, MergePrioritiesCountEveryElement) {
    mtl_tokenizer tok;
    ASSERT_TRUE(tok.load_from_json(bpe_json(k_specials, R"(["a b", ["c","d"], "e f", 3, "a b"])")));
    // Elements that are not strings create no rule but still use up a position: "e f" is the
    // second usable rule, yet it ranks 2 because the array before it counts.
    EXPECT_EQ(tok.merge_priority("e f"), 2);
    EXPECT_EQ(tok.merge_priority("c d"), -1);
    EXPECT_EQ(tok.merge_priority("a b"), 4);  // a repeated rule keeps its last position
}

TEST(MtlTokenizerVocab, IdTableHasASlotForEveryIdUpToTheLargest) {
    mtl_tokenizer tok;
    ASSERT_TRUE(tok.load_from_json(
        bpe_json(k_specials + R"(,"x":3,"y":4,"z":5.9,"w":9,"s":"7","n":null,"neg":-4)")
            .insert(1, R"("added_tokens":[{"id":4,"content":"<tag>"},{"id":"8","content":"skipped"},{"content":"no id"}],)")));
    // The largest valid id is 9, hence ten slots. The string "7", the null and the added token
    // with id "8" are not numbers and claim none.
    EXPECT_EQ(tok.vocab_size(), 10);
    EXPECT_EQ(tok.decode({5}), "z");  // 5.9 truncated
    // Both "y" and the added token claim id 4, and the added token's text wins.
    EXPECT_EQ(tok.decode({4}), "<tag>");
    EXPECT_EQ(tok.decode({9}), "w");
    for (int32_t id : {6, 7, 8}) EXPECT_EQ(tok.decode({id}), "") << id;
    EXPECT_EQ(tok.token_id("s"), -1);
    EXPECT_EQ(tok.token_id("neg"), -4);  // kept in the map, but no slot and no text
    EXPECT_EQ(tok.token_id("skipped"), -1);
}

TEST(MtlTokenizerVocab, StringEscapesAndObjectRules) {
    mtl_tokenizer tok;
    // Surrogate pairs, lone halves, the simple escapes; the repeated "x" keeps its first
    // value; the second root object after the first is ignored.
    const std::string vocab = k_specials +
                              R"(,"\ud83d\ude00":3,"\ude00":4,"\ud83dq":5,"\u00e9\/\"\\\b\f\n\r\t":6,"x":7,"x":8,)"
                              R"("\uD83D\u0041":9)";
    ASSERT_TRUE(tok.load_from_json(bpe_json(vocab) + R"({"model":{"type":"other"}})"));
    // The pair combines as 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600.
    EXPECT_EQ(tok.token_id("\xF0\x9F\x98\x80"), 3);
    EXPECT_EQ(tok.token_id("\xEF\xBF\xBD"), 4);
    EXPECT_EQ(tok.token_id("\xEF\xBF\xBDq"), 5);
    EXPECT_EQ(tok.token_id("\xC3\xA9/\"\\\b\f\n\r\t"), 6);
    EXPECT_EQ(tok.token_id("x"), 7);
    EXPECT_EQ(tok.token_id("\xEF\xBF\xBD" "A"), 9);
}

TEST(MtlTokenizerVocab, LanguageTables) {
    const auto & supported = mtl_tokenizer::supported_languages();
    ASSERT_EQ(supported.size(), 18u);
    EXPECT_EQ(supported.front(), "en");
    EXPECT_EQ(supported.back(), "ko");
    const auto & known = mtl_tokenizer::all_known_languages();
    // The size has to be asserted before the slice below, which starts 18 entries in. The known
    // list is the supported languages followed by the five that encode refuses.
    ASSERT_EQ(known.size(), 23u);
    EXPECT_EQ(std::vector<std::string>(known.begin() + 18, known.end()),
              (std::vector<std::string>{"ja", "he", "ru", "zh", "hi"}));
    EXPECT_TRUE(mtl_tokenizer::is_language_supported("ar"));
    // Only whole codes match: no case folding, no trimming and no prefixes.
    for (const char * code : {"EN", "ja", "", "en ", "e"}) EXPECT_FALSE(mtl_tokenizer::is_language_supported(code)) << code;
}

TEST(MtlTokenizerVocab, LoadsFromAFile) {
    scratch_dir dir;
    const std::string path = dir.file("tokenizer.json");
    const std::string json = tiny_mtl_vocab().json();
    write_bytes(path, std::vector<uint8_t>(json.begin(), json.end()));
    mtl_tokenizer tok;
    EXPECT_TRUE(tok.load_from_file(path));
    EXPECT_EQ(tok.vocab_size(), int32_t(tiny_mtl_vocab().added.size() + tiny_mtl_vocab().tokens.size()));

    mtl_tokenizer missing;
    ::testing::internal::CaptureStderr();
    // The directory exists and only the file is absent, so the failure comes from opening it and
    // not from parsing.
    EXPECT_FALSE(missing.load_from_file(dir.file("absent.json")));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "mtl_tokenizer: failed to open " + dir.file("absent.json") + "\n");
}

}  // namespace
