/*
 * Checks both directions of the line protocol: parse fills a req with separate maps for strings
 * and numbers, and the reply builders turn values back into exact JSON text. The typed reads str
 * and num each look in their own map and fall back to the given default, so the kind of a value
 * matters as much as its key.
 */
#include "serve_protocol.h"

#include <gtest/gtest.h>

namespace {

using ovserve::req;

TEST(ServeParse, RequestGrammar) {
    struct row {
        const char * line;
        bool ok;
        std::map<std::string, std::string> strings;
        std::map<std::string, double> numbers;
    };
    // The grammar is looser than JSON: a comma before the closing brace and text after it are
    // accepted, and bare words become numbers, true as 1 and others such as null or abc as 0. A
    // repeated key keeps its last value per kind, so k ends as both "y" and 2. A surrogate pair
    // becomes one four-byte character, while a lone half is encoded by itself in three bytes.
    const row rows[] = {
        {R"({"cmd":"ping","id":"a1"})", true, {{"cmd", "ping"}, {"id", "a1"}}, {}},
        {R"(  { "seed" : 7 , "temp":0.5 ,} trailing)", true, {}, {{"seed", 7}, {"temp", 0.5}}},
        {"{}", true, {}, {}},
        {R"({"a":1e3,"b":abc,"c":true,"d":false,"e":null})", true, {}, {{"a", 1000}, {"b", 0}, {"c", 1}, {"d", 0}, {"e", 0}}},
        {R"({"seed":"7"})", true, {{"seed", "7"}}, {}},
        {R"({"k":"x","k":"y","k":2})", true, {{"k", "y"}}, {{"k", 2}}},
        {R"({"esc":"q\"b\\s\/n\nt\tu\u00e9"})", true, {{"esc", "q\"b\\s/n\nt\tu\xc3\xa9"}}, {}},
        {R"({"emoji":"\uD83D\uDE00"})", true, {{"emoji", "\xF0\x9F\x98\x80"}}, {}},
        {R"({"lone":"\uD83Dx\uDE00"})", true, {{"lone", "\xED\xA0\xBDx\xED\xB8\x80"}}, {}},
        {R"({"a":[1,2]})", false, {}, {}},
        {R"({"a":{"b":1}})", true, {}, {{"a", 0}}},  // the inner brace closes the object
        {"   ", false, {}, {}},
        {"", false, {}, {}},
        {R"(["a"])", false, {}, {}},
        {R"({"a":"unterminated)", false, {}, {}},
        {R"({"a":1)", false, {}, {}},
        {R"({a:1})", false, {}, {}},
        {R"({"a" 1})", false, {}, {}},
        {R"({"a":"\u12"})", false, {}, {}},
        {R"({"a":"\u12G4"})", false, {}, {}},
        {R"({"a":"x\)", false, {}, {}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.line);
        req q;
        EXPECT_EQ(ovserve::parse(r.line, q), r.ok);
        // After a failed parse the contents of q are left unchecked, so callers should not rely on
        // them.
        if (!r.ok) continue;
        EXPECT_EQ(q.strings, r.strings);
        EXPECT_EQ(q.numbers, r.numbers);
    }
}

TEST(ServeParse, TypedReadsIgnoreTheOtherKind) {
    req q;
    ASSERT_TRUE(ovserve::parse(R"({"seed":"7","voice":null,"id":5})", q));
    // The string "7" is not converted, so the default 42 comes back. Likewise null is stored as
    // the number 0, which leaves str with its default.
    EXPECT_EQ(q.num("seed", 42), 42);
    EXPECT_EQ(q.str("voice", ""), "");
    EXPECT_EQ(q.str("id", ""), "");
    EXPECT_EQ(q.num("id", -1), 5);
}

TEST(ServeEscape, RepliesEscapeControlBytesQuotesAndBackslashes) {
    EXPECT_EQ(ovserve::esc("a\"b"), "a\\\"b");
    EXPECT_EQ(ovserve::esc("back\\slash"), "back\\\\slash");
    EXPECT_EQ(ovserve::esc("tab\there"), "tab\\u0009here");
    EXPECT_EQ(ovserve::esc("l1\nl2\r"), "l1\\nl2\\u000d");
    // The length is given because the text starts with a NUL byte.
    EXPECT_EQ(ovserve::esc(std::string("\0\x1f", 2)), "\\u0000\\u001f");
    // Bytes from 0x80 up pass through unchanged; where char is signed they are negative, so a
    // plain "below 0x20" test would wrongly escape them. The slash stays bare too.
    EXPECT_EQ(ovserve::esc("\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 /"), "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 /");
}

TEST(ServeReplies, ExactTexts) {
    EXPECT_EQ(ovserve::ready_event({"en", "es", "ar"}),
              R"({"event":"ready","variant":"mtl","languages":["en","es","ar"]})");
    EXPECT_EQ(ovserve::ok_reply("7"), R"({"id":"7","ok":true})");
    // Seconds are rounded to two decimals, 12.345 to 12.35, while the milliseconds stay whole.
    EXPECT_EQ(ovserve::bake_reply("b", 12.345, 4321), R"({"id":"b","ok":true,"seconds":12.35,"ms":4321})");
    EXPECT_EQ(ovserve::synth_reply("s", 48000, 24000, 75, 900),
              R"({"id":"s","ok":true,"samples":48000,"sr":24000,"tokens":75,"ms":900})");
    EXPECT_EQ(ovserve::error_reply("e", "bad \"voice\"\n"), R"({"id":"e","ok":false,"error":"bad \"voice\"\n"})");
    // This reply is a fixed text without an id, since none can be read from a line that did not
    // parse.
    EXPECT_STREQ(ovserve::kBadJsonReply, R"({"ok":false,"error":"bad json"})");
}

}  // namespace
