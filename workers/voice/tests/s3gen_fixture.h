#pragma once
// Tiny S3Gen files for the decoder tests, written once per test program by the tools'
// model writer, and random inputs of a given shape.
#include "test_files.h"
#include "tiny_voice_model_families.h"

#include "chatterbox_tts/s3gen_model.h"

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

// One folder for the whole test program: the files are read only.
inline const std::filesystem::path & s3gen_fixture_dir() {
    static const std::filesystem::path dir = [] {
        std::random_device rd;
        auto d = std::filesystem::temp_directory_path() / ("ovab-s3gen-" + std::to_string(rd()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// "s3gen" (mean-flow) or "s3gen_guided"; the file is made on first use.
inline std::string tiny_s3gen_path(const std::string & kind = "s3gen") {
    const std::string path = (s3gen_fixture_dir() / (kind + ".gguf")).string();
    if (!std::filesystem::exists(path)) {
        EXPECT_TRUE(write_tiny_voice_file(kind, path, 5));
    }
    return path;
}

inline const zov_uri::chatterbox::model_ctx & tiny_s3gen_model(const std::string & kind = "s3gen") {
    static std::map<std::string, std::unique_ptr<zov_uri::chatterbox::model_ctx>> models;
    auto & m = models[kind];
    if (!m) m = zov_uri::chatterbox::s3gen_load_model(tiny_s3gen_path(kind), false);
    return *m;
}

inline std::vector<float> random_values(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) x = d(gen);
    return v;
}

struct s3gen_fixture_cleanup : ::testing::Environment {
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(s3gen_fixture_dir(), ec);
    }
};
