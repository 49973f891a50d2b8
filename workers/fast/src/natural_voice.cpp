/*
 * Loads a character-level speech model and runs it on text. natural_say normalises the text, maps
 * the characters to token ids with a parallel list of duration scales, has natural_chunks split
 * the ids, and runs the model once per chunk, appending the samples to out. A loaded Natural is
 * only read while speaking, and owns its session. Both loading and speaking go through gOrt, so
 * ort_init must have succeeded first.
 */
#include "natural_voice.h"

#include "natural_text.h"
#include "protocol.h"
#include "voice_packs.h"

#include <algorithm>

namespace ovfast {

namespace {

constexpr size_t kMaxChunk = 220;
// Keeps an early comma or space from cutting off a tiny chunk.
constexpr size_t kMinCut = 20;
constexpr size_t kGapSamples = 2880;  // 120 ms at 24000 Hz

bool phrase_punct(uint32_t c) {
  return c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?' || c == 0x060C ||
         c == 0x061B || c == 0x061F;
}

}  // namespace

Natural::~Natural() {
  if (session && gOrt) gOrt->ReleaseSession(session);
}

std::unique_ptr<Natural> natural_load(const std::string &folder, int threads) {
  auto n = std::make_unique<Natural>();
  // Read before the other files: if ".ok" is rewritten during the load, the older stamp is kept
  // and natural_path sees a difference and reloads.
  n->stamp = read_file(folder + "/.ok");
  n->tokens = parse_tokens(read_file(folder + "/tokens.txt"));
  const std::string voices = read_file(folder + "/voices.txt");
  // Voices are counted by newlines, so the last line needs one too.
  n->voice_count = int32_t(std::count(voices.begin(), voices.end(), '\n'));
  const std::string model = read_file(folder + "/model.int8.onnx");
  if (n->tokens.empty() || n->voice_count <= 0 || model.size() <= 1000000) return nullptr;
  n->session = ort_session(model, std::max(1, threads));
  if (!n->session) return nullptr;
  size_t inputs = 0;
  // If the count cannot be read, the model is run with four inputs.
  n->has_tail = ort_ok(gOrt->SessionGetInputCount(n->session, &inputs)) && inputs > 5;
  return n;
}

std::vector<std::pair<size_t, size_t>> natural_chunks(const std::vector<int64_t> &ids,
                                                      const std::vector<size_t> &breaks,
                                                      const int64_t *space_id) {
  std::vector<std::pair<size_t, size_t>> chunks;
  const size_t n = ids.size();
  size_t q = 0;
  for (;;) {
    if (space_id)
      while (q < n && ids[q] == *space_id) ++q;
    if (q >= n) break;
    size_t end = n;
    if (n - q > kMaxChunk) {
      const size_t w = q + kMaxChunk;
      // Zero means no cut found yet; a real cut lies beyond q + 20. Breaks are ascending, so the
      // reverse search finds the last that fits: with 300 ids and breaks at 100, 210 and 230, the
      // chunks are [0, 210) and [210, 300).
      end = 0;
      for (auto it = breaks.rbegin(); it != breaks.rend() && !end; ++it)
        if (*it > q + kMinCut && *it <= w) end = *it;
      if (!end && space_id)
        for (size_t p = w; p > q + kMinCut && !end; --p)
          if (ids[p] == *space_id) end = p;
      // With neither break nor space the cut is hard: 500 ids give 220, 220 and 60.
      if (!end) end = w;
    }
    if (end - q >= 2) chunks.emplace_back(q, end);
    if (end == n) break;
    q = end;
  }
  return chunks;
}

bool natural_say(const Natural &nat, const std::string &text, int sid, float speed, float noise,
                 std::vector<float> &out, float madd, float tail, float comma_len, float end_len) {
  const natural_normalised norm = natural_text(text);
  const std::vector<float> scales = natural_lengths(norm.cps, madd, comma_len, end_len);
  std::vector<int64_t> ids;
  std::vector<float> id_scales;
  std::vector<size_t> breaks;
  for (size_t i = 0; i < norm.cps.size(); ++i) {
    std::string ch;
    put_utf8(ch, norm.cps[i]);
    auto it = nat.tokens.find(ch);
    // A character without a token is skipped along with its scale, which keeps ids and id_scales
    // in step.
    if (it == nat.tokens.end()) continue;
    ids.push_back(it->second);
    id_scales.push_back(scales[i]);
    // Taken after the push, so a break is the index just past the punctuation, which stays with
    // the chunk it ends.
    if (phrase_punct(norm.cps[i])) breaks.push_back(ids.size());
  }
  if (ids.size() < 2) return false;
  if (sid < 0 || sid >= nat.voice_count) sid = 0;

  OrtMemoryInfo *mem = nullptr;
  if (!ort_ok(gOrt->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem))) return false;
  auto space = nat.tokens.find(" ");
  const int64_t *space_id = space == nat.tokens.end() ? nullptr : &space->second;
  const char *in_names[6] = {"x", "sid", "speed", "noise", "dscale", "tail"};
  const char *out_names[1] = {"audio"};
  // Names and values share one order, and a four-input model is given just the first four, so the
  // duration scales and tail have no effect on it.
  const size_t n_inputs = nat.has_tail ? 6 : 4;
  int64_t speaker = sid;
  // The tensors point at these locals and at ids without copying, so they must outlive the loop.
  float speed_v = speed, noise_v = noise, tail_v = tail;
  const int64_t one[1] = {1};
  bool ok = true;
  for (const auto &[q, end] : natural_chunks(ids, breaks, space_id)) {
    const int64_t len = int64_t(end - q);
    const int64_t seq_shape[2] = {1, len};
    ort_value x, s, sp, no, ds, ta, audio;
    ok = ort_tensor(mem, ids.data() + q, size_t(len), seq_shape, 2, x) &&
         ort_tensor(mem, &speaker, 1, one, 1, s) && ort_tensor(mem, &speed_v, 1, one, 1, sp) &&
         ort_tensor(mem, &noise_v, 1, one, 1, no);
    if (ok && nat.has_tail)
      ok = ort_tensor(mem, id_scales.data() + q, size_t(len), seq_shape, 2, ds) &&
           ort_tensor(mem, &tail_v, 1, one, 1, ta);
    std::vector<float> chunk;
    if (ok) {
      const OrtValue *inputs[6] = {x.v, s.v, sp.v, no.v, ds.v, ta.v};
      ok = ort_ok(gOrt->Run(nat.session, nullptr, in_names, inputs, n_inputs, out_names, 1, &audio.v)) &&
           append_float_output(audio.v, chunk);
    }
    // Samples of earlier chunks stay in out although the result is false; the caller has to
    // discard them.
    if (!ok) break;
    if (chunk.empty()) continue;
    // The gap also follows anything the caller already had in out.
    if (!out.empty()) out.insert(out.end(), kGapSamples, 0.0f);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  gOrt->ReleaseMemoryInfo(mem);
  return ok && !out.empty();
}

}  // namespace ovfast
