#include "voice_profile.h"

#include "npy.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>

void save_voice_profile(const std::string & dir, const std::vector<float> & speaker_emb,
                        const std::vector<int32_t> & cond_prompt_speech_tokens, const std::vector<float> & embedding,
                        const std::vector<int32_t> & prompt_token, const std::vector<float> & prompt_feat,
                        int32_t prompt_feat_frames) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (::mkdir(dir.c_str(), 0755) != 0) {
            std::fprintf(stderr, "save_voice_profile: cannot create %s\n", dir.c_str());
            return;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "save_voice_profile: %s exists but is not a directory\n", dir.c_str());
        return;
    }

    int written = 0;
    auto put = [&](const char * name, const char * descr, std::vector<int64_t> shape, const void * data) {
        npy_save(dir + "/" + name, descr, shape, data, 4);
        ++written;
    };
    if (!speaker_emb.empty())
        put("speaker_emb.npy", "<f4", {int64_t(speaker_emb.size())}, speaker_emb.data());
    if (!cond_prompt_speech_tokens.empty())
        put("cond_prompt_speech_tokens.npy", "<i4", {int64_t(cond_prompt_speech_tokens.size())},
            cond_prompt_speech_tokens.data());
    if (!embedding.empty()) put("embedding.npy", "<f4", {int64_t(embedding.size())}, embedding.data());
    if (!prompt_token.empty()) put("prompt_token.npy", "<i4", {int64_t(prompt_token.size())}, prompt_token.data());
    if (prompt_feat_frames >= 1 && !prompt_feat.empty()) {
        // Writing past the caller's buffer would put foreign memory into the profile.
        if (prompt_feat.size() < size_t(prompt_feat_frames) * kPromptFeatBands)
            throw std::runtime_error("save_voice_profile: prompt_feat holds fewer than frames x 80 values");
        put("prompt_feat.npy", "<f4", {int64_t(prompt_feat_frames), int64_t(kPromptFeatBands)}, prompt_feat.data());
    }
    std::fprintf(stderr, "save_voice_profile: wrote %d .npy files into %s\n", written, dir.c_str());
}
