// "shakkala.bin" and the two vocabularies: the tiny network written by
// tools/make_tiny_shakkala.py loads; damaged copies of it are refused with a reason and
// nothing read outside what the file holds (this runs under AddressSanitizer).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "shakkala_engine.h"
#include "shakkala_file.h"

namespace {

namespace fs = std::filesystem;

// The fixture is read only from here; the damaged copies go to the scratch folder, so one test
// can't spoil another's input.
std::string tinyDir() { return std::string(OV_BINARY_DIR) + "/testdata/text/shakkala"; }

// A file that can't be opened gives an empty string and no error, which is why SetUp checks the
// size.
std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncation matters because the cases reuse one name: a short copy must not keep the tail of a
// longer one. The temporary stream closes at the end of the statement, so the bytes are in the
// file before the reader opens it.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes v in the host's byte order over four bytes and keeps the length. The text is taken by
// value, so good_ stays whole and calls can be nested to change two fields.
std::string withInt(std::string bytes, size_t at, int32_t v) {
  char raw[4];
  std::memcpy(raw, &v, 4);
  bytes.replace(at, 4, raw, 4);
  return bytes;
}

// Gives each test a scratch folder and an undamaged copy of the network in memory. The process id
// in the folder name keeps test processes running side by side apart.
class ShakkalaFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ovtext-shakkala-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    good_ = bytesOf(tinyDir() + "/shakkala.bin");
    // The tests below cut and patch at fixed offsets, so a missing or stunted fixture has to stop
    // them here. A fatal failure in SetUp keeps the test body from running.
    ASSERT_GT(good_.size(), 4000000u);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  std::string good_;
};

TEST_F(ShakkalaFile, TheTinyNetworkLoadsWithItsShape) {
  ot::ShakkalaModel m;
  ASSERT_EQ(ot::readShakkalaWeights(tinyDir() + "/shakkala.bin", m), "");
  EXPECT_FLOAT_EQ(m.slope, 0.25f);
  EXPECT_FLOAT_EQ(m.offset, 0.45f);
  EXPECT_EQ(m.V, 40);
  EXPECT_EQ(m.E, 24);
  EXPECT_EQ(m.embedding.size(), 40u * 24u);
  // Each layer reads both directions of the one before it: 576 is 2 * 288 and 128 is 2 * 64. The
  // first reads the embedding, 24 wide.
  const int32_t H[3] = {288, 64, 96}, I[3] = {24, 576, 128};
  for (int l = 0; l < 3; ++l) {
    EXPECT_EQ(m.layers[l].H, H[l]);
    EXPECT_EQ(m.layers[l].I, I[l]);
    // The factor 4 covers the four LSTM gates, stored together: the first layer holds 4 * 288 * 24
    // = 27648 input weights per direction.
    EXPECT_EQ(m.layers[l].bwd.wx.size(), static_cast<size_t>(4 * H[l] * I[l]));
    EXPECT_EQ(m.layers[l].bwd.wh.size(), static_cast<size_t>(4 * H[l] * H[l]));
    EXPECT_EQ(m.layers[l].bwd.b.size(), static_cast<size_t>(4 * H[l]));
  }
  // 192 is both directions of the last layer, 2 * 96, and 28 is the number of output classes.
  EXPECT_EQ(m.dense.size(), 192u * 28u);
  EXPECT_EQ(m.denseBias.size(), 28u);
}

TEST_F(ShakkalaFile, DamagedFilesAreRefusedWithAReason) {
  // Header: magic 0, slope 4, offset 8, V 12, E 16, embedding 20 (40 x 24 floats), then
  // the first layer's H at 3860 and I at 3864.
  struct Case {
    const char* name;
    // Sizes of 1 << 20 pass the range check one by one, but their product is 2^40, which wraps to
    // 0 in 32 bits. Only a wider length check finds that the file ends early.
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"empty", "", "ends early"},
      {"three bytes", "SHK", "ends early"},
      {"other magic", "SHK2" + good_.substr(4), "is no SHK3 file"},
      {"lower-case magic", "shk3" + good_.substr(4), "is no SHK3 file"},
      {"cut in the header", good_.substr(0, 10), "ends early"},
      {"cut in the embedding", good_.substr(0, 100), "ends early"},
      {"cut before the dense bias ends", good_.substr(0, good_.size() - 1), "ends early"},
      {"V of 2^31 - 1", withInt(good_, 12, 0x7fffffff), "has sizes out of range"},
      {"negative V", withInt(good_, 12, -40), "has sizes out of range"},
      {"zero E", withInt(good_, 16, 0), "has sizes out of range"},
      {"V * E beyond the file", withInt(withInt(good_, 12, 1 << 20), 16, 1 << 20), "ends early"},
      {"huge H", withInt(good_, 3860, 0x40000000), "has sizes out of range"},
      {"negative I", withInt(good_, 3864, -1), "has sizes out of range"},
      {"H * I beyond the file", withInt(withInt(good_, 3860, 1 << 20), 3864, 1 << 20), "ends early"},
  };
  for (const Case& c : cases) {
    writeFile(path("shakkala.bin"), c.bytes);
    ot::ShakkalaModel m;
    EXPECT_EQ(ot::readShakkalaWeights(path("shakkala.bin"), m), c.reason) << c.name;
  }
  ot::ShakkalaModel m;
  // This name is never written, so a file that can't be opened is told apart from an empty one.
  EXPECT_EQ(ot::readShakkalaWeights(path("absent.bin"), m), "cannot be opened");
}

TEST_F(ShakkalaFile, LayersThatDoNotFitTogetherAreRefused) {
  // A file whose first layer reads E + 1 inputs (the embedding one float narrower than
  // the layer expects): read whole, then refused before any step could run past a row.
  std::string bytes = good_;
  const int32_t E = 23;
  // The embedding now ends at 20 + 40 * 23 * 4 = 3700, so cutting 160 bytes there puts the first
  // layer's H right behind it. Without the cut the reader would take leftover floats for sizes and
  // refuse the file for another reason.
  bytes = withInt(bytes, 16, E);
  // Drop the 40 floats the narrower embedding no longer holds; the layer still says 24.
  bytes.erase(20 + 40 * 23 * 4, 40 * 4);
  writeFile(path("shakkala.bin"), bytes);
  ot::ShakkalaModel m;
  EXPECT_EQ(ot::readShakkalaWeights(path("shakkala.bin"), m), "has layers that do not fit together");
}

TEST(ShakkalaVocabulary, InputIdsFromOneCharacterKeys) {
  ot::ShakkalaModel m;
  ot::readShakkalaInVocab(
      R"({"\u0643": 7, "ab": 9, "x": 3.9, "y": true, "z": false, "w": "5", "v": null, "<UNK>": 4, "<PAD>": 0})", m);
  // Only keys of one code point enter the map, so "ab" and the bracketed names are absent. Numbers
  // lose their fraction, booleans become 1 or 0, and strings and null become 1.
  const std::map<uint32_t, int32_t> expected = {{0x0643, 7}, {'x', 3}, {'y', 1}, {'z', 0}, {'w', 1}, {'v', 1}};
  EXPECT_EQ(m.inVocab, expected);
  EXPECT_EQ(m.unknownId, 4);
  // Text that is empty or holds an array instead of an object leaves the map empty and the unknown
  // id at its default of 1.
  ot::ShakkalaModel empty;
  ot::readShakkalaInVocab("", empty);
  ot::readShakkalaInVocab("[1, 2]", empty);
  EXPECT_TRUE(empty.inVocab.empty());
  EXPECT_EQ(empty.unknownId, 1);
}

TEST(ShakkalaVocabulary, OutputMarksPerClass) {
  ot::ShakkalaModel m;
  ot::readShakkalaOutVocab(
      R"({"2": "\u064e", "3": "\u0651\u064b", "1": "\u0640", "4": "<GO>", "5": "<PAD>", "6": "<UNK>", "7": "<EOS>",)"
      R"( "8": 12, "64": "\u064e", "-1": "\u064e", "99999999999999999999": "\u064e", "9x": "\u064f"})",
      m);
  // The table has 64 slots whatever the file holds, so the key "64" is one past the end and is
  // dropped, like "-1" and the overlong number. "9x" counts as 9. Tatweel, bracketed names and
  // values that aren't strings leave their class without marks.
  ASSERT_EQ(m.outVocab.size(), 64u);
  for (size_t c = 0; c < 64; ++c) {
    std::vector<uint32_t> expected;
    if (c == 2) expected = {0x064E};
    if (c == 3) expected = {0x0651, 0x064B};
    if (c == 9) expected = {0x064F};
    EXPECT_EQ(m.outVocab[c], expected) << c;
  }
}

TEST_F(ShakkalaFile, TokenIdsOutsideTheEmbeddingRefuseTheModel) {
  fs::copy_file(tinyDir() + "/shakkala.bin", path("shakkala.bin"));
  // Without vocabularies every character takes the unknown id 1: the model loads.
  ASSERT_TRUE(ot::loadShakkala(dir_.string()));
  // The loaded network lives in the global ot::S. Resetting it makes the check of loaded below
  // speak for the refused load and not for this one.
  ot::S = ot::ShakkalaModel();
  // V is 40, so valid ids run from 0 to 39 and 40 is the first one outside. The unknown id obeys
  // the same bound, since any unlisted character would look up its row.
  for (const char* in : {R"({"a": 40})", R"({"a": -1})", R"({"a": 1e20})", R"({"<UNK>": 40})"}) {
    writeFile(path("shakkala-in.json"), in);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ot::loadShakkala(dir_.string())) << in;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ovtext: tashkeel: shakkala-in.json: "), std::string::npos);
    EXPECT_FALSE(ot::S.loaded);
  }
}

}  // namespace
