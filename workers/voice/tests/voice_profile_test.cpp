#include "npy.h"
#include "token_file.h"
#include "voice_profile.h"

#include "test_files.h"

#include <cstring>
#include <stdexcept>

namespace {

TEST(VoiceProfile, WritesTheFiveArraysWithTheirTypesAndShapes) {
    scratch_dir dir;
    const std::string voice = dir.file("voice");
    std::vector<float> spk(256, 0.1f), emb(192, -0.2f), feat(3 * 80 + 5, 0.5f);
    std::vector<int32_t> cond = {1, 2, 3}, prompt = {4, 5};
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
    ASSERT_EQ(f.data.size(), 240u * 4);
    EXPECT_EQ(std::memcmp(f.data.data(), feat.data(), 240 * 4), 0);  // exactly frames x 80 values
    const npy_array c = npy_load(voice + "/cond_prompt_speech_tokens.npy");
    EXPECT_EQ(std::memcmp(c.data.data(), cond.data(), 12), 0);
}

TEST(VoiceProfile, EmptyProfileMakesTheFolderOnly) {
    scratch_dir dir;
    const std::string voice = dir.file("empty");
    testing::internal::CaptureStderr();
    save_voice_profile(voice, {}, {}, {}, {}, {}, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "save_voice_profile: wrote 0 .npy files into " + voice + "\n");
    EXPECT_TRUE(std::filesystem::is_directory(voice));
    EXPECT_TRUE(std::filesystem::is_empty(voice));
}

TEST(VoiceProfile, FolderProblemsAreOnlyReported) {
    scratch_dir dir;
    const std::string file = dir.file("plain");
    write_bytes(file, {1});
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

TEST(VoiceProfile, PromptFeatShorterThanFramesIsRefused) {
    scratch_dir dir;
    std::vector<float> feat(80);
    EXPECT_THROW(save_voice_profile(dir.file("v"), {}, {}, {}, {}, feat, 2), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(dir.file("v/prompt_feat.npy")));
}

TEST(TokenFile, ReaderAcceptsCommasAndSpaces) {
    struct row {
        const char * text;
        std::vector<int32_t> tokens;
    };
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
    write_token_file(dir.file("e.txt"), {});
    const auto e = read_bytes(dir.file("e.txt"));
    EXPECT_EQ(std::string(e.begin(), e.end()), "\n");
    EXPECT_EQ(read_token_file(dir.file("t.txt")), (std::vector<int32_t>{12, 7, 3}));
}

TEST(TokenFile, UnopenableFilesThrowTheirMessages) {
    scratch_dir dir;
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
