#pragma once
// The folder of five arrays that a baked voice consists of. The application counts a
// voice as made once "speaker_emb.npy" exists in it.
#include "npy.h"

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int kPromptFeatBands = 80;

// The prompt mel of the profile in dir, "prompt_feat.npy": float32 values of shape
// (frames, 80). Any other element type or shape throws std::runtime_error naming the file
// and the shape it has, as do the errors of npy_load.
npy_array load_prompt_feat(const std::string & dir);

// Writes each non-empty array as .npy into dir (made if missing, one level, mode 0755).
// A folder that cannot be made is only reported on standard error; a failed array
// write throws the error of npy_save.
void save_voice_profile(const std::string & dir, const std::vector<float> & speaker_emb,
                        const std::vector<int32_t> & cond_prompt_speech_tokens, const std::vector<float> & embedding,
                        const std::vector<int32_t> & prompt_token, const std::vector<float> & prompt_feat,
                        int32_t prompt_feat_frames);

// The same five arrays written so that a reader never sees a half-made profile: dir is
// made when missing (one level; failure throws), the arrays are written into a temporary
// folder inside it, then moved in with "speaker_emb.npy", the file that marks a voice as
// made, removed first and moved in last. Other files of dir are left alone; an array that
// is empty here removes the old one. Any failure throws with the reason, and leaves the
// voice without "speaker_emb.npy" at worst.
void install_voice_profile(const std::string & dir, const std::vector<float> & speaker_emb,
                           const std::vector<int32_t> & cond_prompt_speech_tokens,
                           const std::vector<float> & embedding, const std::vector<int32_t> & prompt_token,
                           const std::vector<float> & prompt_feat, int32_t prompt_feat_frames);
