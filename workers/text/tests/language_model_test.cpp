// The language model in process: its cache, and the token budget of "translate" counted by
// llama.cpp itself (every generated token is decoded alone, and the context counts
// single-token decodes).
#include <gtest/gtest.h>

#include "llama_session.h"
#include "translate.h"
#include "worker_pipe.h"
#include "worker_state.h"

namespace {

class LanguageModel : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    ot::gThreads = 1;
  }
  static void TearDownTestSuite() { ot::freeLlama(); }

  // Single-token decodes of one "translate" request with one line.
  int32_t generated(const std::string& line, std::string* out = nullptr) {
    ot::JValue req;
    size_t pos = 0;
    const std::string text = R"({"model":")" + ovtest::testdata("tiny-llama.gguf") + R"(","lines":[)" + ot::jstr(line) + "]}";
    ot::JValue::parseValue(text, pos, req);
    ovtest::captureStdout([&] { ot::translate(req, "warm"); });  // loads the model
    llama_perf_context_reset(ot::L.ctx);
    std::string written = ovtest::captureStdout([&] { ot::translate(req, "b"); });
    if (out) *out = written;
    llama_synchronize(ot::L.ctx);  // the last decode is counted when it has finished
    return llama_perf_context(ot::L.ctx).n_eval;
  }

  size_t promptTokens() {
    return ot::tokenize(llama_model_get_vocab(ot::L.model), ot::translatePrompt("en", "ar"), true).size();
  }
  size_t lineTokens(const std::string& line) {
    return ot::tokenize(llama_model_get_vocab(ot::L.model), line + ot::kLineSuffix, false).size();
  }
};

TEST_F(LanguageModel, TranslationBudgetIsAtLeast64TokensOrTheLineLength) {
  EXPECT_EQ(generated("0123456789"), 64);
  EXPECT_EQ(generated(std::string(300, 'x')), 300);
}

TEST_F(LanguageModel, TranslationBudgetIsBoundedByTheContextLeftBehindTheLine) {
  std::string line;
  for (int i = 0; i < 1100; ++i) line += "ba ";
  line += "ba";
  const int32_t n = generated(line);
  const int64_t used = static_cast<int64_t>(promptTokens() + lineTokens(line));
  ASSERT_LT(used, 3500);
  ASSERT_LT(4088 - used, static_cast<int64_t>(line.size()));
  EXPECT_EQ(n, 4088 - used);
}

TEST_F(LanguageModel, ALineTooLongComesBackUntranslated) {
  std::string line;
  for (int i = 0; i < 3600; ++i) line += "ba ";
  line = ot::trim(line);
  std::string out;
  const int32_t baseline = generated("");  // an empty line never reaches the model
  EXPECT_LE(baseline, 1);
  EXPECT_EQ(generated(line, &out), baseline);
  EXPECT_NE(out.find(R"({"id":"b","event":"line","index":0,"text":)" + ot::jstr(line) + "}\n"), std::string::npos);
  EXPECT_NE(out.find(R"({"id":"b","ok":true})"), std::string::npos);
}

TEST_F(LanguageModel, TheModelCacheIsKeptPerPathAndItsContextOnlyGrows) {
  const std::string a = ovtest::testdata("tiny-llama.gguf"), b = ovtest::testdata("tiny-llama-2.gguf");
  ASSERT_TRUE(ot::loadLlama(a, 4096));
  llama_model* model = ot::L.model;
  llama_context* ctx = ot::L.ctx;
  EXPECT_EQ(llama_n_ctx(ctx), 4096u);
  ASSERT_TRUE(ot::loadLlama(a, 4096));
  EXPECT_EQ(ot::L.ctx, ctx);  // reused as it is
  ASSERT_TRUE(ot::loadLlama(a, 8192));
  EXPECT_EQ(ot::L.model, model);  // the weights stay, the context is made larger
  EXPECT_EQ(llama_n_ctx(ot::L.ctx), 8192u);
  ctx = ot::L.ctx;
  ASSERT_TRUE(ot::loadLlama(a, 4096));
  EXPECT_EQ(ot::L.ctx, ctx);  // a larger context serves a smaller need
  ASSERT_TRUE(ot::loadLlama(b, 4096));
  EXPECT_EQ(ot::L.path, b);
  EXPECT_FALSE(ot::loadLlama("/nonexistent/model.gguf", 4096));
  EXPECT_EQ(ot::L.model, nullptr);
  EXPECT_EQ(ot::L.ctx, nullptr);
  EXPECT_EQ(ot::L.path, "");
}

}  // namespace
