/*
 * Loads the prompt mel of a voice profile and writes whole profiles as folders of .npy files.
 * Saving writes the arrays that are not empty straight into a folder. Installing first saves into
 * a temporary folder inside the target and then moves the files over one at a time, using
 * speaker_emb.npy as the mark of a finished set: it is removed first and put back last.
 */
#include "voice_profile.h"

#include "npy.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>

// Returns the array only as little-endian float32 in two dimensions with 80 values per frame:
// (250, 80) passes, while (80, 250) and a flat (20000,) throw. apply_t3_voice_override calls it
// just for these checks and drops the result.
npy_array load_prompt_feat(const std::string & dir) {
    const std::string path = dir + "/prompt_feat.npy";
    npy_array a = npy_load(path);
    if (a.descr != "<f4") throw std::runtime_error(path + " holds " + a.descr + " values; expected float32 (<f4)");
    // The number of dimensions is tested first, so shape[1] is read only when it exists.
    if (a.shape.size() != 2 || a.shape[1] != kPromptFeatBands) {
        // Read as frames of 80 any other layout would condition the decoder on noise.
        std::string shape = "(";
        for (size_t i = 0; i < a.shape.size(); ++i) shape += (i ? ", " : "") + std::to_string(a.shape[i]);
        // Follows Python's way of writing a tuple with one element, as in "(20000,)".
        if (a.shape.size() == 1) shape += ",";
        throw std::runtime_error(path + " has shape " + shape + "); expected (frames, 80)");
    }
    return a;
}

// A folder that cannot be made or used is only reported on standard error and the call returns
// normally, while a mel that is too short throws. An empty array writes no file, and an older file
// of that name in the folder is left alone.
void save_voice_profile(const std::string & dir, const std::vector<float> & speaker_emb,
                        const std::vector<int32_t> & cond_prompt_speech_tokens, const std::vector<float> & embedding,
                        const std::vector<int32_t> & prompt_token, const std::vector<float> & prompt_feat,
                        int32_t prompt_feat_frames) {
    struct stat st {};
    // mkdir makes one level, so the parent folder must already exist.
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
        // Both element types used here, <f4 and <i4, take 4 bytes, so one constant serves every
        // array.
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
    // The frame count comes from the caller apart from the data, so the two are compared: 250
    // frames need at least 20000 values. Extra values at the end are ignored, and a count below
    // one skips the file.
    if (prompt_feat_frames >= 1 && !prompt_feat.empty()) {
        // Writing past the caller's buffer would put foreign memory into the profile.
        if (prompt_feat.size() < size_t(prompt_feat_frames) * kPromptFeatBands)
            throw std::runtime_error("save_voice_profile: prompt_feat holds fewer than frames x 80 values");
        put("prompt_feat.npy", "<f4", {int64_t(prompt_feat_frames), int64_t(kPromptFeatBands)}, prompt_feat.data());
    }
    std::fprintf(stderr, "save_voice_profile: wrote %d .npy files into %s\n", written, dir.c_str());
}

// Unlike save_voice_profile, it throws when the folder cannot be made or used, so the caller
// learns that nothing was installed.
void install_voice_profile(const std::string & dir, const std::vector<float> & speaker_emb,
                           const std::vector<int32_t> & cond_prompt_speech_tokens,
                           const std::vector<float> & embedding, const std::vector<int32_t> & prompt_token,
                           const std::vector<float> & prompt_feat, int32_t prompt_feat_frames) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (::mkdir(dir.c_str(), 0755) != 0)
            throw std::runtime_error("cannot create the voice folder " + dir + ": " + std::strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        throw std::runtime_error("the voice folder " + dir + " is not a folder");
    }
    // The temporary folder lies inside the target so that the later moves are normally renames
    // within one file system; rename does not work across two.
    std::string pattern = dir + "/.profile-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why it gets the string's own buffer;
    // afterwards the pattern holds the real path.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot write into the voice folder " + dir + ": " + std::strerror(errno));
    const std::string tmp = pattern;
    // Deletes the temporary folder on every way out, exceptions included. It keeps a reference to
    // tmp, which is declared earlier and so outlives it. The error_code form is used because a
    // destructor must not throw.
    struct remover {
        const std::string & path;
        ~remover() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } cleanup{tmp};

    save_voice_profile(tmp, speaker_emb, cond_prompt_speech_tokens, embedding, prompt_token, prompt_feat,
                       prompt_feat_frames);
    namespace fs = std::filesystem;
    const char * marker = "speaker_emb.npy";
    const char * others[] = {"cond_prompt_speech_tokens.npy", "embedding.npy", "prompt_token.npy", "prompt_feat.npy"};
    std::error_code ec;
    // From here until the last move the folder has no speaker_emb.npy, so an interrupted install
    // does not look like a complete profile. A marker that was not there to begin with is no
    // error.
    fs::remove(fs::path(dir) / marker, ec);
    if (ec) throw std::runtime_error("cannot replace " + dir + "/" + marker + ": " + ec.message());
    auto move_in = [&](const char * name) {
        const fs::path from = fs::path(tmp) / name, to = fs::path(dir) / name;
        std::error_code e;
        // A file the new profile lacks is deleted from the target, so arrays of the former voice
        // do not mix with the new ones. An existing file is replaced by the rename.
        if (fs::exists(from, e)) fs::rename(from, to, e);
        else fs::remove(to, e);
        if (e) throw std::runtime_error("cannot move " + std::string(name) + " into " + dir + ": " + e.message());
    };
    for (const char * name : others) move_in(name);
    // Last on purpose: once the marker is back, the other four are already those of the new
    // profile. If the new profile has no speaker embedding, the marker stays absent.
    move_in(marker);
}
