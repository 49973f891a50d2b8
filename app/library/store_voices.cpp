/*
 * Finds the voice folders on disk, reads their descriptions and turns a recording into a trimmed
 * speaker sample. Voices come from two roots, the built-in one and the user's, and an id is "b:"
 * or "u:" followed by the folder's name. Listings go from folders to ids, while voiceDir and
 * openUserVoice go from an id back to its folder. A user folder holding a sample and a description
 * counts as unmade until speaker_emb.npy appears in it; from then on voiceDirs returns it.
 */
#include <algorithm>
#include <cmath>
#include <ctime>

#include "audio/audio_err.h"
#include "audio/audio_io.h"
#include "platform/dir_handle.h"
#include "platform/files.h"
#include "platform/path_within.h"
#include "platform/regular_file.h"
#include "store.h"
#include "unicode_text.h"

namespace ov::Store {

namespace {
constexpr double kSampleRate = 24000;
constexpr size_t kWindow = 480;         // 20 ms
constexpr size_t kPad = 2400;           // 100 ms kept on each side of the voiced part
constexpr size_t kMaxSamples = 600000;  // 25 s
constexpr float kSilentPeak = 0.003f;
constexpr float kLoudShare = 0.04f;     // of the peak
constexpr float kTargetPeak = 0.8f;

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Looks at the entry itself and does not follow links, so a dangling link still counts as present
// and its name as taken.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A root that cannot be opened gives an empty list. An error on the way ends the walk with the
// entries found so far, which come in no particular order.
std::vector<fs::path> entries(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path());
    if (ec) break;
  }
  return out;
}

// A user voice folder that is a link leads out of the library: never read, made or written.
bool linked(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

bool loud(const std::vector<float>& x, size_t from, size_t to, float threshold) {
  for (size_t i = from; i < to; ++i) {
    if (std::fabs(x[i]) > threshold) return true;
  }
  return false;
}
}  // namespace

std::vector<VoiceFolder> voiceDirs() {
  std::vector<VoiceFolder> out;
  if (auto builtin = builtinVoices()) {
    for (const auto& dir : entries(*builtin)) {
      if (isFile(dir / "speaker_emb.npy") || isFile(dir / "voice.json")) out.push_back({dir, true});
    }
  }
  for (const auto& dir : entries(myVoices())) {
    if (!linked(dir) && isFile(dir / "speaker_emb.npy")) out.push_back({dir, false});
  }
  return out;
}

namespace {

// The voice's description as `read` gives its text, or the damage that keeps it from being
// read (none when the voice has no description); `linksRefused`: the read fails on a link.
template <typename Read>
VoiceMeta parseVoiceMeta(Read read, bool linksRefused) {
  VoiceMeta v;
  try {
    auto doc = parseJson(read());
    if (doc && doc->is_object())
      v.meta = std::move(*doc);
    else
      v.damage = "notJson";
  } catch (const std::system_error& e) {
    // A missing description (ENOENT) is no damage: the result stays empty. ELOOP means "link" only
    // where the read refuses links; otherwise it falls through to "unreadable".
    const int code = e.code().value();
    if (code != ENOENT)
      v.damage = linksRefused && code == ELOOP ? "link"
                 : code == EFBIG               ? "tooLarge"
                 : code == EINVAL              ? "notAFile"
                                               : "unreadable";
  }
  return v;
}

}  // namespace

VoiceMeta readVoiceMeta(const fs::path& dir) {
  VoiceMeta v;
  const fs::path file = dir / "voice.json";
  // The person's voices are reached without links; the application's own may be installed so.
  const fs::path mine = myVoices();
  if (within(dir, mine) && !reachedWithoutLinks(file, mine)) {
    v.damage = "link";
    return v;
  }
  return parseVoiceMeta([&] { return readRegularFile(file, kMaxVoiceMetaBytes); }, false);
}

std::optional<DirHandle> openUserVoice(const std::string& voiceId) {
  // The prefix is tested first, so substr(2) is in range, and the name must be plain before a
  // folder is opened.
  if (voiceId.rfind("u:", 0) != 0 || !isPlainName(voiceId.substr(2))) return std::nullopt;
  try {
    return DirHandle::open(myVoices()).trySub(voiceId.substr(2));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

VoiceMeta readVoiceMetaIn(const DirHandle& voice) {
  // Reads through the held folder refuse links, so a link met there is the damage.
  return parseVoiceMeta([&] { return voice.readFile("voice.json", kMaxVoiceMetaBytes); }, true);
}

std::vector<Json> damagedVoices() {
  std::vector<Json> out;
  for (const auto& dir : entries(myVoices())) {
    if (linked(dir)) out.push_back(Json{{"id", "u:" + dir.filename().string()}, {"dir", dir.string()}, {"damaged", "link"}});
  }
  return out;
}

std::vector<Json> listVoices() {
  std::vector<Json> out;
  for (const auto& v : voiceDirs()) {
    VoiceMeta meta = readVoiceMeta(v.dir);
    // The description goes in first, so that id, dir and builtin set below replace keys of the
    // same name in voice.json.
    Json d = std::move(meta.meta);
    // Still a voice (its profile is there); only its description cannot be read.
    if (!meta.damage.empty()) d["damaged"] = meta.damage;
    d["id"] = (v.builtin ? "b:" : "u:") + v.dir.filename().string();
    d["dir"] = v.dir.string();
    d["builtin"] = v.builtin;
    if (isFile(v.dir / "sample.wav")) d["sample"] = (v.dir / "sample.wav").string();
    for (const char* lang : {"en", "ar"}) {
      fs::path preview = v.dir / ("preview-" + std::string(lang) + ".m4a");
      if (isFile(preview)) d["preview_" + std::string(lang)] = preview.string();
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<fs::path> unmadeVoices() {
  struct Named {
    std::string key;
    fs::path dir;
  };
  std::vector<Named> all;
  // Normalising makes a name sort the same whether its é is one code point or an e with a
  // combining accent.
  for (auto& dir : entries(myVoices())) all.push_back({text::nfc(dir.filename().string()), dir});
  // UTF-8 byte order is the order of Unicode scalar values.
  std::stable_sort(all.begin(), all.end(), [](const Named& a, const Named& b) { return a.key < b.key; });
  std::vector<fs::path> out;
  for (const auto& n : all) {
    if (!linked(n.dir) && isFile(n.dir / "sample.wav") && isFile(n.dir / "voice.json") &&
        !present(n.dir / "speaker_emb.npy")) {
      out.push_back(n.dir);
    }
  }
  return out;
}

std::optional<fs::path> voiceDir(const std::string& voiceId) {
  std::optional<fs::path> root;
  if (voiceId.rfind("b:", 0) == 0) {
    root = builtinVoices();
  } else if (voiceId.rfind("u:", 0) == 0) {
    root = myVoices();
  }
  // Returning here also keeps substr(2) from an id shorter than its prefix, which would throw. The
  // folder returned at the end need not exist.
  if (!root) return std::nullopt;
  std::string name = voiceId.substr(2);
  if (!isPlainName(name)) return std::nullopt;
  return *root / name;
}

std::vector<float> trimSample(const std::vector<float>& x) {
  const size_t n = x.size();
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  if (n == 0 || !(peak > kSilentPeak)) throw AudioErr::read();
  // A peak of 0.5 gives 0.02. The peak sample itself lies above the threshold, so the search below
  // finds a start.
  const float threshold = kLoudShare * peak;

  size_t start = 0;
  for (size_t w = 0; w < n; w += kWindow) {
    if (loud(x, w, std::min(n, w + kWindow), threshold)) {
      start = w;
      break;
    }
  }
  size_t end = n;
  for (size_t hi = n; hi > start;) {
    // Steps back from the end but not past start, so the unsigned subtraction cannot wrap: with
    // 1000 samples and start 0 the windows begin at 520, 40 and 0.
    size_t lo = hi > start + kWindow ? hi - kWindow : start;
    if (loud(x, lo, hi, threshold)) {
      end = hi;
      break;
    }
    hi = lo;
  }
  // A start at 4800 keeps the samples from 2400 on; a start at 960 keeps them from 0.
  const size_t from = start > kPad ? start - kPad : 0;
  const size_t to = std::min(n, end + kPad);
  std::vector<float> y(x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(to));
  if (y.size() > kMaxSamples) y.resize(kMaxSamples);
  // A peak of 0.4 doubles the samples and a peak of 1.0 scales them by 0.8, so quiet and loud
  // recordings end at the same level.
  const float gain = kTargetPeak / std::max(peak, 0.0001f);
  for (float& v : y) v *= gain;
  return y;
}

double prepareSample(const fs::path& recording, const fs::path& sample) {
  std::vector<float> y = trimSample(AudioIO::read(recording, kSampleRate));
  AudioIO::writeWAV(y, kSampleRate, sample, 16);
  return static_cast<double>(y.size()) / kSampleRate;
}

fs::path newVoiceFolder(const std::string& name) {
  std::string base;
  size_t kept = 0;
  const std::string lowered = text::lowercase(name);
  // Going by graphemes keeps a letter together with its combining marks, and makes 24 a limit on
  // characters seen, not on bytes.
  for (std::string_view g : text::graphemes(lowered)) {
    if (kept == 24) break;
    char32_t c = text::firstCodePoint(g);
    if (text::isLetter(c) || text::isNumber(c)) {
      base += g;
      ++kept;
    }
  }
  if (base.empty()) base = "voice";
  fs::path root = myVoices();
  // A clock of 1700123456 gives the suffix 123456; while the name is taken, an "x" is added.
  std::string folder = base + "-" + std::to_string(static_cast<long long>(std::time(nullptr)) % 1000000);
  while (present(root / folder)) folder += "x";
  std::error_code ec;
  fs::create_directories(root / folder, ec);
  return root / folder;
}

}  // namespace ov::Store
