#include "onnx_voices.h"

#include "exact_voice.h"
#include "natural_voice.h"
#include "post_chain.h"
#include "voice_packs.h"

#include <cmath>
#include <cstdio>

namespace ovfast {

namespace {

bool can_open(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// A number key clamped to its range, "nan" read as absent.
float clamped(const req &r, const char *key, double def, double lo, double hi) {
  double v = r.num(key, def);
  if (std::isnan(v)) v = def;
  return float(v < lo ? lo : (v > hi ? hi : v));
}

int speaker_of(const req &r) {
  const double v = r.num("sid", 0);
  if (std::isnan(v)) return 0;
  if (v < -2147483648.0) return INT32_MIN;
  if (v > 2147483647.0) return INT32_MAX;
  return int(std::trunc(v));
}

}  // namespace

bool exact_path(fast_worker &w, const std::string &key, const std::string &folder,
                const std::string &ph, int sid, float speed, std::vector<float> &out) {
  auto it = w.exact_models.find(key);
  if (it == w.exact_models.end()) {
    // A pack that cannot be used is remembered as such and never tried again.
    std::shared_ptr<Exact> e;
    if (can_open(folder + "/model.int8.onnx")) e = exact_load(folder, w.threads);
    it = w.exact_models.emplace(key, std::move(e)).first;
  }
  if (!it->second || !exact_say(*it->second, ph, sid, speed, out)) {
    out.clear();
    return false;
  }
  return true;
}

bool natural_path(fast_worker &w, const synth_request &s, const std::string &text, float speed,
                  std::vector<float> &out, float &drop_floor, std::string &message) {
  out.clear();
  drop_floor = 0;
  const std::string folder = w.pack_root + "/" + s.model;
  auto it = w.natural_models.find(s.model);
  if (!can_open(folder + "/model.int8.onnx")) {
    if (it != w.natural_models.end()) w.natural_models.erase(it);
    message = "pack " + s.model + " missing";
    return false;
  }
  // A pack replaced in place (its ".ok" rewritten) is loaded afresh.
  if (it != w.natural_models.end() && it->second && read_file(folder + "/.ok") != it->second->stamp) {
    w.natural_models.erase(it);
    it = w.natural_models.end();
  }
  if (it == w.natural_models.end()) {
    std::shared_ptr<Natural> loaded = natural_load(folder, w.threads);
    if (!loaded) {
      message = "pack " + s.model;  // not remembered: the next request tries again
      return false;
    }
    it = w.natural_models.emplace(s.model, std::move(loaded)).first;
  }
  const Natural &nat = *it->second;
  const req &r = s.r;
  const float noise = clamped(r, "noise", 0.667, 0, 1);
  const float madd = clamped(r, "madd", 1.25, 1, 2);
  const float tail = clamped(r, "tail", 8, 0, 40);
  const float comma_len = clamped(r, "commaLen", 1, 0.5, 3.5);
  const float end_len = clamped(r, "endLen", 1, 1, 1.8);
  const int sid = speaker_of(r);
  auto say = [&](std::vector<float> &into) {
    return natural_say(nat, text, sid, speed, noise, into, madd, tail, comma_len, end_len) && !into.empty();
  };
  if (!say(out)) {
    out.clear();
    message = "no audio";
    return false;
  }

  // The model's noise can make a statement end on a rising pitch: try again, keep the
  // flattest take, and let the chain pull a still-rising end down.
  if (r.num("retune", 1) > 0 && statement_end(text)) {
    double best = w.rise(out.data(), out.size(), 24000);
    for (int tries = 0; tries < 2 && best > 3; ++tries) {
      std::vector<float> again;
      if (!say(again)) break;
      const double rise = w.rise(again.data(), again.size(), 24000);
      if (rise < best) {
        out = std::move(again);
        best = rise;
      }
    }
    drop_floor = best > 3 ? 4.0f : 0.0f;
  }
  const float gain = clamped(r, "natGain", 0.7, 0.1, 1);
  for (float &x : out) x *= gain;
  return true;
}

}  // namespace ovfast
