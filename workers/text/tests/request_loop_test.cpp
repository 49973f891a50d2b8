// The request loop driven through pipes, as the application's text client drives it.
#include <gtest/gtest.h>

#include "options.h"
#include "request_loop.h"
#include "worker_pipe.h"

namespace {

using ovtest::replies;
using ovtest::runWorker;

TEST(RequestLoop, ThreadCountFromTheCommandLine) {
  // Without a value the option is ignored and the default of 4 stays. A value that is zero,
  // negative or no number becomes 1, and one too large is cut to the machine's maximum.
  struct Case {
    std::vector<std::string> args;
    int threads;
  } cases[] = {{{}, 4},
               {{"--threads", "6"}, 6},
               {{"--threads", "1"}, 1},
               {{"--threads", "0"}, 1},
               {{"--threads", "-3"}, 1},
               {{"--threads", "abc"}, 1},
               {{"--threads", "100000"}, ovw::max_threads()},
               {{"--threads"}, 4},
               {{"x", "--threads", "3", "y"}, 3}};
  for (const Case& c : cases) {
    std::vector<char*> argv{const_cast<char*>("ovtext")};
    // The loop variable must be a reference: the pointers then lead into c.args, which outlives
    // the call, and not into a copy that is gone after each turn.
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(ot::threadsFromArgs(static_cast<int>(argv.size()), argv.data()), c.threads) << testing::PrintToString(c.args);
  }
}

TEST(RequestLoop, AnswersEveryRequestInOrderWithTheEnvelope) {
  // Twelve lines go in and ten replies come out, because the empty line and the one of spaces are
  // skipped without an answer. Commands are case-sensitive, and an id that is a number comes back
  // as an empty string.
  const std::string input =
      "{\"cmd\":\"ping\",\"id\":\"a\\\"b\"}\n"
      "\n"
      "     \n"
      "garbage\n"
      "{\"cmd\":\"PING\",\"id\":\"c\"}\n"
      "{\"cmd\":\"ping\",\"id\":5}\n"
      "{\"cmd\":\"ping\"}\n"
      "[\"cmd\",\"ping\"]\n"
      "{\"cmd\":\"unload\",\"id\":\"u\"}\n"
      "{\"cmd\":\"ping\",\"id\":\"\\u0001\xD8\xB3\"}\n"
      "{\"cmd\":\"tashkeel\",\"id\":\"t\",\"dir\":\"/nonexistent\",\"lines\":[\"x\"]}\n"
      "{\"cmd\":\"ping\",\"id\":\"last\"}";  // no final line feed
  ovtest::WorkerRun run = runWorker(input);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(run.endedWithNewline);
  EXPECT_TRUE(run.stderrText.empty()) << run.stderrText;
  const std::vector<std::string> expected = {
      R"({"event":"ready"})",
      R"({"id":"a\"b","ok":true})",
      R"({"id":"","ok":false,"error":"unknown cmd"})",
      R"({"id":"c","ok":false,"error":"unknown cmd"})",
      R"({"id":"","ok":true})",
      R"({"id":"","ok":true})",
      R"({"id":"","ok":false,"error":"unknown cmd"})",
      R"({"id":"u","ok":true})",
      "{\"id\":\"\\u0001\xD8\xB3\",\"ok\":true}",
      R"({"id":"t","ok":false,"error":"model"})",
      R"({"id":"last","ok":true})",
  };
  // Comparing the whole list checks the order of the replies as well, and that "ready" comes
  // before them all.
  EXPECT_EQ(run.lines, expected);
}

TEST(RequestLoop, QuitAndEndOfInputEndTheProcessQuietly) {
  // Quit itself gets no reply, and the ping behind it must not be answered.
  ovtest::WorkerRun quit = runWorker("{\"cmd\":\"quit\",\"id\":\"q\"}\n{\"cmd\":\"ping\",\"id\":\"never\"}\n");
  EXPECT_EQ(quit.exitCode, 0);
  EXPECT_EQ(quit.lines, std::vector<std::string>{R"({"event":"ready"})"});
  ovtest::WorkerRun eof = runWorker("");
  EXPECT_EQ(eof.exitCode, 0);
  EXPECT_EQ(eof.lines, std::vector<std::string>{R"({"event":"ready"})"});
}

// A NUL byte inside a request costs at most that request: the next one is still answered,
// and a text cut inside a character goes out as valid UTF-8.
TEST(RequestLoop, NulBytesAndBrokenCharactersLoseNoRequest) {
  // The length is given because the constructor would otherwise stop at the NUL; 27 counts that
  // byte and the line feed.
  const std::string input = std::string("{\"cmd\":\"ping\",\"id\":\"n\0ul\"}\n", 27) +
                            "{\"cmd\":\"ping\",\"id\":\"caf\xC3\"}\n"
                            "{\"cmd\":\"ping\",\"id\":\"\\ud800\"}\n"
                            "{\"cmd\":\"ping\",\"id\":\"after\"}\n";
  ovtest::WorkerRun run = runWorker(input);
  EXPECT_EQ(run.exitCode, 0);
  auto r = replies(run);  // every line parses with a strict reader
  ASSERT_EQ(r.size(), 4u) << testing::PrintToString(run.lines);
  // C3 opens a two-byte character, but a quote follows. The lone byte becomes U+FFFD, and the
  // quote still closes the string.
  EXPECT_EQ(r[1]["id"], "caf\xEF\xBF\xBD");
  // The escape is half a surrogate pair, which has no valid UTF-8 form. That the strict reader
  // accepted the reply shows that its raw bits were not sent.
  EXPECT_EQ(r[2]["ok"], true);
  EXPECT_EQ(r[3], ov::Json::parse(R"({"id":"after","ok":true})"));
}

TEST(RequestLoop, ReadsLongLinesWholeAndRefusesDeepNesting) {
  // More than the 65536 bytes a Linux pipe holds by default, so the line can't arrive in one
  // piece.
  std::string longId(200000, 'x');
  std::string deep = "{\"cmd\":\"ping\",\"id\":\"d\",\"x\":" + std::string(300000, '[') + "}\n";
  ovtest::WorkerRun run = runWorker("{\"cmd\":\"ping\",\"id\":\"" + longId + "\"}\n" + deep + "{\"cmd\":\"ping\",\"id\":\"after\"}\n");
  EXPECT_EQ(run.exitCode, 0);
  auto r = replies(run);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["id"], longId);
  EXPECT_EQ(r[0]["ok"], true);
  // The id "d" stands before the nesting, yet the reply has an empty one: a request refused for
  // its depth is dropped whole, together with the fields already read.
  EXPECT_EQ(r[1], ov::Json::parse(R"({"id":"","ok":false,"error":"unknown cmd"})"));
  EXPECT_EQ(r[2]["id"], "after");
}

}  // namespace
