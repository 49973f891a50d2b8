/*
 * Loads a voice pack into an ONNX Runtime session and speaks phoneme strings with it. Loading
 * reads the token table, voice styles and model, and records the input and output names. Speaking
 * maps characters to ids, splits them into chunks at punctuation, and runs the session once per
 * chunk, appending the samples. A pack must have loaded fully before it can speak, because the
 * runs use the names and styles stored then.
 */
#include "exact_voice.h"

#include "recipes.h"
#include "voice_packs.h"

#include <algorithm>
#include <cstring>

namespace ovfast {

namespace {

constexpr size_t kMaxChunk = 500;
constexpr size_t kMinCut = 20;

// The size test rules out multi-byte characters, so just these ASCII marks count as breaks.
bool is_break_char(const std::string &ch) {
  return ch.size() == 1 && std::strchr("!,.:;?", ch[0]) != nullptr;
}

// Reads an input or output name through the default allocator, freeing the copy it returns.
bool session_name(OrtSession *s, size_t index, bool input, std::string &name) {
  OrtAllocator *alloc = nullptr;
  if (!ort_ok(gOrt->GetAllocatorWithDefaultOptions(&alloc))) return false;
  char *text = nullptr;
  OrtStatus *st = input ? gOrt->SessionGetInputName(s, index, alloc, &text)
                        : gOrt->SessionGetOutputName(s, index, alloc, &text);
  if (!ort_ok(st)) return false;
  name = text ? text : "";
  if (text) alloc->Free(alloc, text);
  return true;
}

}  // namespace

// Exact owns its session, so a pack given up halfway through exact_load is released here as well.
Exact::~Exact() {
  if (session && gOrt) gOrt->ReleaseSession(session);
}

std::unique_ptr<Exact> exact_load(const std::string &folder, int threads) {
  auto e = std::make_unique<Exact>();
  e->tokens = parse_tokens(read_file(folder + "/tokens.txt"));
  const std::string table = read_file(folder + "/voices.bin");
  e->voices.resize(table.size() / sizeof(float));
  if (!e->voices.empty()) std::memcpy(e->voices.data(), table.data(), e->voices.size() * sizeof(float));
  // Whole division: an incomplete voice at the end of the table is not counted, so exact_say
  // cannot select it.
  e->voice_count = int32_t(e->voices.size() / kVoiceFloats);
  apply_blends(folder, e->voices.data(), e->voices.size());
  const std::string model = read_file(folder + "/model.int8.onnx");
  if (e->tokens.empty() || e->voice_count < 1 || model.size() <= 1000000) return nullptr;

  e->session = ort_session(model, threads);
  if (!e->session) return nullptr;
  size_t inputs = 0;
  // exact_say passes three tensors by position, as ids, style and speed, so any other number of
  // inputs is refused.
  if (!ort_ok(gOrt->SessionGetInputCount(e->session, &inputs)) || inputs != 3) return nullptr;
  for (size_t i = 0; i < 3; ++i)
    if (!session_name(e->session, i, true, e->input_names[i])) return nullptr;
  if (!session_name(e->session, 0, false, e->output_name)) return nullptr;
  return e;
}

void exact_ids(const std::map<std::string, int64_t> &tokens, const std::string &ph,
               std::vector<int64_t> &ids, std::vector<size_t> &breaks) {
  for (size_t at = 0; at < ph.size();) {
    const size_t len = utf8_length(ph, at);
    const std::string ch = ph.substr(at, len);
    at += len;
    auto it = tokens.find(ch);
    // Characters without a token are skipped, and an unknown punctuation mark therefore adds no
    // break either.
    if (it == tokens.end()) continue;
    ids.push_back(it->second);
    // Recorded after the push, so a cut falls just behind the mark: "a,b" with all three known
    // gives a break at 2.
    if (is_break_char(ch)) breaks.push_back(ids.size());
  }
}

// For 1200 ids with breaks at 300, 480 and 700, the chunks are [0, 480), [480, 700) and [700,
// 1200). Without a usable break a chunk is cut at 500. The breaks must be in rising order, because
// the search runs from the back and takes the first that fits.
std::vector<std::pair<size_t, size_t>> exact_chunks(size_t n, const std::vector<size_t> &breaks) {
  std::vector<std::pair<size_t, size_t>> chunks;
  for (size_t g = 0; g < n;) {
    size_t end = g + kMaxChunk;
    if (n - g <= kMaxChunk) {
      end = n;
    } else {
      for (auto it = breaks.rbegin(); it != breaks.rend(); ++it)
        if (*it > g + kMinCut && *it <= g + kMaxChunk) {
          end = *it;
          break;
        }
    }
    chunks.emplace_back(g, end);
    g = end;
  }
  return chunks;
}

bool exact_say(const Exact &e, const std::string &ph, int sid, float speed, std::vector<float> &out) {
  if (ph.empty()) return false;
  std::vector<int64_t> ids;
  std::vector<size_t> breaks;
  exact_ids(e.tokens, ph, ids, breaks);
  if (ids.empty()) return false;
  // An unknown voice number falls back to voice 0, which exact_load guarantees by requiring at
  // least one voice.
  if (sid < 0 || sid >= e.voice_count) sid = 0;

  OrtMemoryInfo *mem = nullptr;
  if (!ort_ok(gOrt->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem))) return false;
  const char *in_names[3] = {e.input_names[0].c_str(), e.input_names[1].c_str(), e.input_names[2].c_str()};
  const char *out_names[1] = {e.output_name.c_str()};
  bool ok = true;
  for (const auto &[g, end] : exact_chunks(ids.size(), breaks)) {
    const size_t len = end - g;
    // The ids sit between two zeros, one at each end, hence the length of len + 2.
    std::vector<int64_t> padded(len + 2, 0);
    std::copy(ids.begin() + long(g), ids.begin() + long(end), padded.begin() + 1);
    // The style row depends on the chunk length without the two zeros; longer chunks share the
    // last row.
    const size_t row = std::min<size_t>(len, kVoiceRows - 1);
    // The runtime only reads its inputs, so the style row is handed over in place.
    float *style = const_cast<float *>(e.voices.data()) + (size_t(sid) * kVoiceRows + row) * kVoiceDims;
    float speed_value = speed;
    const int64_t ids_shape[2] = {1, int64_t(len + 2)};
    const int64_t style_shape[2] = {1, int64_t(kVoiceDims)};
    const int64_t speed_shape[1] = {1};
    ort_value t_ids, t_style, t_speed, t_out;
    ok = ort_tensor(mem, padded.data(), padded.size(), ids_shape, 2, t_ids) &&
         ort_tensor(mem, style, kVoiceDims, style_shape, 2, t_style) &&
         ort_tensor(mem, &speed_value, 1, speed_shape, 1, t_speed);
    if (ok) {
      const OrtValue *inputs[3] = {t_ids.v, t_style.v, t_speed.v};
      ok = ort_ok(gOrt->Run(e.session, nullptr, in_names, inputs, 3, out_names, 1, &t_out.v)) &&
           append_float_output(t_out.v, out);
    }
    // Leaving the loop rather than returning lets a failed run still reach the release of mem.
    if (!ok) break;
  }
  gOrt->ReleaseMemoryInfo(mem);
  return ok && !out.empty();
}

}  // namespace ovfast
