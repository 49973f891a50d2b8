/*
 * Drives the request loop with scripted input and compares everything it prints, byte for byte.
 * serve puts the text in a temporary file, runs the loop until quit or end of input, and returns
 * the captured standard output. The commands from echo_commands stand in for real synthesis, so a
 * reply depends on nothing but its request line.
 */
#include "serve_loop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

namespace {

// Feeds `input` to the loop as its standard input would and returns what it wrote.
std::string serve(const std::string & input, const ovserve::serve_commands & commands) {
    FILE * in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    // A stream that was just written must be repositioned before it is read; this also flushes the
    // text.
    std::rewind(in);
    testing::internal::CaptureStdout();
    ovserve::serve_requests(in, commands);
    std::fclose(in);
    return testing::internal::GetCapturedStdout();
}

// The synth body reports the byte length of the text as its sample count, which lets a test see
// how much text got through. The two bodies throw unrelated standard exception types, and the loop
// must turn either into an error reply and carry on.
ovserve::serve_commands echo_commands() {
    ovserve::serve_commands c;
    c.synth = [](const ovserve::req & r, const std::string & id, int64_t) -> std::string {
        const std::string text = r.str("text", "");
        if (text.empty()) throw std::runtime_error("empty text");
        return ovserve::synth_reply(id, text.size(), 24000, 1, 0);
    };
    c.bake = [](const ovserve::req &, const std::string &, int64_t) -> std::string {
        throw std::invalid_argument("no sample");
    };
    return c;
}

TEST(ServeLoop, OneReplyPerRequestInOrder) {
    const std::string out = serve(
        "{\"cmd\":\"ping\",\"id\":\"1\"}\r\n"
        "\n"
        "\r\n"
        "   \n"
        "{\"id\":\"2\",\"text\":\"hello\"}\n"
        "{\"id\":\"3\"}\n"
        "{}\n"
        "{\"cmd\":\"PING\",\"id\":\"4\"}\n"
        "{\"cmd\":\"bake\",\"id\":\"5\"}\n"
        "{\"cmd\":\"ping\",\"id\":\"q\\\"t\\tx\"}\n"
        "{\"cmd\":\"ping\",\"id\":7}\n"
        "{\"cmd\":\"ping\",\"id\":\"last\"}",  // no final line feed
        echo_commands());
    // Twelve lines give ten replies: the two empty ones are skipped, but one of blanks alone is
    // bad JSON and its reply has no id. A request without cmd goes to synth, so {} fails with
    // empty text. Command names are case-sensitive, and a numeric id reads as an empty string.
    EXPECT_EQ(out,
              "{\"id\":\"1\",\"ok\":true}\n"
              "{\"ok\":false,\"error\":\"bad json\"}\n"
              "{\"id\":\"2\",\"ok\":true,\"samples\":5,\"sr\":24000,\"tokens\":1,\"ms\":0}\n"
              "{\"id\":\"3\",\"ok\":false,\"error\":\"empty text\"}\n"
              "{\"id\":\"\",\"ok\":false,\"error\":\"empty text\"}\n"
              "{\"id\":\"4\",\"ok\":false,\"error\":\"unknown cmd\"}\n"
              "{\"id\":\"5\",\"ok\":false,\"error\":\"no sample\"}\n"
              "{\"id\":\"q\\\"t\\u0009x\",\"ok\":true}\n"
              "{\"id\":\"\",\"ok\":true}\n"
              "{\"id\":\"last\",\"ok\":true}\n");
}

TEST(ServeLoop, QuitEndsSilently) {
    // The ping after quit gets no answer, and quit itself gets none either.
    EXPECT_EQ(serve("{\"cmd\":\"quit\"}\n{\"cmd\":\"ping\",\"id\":\"x\"}\n", echo_commands()), "");
    EXPECT_EQ(serve("", echo_commands()), "");
}

TEST(ServeLoop, LinesLongerThanOneReadChunk) {
    const std::string text(200000, 'a');
    const std::string out = serve("{\"id\":\"long\",\"text\":\"" + text + "\"}\n{\"cmd\":\"ping\",\"id\":\"after\"}\n",
                                  echo_commands());
    EXPECT_EQ(out, "{\"id\":\"long\",\"ok\":true,\"samples\":200000,\"sr\":24000,\"tokens\":1,\"ms\":0}\n"
                   "{\"id\":\"after\",\"ok\":true}\n");
}

// A NUL byte inside a request neither ends its line nor glues the next request to it.
TEST(ServeLoop, NulByteInALineLosesNoRequest) {
    // The explicit length of 26 is needed because building the string from a plain pointer would
    // stop at the NUL. The reply counts 5 samples, so the NUL reaches the command as part of the
    // text.
    const std::string input = std::string("{\"id\":\"n\",\"text\":\"ab\0cd\"}\n", 26) +
                              "{\"cmd\":\"ping\",\"id\":\"after\"}\n";
    EXPECT_EQ(serve(input, echo_commands()), "{\"id\":\"n\",\"ok\":true,\"samples\":5,\"sr\":24000,\"tokens\":1,\"ms\":0}\n"
                                              "{\"id\":\"after\",\"ok\":true}\n");
}

TEST(ServeLoop, MissingCommandBodiesAnswerUnknownCmd) {
    // Both std::function members are empty here, and calling one would throw; the loop has to
    // answer with an error reply instead.
    EXPECT_EQ(serve("{\"id\":\"s\"}\n{\"cmd\":\"bake\",\"id\":\"b\"}\n", {}),
              "{\"id\":\"s\",\"ok\":false,\"error\":\"unknown cmd\"}\n"
              "{\"id\":\"b\",\"ok\":false,\"error\":\"unknown cmd\"}\n");
}

}  // namespace
