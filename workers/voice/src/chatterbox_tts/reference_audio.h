#pragma once
// Bringing a user's recording into the form the voice models expect: mono float
// samples, resampled with a Kaiser-windowed sinc and normalised to a BS.1770 loudness.
#include <cstdint>
#include <string>
#include <vector>

// Every caller brings recordings to this loudness and resamples with this many zero
// crossings.
inline constexpr double kReferenceLufs = -27.0;
inline constexpr int kResampleZeroCrossings = 16;

// The recordings a voice is made from: rates the resampler and the feature extractors are
// meant for, and no longer than a voice can use (the speech tokens read the first 15 s; a
// studio sample holds at most 25 s).
inline constexpr int kMinRecordingRate = 8000;
inline constexpr int kMaxRecordingRate = 384000;
inline constexpr int kMaxRecordingSeconds = 60;

// Decodes any WAV encoding dr_wav supports into mono (channel mean) floats at the
// file's own rate. False, with a line on standard error, when the file cannot be
// opened or decoded, when its rate lies outside kMinRecordingRate..kMaxRecordingRate
// (refused before any sample is read) or when it holds more than kMaxRecordingSeconds
// (reading stops there); the outputs are then untouched. why, when given, receives the
// reason of the last two refusals, e.g. "rate 1 Hz is outside 8000 to 384000 Hz" or
// "longer than 60 seconds", and is cleared otherwise.
bool wav_load(const std::string & path, std::vector<float> & samples, int & sample_rate, std::string * why = nullptr);

std::vector<float> resample_sinc(const std::vector<float> & in, int src_rate, int dst_rate, int zero_crossings);

// Integrated loudness in LUFS, or -infinity for a signal shorter than one 400 ms block
// or gated away entirely.
double measure_lufs(const std::vector<float> & samples, int sample_rate);

// Scales in place so the loudness reaches target_lufs; no limiting, so peaks may pass 1.
void normalise_lufs(std::vector<float> & samples, int sample_rate, double target_lufs);
