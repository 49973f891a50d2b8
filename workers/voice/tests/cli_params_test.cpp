/*
 * Checks how a command line becomes parameters, and which combinations of options are accepted.
 * Each test goes through parse, which runs parse_args and, only if that answers run,
 * check_cli_modes, with standard error captured around both. Option errors and mode errors can
 * thus be compared as exact text from one returned value. The tests are mostly tables whose rows
 * pair arguments with the expected message.
 */
#include "cli_params.h"
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// modes_ok is false both when parsing ended early and when the modes were refused; result tells
// the two apart.
struct parsed {
    cli_parse_result result;
    bool modes_ok;
    cli_params params;
    std::string err;
};

// Takes the arguments by value so that the program name can be put in front. argv points into the
// strings' own buffers, so args must not change once the pointers are collected.
parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "ovvoice");
    std::vector<char *> argv;
    for (auto & a : args) argv.push_back(a.data());
    parsed p{};
    testing::internal::CaptureStderr();
    p.result = parse_args(int(argv.size()), argv.data(), p.params);
    p.modes_ok = p.result == cli_parse_result::run && check_cli_modes(p.params, "ovvoice");
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// Closes the text of option errors and mode errors alike, so the tables leave it out and the
// comparisons append it.
const std::string kHint = "Run `ovvoice --help` for the full list of options.\n";

// The last three values are not on the command line: they are the defaults of cli_params, which
// parsing must leave alone.
TEST(CliParams, TheApplicationsCommandLineServes) {
    const auto p = parse({"--model", "t3.gguf", "--s3gen-gguf", "s3.gguf", "--serve", "--threads", "6", "--n-gpu-layers", "99"});
    EXPECT_TRUE(p.modes_ok) << p.err;
    EXPECT_EQ(p.params.model, "t3.gguf");
    EXPECT_EQ(p.params.s3gen_gguf, "s3.gguf");
    EXPECT_TRUE(p.params.serve);
    EXPECT_EQ(p.params.threads, 6);
    EXPECT_EQ(p.params.n_gpu_layers, 99);
    EXPECT_EQ(p.params.n_predict, 1000);
    EXPECT_FLOAT_EQ(p.params.top_p, 0.95f);
    EXPECT_EQ(p.params.crossfade_ms, 30);
}

TEST(CliParams, OptionErrors) {
    struct row {
        std::vector<std::string> args;
        std::string message;
    };
    // Positions count the program name as 0, so in "--model m ' '" the blank argument is at 3. In
    // the last row parsing stops at --bogus and never reaches --help.
    const row rows[] = {
        {{"--threads", "4x"}, "error: --threads expects an integer value, got '4x' (trailing garbage)\n"},
        {{"--temp", ""}, "error: --temp expects a number, got '' (stof)\n"},
        {{"--model"}, "error: --model requires an argument\n"},
        {{"--cfg-weight", "-0.1"}, "error: --cfg-weight must be >= 0 (got -0.1)\n"},
        {{"--min-p", "1.5"}, "error: --min-p must be in [0, 1] (got 1.5)\n"},
        {{"--exaggeration", "-1"}, "error: --exaggeration must be in [0, 1] (got -1)\n"},
        {{"--model", "m", " "},
         "error: empty / whitespace-only argument at position 3. This usually means you have a trailing space after "
         "'\\' at the end of a continuation line \xe2\x80\x94 remove it so the shell treats the next newline as the "
         "line break.\n"},
        {{"\\--serve"},
         "error: argument starts with a backslash: \\--serve\n  You probably have a trailing space after '\\' on the "
         "*previous* line, which escaped the space instead of the newline.  Remove the trailing space so the next "
         "line is treated as a continuation.\n"},
        {{""}, "error: unknown argument: \n"},
        {{"--bogus", "--help"}, "error: unknown argument: --bogus\n"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.args[0]);
        const auto p = parse(r.args);
        EXPECT_EQ(p.result, cli_parse_result::exit_error);
        // Compared as a whole, so a second message or a missing hint fails the row.
        EXPECT_EQ(p.err, r.message + kHint);
    }
}

// Options take effect in the order given, and a later one overrides an earlier one.
TEST(CliParams, LeftToRight) {
    // --no-auto-split works by setting the sentence limit to 0 at its place in the line, so a
    // limit given after it wins and one given before it is lost.
    auto p = parse({"--no-auto-split", "--max-sentence-chars", "90"});
    EXPECT_EQ(p.params.max_sentence_chars, 90);
    p = parse({"--max-sentence-chars", "90", "--no-auto-split"});
    EXPECT_EQ(p.params.max_sentence_chars, 0);
    // An option that takes a value consumes the next argument whatever it looks like, so this -h
    // is text and not a call for help.
    p = parse({"--text", "-h", "--model", "m"});
    EXPECT_EQ(p.params.text, "-h");
    EXPECT_TRUE(p.modes_ok);
    p = parse({"--seed", "1", "--seed", "-2"});
    EXPECT_EQ(p.params.seed, -2);
    // 4294967297 is 2^32 + 1, which leaves 1.
    p = parse({"--seed", "4294967297"});  // low 32 bits kept
    EXPECT_EQ(p.params.seed, 1);
    // Both ends of the [0, 1] ranges are accepted, and white space before a number is allowed,
    // unlike characters after it.
    p = parse({"--min-p", "1", "--exaggeration", "0", "--threads", " 3"});
    EXPECT_EQ(p.result, cli_parse_result::run);
    EXPECT_EQ(p.params.threads, 3);
    p = parse({"--threads", "100000"});  // a caller's thread count is never beyond the machine's
    EXPECT_EQ(p.params.threads, ovw::max_threads());
}

// The unknown option after --help is never looked at, the reverse of the --bogus --help row above.
TEST(CliParams, HelpExitsAtOnceWithTheUsage) {
    const auto p = parse({"--model", "m", "--help", "--bogus"});
    EXPECT_EQ(p.result, cli_parse_result::exit_ok);
    // rfind with position 0 can match only at the start, so this asks whether the output begins
    // with the usage line.
    EXPECT_EQ(p.err.rfind("usage: ovvoice --model MODEL.gguf [--text TEXT | --tokens-file tokens.txt] [options]\n", 0), 0u);
    EXPECT_NE(p.err.find("\nmultilingual (variant=t3_mtl) options:\n"), std::string::npos);
    // The default depends on the machine, so the expected text is built from the same function.
    EXPECT_NE(p.err.find("(default: " + std::to_string(cli_params::default_threads()) + ")"), std::string::npos);
    EXPECT_EQ(p.err.find("--serve"), std::string::npos);
}

TEST(CliParams, ModeChecks) {
    struct row {
        std::vector<std::string> args;
        std::string message;  // empty: accepted
    };
    const std::string model_msg = "error: --model is required (pass --s3gen-gguf + --tokens-file to skip T3, or "
                                  "--save-voice + --reference-audio to bake only)\n";
    // Rows add one option at a time to show which check answers first. For --input-file the order
    // is --s3gen-gguf, a chunk size above 0, --out -, and then the clash with --text. Ready tokens
    // with --s3gen-gguf need no --model, but adding --text brings that demand back.
    const row rows[] = {
        {{"--dump-tokens-only", "--model", "m"}, "error: --dump-tokens-only requires --text\n"},
        {{"--serve"}, model_msg},
        {{"--model", "m", "--serve"}, ""},
        {{"--model", "m"},
         "error: one of --text / --tokens-file / --input-file is required (or --save-voice + --reference-audio to "
         "bake a voice profile without synthesising)\n"},
        {{"--s3gen-gguf", "s", "--tokens-file", "t", "--out", "o"}, ""},
        {{"--s3gen-gguf", "s", "--tokens-file", "t", "--out", "o", "--text", "x"}, model_msg},
        {{"--save-voice", "d", "--reference-audio", "r.wav"}, ""},
        {{"--model", "m", "--input-file", "-"}, "error: --input-file requires --s3gen-gguf\n"},
        {{"--model", "m", "--input-file", "-", "--s3gen-gguf", "s"},
         "error: --input-file requires --stream-chunk-tokens > 0\n"},
        {{"--model", "m", "--input-file", "-", "--s3gen-gguf", "s", "--stream-chunk-tokens", "10", "--out", "o.wav"},
         "error: --input-file requires --out - (stream raw PCM to stdout)\n"},
        {{"--model", "m", "--input-file", "-", "--s3gen-gguf", "s", "--stream-chunk-tokens", "10", "--out", "-",
          "--text", "x"},
         "error: --input-file is mutually exclusive with --text / --tokens-file\n"},
        {{"--model", "m", "--text", "x", "--s3gen-gguf", "s"}, "error: --s3gen-gguf requires --out PATH.wav\n"},
        {{"--model", "m", "--text", "x", "--debug"}, "error: --debug requires --ref-dir\n"},
    };
    for (const auto & r : rows) {
        // Many rows begin with --model, so the last argument is added to tell them apart in a
        // failure.
        SCOPED_TRACE(r.args[0] + " ... " + r.args.back());
        const auto p = parse(r.args);
        // All rows must parse; a refusal may come only from check_cli_modes.
        ASSERT_EQ(p.result, cli_parse_result::run);
        EXPECT_EQ(p.modes_ok, r.message.empty());
        EXPECT_EQ(p.err, r.message.empty() ? "" : r.message + kHint);
    }
}

}  // namespace
