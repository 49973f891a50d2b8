/*
 * Checks how a voice is kept on disk: as a folder of .npy arrays, and as token lists in one-line
 * text files. Profiles are written by a plain save or by an install that replaces an existing one,
 * then read back to compare types, shapes and bytes. The two differ on a bad folder: the save
 * reports it on stderr and returns, the install throws and leaves the old profile as it was.
 * Captured stderr has to be fetched before the next capture starts, since googletest allows one at
 * a time.
 */
#include "npy.h"
#include "token_file.h"
#include "voice_profile.h"

#include "test_files.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

TEST(VoiceProfile, WritesTheFiveArraysWithTheirTypesAndShapes) {
    scratch_dir dir;
    const std::string voice = dir.file("voice");
    // feat holds five values more than the three frames passed to the save, so the test can tell
    // whether the frame count or the vector's length decides what is written.
    std::vector<float> spk(256, 0.1f), emb(192, -0.2f), feat(3 * 80 + 5, 0.5f);
    std::vector<int32_t> cond = {1, 2, 3}, prompt = {4, 5};
    // A rising ramp makes each value differ from its neighbours, so a shifted or reordered write
    // can't go unnoticed.
    for (size_t i = 0; i < feat.size(); ++i) feat[i] = float(i);
    testing::internal::CaptureStderr();
    save_voice_profile(voice, spk, cond, emb, prompt, feat, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "save_voice_profile: wrote 5 .npy files into " + voice + "\n");

    struct row {
        const char * file;
        const char * descr;
        std::vector<int64_t> shape;
    };
    const row rows[] = {
        {"speaker_emb.npy", "<f4", {256}},   {"cond_prompt_speech_tokens.npy", "<i4", {3}},
        {"embedding.npy", "<f4", {192}},     {"prompt_token.npy", "<i4", {2}},
        {"prompt_feat.npy", "<f4", {3, 80}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.file);
        const npy_array a = npy_load(voice + "/" + r.file);
        EXPECT_EQ(a.descr, r.descr);
        EXPECT_EQ(a.shape, r.shape);
    }
    const npy_array f = npy_load(voice + "/prompt_feat.npy");
    // Fatal, because the memcmp below reads 960 bytes and would run past a shorter array.
    ASSERT_EQ(f.data.size(), 240u * 4);
    EXPECT_EQ(std::memcmp(f.data.data(), feat.data(), 240 * 4), 0);  // exactly frames x 80 values
    const npy_array c = npy_load(voice + "/cond_prompt_speech_tokens.npy");
    EXPECT_EQ(std::memcmp(c.data.data(), cond.data(), 12), 0);
}

// Empty arrays are left out, not written as files of length zero, so the count in the message is 0
// while the folder is still made.
TEST(VoiceProfile, EmptyProfileMakesTheFolderOnly) {
    scratch_dir dir;
    const std::string voice = dir.file("empty");
    testing::internal::CaptureStderr();
    save_voice_profile(voice, {}, {}, {}, {}, {}, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "save_voice_profile: wrote 0 .npy files into " + voice + "\n");
    EXPECT_TRUE(std::filesystem::is_directory(voice));
    EXPECT_TRUE(std::filesystem::is_empty(voice));
}

// The save doesn't throw for these two cases; the message on stderr is the only sign that nothing
// was written.
TEST(VoiceProfile, FolderProblemsAreOnlyReported) {
    scratch_dir dir;
    const std::string file = dir.file("plain");
    write_bytes(file, {1});
    // The parent folder a doesn't exist. Only the last level of a path is created, so a mistyped
    // parent gives an error instead of a new tree.
    const std::string deep = dir.file("a/b");
    struct row {
        std::string dir, message;
    };
    const row rows[] = {
        {file, "save_voice_profile: " + file + " exists but is not a directory\n"},
        {deep, "save_voice_profile: cannot create " + deep + "\n"},
    };
    for (const auto & r : rows) {
        testing::internal::CaptureStderr();
        save_voice_profile(r.dir, {1.0f}, {}, {}, {}, {}, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
    }
    EXPECT_FALSE(std::filesystem::exists(deep));
}

// Two frames need 160 values and only 80 are given. Unlike a folder problem this throws, and it
// must do so before prompt_feat.npy is created, or a cut-off file would stay behind.
TEST(VoiceProfile, PromptFeatShorterThanFramesIsRefused) {
    scratch_dir dir;
    std::vector<float> feat(80);
    EXPECT_THROW(save_voice_profile(dir.file("v"), {}, {}, {}, {}, feat, 2), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(dir.file("v/prompt_feat.npy")));
}

// A folder is listed in no fixed order, so the names are sorted before tests compare them.
// Subfolders are listed too, which would reveal a temporary one left inside.
std::vector<std::string> entries(const std::string & dir) {
    std::vector<std::string> names;
    for (const auto & e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A baked profile replaces the old one whole; the studio's files in the folder stay.
// A profile's prompt mel is read as frames of 80 values: any other layout is refused by
// name instead of conditioning the decoder on shifted values.
TEST(VoiceProfile, PromptFeatOfAnotherShapeOrTypeIsRefused) {
    scratch_dir dir;
    const std::vector<float> values(2 * 3 * 80, 0.5f);
    struct row {
        const char * descr;
        std::vector<int64_t> shape;
        const char * message;  // empty: accepted
    };
    // The refused float layouts all hold the same 480 values, so their size alone can't give them
    // away: (2, 3, 80) has a dimension too many, (80, 6) is the transposed form. The <i4 row has a
    // valid shape and fails on its type only. Zero frames are accepted.
    const row rows[] = {
        {"<f4", {6, 80}, ""},
        {"<f4", {0, 80}, ""},
        {"<f4", {2, 3, 80}, "has shape (2, 3, 80); expected (frames, 80)"},
        {"<f4", {12, 40}, "has shape (12, 40); expected (frames, 80)"},
        {"<f4", {80, 6}, "has shape (80, 6); expected (frames, 80)"},
        {"<f4", {480}, "has shape (480,); expected (frames, 80)"},
        {"<i4", {6, 80}, "holds <i4 values; expected float32 (<f4)"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.shape));
        // The type is passed as text and both types take 4 bytes, so the same float data can be
        // labelled <i4.
        npy_save(dir.file("prompt_feat.npy"), r.descr, r.shape, values.data(), 4);
        if (!*r.message) {
            const npy_array a = load_prompt_feat(dir.path.string());
            EXPECT_EQ(a.shape, r.shape);
            continue;
        }
        try {
            load_prompt_feat(dir.path.string());
            // Reached only if the load didn't throw. Without it, an accepted bad layout would pass
            // unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), dir.file("prompt_feat.npy") + " " + r.message);
        }
    }
}

TEST(VoiceProfileInstall, ReplacesTheProfileAndKeepsTheFoldersOtherFiles) {
    scratch_dir dir;
    const std::string voice = dir.file("anna");
    std::vector<float> feat(2 * 80, 0.5f);
    testing::internal::CaptureStderr();
    // The first bake has a speaker embedding and two conditioning tokens, the second has none and
    // three, so files and shapes show which bake they come from.
    install_voice_profile(voice, {1.0f, 2.0f}, {3, 4}, std::vector<float>(192, 0.1f), {5}, feat, 2);
    write_bytes(voice + "/voice.json", {'{', '}'});
    // A second bake without a speaker embedding (bake-only on a T3 without VoiceEncoder)
    // must not leave the old one marking the new profile as made.
    install_voice_profile(voice, {}, {7, 8, 9}, std::vector<float>(192, 0.2f), {6, 6}, feat, 1);
    testing::internal::GetCapturedStderr();
    // speaker_emb.npy is gone although the second bake had nothing to put in its place, and
    // voice.json, which no bake wrote, is still there.
    EXPECT_EQ(entries(voice), (std::vector<std::string>{"cond_prompt_speech_tokens.npy", "embedding.npy",
                                                        "prompt_feat.npy", "prompt_token.npy", "voice.json"}));
    EXPECT_EQ(npy_load(voice + "/cond_prompt_speech_tokens.npy").shape, std::vector<int64_t>{3});
    // The second install passed one frame with a vector of two, so the shape follows the frame
    // count.
    EXPECT_EQ(npy_load(voice + "/prompt_feat.npy").shape, (std::vector<int64_t>{1, 80}));
}

TEST(VoiceProfileInstall, FailuresThrowAndLeaveTheOldProfile) {
    scratch_dir dir;
    const std::string voice = dir.file("anna");
    testing::internal::CaptureStderr();
    // The profile that must survive. It has no prompt mel, so a prompt_feat.npy in the final
    // listing could only come from the failed install.
    install_voice_profile(voice, {1.0f}, {3}, {0.5f}, {5}, {}, 0);
    const std::vector<uint8_t> marker = read_bytes(voice + "/speaker_emb.npy");
    write_bytes(dir.file("plain"), {1});
    struct row {
        std::string dir;
        std::vector<float> feat;
        std::string message;
    };
    const row rows[] = {
        {dir.file("plain"), {}, "the voice folder " + dir.file("plain") + " is not a folder"},
        {dir.file("a/b"), {}, "cannot create the voice folder " + dir.file("a/b") + ": No such file or directory"},
        // a write that fails half-way leaves neither a new file nor a temporary folder
        {voice, std::vector<float>(80), "save_voice_profile: prompt_feat holds fewer than frames x 80 values"},
    };
    for (const row & r : rows) {
        try {
            // The arrays passed here hold 9 where the old profile has other values, so a partial
            // replacement would change the bytes compared at the end. With two frames, the 80
            // values of the last row are half of the 160 needed.
            install_voice_profile(r.dir, {9.0f}, {9}, {9.0f}, {9}, r.feat, 2);
            ADD_FAILURE() << r.dir;
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), r.message);
        }
    }
    testing::internal::GetCapturedStderr();
    // The missing parent wasn't created on the way to the error either.
    EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
    EXPECT_EQ(entries(voice), (std::vector<std::string>{"cond_prompt_speech_tokens.npy", "embedding.npy",
                                                        "prompt_token.npy", "speaker_emb.npy"}));
    EXPECT_EQ(read_bytes(voice + "/speaker_emb.npy"), marker);
}

TEST(TokenFile, ReaderAcceptsCommasAndSpaces) {
    struct row {
        const char * text;
        std::vector<int32_t> tokens;
    };
    // Commas and white space separate in any mix, and repeated ones make no empty token. Reading
    // stops without an error at the first thing that isn't a number and keeps what came before:
    // "5, 6, x, 7" gives 5 and 6, and "[1, 2]" gives nothing because the bracket comes first.
    const row rows[] = {
        {"12, 7 ,3", {12, 7, 3}},
        {"12,7,3\n", {12, 7, 3}},
        {"  1\n2\t3,,4", {1, 2, 3, 4}},
        {"[1, 2]", {}},
        {"5, 6, x, 7", {5, 6}},
        {"", {}},
        {"-4,9", {-4, 9}},
    };
    scratch_dir dir;
    for (const auto & r : rows) {
        SCOPED_TRACE(r.text);
        std::vector<uint8_t> b;
        append_text(b, r.text);
        write_bytes(dir.file("t.txt"), b);
        EXPECT_EQ(read_token_file(dir.file("t.txt")), r.tokens);
    }
}

TEST(TokenFile, WriterPutsOneCommaSeparatedLine) {
    scratch_dir dir;
    write_token_file(dir.file("t.txt"), {12, 7, 3});
    const auto b = read_bytes(dir.file("t.txt"));
    EXPECT_EQ(std::string(b.begin(), b.end()), "12,7,3\n");
    // An empty list still ends its line, so the file holds a single newline instead of being
    // empty.
    write_token_file(dir.file("e.txt"), {});
    const auto e = read_bytes(dir.file("e.txt"));
    EXPECT_EQ(std::string(e.begin(), e.end()), "\n");
    EXPECT_EQ(read_token_file(dir.file("t.txt")), (std::vector<int32_t>{12, 7, 3}));
}

TEST(TokenFile, UnopenableFilesThrowTheirMessages) {
    scratch_dir dir;
    // The folder nope doesn't exist, so the same path fails for reading and for writing; the
    // writer doesn't create folders.
    const auto missing = dir.file("nope/t.txt");
    try {
        read_token_file(missing);
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "failed to open token file: " + missing);
    }
    try {
        write_token_file(missing, {1});
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "failed to open output file: " + missing);
    }
}

}  // namespace
