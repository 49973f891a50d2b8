// Which folders beside the fast worker's pack are Supertonic or natural packs, and how many
// voices each offers.
#include "engines/voice_packs.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace ov {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  atomicWrite(p, bytes);
}

// A style file of n voices with style tensors of 2 x 3 and 1 x 4 floats per voice.
std::string styleFile(int64_t n, int64_t secondN, size_t extraBytes = 0) {
  const int64_t h[6] = {n, 2, 3, secondN, 1, 4};
  std::string out(reinterpret_cast<const char*>(h), sizeof h);
  out.append(static_cast<size_t>(4 * n * (6 + 4)) + extraBytes, '\0');
  return out;
}

void supertonicPack(const fs::path& dir, int64_t voices) {
  for (const char* part : {"duration_predictor.int8.onnx", "text_encoder.int8.onnx", "vector_estimator.int8.onnx",
                           "vocoder.int8.onnx", "tts.json", "unicode_indexer.bin"})
    put(dir / part, "x");
  put(dir / "voice.bin", styleFile(voices, voices));
}

void naturalPack(const fs::path& dir, const std::string& voices, size_t modelBytes = 1000001) {
  put(dir / "model.int8.onnx", std::string(modelBytes, 'm'));
  put(dir / "tokens.txt", "a 1\n");
  put(dir / "voices.txt", voices);
  put(dir / ".ok", "1\n");
}

TEST(VoicePacks, TellsEachKindAndItsVoices) {
  TempDir tmp("voice-packs");
  supertonicPack(tmp.path() / "st", 12);
  supertonicPack(tmp.path() / "st9", 9);
  naturalPack(tmp.path() / "nat", "Hala\r\nSami\n\xff\xfe\n");
  // The worker mixes 14 more voices from a pack of ten or more, none from a smaller one.
  EXPECT_EQ(VoicePacks::describe(tmp.path() / "st"),
            (Json{{"model", "st"}, {"family", "supertonic"}, {"voices", 12}, {"mixed", 14}, {"names", Json::array()}}));
  EXPECT_EQ(VoicePacks::describe(tmp.path() / "st9"),
            (Json{{"model", "st9"}, {"family", "supertonic"}, {"voices", 9}, {"mixed", 0}, {"names", Json::array()}}));
  // Names as the pack gives them; one that is not text goes to the page as no name.
  EXPECT_EQ(VoicePacks::describe(tmp.path() / "nat"),
            (Json{{"model", "nat"}, {"family", "natural"}, {"voices", 3}, {"names", {"Hala", "Sami", ""}}}));
}

// Folders the worker would refuse, each from a whole pack with one thing wrong.
TEST(VoicePacks, RefusesPacksTheWorkerCannotSpeak) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"Supertonic without its vocoder",
       [](const fs::path& d) {
         supertonicPack(d, 12);
         fs::remove(d / "vocoder.int8.onnx");
       }},
      {"style file cut short",
       [](const fs::path& d) {
         supertonicPack(d, 12);
         put(d / "voice.bin", styleFile(12, 12).substr(0, 100));
       }},
      {"style file with trailing bytes",
       [](const fs::path& d) {
         supertonicPack(d, 12);
         put(d / "voice.bin", styleFile(12, 12, 4));
       }},
      {"style file whose two voice counts differ",
       [](const fs::path& d) {
         supertonicPack(d, 12);
         put(d / "voice.bin", styleFile(12, 11));
       }},
      {"style file of no voices", [](const fs::path& d) { supertonicPack(d, 0); }},
      {"natural model of 1,000,000 bytes", [](const fs::path& d) { naturalPack(d, "a\n", 1000000); }},
      {"natural voices without a line feed", [](const fs::path& d) { naturalPack(d, "a"); }},
      {"natural pack without its stamp",
       [](const fs::path& d) {
         naturalPack(d, "a\n");
         fs::remove(d / ".ok");
       }},
      {"natural pack without tokens",
       [](const fs::path& d) {
         naturalPack(d, "a\n");
         fs::remove(d / "tokens.txt");
       }},
      {"a Kokoro pack",
       [](const fs::path& d) {
         put(d / "model.int8.onnx", std::string(1000001, 'm'));
         put(d / "tokens.txt", "a 1\n");
         put(d / "voices.bin", std::string(522240, '\0'));
       }},
  };
  for (const Case& c : cases) {
    TempDir tmp("voice-packs");
    c.make(tmp.path() / "p");
    EXPECT_TRUE(VoicePacks::describe(tmp.path() / "p").is_null()) << c.what;
  }
}

TEST(VoicePacks, ListsOnlyPacksARequestCanName) {
  TempDir tmp("voice-packs");
  supertonicPack(tmp.path() / "z-st", 10);
  naturalPack(tmp.path() / "a-nat", "one\n");
  naturalPack(tmp.path() / "voice-fast", "one\n");  // a manifest engine keeps its own kind
  naturalPack(tmp.path() / "has space", "one\n");   // no model name a request can give
  naturalPack(tmp.path() / std::string(65, 'n'), "one\n");
  put(tmp.path() / "loose.bin", "x");
  const Json packs = VoicePacks::list(tmp.path(), {"voice-fast"});
  ASSERT_EQ(packs.size(), 2u) << packs.dump();
  EXPECT_EQ(packs[0]["model"], "a-nat");
  EXPECT_EQ(packs[1]["model"], "z-st");
  EXPECT_EQ(VoicePacks::list(tmp.path() / "missing"), Json::array());
}

}  // namespace
}  // namespace ov
