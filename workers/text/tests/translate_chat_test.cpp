// "translate" and "chat" end to end: the staged worker with tiny random-weight llama GGUFs
// written by tools/make_tiny_llama_gguf. Their output layer never favours an end-of-turn
// token, so every generation runs to its budget or "max_tokens".
#include <gtest/gtest.h>

#include "worker_pipe.h"

namespace {

using ovtest::replies;
using ovtest::runWorker;
using ovtest::testdata;

// The id and model are pasted in unescaped, so they must need no JSON escaping. lines is raw JSON,
// which lets a test mix in elements that aren't strings, and extra has to begin with its own
// comma. The newline ends the request.
std::string translateRequest(const std::string& id, const std::string& model, const std::string& lines,
                             const std::string& extra = "") {
  return R"({"cmd":"translate","id":")" + id + R"(","model":")" + model + R"(","lines":)" + lines + extra + "}\n";
}

// keys is raw text beginning with a comma. That allows values strict JSON has no spelling for,
// such as the bare nan used below.
std::string chatRequest(const std::string& id, const std::string& model, const std::string& keys) {
  return R"({"cmd":"chat","id":")" + id + R"(","model":")" + model + "\"" + keys + "}\n";
}

TEST(Translate, OneEventPerLineInOrderAndEmptyLinesSkipTheModel) {
  const std::string model = testdata("tiny-llama.gguf");
  // Replies arrive in request order: "t" takes r[0] to r[5], "solo" 6 and 7, "none" 8, "absent" 9,
  // "other" 10 and 11, "again" 12 and 13, "bad" 14. run.lines also holds the ready event in front,
  // so r[k] is run.lines[k + 1].
  ovtest::WorkerRun run = runWorker(
      translateRequest("t", model, R"(["bonjour le monde", "", "   ", 5, "salut"])", R"(,"from":"fr","to":"de")") +
      translateRequest("solo", model, R"(["salut"])", R"(,"from":"fr","to":"de")") +
      translateRequest("none", model, "[]") + R"({"cmd":"translate","id":"absent","model":")" + model + "\"}\n" +
      translateRequest("other", testdata("tiny-llama-2.gguf"), R"(["salut"])", R"(,"from":"fr","to":"de")") +
      translateRequest("again", model, R"(["salut"])", R"(,"from":"fr","to":"de")") +
      translateRequest("bad", "/nonexistent/model.gguf", R"(["x"])"));
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  auto r = replies(run);
  ASSERT_EQ(r.size(), 15u);
  for (size_t i = 0; i < 5; ++i) {
    // Comparing the raw prefix fixes the order of the keys as well as their values, which a parsed
    // comparison would not.
    EXPECT_EQ(run.lines[1 + i].rfind(R"({"id":"t","event":"line","index":)" + std::to_string(i) + R"(,"text":)", 0), 0u)
        << run.lines[1 + i];
  }
  EXPECT_NE(r[0]["text"], "");
  EXPECT_EQ(r[1]["text"], "");
  EXPECT_EQ(r[2]["text"], "");
  // The number 5 is treated as an empty line but still gets its event, so each index keeps
  // pointing at the element of the request it belongs to.
  EXPECT_EQ(r[3]["text"], "");
  EXPECT_NE(r[4]["text"], "");
  EXPECT_EQ(run.lines[6], R"({"id":"t","ok":true})");
  // Only the cells behind the instruction prompt are dropped before each line: a line
  // translates the same after other lines as on its own.
  EXPECT_EQ(r[6]["index"], 0);
  EXPECT_EQ(r[6]["text"], r[4]["text"]);
  EXPECT_EQ(r[7], ov::Json::parse(R"({"id":"solo","ok":true})"));
  EXPECT_EQ(r[8], ov::Json::parse(R"({"id":"none","ok":true})"));
  EXPECT_EQ(r[9], ov::Json::parse(R"({"id":"absent","ok":true})"));
  EXPECT_NE(r[10]["text"], r[4]["text"]);  // another model file replaces the first
  EXPECT_EQ(r[12]["text"], r[4]["text"]);  // and the first comes back unchanged
  // A model that can't be loaded gives one final reply and no line events.
  EXPECT_EQ(r[14], ov::Json::parse(R"({"id":"bad","ok":false,"error":"model"})"));
}

TEST(Chat, ProgressEveryThirtyTwoTokensAndRepeatableWithASeed) {
  const std::string model = testdata("tiny-llama.gguf");
  const std::string keys = R"(,"system":"Be brief.","prompt":"hello","max_tokens":70)";
  // "a", "b" and "c" differ only in their seed. "d" sends a boolean top_p and a very low
  // temperature, and is only required to succeed.
  ovtest::WorkerRun run = runWorker(chatRequest("a", model, keys + R"(,"seed":7)") +
                                    chatRequest("b", model, keys + R"(,"seed":7.9)") +
                                    chatRequest("c", model, keys + R"(,"seed":8)") +
                                    chatRequest("d", model, R"(,"prompt":"hello","max_tokens":70,"top_p":true,"temp":0.01)"));
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  // One ready event plus three lines for each of four requests. With 70 tokens, progress is due at
  // 32 and 64; the next step, 96, lies past the budget. The final replies are therefore r[2],
  // r[5], r[8] and r[11].
  ASSERT_EQ(run.lines.size(), 13u);
  EXPECT_EQ(run.lines[1], R"({"id":"a","event":"progress","tokens":32,"max":70})");
  EXPECT_EQ(run.lines[2], R"({"id":"a","event":"progress","tokens":64,"max":70})");
  EXPECT_EQ(run.lines[3].rfind(R"({"id":"a","ok":true,"text":")", 0), 0u) << run.lines[3];
  auto r = replies(run);
  const std::string a = r[2]["text"], b = r[5]["text"], c = r[8]["text"];
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);  // the seed 7.9 is the seed 7
  // Guards against a seed that is accepted but never reaches the sampler, which would let the
  // equality above pass for nothing.
  EXPECT_NE(a, c);
  EXPECT_EQ(r[11]["ok"], true);
}

TEST(Chat, LimitsAndFailures) {
  const std::string model = testdata("tiny-llama.gguf");
  ovtest::WorkerRun run = runWorker(
      chatRequest("zero", model, R"(,"prompt":"hello","max_tokens":0)") +
      chatRequest("nan", model, R"(,"prompt":"hello","max_tokens":nan)") +
      chatRequest("long", model, R"(,"prompt":"hello","max_tokens":8100)") +
      chatRequest("huge", model, R"(,"prompt":"hello","max_tokens":1e30)") +
      chatRequest("fits", model, R"(,"prompt":"hello","max_tokens":5)") +
      chatRequest("tmpl", testdata("tiny-llama-badtemplate.gguf"), R"(,"prompt":"hello")") +
      chatRequest("nomodel", "/nonexistent/model.gguf", R"(,"prompt":"hello")"));
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  auto r = replies(run);
  // One reply per request: the only one that generates text stops at 5 tokens, short of the first
  // progress event at 32.
  ASSERT_EQ(r.size(), 7u);
  // A budget of zero, or one that is not a number, is a success with empty text and not an error.
  EXPECT_EQ(r[0], ov::Json::parse(R"({"id":"zero","ok":true,"text":""})"));
  EXPECT_EQ(r[1], ov::Json::parse(R"({"id":"nan","ok":true,"text":""})"));
  EXPECT_EQ(r[2], ov::Json::parse(R"({"id":"long","ok":false,"error":"too long"})"));
  // 1e30 fits no integer type, so it must end as too long and not wrap to a small or negative
  // budget.
  EXPECT_EQ(r[3], ov::Json::parse(R"({"id":"huge","ok":false,"error":"too long"})"));
  // This request follows two refusals in the same process, so it also shows that a refused chat
  // leaves the model usable.
  EXPECT_EQ(r[4]["ok"], true);
  EXPECT_NE(r[4]["text"], "");
  EXPECT_EQ(r[5], ov::Json::parse(R"({"id":"tmpl","ok":false,"error":"template"})"));
  EXPECT_EQ(r[6], ov::Json::parse(R"({"id":"nomodel","ok":false,"error":"model"})"));
}

TEST(Chat, AfterATranslationHasTheRoomOfItsOwnContext) {
  // "translate" loads the model with 4096 tokens of context; a chat prompt of more than
  // that must still decode, as the chat limit (8101) promises.
  const std::string model = testdata("tiny-llama.gguf");
  // The prompt must pass 4096 tokens yet stay under the chat limit with 3 to spare. A shorter one
  // would fit the translation context and prove nothing; a much longer one would be refused as too
  // long.
  std::string prompt;
  for (int i = 0; i < 4300; ++i) prompt += "ba ";
  ovtest::WorkerRun run = runWorker(translateRequest("t", model, R"(["salut"])") +
                                    chatRequest("c", model, R"(,"prompt":")" + prompt + R"(","max_tokens":3)") +
                                    translateRequest("t2", model, R"(["salut"])"));
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  auto r = replies(run);
  // Each translation gives a line event and a final reply, and the chat, too short for progress,
  // gives one: r[0] and r[1], r[2], then r[3] and r[4].
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[2]["id"], "c");
  EXPECT_EQ(r[2]["ok"], true) << r[2].dump();
  EXPECT_EQ(r[3]["text"], r[0]["text"]);  // and translation still works in the larger context
  EXPECT_EQ(r[4]["ok"], true);
}

}  // namespace
