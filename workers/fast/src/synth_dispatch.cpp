/*
 * Makes the audio for one text in synth_one. The exact phoneme path, the natural path and a
 * sherpa-onnx voice fill the same sample buffer, and the last is used only while that buffer is
 * still empty. Loaded voices stay in the worker's maps between requests, and forget_pack drops
 * them once the model file has gone. The samples then pass through trimming, rate and pitch
 * conversion where these apply, and the post chain. Loader threads write w.second, so it is read
 * under w.guard.
 */
#include "synth_dispatch.h"

#include "onnx_voices.h"
#include "post_chain.h"
#include "recipes.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace ovfast {

namespace {

// The exact-model cache key of the Arabic model folder: "#" is never part of a model name.
const char *const kArabicFolderKey = "#arabic";

bool can_open(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// Casting a double outside the int range is undefined, so the value is saturated first: 2.9 gives
// 2, -2.9 gives -2, 1e12 gives INT32_MAX and NaN gives 0.
int to_int(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v < -2147483648.0) return INT32_MIN;
  if (v > 2147483647.0) return INT32_MAX;
  return int(v);
}

// NaN fails both comparisons and comes back unchanged, which is why request numbers go through
// num_or first.
float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A number key, with "nan" (which the reader takes from a bare word) read as absent.
float num_or(const req &r, const char *key, double def) {
  const double v = r.num(key, def);
  return float(std::isnan(v) ? def : v);
}

// Supertonic's language option: a plain code (the same characters as a model name), else English.
std::string supertonic_lang(const req &r) {
  const std::string lang = r.str("lang");
  return valid_model_name(lang) ? lang : "en";
}

// Sole owner of one generated take. Copying is deleted so the library's destroy call runs once per
// take; move assignment swaps, leaving the old take to be freed by the other object's destructor.
struct audio_ptr {
  const SherpaOnnxGeneratedAudio *a = nullptr;
  audio_ptr() = default;
  explicit audio_ptr(const SherpaOnnxGeneratedAudio *p) : a(p) {}
  audio_ptr(const audio_ptr &) = delete;
  audio_ptr &operator=(const audio_ptr &) = delete;
  audio_ptr(audio_ptr &&o) noexcept : a(o.a) { o.a = nullptr; }
  audio_ptr &operator=(audio_ptr &&o) noexcept {
    std::swap(a, o.a);
    return *this;
  }
  ~audio_ptr() {
    if (a) SherpaOnnxDestroyOfflineTtsGeneratedAudio(a);
  }
  bool has_audio() const { return a && a->n > 0 && a->samples; }
};

// Forgets a pack whose model file is gone, with its extended table and second instance
// (or its extended table alone). Never while parts are made on two threads: the other
// thread may be speaking with it.
void forget_pack(fast_worker &w, const std::string &model, bool extended_only) {
  if (w.parallel_phase.load()) return;
  // The extended key comes first: with extended_only the loop returns on reaching the plain name,
  // so the base voice and the second instance stay loaded.
  for (const std::string &key : {model + "+en", model}) {
    if (extended_only && key == model) return;
    auto it = w.voices.find(key);
    if (it == w.voices.end()) continue;
    if (it->second) w.release(it->second);
    w.voices.erase(it);
  }
  tts_handle second = nullptr;
  {
    std::lock_guard<std::mutex> lock(w.guard);
    auto it = w.second.find(model);
    if (it != w.second.end()) {
      // Taken out of the map under the lock but released after it, so loader threads do not wait
      // for the release.
      second = it->second;
      w.second.erase(it);
    }
  }
  if (second) w.release(second);
}

}  // namespace

// Neither "/" nor "." passes, so a valid name joined to pack_root stays a single folder name.
bool valid_model_name(const std::string &name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

tts_handle second_handle(fast_worker &w, const std::string &model) {
  std::lock_guard<std::mutex> lock(w.guard);
  auto it = w.second.find(model);
  return it == w.second.end() ? nullptr : it->second;
}

// Windowed-sinc low-pass with 63 taps and a 10.8 kHz corner, just under the 12 kHz limit of 24 kHz
// audio; without it, higher content would fold back when samples are dropped. The filter is
// centred on tap 31, so the output has the same length and no delay. Samples beyond either end
// count as zero.
std::vector<float> lowpass_for_24k(const std::vector<float> &x, int rate) {
  constexpr int kTaps = 63, kMid = 31;
  const double fc = 10800.0 / rate;
  double taps[kTaps];
  double sum = 0;
  for (int k = 0; k < kTaps; ++k) {
    const int m = k - kMid;
    // The sinc formula is 0/0 at the centre tap, so its limit, 2 * fc, is used there.
    double t = m == 0 ? 2 * fc : std::sin(2 * M_PI * fc * m) / (M_PI * m);
    t *= 0.42 - 0.5 * std::cos(2 * M_PI * k / 62) + 0.08 * std::cos(4 * M_PI * k / 62);
    taps[k] = t;
    sum += t;
  }
  // Makes the taps add up to 1, so the filter leaves the level of low frequencies unchanged.
  for (double &t : taps) t /= sum;
  const long n = long(x.size());
  std::vector<float> out(x.size());
  for (long i = 0; i < n; ++i) {
    double acc = 0;
    for (int k = 0; k < kTaps; ++k) {
      const long j = i + k - kMid;
      if (j >= 0 && j < n) acc += taps[k] * x[size_t(j)];
    }
    out[size_t(i)] = float(acc);
  }
  return out;
}

// q is the number of input samples per output sample: 48000 samples with q = 2 give 24000. Input
// must not be empty, since n - 1 would wrap; synth_one calls this with two samples or more.
std::vector<float> resample_linear(const std::vector<float> &x, double q) {
  const size_t n = x.size();
  const size_t m = std::max<size_t>(1, size_t(double(n) / q));
  std::vector<float> out(m);
  for (size_t i = 0; i < m; ++i) {
    const double pos = double(i) * q;
    size_t a = size_t(pos);
    const double frac = pos - double(a);
    size_t b = a + 1;
    a = std::min(a, n - 1);
    b = std::min(b, n - 1);
    out[i] = float(x[a] + (x[b] - x[a]) * frac);
  }
  return out;
}

// Cuts silence at both ends in 10 ms windows, leaving up to 60 ms of it. A window is quiet when
// its mean square is at most 1.6e-5, an RMS of 0.004.
void trim_supertonic(std::vector<float> &x, int rate) {
  const size_t w = size_t(rate / 100);
  const size_t n = x.size();
  if (w == 0 || n == 0) return;
  auto quiet = [&](size_t from) {
    double sum = 0;
    for (size_t i = from; i < from + w; ++i) sum += double(x[i]) * x[i];
    return sum / double(w) <= 1.6e-5;
  };
  // The search stops at the last window, so an all-quiet take is shortened but never emptied: 1000
  // samples at a rate of 10000 end with s = 900, and with the margin of 600 samples 300 to 1000
  // are kept.
  size_t s = 0;
  while (!(s + w >= n || !quiet(s))) s += w;
  size_t e = n;
  while (e >= w && e - w > s && quiet(e - w)) e -= w;
  const size_t margin = size_t(rate) * 6 / 100;
  const size_t from = s > margin ? s - margin : 0;
  const size_t to = std::min(e + margin, n);
  x = std::vector<float>(x.begin() + long(from), x.begin() + long(to));
}

bool synth_one(fast_worker &w, const synth_request &s, const std::string &text,
               const std::string &ph, synth_result &out, std::string &message, int instance) {
  const req &r = s.r;
  const float speed = clampf(num_or(r, "speed", 1), 0.5f, 2.0f);
  const float pitch = clampf(num_or(r, "pitch", 0), -8.0f, 8.0f);
  const float f = std::fabs(pitch) < 0.01f ? 1.0f : std::pow(2.0f, pitch / 12.0f);
  // Pitch is changed by resampling, which also changes the length, so speech is made slower by f
  // beforehand. Pitch 4 gives f = 1.26 and, at speed 1, a synthesis speed of 0.79; resampling by
  // 1.26 restores the tempo. When the clamp bites, the tempo shifts: speed 0.5 with pitch 8 comes
  // out near 0.79.
  const float synth_speed = clampf(speed / f, 0.5f, 2.0f);
  const int sid = to_int(r.num("sid", 0));
  const bool valid = valid_model_name(s.model);
  const std::string folder = w.pack_root + "/" + s.model;

  std::vector<float> buf;
  int rate = 0;
  bool from_onnx = false;
  float drop_floor = 0;

  // Exact phoneme path: a failure here is silent and falls back to sherpa-onnx.
  if (!ph.empty() && !s.supertonic && !s.natural && s.arabic &&
      (valid || (s.model.empty() && !w.ar_model_dir.empty())) && ort_init()) {
    const std::string key = s.model.empty() ? kArabicFolderKey : s.model;
    const std::string exact_folder = s.model.empty() ? w.ar_model_dir : folder;
    if (exact_path(w, key, exact_folder, ph, sid, synth_speed, buf) && !buf.empty()) {
      rate = 24000;
      from_onnx = true;
    } else {
      // Drops anything a failed attempt left, because an empty buffer is what sends the request on
      // to sherpa-onnx.
      buf.clear();
    }
  }

  // Unlike the exact path, a failure here ends the request instead of falling back to another
  // voice.
  if (s.natural) {
    if (!valid || !ort_init()) {
      message = "pack " + s.model;
      return false;
    }
    if (!natural_path(w, s, text, synth_speed, buf, drop_floor, message)) return false;
    rate = 24000;
    from_onnx = true;
  }

  tts_handle h = nullptr;
  int speaker = sid;
  if (buf.empty()) {
    bool named = !s.model.empty();
    const std::vector<Extra> *extras = (valid && !s.supertonic) ? pack_extras(folder) : nullptr;
    // Speaker numbers from 29 up select the pack's extras: with three extras, 29, 30 and 31 match
    // and index 0, 1 and 2.
    if (extras && speaker >= 29 && speaker < 29 + int(extras->size())) {
      const std::string key = s.model + "+en";
      if (!w.voices.count(key)) {
        const std::string path = extra_voices(folder);
        // A failed load is stored as null, so later requests go straight to the fallback speaker
        // instead of loading again.
        w.voices[key] = path.empty() ? nullptr : load(folder, s.arabic, w.threads, path);
      }
      if (!can_open(folder + "/model.int8.onnx")) {
        forget_pack(w, s.model, true);
        message = "pack " + s.model + " missing";
        return false;
      }
      if (tts_handle extended = w.voices[key]) {
        // The extended voice table numbers its speakers from 0, so 29 becomes 0.
        speaker -= 29;
        h = extended;
        named = false;
      } else {
        speaker = (*extras)[size_t(speaker - 29)].fallback;
      }
    }
    if (!h && s.model.empty()) {
      if (s.arabic) {
        if (!w.arabic_voice) {
          if (w.ar_model_dir.empty()) {
            message = "no arabic model";
            return false;
          }
          w.arabic_voice = load(w.ar_model_dir, true, w.threads, "");
          if (!w.arabic_voice) {
            message = "arabic model";
            return false;
          }
        }
        h = w.arabic_voice;
      } else {
        h = w.default_voice;
      }
    } else if (!h && named) {
      if (!valid) {
        message = "bad pack";
        return false;
      }
      const std::string check = folder + (s.supertonic ? "/vocoder.int8.onnx" : "/model.int8.onnx");
      // Checked on each named request, even for a loaded voice, so a pack deleted from disk is
      // reported and its memory released.
      if (!can_open(check)) {
        forget_pack(w, s.model, false);
        message = "pack " + s.model + " missing";
        return false;
      }
      auto it = w.voices.find(s.model);
      if (it == w.voices.end() || !it->second) {
        tts_handle loaded = s.supertonic ? load_supertonic(folder, w.threads)
                                         : load(folder, s.arabic, w.threads, "");
        if (!loaded) {
          message = "pack " + s.model;
          return false;
        }
        w.voices[s.model] = loaded;
        h = loaded;
      } else {
        h = it->second;
      }
      // The part thread gets its own instance when there is one; otherwise it speaks with the
      // first.
      if (instance == 1)
        if (tts_handle second = second_handle(w, s.model)) h = second;
    }
    if (h) {
      const int speakers = SherpaOnnxOfflineTtsNumSpeakers(h);
      if (speaker < 0 || speaker >= speakers) speaker = 0;
    }
  }

  // Tested after the voice is chosen, so a missing pack is reported ahead of an empty text.
  if (text.empty()) {
    message = "empty";
    return false;
  }

  if (buf.empty()) {
    if (!h) {
      message = "no audio";
      return false;
    }
    audio_ptr audio;
    SherpaOnnxGenerationConfig g;
    std::string extra;
    if (s.supertonic) {
      // Zeroes the fields not set below, so reference audio, phonemes and tokens reach the library
      // as null with zero counts.
      std::memset(&g, 0, sizeof g);
      extra = "{\"lang\":\"" + supertonic_lang(r) + "\"}";
      g.silence_scale = 0.2f;
      g.speed = synth_speed;
      g.sid = speaker;
      g.num_steps = std::clamp(to_int(r.num("steps", 8)), 2, 32);
      // Points into extra, which must stay alive and unchanged through the retries below, as they
      // reuse g.
      g.extra = extra.c_str();
      audio = audio_ptr(SherpaOnnxOfflineTtsGenerateWithConfig(h, text.c_str(), &g, nullptr, nullptr));
    } else {
      audio = audio_ptr(SherpaOnnxOfflineTtsGenerate(h, text.c_str(), speaker, synth_speed));
    }
    if (!audio.has_audio()) {
      message = "no audio";
      return false;
    }
    if (s.supertonic && r.num("retune", 1) > 0 && statement_end(text) &&
        audio.a->n > audio.a->sample_rate / 2) {
      double best = w.rise(audio.a->samples, size_t(audio.a->n), audio.a->sample_rate);
      // Up to two more takes are made while the measured rise stays above 3, and the lowest is
      // kept: rises of 5, then 2 stop after one retry. An equal rise suggests that repeating
      // changes nothing, so the loop ends there too.
      for (int tries = 0; tries < 2 && best > 3; ++tries) {
        audio_ptr again(SherpaOnnxOfflineTtsGenerateWithConfig(h, text.c_str(), &g, nullptr, nullptr));
        if (!again.has_audio()) break;
        const double rise = w.rise(again.a->samples, size_t(again.a->n), again.a->sample_rate);
        const bool same = std::fabs(rise - best) <= 1e-6;
        if (rise < best) {
          audio = std::move(again);
          best = rise;
        }
        if (same) break;
      }
    }
    rate = audio.a->sample_rate;
    buf.assign(audio.a->samples, audio.a->samples + audio.a->n);
  }

  if (s.supertonic && !from_onnx) trim_supertonic(buf, rate);
  double ratio = 1;
  if (rate > 24000 && (!s.supertonic || r.num("native", 1) <= 0)) {
    // Worked out before rate is overwritten; the low-pass also needs the original rate.
    ratio = rate / 24000.0;
    buf = lowpass_for_24k(buf, rate);
    rate = 24000;
  }
  // Rate and pitch conversion share one interpolation pass: 44100 Hz gives a ratio of 1.8375, and
  // with pitch 4 q is about 2.315.
  const double q = ratio * double(f);
  if (q != 1 && buf.size() >= 2) buf = resample_linear(buf, q);

  chain_input chain{r, text, s.supertonic, s.natural, drop_floor};
  post_chain(chain, buf, rate);

  out.samples = std::move(buf);
  out.rate = rate;
  out.exact = from_onnx;
  return true;
}

}  // namespace ovfast
