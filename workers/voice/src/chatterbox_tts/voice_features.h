#pragma once
// The voice-cloning feature drivers that turn a reference recording into arrays of a voice
// profile. Each driver works on its own: it reads the recording and only the tensors it
// needs from the S3Gen file, and keeps nothing between calls.
//
// Not reentrant: the feature functions share a static graph buffer.
#include <ggml-backend.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zov_uri::chatterbox::detail {

// The reference must last strictly more than 5 s; under 10 s it passes with a warning.
bool validate_reference_audio(const std::string & path);

// A recording at its own rate brought to -27 LUFS there, then resampled to 16 kHz.
void normalise_to_16k(std::vector<float> & pcm, int rate);

// wav_load plus normalise_to_16k; false (the loader's message printed) when unreadable.
bool load_reference_16k(const std::string & path, std::vector<float> & pcm);

// The (frames, 80) log-mel prompt features of the first 10 s at 24 kHz.
bool compute_prompt_feat_native(const std::string & wav_path, const std::string & s3gen_path,
                                std::vector<float> & prompt_feat, int & n_frames, bool verbose);

// The CAMPPlus speaker embedding of the first 10 s at 16 kHz. The backend is accepted and
// not used.
bool compute_embedding_native(const std::string & wav_path, const std::string & s3gen_path,
                              std::vector<float> & embedding, void * backend, bool verbose);

// S3TokenizerV2 tokens of the first 10 s (prompt tokens, uncapped) and of the first 15 s
// capped to cond_length when that is above 0 (conditioning tokens). threads < 1 means the
// hardware concurrency; a null backend makes a CPU one for each call.
bool compute_speech_tokens_native(const std::string & wav_path, const std::string & s3gen_path, int cond_length,
                                  std::vector<int32_t> & prompt_tokens, std::vector<int32_t> & cond_tokens,
                                  int threads, ggml_backend_t backend, bool verbose);

// One F32 tensor of exactly `count` values read from a GGUF file without loading the rest
// of its data; `out` is replaced only on success.
enum class tensor_read { ok, no_file, missing, wrong_type_or_size };
tensor_read read_gguf_tensor_f32(const std::string & path, const std::string & name, size_t count,
                                 std::vector<float> & out);

}  // namespace zov_uri::chatterbox::detail
