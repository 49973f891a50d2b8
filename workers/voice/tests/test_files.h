/*
 * Gives a test its own temporary folder, removed when the scratch_dir goes out of scope, and
 * helpers to read, write and build binary files as byte vectors. Multi-byte integers are written
 * and read low byte first, whatever the host's byte order.
 */
#pragma once
// Scratch files for the voice worker's tests: one fresh folder per test.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

inline std::filesystem::path make_scratch_dir() {
    // current_test_info() is null outside a running test, so a scratch_dir cannot be a global.
    const auto * info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() /
               ("ovab-voicetest-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
                std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

struct scratch_dir {
    std::filesystem::path path = make_scratch_dir();
    ~scratch_dir() {
        // The error code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string & name) const { return (path / name).string(); }
};

// A file that cannot be opened gives an empty vector.
inline std::vector<uint8_t> read_bytes(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

inline void append_text(std::vector<uint8_t> & out, const std::string & s) { out.insert(out.end(), s.begin(), s.end()); }

inline void append_u16(std::vector<uint8_t> & out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// 0x01020304 is appended as 04 03 02 01.
inline void append_u32(std::vector<uint8_t> & out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// off + 3 must lie inside b; nothing checks it.
inline uint32_t u32_at(const std::vector<uint8_t> & b, size_t off) {
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

inline uint16_t u16_at(const std::vector<uint8_t> & b, size_t off) { return uint16_t(b[off] | b[off + 1] << 8); }

// The bytes FE FF read as 0xFFFE, which becomes -2.
inline int16_t i16_at(const std::vector<uint8_t> & b, size_t off) { return int16_t(u16_at(b, off)); }
