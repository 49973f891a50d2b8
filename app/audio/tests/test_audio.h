#pragma once
// Small fixtures shared by the audio tests: tones, raw WAV files and espeak-ng speech.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "audio/audio_io.h"

namespace ov::test {

inline Samples sine(double freq, double amp, double seconds, double sr) {
  Samples s(size_t(seconds * sr));
  for (size_t i = 0; i < s.size(); ++i) s[i] = float(amp * std::sin(2 * std::numbers::pi * freq * double(i) / sr));
  return s;
}

inline float peakOf(const Samples& s) {
  float p = 0;
  for (float v : s) p = std::max(p, std::fabs(v));
  return p;
}

inline double rmsOf(const Samples& s, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double(s[i]) * double(s[i]);
  return std::sqrt(sum / double(to - from));
}

// A 16-bit PCM WAV with interleaved channels, written byte by byte so the reader under test
// meets a file it did not write itself.
inline void writeRawWav16(const std::filesystem::path& path, int rate,
                          const std::vector<std::vector<int16_t>>& channels) {
  const uint32_t nch = uint32_t(channels.size());
  const uint32_t frames = channels.empty() ? 0 : uint32_t(channels[0].size());
  const uint32_t data = frames * nch * 2;
  std::string b;
  auto le = [&b](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(char((v >> (8 * i)) & 0xff));
  };
  b += "RIFF";
  le(36 + data, 4);
  b += "WAVEfmt ";
  le(16, 4);
  le(1, 2);
  le(nch, 2);
  le(uint32_t(rate), 4);
  le(uint32_t(rate) * nch * 2, 4);
  le(nch * 2, 2);
  le(16, 2);
  b += "data";
  le(data, 4);
  for (uint32_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < nch; ++c) le(uint16_t(channels[c][i]), 2);
  std::ofstream(path, std::ios::binary).write(b.data(), std::streamsize(b.size()));
}

// Real speech from espeak-ng (22050 Hz, 16-bit mono).
inline bool speak(const std::filesystem::path& out, const std::string& text) {
  const std::string cmd = "espeak-ng -w '" + out.string() + "' \"" + text + "\" >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 && std::filesystem::exists(out);
}

}  // namespace ov::test

#include <cstdio>
#include <memory>

namespace ov::test {

// Standard output of a shell command.
inline std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// ffprobe's view of the first audio stream, as "key=value" lines.
inline std::string probeStream(const std::filesystem::path& path) {
  return run("ffprobe -v error -select_streams a:0 -show_entries "
             "stream=codec_name,sample_rate,channels,bits_per_sample,bits_per_raw_sample,duration_ts "
             "-of default=noprint_wrappers=1 '" + path.string() + "'");
}

}  // namespace ov::test
