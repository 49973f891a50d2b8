// Voice packs that go through sherpa-onnx (Kokoro and Supertonic) and the derived voice
// tables kept beside them as cache files, named by a 64-bit key of the recipes.
#pragma once

#include "sherpa_onnx_tts_api.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ovfast {

using tts_handle = const SherpaOnnxOfflineTts *;

// The whole file; empty when it cannot be opened or is empty.
std::string read_file(const std::string &path);

// Cache keys of the three derived files, from the recipe tables of the pack folder.
uint64_t kokoro_cache_key(const std::string &folder);
uint64_t extended_cache_key(const std::string &folder);
uint64_t supertonic_cache_key();

// The voice table a Kokoro pack speaks with: its derived table (built or reused), or
// "voices.bin" itself when it has no recipes or the derived table cannot be had.
std::string kokoro_voices_path(const std::string &folder);

// The style file a Supertonic pack speaks with: "voice.bin" with the mixed voices
// appended (built or reused), or "voice.bin" itself.
std::string supertonic_style_path(const std::string &folder);

// The extended voice table of an Arabic pack ("voices.oen-" file), empty on any failure.
std::string extra_voices(const std::string &folder);

// The configuration handed to sherpa-onnx: zero-filled, then the fields of one pack, with
// the texts it points to. Built in place, since the record points into its own strings.
struct pack_config {
  SherpaOnnxOfflineTtsConfig config;
  std::vector<std::string> paths;

  pack_config();
  pack_config(const pack_config &) = delete;
  pack_config &operator=(const pack_config &) = delete;
  void common(int threads);
};

void kokoro_config(pack_config &p, const std::string &folder, bool arabic, int threads,
                   const std::string &voices);
void supertonic_config(pack_config &p, const std::string &folder, int threads, const std::string &style);

// A Kokoro handle, or null when sherpa-onnx refuses the pack. A non-empty voices file
// replaces the pack's own table. The caller destroys the handle.
tts_handle load(const std::string &folder, bool arabic, int threads, const std::string &voices_file);

// A Supertonic handle, or null. The caller destroys the handle.
tts_handle load_supertonic(const std::string &folder, int threads);

// The folder that holds a pack folder: trailing separators dropped, then everything from
// the last separator on; "." when there is none.
std::string parent_folder(const std::string &folder);

}  // namespace ovfast
