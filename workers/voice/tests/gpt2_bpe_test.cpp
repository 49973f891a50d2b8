#include "gpt2_bpe.h"

// libstdc++'s regex compiler, inlined here, trips GCC's maybe-uninitialized analysis.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gguf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

using zov_uri::chatterbox::detail::gpt2_bpe;

namespace {

// UTF-8 of a code point below U+0800 (all that the byte alphabet uses).
std::string u(uint32_t cp) {
    if (cp < 0x80) return std::string(1, char(cp));
    return {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
}

TEST(Gpt2Bpe, ByteAlphabet) {
    const auto & m = gpt2_bpe::build_byte_to_unicode();
    EXPECT_EQ(std::set<std::string>(m.begin(), m.end()).size(), 256u);
    struct byte_case {
        int byte;
        uint32_t cp;
    };
    for (const auto & c : std::vector<byte_case>{{'a', 'a'}, {'!', '!'}, {'~', '~'}, {0, 0x100}, {' ', 0x120},
                                                 {'\n', 0x10A}, {127, 0x121}, {160, 0x142}, {161, 0xA1}, {172, 0xAC},
                                                 {173, 0x143}, {174, 0xAE}, {255, 0xFF}})
        EXPECT_EQ(m[size_t(c.byte)], u(c.cp)) << c.byte;
}

TEST(Gpt2Bpe, PunctuationNormalisation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "You need to add some text for me to talk."},
        {"hello world", "Hello world."},
        {"wait\xE2\x80\xA6", "Wait,"},
        {"x : y", "X, y."},
        {"A \xE2\x80\x94 b", "A - b."},
        {"a \xE2\x80\x93 b", "A - b."},
        {"  ", ""},
        {"so   many    spaces ", "So many spaces."},
        {"\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x98it\xE2\x80\x99s\xE2\x80\x99", "\"quoted\" 'it's'."},
        {"Done!\n\t\r ", "Done!"},
        {"ask?", "Ask?"},
        {"end-", "End-"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9."},  // only an ASCII first letter is capitalised
        {"a\xE2\x80\xA6\xE2\x80\xA6" "b", "A,, b."},  // the space before the second comma goes too
    };
    for (const auto & [in, out] : cases) EXPECT_EQ(gpt2_bpe::punc_norm(in), out) << in;
}

TEST(Gpt2Bpe, PreSplitPieces) {
    using pieces = std::vector<std::string>;
    const std::vector<std::pair<std::string, pieces>> cases = {
        {"Hello world", {"Hello", " world"}},
        {"I'm don't they'll", {"I", "'m", " don", "'t", " they", "'ll"}},
        {"''s", {"''", "s"}},
        {"  Hello", {" ", " Hello"}},
        {"a  ", {"a", "  "}},
        {"x\t\ny", {"x", "\t", "\n", "y"}},
        {"3.14 42", {"3", ".", "14", " 42"}},
        {"hi!! ?", {"hi", "!!", " ?"}},
        // Bytes from 0x80 up are neither letters nor digits here.
        {" caf\xC3\xA9!", {" caf", "\xC3\xA9!"}},
        {"\xD0\xBD\xD0\xB0 x", {"\xD0\xBD\xD0\xB0", " x"}},
        {std::string("a\0b", 3), {"a", std::string("\0", 1), "b"}},
    };
    for (const auto & [in, out] : cases) EXPECT_EQ(gpt2_bpe::pre_split(in), out) << in;
}

TEST(Gpt2Bpe, PreSplitAgreesWithTheStandardRegexOnShortTexts) {
    // GPT-2's pattern in the classic locale, as std::regex reads it; fine on short texts
    // (on long runs of one class it runs out of stack, which is why the splitter is hand-made).
    std::regex re;
    re.imbue(std::locale::classic());
    re.assign(R"('s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+)",
              std::regex::ECMAScript | std::regex::optimize);
    static const char k_alphabet[] = "aZs5 \t\n\v\r'lrevmdt!.\xC3\xA9\x80\0";
    const std::string alphabet(k_alphabet, sizeof k_alphabet - 1);
    std::mt19937 rng(7);
    for (int n = 0; n < 3000; ++n) {
        std::string text(rng() % 24, ' ');
        for (char & c : text) c = alphabet[rng() % alphabet.size()];
        std::vector<std::string> expected;
        for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) expected.push_back(it->str());
        ASSERT_EQ(gpt2_bpe::pre_split(text), expected) << testing::PrintToString(text);
    }
}

TEST(Gpt2Bpe, LongRunsAreOnePiece) {
    const std::string letters(1 << 20, 'a');
    EXPECT_EQ(gpt2_bpe::pre_split(letters), std::vector<std::string>{letters});
    const std::string spaces(1 << 20, ' ');
    EXPECT_EQ(gpt2_bpe::pre_split(spaces + "x"), (std::vector<std::string>{spaces.substr(1), " x"}));
}

// Byte symbols as ids 0-255 (in byte order), then merge results; the added tokens sit at
// the first added id and after it.
struct tiny_gpt2 {
    std::vector<std::string> tokens;
    std::vector<std::string> merges;
    int32_t id(const std::string & t) const {
        for (size_t i = 0; i < tokens.size(); ++i)
            if (tokens[i] == t) return int32_t(i);
        return -1;
    }
};

tiny_gpt2 make_tiny_gpt2(bool with_merges) {
    tiny_gpt2 v;
    for (int b = 0; b < 256; ++b) v.tokens.push_back(gpt2_bpe::build_byte_to_unicode()[size_t(b)]);
    const std::string G = u(0x120);  // the symbol of the space byte
    for (const std::string & t : std::vector<std::string>{"he", "ll", "hell", "hello", G + "w", G + "wo", G + "wor", G + "world", "or"})
        v.tokens.push_back(t);
    while (v.tokens.size() < size_t(gpt2_bpe::k_first_added_id)) v.tokens.push_back("<unused" + std::to_string(v.tokens.size()) + ">");
    v.tokens.push_back("<|x|>");
    v.tokens.push_back("<|xy|>");
    if (with_merges) v.merges = {"h e", "l l", "he ll", "hell o", G + " w", "o r", G + "w or", G + "wor l"};
    return v;
}

TEST(Gpt2Bpe, TokenizeTinyVocabulary) {
    const tiny_gpt2 v = make_tiny_gpt2(true);
    gpt2_bpe bpe;
    ASSERT_TRUE(bpe.load_from_arrays(v.tokens, v.merges));
    const std::string G = u(0x120);
    auto ids = [&](const std::vector<std::string> & texts) {
        std::vector<int32_t> out;
        for (const auto & t : texts) out.push_back(v.id(t));
        return out;
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"hello", {"hello"}},
        {"hello<|x|>hello<|x|>", {"hello", "<|x|>", "hello", "<|x|>"}},
        {"<|x|><|xy|>he", {"<|x|>", "<|xy|>", "he"}},
        {" w", {G + "w"}},
        {"\xC3\xA9", {u(0xC3), u(0xA9)}},
    };
    for (const auto & [text, toks] : cases) EXPECT_EQ(bpe.tokenize(text), ids(toks)) << text;
    // The merge list names "Gworl", the vocabulary does not: the piece falls back to its bytes.
    EXPECT_EQ(bpe.tokenize("hello world"), ids({"hello", G, "w", "o", "r", "l", "d"}));
}

TEST(Gpt2Bpe, WithoutMergesEveryByteIsItsOwnSymbol) {
    const tiny_gpt2 v = make_tiny_gpt2(false);
    gpt2_bpe bpe;
    ASSERT_TRUE(bpe.load_from_arrays(v.tokens, v.merges));
    EXPECT_EQ(bpe.tokenize("he l\xC3\xA9"), (std::vector<int32_t>{'h', 'e', ' ', 'l', 0xC3, 0xA9}));
}

TEST(Gpt2Bpe, EmptyTokenArrayIsRefusedAndChangesNothing) {
    const tiny_gpt2 v = make_tiny_gpt2(true);
    gpt2_bpe bpe;
    ASSERT_TRUE(bpe.load_from_arrays(v.tokens, v.merges));
    EXPECT_FALSE(bpe.load_from_arrays({}, {"a b"}));
    EXPECT_EQ(bpe.tokens().size(), v.tokens.size());
    EXPECT_EQ(bpe.tokenize("hello"), std::vector<int32_t>{v.id("hello")});
}

// llama.cpp's GPT-2 vocabulary and its expected ids are an outside reference for the
// byte alphabet, the merge loop and, on texts where both pre-splits agree, the whole road.
struct vocab_reference {
    std::vector<std::string> tokens, merges;
    std::vector<std::string> inputs;
    std::vector<std::vector<int32_t>> outputs;
};

bool read_string_array(gguf_context * g, const char * key, std::vector<std::string> & out) {
    const int64_t k = gguf_find_key(g, key);
    if (k < 0 || gguf_get_kv_type(g, k) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, k) != GGUF_TYPE_STRING) return false;
    for (size_t i = 0; i < gguf_get_arr_n(g, k); ++i) out.emplace_back(gguf_get_arr_str(g, k, i));
    return true;
}

bool load_reference(vocab_reference & r) {
    const std::string base = std::string(OV_LLAMA_VOCAB_DIR) + "/ggml-vocab-gpt-2.gguf";
    if (!std::filesystem::exists(base + ".inp")) return false;
    gguf_init_params p = {true, nullptr};
    gguf_context * g = gguf_init_from_file(base.c_str(), p);
    if (!g) return false;
    const bool ok = read_string_array(g, "tokenizer.ggml.tokens", r.tokens) && read_string_array(g, "tokenizer.ggml.merges", r.merges);
    gguf_free(g);
    if (!ok) return false;
    std::ifstream inp(base + ".inp", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(inp)), std::istreambuf_iterator<char>());
    const std::string sep = "\n__ggml_vocab_test__\n";
    for (size_t pos = 0;;) {
        const size_t next = all.find(sep, pos);
        if (next == std::string::npos) break;
        r.inputs.push_back(all.substr(pos, next - pos));
        pos = next + sep.size();
    }
    std::ifstream out(base + ".out");
    for (std::string line; std::getline(out, line);) {
        std::istringstream ss(line);
        std::vector<int32_t> ids;
        for (int32_t id; ss >> id;) ids.push_back(id);
        r.outputs.push_back(ids);
    }
    return r.inputs.size() == r.outputs.size() && !r.inputs.empty();
}

// Texts on which GPT-2's Unicode pre-split and the ASCII one cut the same pieces: no
// letter or digit from 0x80 up touches an ASCII letter, digit or punctuation mark.
bool pre_splits_agree(const std::string & s) {
    auto ascii_word = [](unsigned char c) { return c < 0x80 && c > ' ' && c != 0x7F; };
    for (size_t i = 0; i + 1 < s.size(); ++i) {
        const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
        if ((a >= 0x80 && ascii_word(b)) || (ascii_word(a) && b >= 0x80)) return false;
    }
    return true;
}

TEST(Gpt2Bpe, MatchesLlamaGpt2Vocabulary) {
    vocab_reference r;
    if (!load_reference(r)) GTEST_SKIP() << "llama.cpp's GPT-2 vocabulary test files are not installed";
    gpt2_bpe bpe;
    ASSERT_TRUE(bpe.load_from_arrays(r.tokens, r.merges));
    ASSERT_EQ(r.tokens.size(), 50257u);
    size_t compared = 0;
    const auto & bytes = gpt2_bpe::build_byte_to_unicode();
    for (size_t i = 0; i < r.inputs.size(); ++i) {
        const auto ids = bpe.tokenize(r.inputs[i]);
        // Whatever the pre-split, the tokens spell the input in the byte alphabet.
        std::string spelled, expected;
        for (int32_t id : ids) spelled += r.tokens[size_t(id)];
        for (char c : r.inputs[i]) expected += bytes[static_cast<unsigned char>(c)];
        EXPECT_EQ(spelled, expected) << r.inputs[i];
        if (!pre_splits_agree(r.inputs[i])) continue;
        EXPECT_EQ(ids, r.outputs[i]) << r.inputs[i];
        ++compared;
    }
    EXPECT_GT(compared, r.inputs.size() / 2);
    std::printf("compared %zu of %zu texts id for id\n", compared, r.inputs.size());
}

}  // namespace
