#include "voice_packs.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <regex>
#include <vector>

namespace ov::VoicePacks {

namespace fs = std::filesystem;

namespace {

// A natural model this small is refused by the worker.
constexpr std::uintmax_t kNaturalModelFloor = 1000000;
// A voice list longer than this is no voice list.
constexpr std::uintmax_t kMaxVoiceList = 1 << 20;
// The fast worker mixes this many more voices from a Supertonic pack's own and appends them
// after those (speakers N to N + 13); its mixes read the pack's first ten voices, so it makes
// them only for a pack of more than nine.
constexpr int64_t kMixedVoices = 14;
constexpr int64_t kMixedFrom = 10;

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::uintmax_t sizeOf(const fs::path& p) {
  std::error_code ec;
  std::uintmax_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The number of voices of a Supertonic style file: its header's voice count, when the file is
// exactly as long as that many voices make it; 0 otherwise.
int64_t styleVoices(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  int64_t h[6] = {};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return 0;
  const int64_t n = h[0];
  if (n < 1 || n != h[3]) return 0;
  for (int i : {1, 2, 4, 5})
    if (h[i] < 1 || h[i] > (int64_t{1} << 24)) return 0;
  const double want = 48.0 + 4.0 * static_cast<double>(n) * static_cast<double>(h[1] * h[2] + h[4] * h[5]);
  return static_cast<double>(sizeOf(file)) == want ? n : 0;
}

// Whether a voice name can go to the page as it is (valid UTF-8).
bool validUtf8(const std::string& s) {
  try {
    (void)Json(s).dump();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Json supertonic(const fs::path& folder) {
  for (const char* part : {"duration_predictor.int8.onnx", "text_encoder.int8.onnx", "vector_estimator.int8.onnx",
                           "vocoder.int8.onnx", "tts.json", "unicode_indexer.bin", "voice.bin"})
    if (!isFile(folder / part)) return nullptr;
  const int64_t voices = styleVoices(folder / "voice.bin");
  if (voices < 1) return nullptr;
  return Json{{"model", folder.filename().string()},
              {"family", "supertonic"},
              {"voices", voices},
              {"mixed", voices >= kMixedFrom ? kMixedVoices : 0},
              {"names", Json::array()}};
}

Json natural(const fs::path& folder) {
  if (!isFile(folder / "tokens.txt") || !isFile(folder / ".ok")) return nullptr;
  if (!isFile(folder / "model.int8.onnx") || sizeOf(folder / "model.int8.onnx") <= kNaturalModelFloor) return nullptr;
  const fs::path list = folder / "voices.txt";
  if (!isFile(list) || sizeOf(list) > kMaxVoiceList) return nullptr;
  // The worker counts a voice for every line feed; a last line without one is no voice.
  std::ifstream in(list, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json names = Json::array();
  size_t from = 0;
  for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    std::string name = text.substr(from, nl - from);
    if (!name.empty() && name.back() == '\r') name.pop_back();
    names.push_back(validUtf8(name) ? name : std::string());
  }
  if (names.empty()) return nullptr;
  return Json{{"model", folder.filename().string()}, {"family", "natural"}, {"voices", names.size()}, {"names", names}};
}

}  // namespace

Json describe(const fs::path& folder) {
  Json pack = supertonic(folder);
  return pack.is_null() ? natural(folder) : pack;
}

Json list(const fs::path& root, const std::set<std::string>& skip) {
  static const std::regex modelName("[A-Za-z0-9-]{1,64}");
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (skip.count(name) || !std::regex_match(name, modelName)) continue;
    std::error_code dirEc;
    if (fs::is_directory(it->path(), dirEc)) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  Json out = Json::array();
  for (const fs::path& folder : folders) {
    Json pack = describe(folder);
    if (!pack.is_null()) out.push_back(std::move(pack));
  }
  return out;
}

}  // namespace ov::VoicePacks
