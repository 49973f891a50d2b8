// The Shakkala BiLSTM against an independent float64 implementation of the same network
// (numpy, in tools/make_tiny_shakkala.py), and the rules around it: which lines are left
// alone, which marks are stripped, where chunks end.
#include <gtest/gtest.h>

#include <cstring>

#include "bilstm.h"
#include "platform/json.h"
#include "read_all.h"
#include "shakkala_engine.h"
#include "utf8_code_points.h"

namespace {

std::string tinyDir() { return std::string(OV_BINARY_DIR) + "/testdata/text/shakkala"; }

class ShakkalaNetwork : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(ot::loadShakkala(tinyDir()));
    auto ref = ov::parseJson(ot::readAll(tinyDir() + "/shakkala-reference.json"));
    ASSERT_TRUE(ref.has_value());
    reference_ = new ov::Json(std::move(*ref));
  }
  static void TearDownTestSuite() {
    delete reference_;
    reference_ = nullptr;
  }
  static const ov::Json& reference() { return *reference_; }
  static ov::Json* reference_;
};
ov::Json* ShakkalaNetwork::reference_ = nullptr;

TEST_F(ShakkalaNetwork, LastLayerMatchesTheIndependentImplementation) {
  const std::vector<int> ids = reference()["probe_ids"].get<std::vector<int>>();
  ASSERT_EQ(ids.size(), 315u);
  const std::vector<float> hidden = ot::shakkalaHidden(ot::S, ids);
  ASSERT_EQ(hidden.size(), 315u * 192u);
  double worst = 0;
  const auto& expected = reference()["probe_hidden"];
  for (size_t t = 0; t < 315; ++t) {
    for (size_t j = 0; j < 192; ++j) {
      worst = std::max(worst, std::abs(hidden[t * 192 + j] - expected[t][j].get<double>()));
    }
  }
  EXPECT_LT(worst, 1e-4);
  // The backward direction starts in the padding: the last rows are not all zero.
  double lastRow = 0;
  for (size_t j = 96; j < 192; ++j) lastRow += std::abs(hidden[314 * 192 + j]);
  EXPECT_GT(lastRow, 0.0);
  // And the same ids give the same bits.
  const std::vector<float> again = ot::shakkalaHidden(ot::S, ids);
  EXPECT_EQ(std::memcmp(hidden.data(), again.data(), hidden.size() * sizeof(float)), 0);
}

TEST_F(ShakkalaNetwork, LinesMatchTheIndependentImplementation) {
  // Latin text, lines with few and with too many marks, the superscript alef and maddah
  // above, a long sentence cut after spaces, and 700 letters cut every 300.
  for (const auto& c : reference()["lines"]) {
    const std::string in = c["in"].get<std::string>();
    EXPECT_EQ(ot::shakkalaLine(ot::S, in), c["out"].get<std::string>()) << in;
  }
  EXPECT_GT(reference()["min_margin"].get<double>(), 1e-3);
}

TEST_F(ShakkalaNetwork, LinesLeftAloneComeBackByteForByte) {
  std::string tenLetters = "\xD9\x83\xD8\xAA\xD8\xA8\xD9\x83\xD8\xAA\xD8\xA8\xD9\x83\xD8\xAA\xD8\xA8\xD9\x83";
  const std::string fatha = "\xD9\x8E";
  std::string fourMarks = tenLetters;
  for (int i = 0; i < 4; ++i) fourMarks += fatha;
  for (const std::string& line : {std::string("plain \xFF text"), std::string(""), fourMarks}) {
    EXPECT_EQ(ot::shakkalaLine(ot::S, line), line);
  }
  // Three marks on ten letters: the old marks go, the new ones come from the network.
  std::string threeMarks = tenLetters + fatha + fatha + fatha;
  EXPECT_EQ(ot::shakkalaLine(ot::S, threeMarks), ot::shakkalaLine(ot::S, tenLetters));
}

TEST(ShakkalaChunks, EndAfterASpaceOrEvery300) {
  auto text = [](size_t n, std::vector<size_t> spaces) {
    std::vector<uint32_t> cps(n, 0x0628);
    for (size_t s : spaces) cps[s] = 0x20;
    return cps;
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> base;
    std::vector<size_t> ends;
  } cases[] = {
      {"empty", {}, {}},
      {"short", text(10, {}), {10}},
      {"exactly 300", text(300, {}), {300}},
      {"301 letters: the last alone", text(301, {}), {300, 301}},
      {"700 letters", text(700, {}), {300, 600, 700}},
      {"space at 300", text(400, {300}), {301, 400}},
      {"last space before 300 wins", text(400, {100, 250}), {251, 400}},
      {"space at 40 only", text(400, {40}), {300, 400}},
      {"space at 50 only", text(400, {50}), {300, 400}},
      {"space at 51", text(400, {51}), {52, 352, 400}},
      {"second chunk from its own start", text(700, {250, 400, 540}), {251, 541, 700}},
  };
  for (const Case& c : cases) EXPECT_EQ(ot::shakkalaChunkEnds(c.base), c.ends) << c.name;
}

}  // namespace
