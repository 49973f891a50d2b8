#include "take.h"

#include "psola.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace ovfast {

namespace {

// 10^-2.5: a 10 ms window this far below the speech level counts as silence for the fades.
constexpr double kQuietRatio = 0.0031622776601683794;

int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  const double v = std::nearbyint(double(x) * 32767.0);
  return int16_t(std::clamp(v, -32768.0, 32767.0));
}

void put_u32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_u16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
uint32_t get_u32(const std::string &b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + size_t(i)]);
  return v;
}
uint16_t get_u16(const std::string &b, size_t at) {
  return uint16_t(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

double rms_of(const float *x, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(n));
}

// Raised-cosine fade-out of the last samples, ending on an exact zero, when the region
// still sounds at its end.
void fade_tail(float *x, size_t n, int rate) {
  if (rate < 100) return;
  const size_t w = size_t(rate / 100);
  if (n < 2 * w) return;
  const double level = speech_level(x, n, rate);
  if (!(level > 0)) return;
  if (!(rms_of(x + n - w, w) > level * kQuietRatio)) return;
  const size_t f = std::min(size_t(rate / 40), n);
  for (size_t k = 0; k < f; ++k) {
    const double g = 0.5 + 0.5 * std::cos(double(k + 1) * M_PI / double(f));
    x[n - f + k] *= float(g);
  }
  x[n - 1] = 0;
}

double pause_ms(const std::vector<std::string> &gaps, size_t i) {
  if (i >= gaps.size()) return 300;
  const double ms = std::atof(gaps[i].c_str());
  if (!(ms > 0)) return 0;
  return std::min(ms, 3000.0);
}

std::set<fs::path> &purged_folders() {
  static std::set<fs::path> folders;
  return folders;
}

struct part_job {
  std::vector<std::string> texts, files;
  std::vector<std::vector<float>> samples;
  std::vector<int> rates;
  std::vector<char> reused;
  int made = 0;
};

void write_part(part_job &job, size_t i) {
  std::vector<float> &x = job.samples[i];
  for (float &v : x) v = float(to_pcm16(v)) / 32767.0f;
  if (!job.files[i].empty()) write_wav(job.files[i], x.data(), x.size(), job.rates[i]);
  ++job.made;
}

std::string error_reply(const std::string &id, const std::string &message) {
  return "{\"id\":\"" + esc(id) + "\",\"ok\":false,\"error\":\"" + esc(message) + "\"}";
}

}  // namespace

bool write_wav(const std::string &path, const float *x, size_t n, int rate) {
  const std::string tmp = path + ".part";
  FILE *f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  unsigned char h[44];
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, uint32_t(36 + 2 * n));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, 1);
  put_u32(h + 24, uint32_t(rate));
  put_u32(h + 28, uint32_t(2 * rate));
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, uint32_t(2 * n));
  std::vector<unsigned char> pcm(2 * n);
  for (size_t i = 0; i < n; ++i) put_u16(pcm.data() + 2 * i, uint16_t(to_pcm16(x[i])));
  const bool written = std::fwrite(h, 1, sizeof h, f) == sizeof h &&
                       (pcm.empty() || std::fwrite(pcm.data(), 1, pcm.size(), f) == pcm.size());
  const bool closed = std::fclose(f) == 0;
  std::error_code ec;
  if (!written || !closed) {
    fs::remove(tmp, ec);
    return false;
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code rec;
    fs::remove(tmp, rec);
    return false;
  }
  return true;
}

bool read_part_file(const std::string &path, std::vector<float> &out, int &rate) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::string b;
  std::vector<char> chunk(65536);
  size_t k;
  while ((k = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) b.append(chunk.data(), k);
  std::fclose(f);
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return false;
  bool have_fmt = false;
  uint16_t channels = 0, bits = 0;
  uint32_t sr = 0;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const uint32_t size = get_u32(b, at + 4);
    const size_t body = at + 8;
    if (b.compare(at, 4, "fmt ") == 0 && body + 16 <= b.size()) {
      channels = get_u16(b, body + 2);
      sr = get_u32(b, body + 4);
      bits = get_u16(b, body + 14);
      have_fmt = true;
    } else if (b.compare(at, 4, "data") == 0) {
      if (!have_fmt || channels != 1 || bits != 16 || sr < 1 || sr > uint32_t(INT32_MAX)) return false;
      const size_t count = std::min<size_t>(size, b.size() - body) / 2;
      out.resize(count);
      for (size_t i = 0; i < count; ++i) out[i] = float(int16_t(get_u16(b, body + 2 * i))) / 32767.0f;
      rate = int(sr);
      return true;
    }
    at = body + size_t(size) + (size & 1u);
  }
  return false;
}

void purge_part_folder(const std::string &folder) {
  const fs::path dir(folder);
  if (!purged_folders().insert(dir).second) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  const auto now = fs::file_time_type::clock::now();
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Only regular files themselves: a link is neither followed nor removed.
    std::error_code sec;
    if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
    std::error_code tec;
    const auto t = fs::last_write_time(it->path(), tec);
    if (tec) continue;
    if (now - t > std::chrono::seconds(2592000)) {
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
}

double speech_level(const float *x, size_t n, int rate) {
  if (rate < 100) return 0;
  const size_t w = size_t(rate / 100);
  std::vector<double> kept;
  for (size_t f = 0; f < n / w; ++f) {
    const double r = rms_of(x + f * w, w);
    if (r > 0.0001) kept.push_back(r);
  }
  if (kept.empty()) return 0;
  std::sort(kept.begin(), kept.end());
  return kept[(kept.size() * 9) / 10];
}

void join_parts(const std::vector<std::vector<float>> &parts, int rate,
                const std::vector<std::string> &gaps, std::vector<float> &out,
                std::vector<int> &boundaries) {
  const size_t count = parts.size();
  if (count == 1) {
    out.insert(out.end(), parts[0].begin(), parts[0].end());
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    const std::vector<float> &x = parts[i];
    size_t a = 0, b = x.size();
    const bool trim_head = i > 0, trim_tail = i + 1 < count;
    if (trim_head)
      while (a < b && std::fabs(x[a]) < 1e-5f) ++a;
    if (trim_tail)
      while (b > a && std::fabs(x[b - 1]) < 1e-5f) --b;
    std::vector<float> kept(x.begin() + long(a), x.begin() + long(b));
    if (trim_tail) fade_tail(kept.data(), kept.size(), rate);
    if (i > 0) boundaries.push_back(int(out.size()));
    out.insert(out.end(), kept.begin(), kept.end());
    if (i + 1 < count) {
      const size_t pause = size_t(double(rate) * pause_ms(gaps, i) / 1000.0);
      out.insert(out.end(), pause, 0.0f);
    }
  }
}

void onset_declick(std::vector<float> &x, int rate, const std::vector<int> &boundaries) {
  const size_t n = x.size();
  if (n == 0 || rate < 200 || n < 2 * size_t(rate / 100)) return;
  const double level = speech_level(x.data(), n, rate);
  if (!(level > 0)) return;
  const double t = level * kQuietRatio;
  const float z = 0.5f / 32767.0f;
  const size_t p = std::max(1, rate / 2000), h = size_t(rate / 200), s = size_t(rate / 50);
  auto silent = [&](size_t i) { return std::fabs(x[i]) <= z; };

  std::vector<size_t> onsets{0};
  size_t i = 0;
  while (i < n) {
    while (i < n && !silent(i)) ++i;
    if (i >= n) break;
    size_t end = i;
    while (end < n && silent(end)) ++end;
    if (end - i >= s) onsets.push_back(end);
    i = end;
  }
  for (int b : boundaries)
    if (b > 0 && size_t(b) < n) onsets.push_back(size_t(b));
  for (size_t &o : onsets)
    while (o < n && silent(o)) ++o;
  std::sort(onsets.begin(), onsets.end());
  onsets.erase(std::unique(onsets.begin(), onsets.end()), onsets.end());

  for (size_t o : onsets) {
    if (o >= n) continue;
    float peak = 0;
    for (size_t k = o; k < std::min(o + p, n); ++k) peak = std::max(peak, std::fabs(x[k]));
    if (!(peak > t)) continue;
    const size_t len = std::min(n - o, h);
    for (size_t k = 0; k < len; ++k) {
      const double g = 0.5 - 0.5 * std::cos(double(k + 1) * M_PI / double(h + 1));
      x[o + k] *= float(g);
    }
  }
}

void end_fade(std::vector<float> &x, int rate) { fade_tail(x.data(), x.size(), rate); }

bool second_ready(fast_worker &w, const std::string &model) {
  std::lock_guard<std::mutex> lock(w.guard);
  auto it = w.second.find(model);
  return it != w.second.end() && it->second;
}

void warm_second(fast_worker &w, const std::string &model) {
  if (w.threads < 4) return;
  {
    std::lock_guard<std::mutex> lock(w.guard);
    if (w.second.count(model) || w.loading.count(model)) return;
    w.loading.insert(model);
  }
  const std::string folder = w.pack_root + "/" + model;
  const int threads = std::max(1, w.threads / 2);
  try {
    w.loaders.emplace_back([&w, model, folder, threads] {
      tts_handle h = w.load_second(folder, threads);
      std::lock_guard<std::mutex> lock(w.guard);
      w.second[model] = h;
      w.loading.erase(model);
    });
  } catch (const std::system_error &) {
    // No thread to be had: a later take of this voice tries again.
    std::lock_guard<std::mutex> lock(w.guard);
    w.loading.erase(model);
  }
}

namespace {

// Reads back every part whose file is still usable; returns the parts left to make.
std::vector<size_t> reuse_parts(part_job &job, int &reused) {
  std::vector<size_t> todo;
  for (size_t i = 0; i < job.texts.size(); ++i) {
    const std::string &file = job.files[i];
    if (file.empty()) {
      todo.push_back(i);
      continue;
    }
    const std::string parent = fs::path(file).parent_path().string();
    if (!parent.empty()) purge_part_folder(parent);
    if (read_part_file(file, job.samples[i], job.rates[i]) && !job.samples[i].empty()) {
      job.reused[i] = 1;
      std::error_code ec;
      fs::last_write_time(file, fs::file_time_type::clock::now(), ec);
      ++reused;
    } else {
      job.samples[i].clear();
      job.rates[i] = 0;
      todo.push_back(i);
    }
  }
  return todo;
}

bool make_part(fast_worker &w, const synth_request &s, part_job &job, size_t i, int instance,
               std::string &message) {
  synth_result res;
  if (!w.synth(w, s, job.texts[i], "", res, message, instance)) return false;
  job.samples[i] = std::move(res.samples);
  job.rates[i] = res.rate;
  return true;
}

// The parts after the first, made by the main thread and a part thread speaking with the
// voice's second instance; false, with the message of the part that failed first, when
// one fails. Part files are written afterwards on the main thread.
bool make_parts_on_two_threads(fast_worker &w, const synth_request &s, part_job &job,
                               const std::vector<size_t> &todo, std::string &message) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> next{1};
  std::string failure;
  auto part_worker = [&](int instance) {
    while (!stop.load()) {
      const int64_t i = next.fetch_add(1);
      if (i >= int64_t(todo.size())) return;
      std::string msg;
      if (!make_part(w, s, job, todo[size_t(i)], instance, msg)) {
        if (!stop.exchange(true)) failure = msg;
        return;
      }
    }
  };
  w.parallel_phase = true;
  try {
    std::thread helper(part_worker, 1);
    part_worker(0);
    helper.join();
  } catch (const std::system_error &) {
    // No thread to be had: the main thread makes whatever is left on its own.
    part_worker(0);
  }
  w.parallel_phase = false;
  if (stop.load()) {
    message = failure;
    return false;
  }
  for (size_t k = 1; k < todo.size(); ++k) write_part(job, todo[k]);
  return true;
}

bool make_parts(fast_worker &w, const synth_request &s, part_job &job, const std::vector<size_t> &todo,
                std::string &message) {
  if (todo.empty()) return true;
  if (!make_part(w, s, job, todo[0], 0, message)) return false;
  write_part(job, todo[0]);
  const bool two_threads = s.supertonic && todo.size() - 1 >= 2 && w.threads >= 4 &&
                           s.r.num("parallel", 1) > 0 && second_ready(w, s.model);
  if (two_threads) return make_parts_on_two_threads(w, s, job, todo, message);
  for (size_t k = 1; k < todo.size(); ++k) {
    if (!make_part(w, s, job, todo[k], 0, message)) return false;
    write_part(job, todo[k]);
  }
  return true;
}

// Pitch-range change of the whole take, soft-clipped afterwards.
void range_step(std::vector<float> &x, int rate, double factor) {
  if (factor > 1.4) factor = 1.4;
  if (factor < 0.7) factor = 0.7;
  if (!(std::fabs(factor - 1) >= 0.005) || x.size() <= size_t(rate / 4)) return;
  psola_range(x, rate, factor);
  for (float &v : x) {
    const float m = std::fabs(v);
    if (m > 0.9f) v = std::copysign(0.9f + 0.1f * std::tanh((m - 0.9f) / 0.1f), v);
  }
}

}  // namespace

void handle_synth(fast_worker &w, const req &r, const std::string &id) {
  const std::string out_path = r.str("out");
  synth_request s{r, r.str("model")};
  s.arabic = r.str("lang") == "ar";
  const std::string family = r.str("family", "kokoro");
  s.supertonic = !s.model.empty() && family == "supertonic";
  s.natural = !s.model.empty() && family == "natural";
  const auto start = std::chrono::steady_clock::now();

  if (out_path.empty()) {
    reply(error_reply(id, "empty"));
    return;
  }

  std::vector<float> output;
  int rate = 24000;
  bool exact = false;
  int made = 0, reused = 0;
  std::vector<int> boundaries;
  std::string message;
  const std::string part_text = r.str("partText");

  if (part_text.empty()) {
    synth_result res;
    if (!w.synth(w, s, r.str("text"), r.str("ph"), res, message, 0)) {
      reply(error_reply(id, message));
      return;
    }
    output = std::move(res.samples);
    rate = res.rate;
    exact = res.exact;
    made = 1;
  } else {
    part_job job;
    job.texts = split(part_text, '\x1f');
    job.files = split(r.str("partFiles"), '\x1f');
    if (job.texts.size() != job.files.size()) {
      reply(error_reply(id, "parts"));
      return;
    }
    const size_t count = job.texts.size();
    job.samples.resize(count);
    job.rates.assign(count, 0);
    job.reused.assign(count, 0);
    const std::vector<size_t> todo = reuse_parts(job, reused);
    if (!make_parts(w, s, job, todo, message)) {
      reply(error_reply(id, message));
      return;
    }
    made = job.made;
    rate = job.rates[0];
    for (size_t i = 1; i < count; ++i)
      if (job.rates[i] != rate) {
        reply(error_reply(id, "rate"));
        return;
      }
    join_parts(job.samples, rate, split(r.str("partGaps"), ','), output, boundaries);
  }

  range_step(output, rate, r.num("range", 1));
  onset_declick(output, rate, boundaries);
  end_fade(output, rate);

  const bool written = write_wav(out_path, output.data(), output.size(), rate);
  const auto end = std::chrono::steady_clock::now();
  if (!written) {
    reply(error_reply(id, "cannot write the file"));
    return;
  }
  const long long ms =
      std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000000;
  char tail[200];
  std::snprintf(tail, sizeof tail,
                "\",\"ok\":true,\"samples\":%d,\"sr\":%d,\"ms\":%lld,\"exact\":%s,\"made\":%d,\"reused\":%d}",
                int(output.size()), rate, ms, exact ? "true" : "false", made, reused);
  reply("{\"id\":\"" + esc(id) + tail);
  if (s.supertonic) warm_second(w, s.model);
}

}  // namespace ovfast
