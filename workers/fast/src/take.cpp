/*
 * Carries a "synth" request from its keys to a finished WAV file and a reply. handle_synth either
 * makes the text in one go or splits it into parts, where reuse_parts fills what it can from files
 * and make_parts makes the rest, the first part always alone. The joined samples get their range
 * change and fades before writing. Once a Supertonic take has been answered, warm_second loads a
 * second instance in the background for later takes; its maps are shared with that loader thread
 * and guarded by w.guard.
 */
#include "take.h"

#include "join.h"
#include "psola.h"
#include "wav_file.h"

#include <cerrno>
#include <atomic>
#include <new>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace ovfast {

namespace {

// Lives as long as the process and has no lock, so purging must stay on one thread.
std::set<fs::path> &purged_folders() {
  static std::set<fs::path> folders;
  return folders;
}

// Parallel vectors: index i is the same part in each. They are sized before any part is made, so
// two threads can fill different slots without a vector moving.
struct part_job {
  std::vector<std::string> texts, files;
  std::vector<std::vector<float>> samples;
  std::vector<int> rates;
  std::vector<char> reused;
  int made = 0;
};

// Rounds the samples in memory to 16-bit steps as well, so a fresh part is joined at the same
// precision as one stored in a file. Changes job.made without a lock, hence main thread only.
void write_part(part_job &job, size_t i) {
  std::vector<float> &x = job.samples[i];
  for (float &v : x) v = float(pcm16(v)) / 32767.0f;
  if (!job.files[i].empty()) write_wav(job.files[i], x.data(), x.size(), job.rates[i]);
  ++job.made;
}

std::string error_reply(const std::string &id, const std::string &message) {
  return "{\"id\":\"" + esc(id) + "\",\"ok\":false,\"error\":\"" + esc(message) + "\"}";
}

}  // namespace

void purge_part_folder(const std::string &folder) {
  const fs::path dir(folder);
  // Recorded before the work is done, so a folder that cannot be read is not tried again in this
  // process.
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
    // reuse_parts renews the time of each file it reads, so this is the age since last use, not
    // since creation.
    if (now - t > std::chrono::seconds(2592000)) {
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
}

bool second_ready(fast_worker &w, const std::string &model) {
  std::lock_guard<std::mutex> lock(w.guard);
  auto it = w.second.find(model);
  // A null entry is a load that failed, and counts as not ready.
  return it != w.second.end() && it->second;
}

// Starts at most one load per model: w.loading covers the time while it runs, and the entry in
// w.second, null after a failure, covers the time afterwards. Below 4 threads it does nothing, as
// make_parts would not use a second instance.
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
    // The thread holds w by reference, so w must outlive it; the strings are copied because the
    // caller's may be gone. The slow load runs before the lock is taken.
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
    // Runs before the read, so an expired file is removed and made again rather than reused.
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

// Writes only slot i of the job, which lets two threads call it at once for different parts. Parts
// carry no phonemes, so the empty string is passed.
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
      bool made = false;
      // An exception leaving a std::thread would end the process, so it is turned into a message
      // here.
      try {
        made = make_part(w, s, job, todo[size_t(i)], instance, msg);
      } catch (const std::bad_alloc &) {
        msg = "out of memory";
      } catch (...) {
        msg = "internal error";
      }
      if (!made) {
        // Only the thread that flips stop writes failure, and it is read after the join, so the
        // string needs no lock.
        if (!stop.exchange(true)) failure = msg;
        return;
      }
    }
  };
  // While this is set, forget_pack releases nothing, since the other thread may be using the same
  // handle.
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
  // Made alone first, so that synth_one has the pack in w.voices, a map it changes without a lock,
  // before two threads look it up.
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
  // Written as a negated comparison so that a NaN factor, which slips through both limits above,
  // also returns here. Changes under 0.5% and takes of a quarter second or less are left alone.
  if (!(std::fabs(factor - 1) >= 0.005) || x.size() <= size_t(rate / 4)) return;
  psola_range(x, rate, factor);
  for (float &v : x) {
    const float m = std::fabs(v);
    // Bends peaks above 0.9 towards 1 instead of cutting them: 1.1 becomes 0.9 + 0.1 * tanh(2),
    // about 0.996. The curve meets the straight part at 0.9 without a step.
    if (m > 0.9f) v = std::copysign(0.9f + 0.1f * std::tanh((m - 0.9f) / 0.1f), v);
  }
}

}  // namespace

void handle_synth(fast_worker &w, const req &r, const std::string &id) {
  const std::string out_path = r.str("out");
  synth_request s{r, r.str("model")};
  s.arabic = r.str("lang") == "ar";
  const std::string family = r.str("family", "kokoro");
  // The family counts only with a model name; without one the request uses the Arabic or default
  // voice.
  s.supertonic = !s.model.empty() && family == "supertonic";
  s.natural = !s.model.empty() && family == "natural";
  const auto start = std::chrono::steady_clock::now();

  if (out_path.empty()) {
    reply(error_reply(id, "empty"));
    return;
  }
  // Memory grows with the length of the take; the studio sends a line or a paragraph.
  if (r.str("text").size() > kMaxTextBytes || r.str("ph").size() > kMaxTextBytes ||
      r.str("partText").size() > kMaxTextBytes) {
    reply(error_reply(id, "text too long"));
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
    // Texts and files are paired by position, so differing counts would tie a text to another
    // part's file.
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
        // A reused file may have been stored at another rate; joining 24000 Hz with 44100 Hz
        // samples would play one of them at the wrong speed and pitch.
        reply(error_reply(id, "rate"));
        return;
      }
    join_parts(job.samples, rate, split(r.str("partGaps"), ','), output, boundaries);
  }

  range_step(output, rate, r.num("range", 1));
  onset_declick(output, rate, boundaries);
  end_fade(output, rate);

  const bool written = write_wav(out_path, output.data(), output.size(), rate);
  // Read straight after the write, before another library call can overwrite errno.
  const int write_error = errno;
  const auto end = std::chrono::steady_clock::now();
  if (!written) {
    // No room left (the disk, or the person's quota): the studio pauses rather than fail
    // every next take the same way.
    const bool full = write_error == ENOSPC || write_error == EDQUOT;
    reply(error_reply(id, full ? "disk full" : "cannot write the file"));
    return;
  }
  const long long ms =
      std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000000;
  // Holds only numbers and fixed words, which fit in 200 bytes; the id has no length limit and is
  // added outside the buffer.
  char tail[200];
  std::snprintf(tail, sizeof tail,
                "\",\"ok\":true,\"samples\":%d,\"sr\":%d,\"ms\":%lld,\"exact\":%s,\"made\":%d,\"reused\":%d}",
                int(output.size()), rate, ms, exact ? "true" : "false", made, reused);
  reply("{\"id\":\"" + esc(id) + tail);
  // Comes after the reply, so the load does not delay this take's answer.
  if (s.supertonic) warm_second(w, s.model);
}

}  // namespace ovfast
