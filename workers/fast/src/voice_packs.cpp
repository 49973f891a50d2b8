/*
 * Mixes new voices from a pack's source table by weighted recipes, keeps the result in a cache
 * file beside the source, and fills the sherpa-onnx configuration that points to it. The cache
 * name carries a hash of the recipes, so a changed recipe misses the old file. A cache is reused
 * when it is no older than its source and has the expected size; otherwise the source is read,
 * mixed in memory, written and renamed, and older caches are removed. On failure the Kokoro and
 * Supertonic paths fall back to the source file, while extra_voices returns an empty path.
 */
#include "voice_packs.h"

#include "recipes.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace ovfast {

namespace {

// The three cache keys start from this seed. Changing it or the prime renames the caches, so they
// are built again on next use.
constexpr uint64_t kSeed = 0x14650fb0739d0383ULL;
constexpr uint64_t kPrime = 0x100000001b3ULL;

// Widens with the sign kept, so -1 hashes as 64 one bits and not as 0xffffffff.
uint64_t sx(int32_t v) { return uint64_t(int64_t(v)); }

// Folds one mix into the key. The multiplication before the loop makes even an empty mix change
// the key, and the one after each term makes the order of terms count.
void mixkey(uint64_t &h, const Mix &m) {
  h *= kPrime;
  for (const mix_term &t : m) {
    // Weights count to four decimals: 0.25 enters as 2500, and so does 0.25001. An edit smaller
    // than that keeps the key, and with it the existing cache.
    const int64_t l = std::llround(t.weight * 10000.0f);
    h = ((h ^ sx(t.index)) * kPrime) ^ uint64_t(l);
    h *= kPrime;
  }
}

// The format must hold exactly one unsigned long long conversion and begin with a slash, since the
// folder is joined without one. The longest name used here, "/voices.oen-" with 16 digits and
// ".bin", takes 32 of the 64 characters.
std::string cache_path(const std::string &folder, const char *format, uint64_t key) {
  char name[64];
  std::snprintf(name, sizeof name, format, static_cast<unsigned long long>(key));
  return folder + name;
}

// Each writer gets a temporary name of its own, so two builds of the same cache (two
// processes, or a loader thread beside the main thread) never write into one file.
std::string temp_path(const std::string &cache) {
  static std::atomic<uint64_t> counter{0};
  // The name must begin with the cache name and a dot: remove_stale recognises another writer's
  // temporary files by that.
  return cache + "." + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".part";
}

// The error_code overload turns a missing or unreadable file into false instead of an exception,
// which callers treat as "no such file".
bool mtime(const std::string &path, fs::file_time_type &out) {
  std::error_code ec;
  out = fs::last_write_time(path, ec);
  return !ec;
}

bool file_size(const std::string &path, uintmax_t &out) {
  std::error_code ec;
  out = fs::file_size(path, ec);
  return !ec;
}

// Removes every entry of the folder whose name begins with prefix, other than the cache
// itself. Temporary files of the same cache are another writer's work in progress unless
// they are old enough to be left over from an interrupted run.
void remove_stale(const std::string &folder, const std::string &prefix, const std::string &cache) {
  const std::string keep = fs::path(cache).filename().string();
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // A folder that cannot be opened or read further ends the loop quietly; clean-up is optional, as
  // the new cache is already in place.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The prefix "voices.ov" matches "voices.ov-....bin" but neither "voices.bin" nor
    // "voices.oen-....bin", so the source and the other kind of cache stay.
    if (name.compare(0, prefix.size(), prefix) != 0 || name == keep) continue;
    if (name.compare(0, keep.size() + 1, keep + ".") == 0) {
      std::error_code tec;
      auto t = fs::last_write_time(it->path(), tec);
      // A file whose time cannot be read is left too, since its writer may just have renamed it
      // away.
      if (tec || now - t < std::chrono::hours(1)) continue;
    }
    // A separate error code, because a failed removal stored in ec would stop the walk.
    std::error_code rec;
    fs::remove(it->path(), rec);
  }
}

// Writes the bytes to a temporary file and renames it onto the cache.
bool write_cache(const std::string &cache, const void *data, size_t bytes) {
  const std::string tmp = temp_path(cache);
  FILE *f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(data, 1, bytes, f) == bytes;
  // Buffered bytes may reach the disk only at fclose, so its result counts as much as that of
  // fwrite.
  const bool closed = std::fclose(f) == 0;
  std::error_code ec;
  if (!written || !closed) {
    fs::remove(tmp, ec);
    return false;
  }
  // Both names are in one folder, so the rename swaps the file in one step and a reader finds
  // either the old cache or the complete new one.
  fs::rename(tmp, cache, ec);
  if (ec) {
    std::error_code rec;
    fs::remove(tmp, rec);
    return false;
  }
  return true;
}

// Copies instead of casting the pointer, which avoids alignment and aliasing trouble. One to three
// bytes left over at the end are dropped: 10 bytes give 2 floats.
std::vector<float> as_floats(const std::string &bytes) {
  std::vector<float> f(bytes.size() / 4);
  if (!f.empty()) std::memcpy(f.data(), bytes.data(), f.size() * 4);
  return f;
}

// Recipe indices from 100 up name voices of the English table, so 103 is voice 3 there; below 100
// they name the pack's own voices.
bool any_english(const std::vector<Extra> &extras) {
  for (const Extra &e : extras) {
    for (const mix_term &t : e.first)
      if (t.index >= 100) return true;
    for (const mix_term &t : e.second)
      if (t.index >= 100) return true;
  }
  return false;
}

// Shape of a style file: n voices, with a tensor of n × a × b floats followed by one of n × c × d.
struct StyleFile {
  int64_t n = 0, a = 0, b = 0, c = 0, d = 0;
  size_t first = 0, second = 0;  // floats per voice in each tensor
};

// A source style file is usable only when its header is sane and its size exact; the
// sizes are checked for overflow since they come from the file.
bool usable_style(const std::string &bytes, StyleFile &s) {
  // The header is six 64-bit integers, 48 bytes: the voice count and two dimensions for each
  // tensor.
  if (bytes.size() < 48) return false;
  int64_t h[6];
  std::memcpy(h, bytes.data(), sizeof h);
  s.n = h[0];
  s.a = h[1];
  s.b = h[2];
  s.c = h[4];
  s.d = h[5];
  // Both tensors must state the same voice count, and at least 10 voices are required. Dimensions
  // must be positive before the casts below, where a negative one would become a huge unsigned
  // number.
  if (h[0] != h[3] || s.n <= 9 || s.a <= 0 || s.b <= 0 || s.c <= 0 || s.d <= 0) return false;
  uint64_t ab, cd, per, total, bytes_needed;
  // For 10 voices of 2 × 3 and 1 × 4 floats, per is 10, total is 100 and the file must be exactly
  // 400 + 48 = 448 bytes. The comparison of the sum with itself catches wrap-around when the
  // header size is added.
  if (__builtin_mul_overflow(uint64_t(s.a), uint64_t(s.b), &ab) ||
      __builtin_mul_overflow(uint64_t(s.c), uint64_t(s.d), &cd) ||
      __builtin_add_overflow(ab, cd, &per) ||
      __builtin_mul_overflow(per, uint64_t(s.n), &total) ||
      __builtin_mul_overflow(total, uint64_t(4), &bytes_needed) ||
      bytes_needed + 48 < bytes_needed || bytes_needed + 48 != bytes.size())
    return false;
  s.first = size_t(ab);
  s.second = size_t(cd);
  return true;
}


}  // namespace

std::string read_file(const std::string &path) {
  std::string out;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  std::vector<char> chunk(65536);
  // fread returns 0 at the end of the file and on an error alike, so a failed read yields the
  // bytes that came before it.
  size_t k;
  while ((k = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) out.append(chunk.data(), k);
  std::fclose(f);
  return out;
}

// "/packs/ar/" gives "/packs". "/ar" gives an empty string, which still forms a correct path once
// "/voice-fast" is appended.
std::string parent_folder(const std::string &folder) {
  std::string s = folder;
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  size_t p = s.find_last_of("/\\");
  if (p == std::string::npos) return ".";
  return s.substr(0, p);
}

// Hashes the recipes alone, not the voice data; a changed source is noticed by its file time. The
// constants mixed in set remakes apart from blends and the first mix of a remake from its second,
// so moving a term between them changes the key.
uint64_t kokoro_cache_key(const std::string &folder) {
  uint64_t h = kSeed;
  if (const auto *blends = pack_blends(folder))
    for (const Blend &b : *blends) {
      h = ((h ^ sx(b.target)) * kPrime) ^ sx(b.base);
      mixkey(h, b.mix);
    }
  if (const auto *remakes = pack_remakes(folder))
    for (const Remake &r : *remakes) {
      h = ((h ^ 99991) * kPrime) ^ sx(r.target);
      mixkey(h, r.first);
      h ^= 7;
      mixkey(h, r.second);
    }
  return h;
}

uint64_t extended_cache_key(const std::string &folder) {
  uint64_t h = kSeed;
  if (const auto *extras = pack_extras(folder))
    for (const Extra &e : *extras) {
      h ^= 4242;
      mixkey(h, e.first);
      h ^= 7;
      mixkey(h, e.second);
    }
  // The remakes of the English pack count as well, because extra_voices can draw on that pack's
  // table.
  if (const auto *remakes = pack_remakes("voice-fast"))
    for (const Remake &r : *remakes) {
      h = ((h ^ 31337) * kPrime) ^ sx(r.target);
      mixkey(h, r.first);
      h ^= 7;
      mixkey(h, r.second);
    }
  return h;
}

// Takes no folder because the mixes are the same for any Supertonic pack.
uint64_t supertonic_cache_key() {
  uint64_t h = kSeed;
  for (const StMix &m : st_mixes()) {
    h ^= 77;
    mixkey(h, m);
  }
  return h;
}

std::string kokoro_voices_path(const std::string &folder) {
  const std::string source = folder + "/voices.bin";
  if (!pack_blends(folder) && !pack_remakes(folder)) return source;
  const std::string cache = cache_path(folder, "/voices.ov-%016llx.bin", kokoro_cache_key(folder));

  fs::file_time_type source_time, cache_time;
  if (!mtime(source, source_time)) return source;
  // Equal times count as fresh. Blending happens in place and keeps the size, so a cache of
  // another length than the source cannot be a complete one.
  if (mtime(cache, cache_time) && cache_time >= source_time) {
    uintmax_t cs, ss;
    if (file_size(cache, cs) && file_size(source, ss) && cs == ss) return cache;
  }

  const std::string bytes = read_file(source);
  if (bytes.empty() || bytes.size() % 4 != 0) return source;
  std::vector<float> table = as_floats(bytes);
  if (!apply_blends(folder, table.data(), table.size())) return source;
  if (!write_cache(cache, table.data(), table.size() * 4)) return source;
  remove_stale(folder, "voices.ov", cache);
  return cache;
}

std::string extra_voices(const std::string &folder) {
  const std::vector<Extra> *extras = pack_extras(folder);
  if (!extras) return "";
  const std::string source = folder + "/voices.bin";
  const std::string english_folder = parent_folder(folder) + "/voice-fast";
  const std::string english = english_folder + "/voices.bin";
  const bool needs_english = any_english(*extras);
  const std::string cache = cache_path(folder, "/voices.oen-%016llx.bin", extended_cache_key(folder));

  fs::file_time_type source_time, english_time, cache_time;
  if (!mtime(source, source_time)) return "";
  // english_time is set only when a recipe needs that table, and the freshness test below reads it
  // under the same condition.
  if (needs_english && !mtime(english, english_time)) return "";
  if (mtime(cache, cache_time) && cache_time >= source_time &&
      (!needs_english || cache_time >= english_time)) {
    uintmax_t cs, ss;
    if (file_size(cache, cs) && file_size(source, ss) && cs == ss) return cache;
  }

  const std::string bytes = read_file(source);
  if (bytes.empty() || bytes.size() % kVoiceBytes != 0) return "";
  const size_t voices = bytes.size() / kVoiceBytes;
  // The table needs at least one voice more than there are recipes: three recipes call for four
  // voices or more.
  if (voices < extras->size() + 1) return "";
  const std::vector<float> arabic = as_floats(bytes);

  std::vector<float> en;
  size_t en_voices = 0;
  if (needs_english) {
    const std::string en_bytes = read_file(english);
    if (en_bytes.empty() || en_bytes.size() % kVoiceBytes != 0) return "";
    en = as_floats(en_bytes);
    // The English blends are applied to the copy in memory, so recipes see the blended voices
    // without that pack's own cache having been built.
    apply_blends(english_folder, en.data(), en.size());
    en_voices = en.size() / kVoiceFloats;
  }

  // Without an English table en_voices is 0, so an index from 100 up is refused. This check must
  // cover every term before mixing, because voice_of does not test its argument.
  auto index_ok = [&](const mix_term &t) {
    if (t.index < 0) return false;
    if (t.index < 100) return size_t(t.index) < voices;
    return size_t(t.index - 100) < en_voices;
  };
  for (const Extra &e : *extras) {
    for (const mix_term &t : e.first)
      if (!index_ok(t)) return "";
    for (const mix_term &t : e.second)
      if (!index_ok(t)) return "";
  }

  auto voice_of = [&](int32_t k) {
    return k < 100 ? arabic.data() + size_t(k) * kVoiceFloats
                   : en.data() + size_t(k - 100) * kVoiceFloats;
  };
  auto mixed = [&](const Mix &m, size_t offset) {
    double sum = 0;
    // The product is rounded to float before it is added in double; changing that order may change
    // the last bits of the table. Weights are not normalised here.
    for (const mix_term &t : m) sum += double(t.weight * voice_of(t.index)[offset]);
    return float(sum);
  };

  std::vector<float> out(arabic.size(), 0.0f);
  for (size_t v = 0; v < voices; ++v) {
    // Voices beyond the recipes take the first one: with 3 recipes and 5 voices, voices 3 and 4
    // use recipe 0.
    const Extra &e = (*extras)[v < extras->size() ? v : 0];
    float *dst = out.data() + v * kVoiceFloats;
    for (size_t row = 0; row < kVoiceRows; ++row) {
      const size_t at = row * kVoiceDims;
      // Each row is joined from two mixes: dimensions below kHalfDims come from the first and the
      // rest from the second. Reading from the source tables and not from out keeps the result
      // independent of the order of voices.
      for (size_t d = 0; d < kHalfDims; ++d) dst[at + d] = mixed(e.first, at + d);
      for (size_t d = kHalfDims; d < kVoiceDims; ++d) dst[at + d] = mixed(e.second, at + d);
    }
  }
  if (!write_cache(cache, out.data(), out.size() * 4)) return "";
  remove_stale(folder, "voices.oen", cache);
  return cache;
}

std::string supertonic_style_path(const std::string &folder) {
  const std::string source = folder + "/voice.bin";
  const std::vector<StMix> &mixes = st_mixes();
  const std::string cache = cache_path(folder, "/voice.ov-%016llx.bin", supertonic_cache_key());

  fs::file_time_type source_time, cache_time;
  if (!mtime(source, source_time)) return source;
  // The source is read before the cache is looked at, because the expected cache size follows from
  // its header.
  const std::string bytes = read_file(source);
  StyleFile s;
  if (!usable_style(bytes, s)) return source;
  const size_t n = size_t(s.n), extra = mixes.size();

  uintmax_t cs;
  if (mtime(cache, cache_time) && cache_time >= source_time && file_size(cache, cs) &&
      cs == 48 + 4 * (n + extra) * (s.first + s.second))
    return cache;

  std::vector<float> all(n * (s.first + s.second));
  std::memcpy(all.data(), bytes.data() + 48, all.size() * 4);
  const float *first = all.data();
  const float *second = first + n * s.first;
  // The tensors are split because new voices belong at the end of each one, so those of the first
  // tensor land in the middle of the file.
  std::vector<float> t1(first, first + n * s.first), t2(second, second + n * s.second);
  // Mixed voices get the indices n, n + 1 and so on, in recipe order. They draw only on source
  // voices, since first and second point into the unextended data.
  for (const StMix &m : mixes) {
    std::vector<float> v1(s.first, 0.0f), v2(s.second, 0.0f);
    for (const mix_term &t : m) {
      if (t.index < 0 || size_t(t.index) >= n) return source;
      const float *p1 = first + size_t(t.index) * s.first;
      const float *p2 = second + size_t(t.index) * s.second;
      for (size_t i = 0; i < s.first; ++i) v1[i] += t.weight * p1[i];
      for (size_t i = 0; i < s.second; ++i) v2[i] += t.weight * p2[i];
    }
    t1.insert(t1.end(), v1.begin(), v1.end());
    t2.insert(t2.end(), v2.begin(), v2.end());
  }

  const int64_t total = s.n + int64_t(extra);
  // Both counts must grow together, as usable_style requires them to be equal.
  const int64_t header[6] = {total, s.a, s.b, total, s.c, s.d};
  std::string out(reinterpret_cast<const char *>(header), sizeof header);
  out.append(reinterpret_cast<const char *>(t1.data()), t1.size() * 4);
  out.append(reinterpret_cast<const char *>(t2.data()), t2.size() * 4);
  if (!write_cache(cache, out.data(), out.size())) return source;
  remove_stale(folder, "voice.ov", cache);
  return cache;
}

// Fields that no function below sets stay zero or null.
pack_config::pack_config() { std::memset(&config, 0, sizeof config); }

void pack_config::common(int threads) {
  // Zero and negative thread counts become 1.
  config.model.num_threads = threads < 2 ? 1 : threads;
  config.model.provider = "cpu";
  config.max_num_sentences = 1;
}

void kokoro_config(pack_config &p, const std::string &folder, bool arabic, int threads,
                   const std::string &voices) {
  // The list is filled in one go before a c_str() is taken. Changing it afterwards could move the
  // strings and leave the configuration with dangling pointers. The Arabic pack gets an empty
  // lexicon entry, so index 4 exists in both cases.
  p.paths = {folder + "/model.int8.onnx", voices, folder + "/tokens.txt", folder + "/espeak-ng-data",
             arabic ? std::string() : folder + "/lexicon-us-en.txt"};
  SherpaOnnxOfflineTtsKokoroModelConfig &k = p.config.model.kokoro;
  k.model = p.paths[0].c_str();
  k.voices = p.paths[1].c_str();
  k.tokens = p.paths[2].c_str();
  k.data_dir = p.paths[3].c_str();
  k.length_scale = 1.0f;
  k.lexicon = p.paths[4].c_str();
  k.lang = arabic ? "ar" : "en-us";
  p.common(threads);
}

void supertonic_config(pack_config &p, const std::string &folder, int threads, const std::string &style) {
  // The order here must match the indices used below.
  p.paths = {folder + "/duration_predictor.int8.onnx", folder + "/text_encoder.int8.onnx",
             folder + "/vector_estimator.int8.onnx",   folder + "/vocoder.int8.onnx",
             folder + "/tts.json",                      folder + "/unicode_indexer.bin",
             style};
  SherpaOnnxOfflineTtsSupertonicModelConfig &st = p.config.model.supertonic;
  st.duration_predictor = p.paths[0].c_str();
  st.text_encoder = p.paths[1].c_str();
  st.vector_estimator = p.paths[2].c_str();
  st.vocoder = p.paths[3].c_str();
  st.tts_json = p.paths[4].c_str();
  st.unicode_indexer = p.paths[5].c_str();
  st.voice_style = p.paths[6].c_str();
  p.common(threads);
}

tts_handle load(const std::string &folder, bool arabic, int threads, const std::string &voices_file) {
  pack_config p;
  // The pack's own table is looked up, and perhaps built, only when no voices file is given.
  kokoro_config(p, folder, arabic, threads, voices_file.empty() ? kokoro_voices_path(folder) : voices_file);
  return SherpaOnnxCreateOfflineTts(&p.config);
}

tts_handle load_supertonic(const std::string &folder, int threads) {
  pack_config p;
  supertonic_config(p, folder, threads, supertonic_style_path(folder));
  return SherpaOnnxCreateOfflineTts(&p.config);
}

}  // namespace ovfast
