// The tokenizer path of the worker against llama.cpp's own vocabulary test files: each
// ggml-vocab-*.gguf comes with inputs (.inp) and the token ids they must give (.out).
#include "llama_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "translate.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps every byte as stored, which matters for tokenizer input. A file that can't be
// opened gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps empty pieces, so n separators give n + 1 parts: "a\nb\n" split at line feeds gives "a",
// "b" and "". The separator must not be empty, or the search would match at the same place
// forever.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

class QuietLlama : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before the backend starts, so that its start-up messages are silenced too.
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
  }
};

TEST_F(QuietLlama, TokenizesLikeTheShippedVocabularyTests) {
  const fs::path dir = OV_LLAMA_VOCAB_DIR;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path gguf = entry.path();
    // A vocabulary counts only when both its inputs and its expected ids lie beside it.
    if (gguf.extension() != ".gguf" || !fs::exists(gguf.string() + ".inp") || !fs::exists(gguf.string() + ".out")) continue;
    SCOPED_TRACE(gguf.filename().string());
    llama_model_params mp = llama_model_default_params();
    // Only the vocabulary is loaded, which is all that tokenizing needs.
    mp.vocab_only = true;
    llama_model* model = llama_model_load_from_file(gguf.c_str(), mp);
    ASSERT_NE(model, nullptr);
    const llama_vocab* vocab = llama_model_get_vocab(model);
    // The inputs end with the separator's own last line feed dropped: the format of
    // llama.cpp's test-tokenizer-0.
    std::vector<std::string> inputs = split(readFile(gguf.string() + ".inp"), "\n__ggml_vocab_test__\n");
    std::vector<std::string> outputs = split(readFile(gguf.string() + ".out"), "\n");
    // Line i of the outputs belongs to input i. A final line feed leaves one more, empty, output,
    // so the counts need not be equal.
    ASSERT_GE(outputs.size(), inputs.size());
    int checked = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      // An empty last piece is what follows a closing separator, not a test input.
      if (i + 1 == inputs.size() && inputs[i].empty()) continue;
      std::vector<llama_token> expected;
      std::istringstream ids(outputs[i]);
      // Reads ids until the line ends; an empty line means that no tokens are expected.
      for (llama_token t; ids >> t;) expected.push_back(t);
      EXPECT_EQ(ot::tokenize(vocab, inputs[i], false), expected) << "input " << i << ": " << inputs[i];
      ++checked;
    }
    EXPECT_GT(checked, 10);
    llama_model_free(model);
    ++files;
  }
  // Together with the count per file, this keeps the test from passing when the directory holds
  // few or no usable files.
  EXPECT_GE(files, 10);
}

TEST(TranslatePrompt, NamesBothLanguagesWithTheirCodes) {
  // rfind with position 0 tries only the very start, so 0 means that the prompt begins with this
  // text.
  EXPECT_EQ(ot::translatePrompt("fr", "de").rfind(
                "<start_of_turn>user\nYou are a professional French (fr) to German (de) translator.", 0),
            0u);
  const std::string p = ot::translatePrompt("en", "ar");
  EXPECT_NE(p.find("original English text while adhering to Arabic grammar"), std::string::npos);
  EXPECT_NE(p.find("Produce only the Arabic translation"), std::string::npos);
  // The tail is 20 characters: 17 up to the colon and three line feeds.
  EXPECT_EQ(p.substr(p.size() - 20), "text into Arabic:\n\n\n");
  // An unknown code stands in for its own name.
  EXPECT_NE(ot::translatePrompt("xx", "ko").find("professional xx (xx) to Korean (ko)"), std::string::npos);
  EXPECT_EQ(ot::langName("no"), "Norwegian");
  EXPECT_EQ(ot::langName("AR"), "AR");  // matching is case-sensitive
}

// Converting a double that is out of range or NaN to an integer is undefined in C++, so the
// results for such request numbers are fixed here: the nearest limit, or 0 for NaN.
TEST(RequestNumbers, TruncateAndSaturate) {
  EXPECT_EQ(ot::toInt32(7.9), 7);
  EXPECT_EQ(ot::toInt32(-7.9), -7);
  EXPECT_EQ(ot::toInt32(1e30), INT32_MAX);
  EXPECT_EQ(ot::toInt32(-1e30), INT32_MIN);
  EXPECT_EQ(ot::toInt32(std::nan("")), 0);
}

}  // namespace
