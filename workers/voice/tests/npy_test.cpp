/*
 * These tests check the NPY writer and reader against exact bytes and exact error texts. The save
 * tests write through npy_save or npy_save_f32 and inspect the raw file. The load tests mostly
 * build their files with npy_bytes, so they can hold headers that differ from the saved layout or
 * are broken. Files live in a scratch_dir made by the test, and load_error turns a failed load
 * into a string the tables can compare.
 */
#include "npy.h"

#include "test_files.h"

#include <cstring>
#include <stdexcept>

namespace {

// Builds a file from its parts without checking them. The header length takes two bytes for major
// 1 and four for any other major, so data starts at 10 or 12 plus the header size. Header text
// goes in as given, with no padding or newline added, and the declared shape need not match the
// data.
std::vector<uint8_t> npy_bytes(int major, const std::string & header_text, const std::vector<uint8_t> & data) {
    std::vector<uint8_t> b = {0x93, 'N', 'U', 'M', 'P', 'Y', uint8_t(major), 0};
    if (major == 1)
        append_u16(b, uint16_t(header_text.size()));
    else
        append_u32(b, uint32_t(header_text.size()));
    append_text(b, header_text);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Copies the floats as the host stores them, so the result matches '<f4' only on a little-endian
// machine.
std::vector<uint8_t> f32_bytes(const std::vector<float> & v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// Only std::runtime_error becomes text; another exception type escapes and fails the test. A load
// that succeeds gives "(no error)", which shows up as a mismatch in the caller's comparison.
std::string load_error(const std::string & path) {
    try {
        npy_load(path);
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "(no error)";
}

TEST(NpySave, A256FloatVectorIs1152Bytes) {
    scratch_dir dir;
    std::vector<float> v(256);
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(i) * 0.5f;
    const auto path = dir.file("speaker_emb.npy");
    npy_save_f32(path, {256}, v.data());
    const auto b = read_bytes(path);
    ASSERT_EQ(b.size(), 1152u);
    EXPECT_EQ(b[6], 1);
    EXPECT_EQ(b[7], 0);
    // The 10 bytes before the header plus 118 make 128, a multiple of 64. The 256 floats add 1024
    // bytes, giving 1152.
    EXPECT_EQ(u16_at(b, 8), 118);
    const std::string header(b.begin() + 10, b.begin() + 128);
    const std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (256,), }";
    ASSERT_EQ(dict.size(), 59u);
    // 59 characters of dict, 58 spaces and the newline fill the 118 bytes exactly.
    EXPECT_EQ(header, dict + std::string(58, ' ') + "\n");
    EXPECT_EQ(std::memcmp(b.data() + 128, v.data(), 1024), 0);
}

TEST(NpySave, ShapeTuplesAndRoundTrip) {
    struct row {
        std::vector<int64_t> shape;
        const char * tuple;
    };
    // The empty shape leaves the element count at its starting 1, so a scalar still carries four
    // bytes. A single dimension needs the trailing comma, as in (5,).
    const row rows[] = {{{}, "()"}, {{5}, "(5,)"}, {{10, 80}, "(10, 80)"}, {{2, 3, 4}, "(2, 3, 4)"}};
    scratch_dir dir;
    for (const auto & r : rows) {
        SCOPED_TRACE(r.tuple);
        size_t count = 1;
        for (auto d : r.shape) count *= size_t(d);
        std::vector<int32_t> data(count);
        for (size_t i = 0; i < count; ++i) data[i] = int32_t(i * 7 - 3);
        const auto path = dir.file("a.npy");
        npy_save(path, "<i4", r.shape, data.data(), 4);
        const auto b = read_bytes(path);
        const std::string header(b.begin() + 10, b.begin() + 10 + u16_at(b, 8));
        EXPECT_NE(header.find(std::string("'shape': ") + r.tuple + ", }"), std::string::npos) << header;
        // The magic, version and length field count towards the alignment, not just the header
        // text.
        EXPECT_EQ((10 + header.size()) % 64, 0u);
        const npy_array a = npy_load(path);
        EXPECT_EQ(a.shape, r.shape);
        EXPECT_EQ(a.descr, "<i4");
        ASSERT_EQ(a.data.size(), count * 4);
        EXPECT_EQ(std::memcmp(a.data.data(), data.data(), count * 4), 0);
    }
}

TEST(NpySave, UnwritablePathThrows) {
    scratch_dir dir;
    // The "missing" folder is never created, so opening the file for writing fails.
    const auto path = dir.file("missing/x.npy");
    float v = 1;
    try {
        npy_save_f32(path, {1}, &v);
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "npy_save: cannot open " + path);
    }
}

TEST(NpyLoad, ReadsHeadersOfOtherWritersAndVersions) {
    const std::vector<float> v = {1.5f, -2.0f, 3.25f};
    struct row {
        const char * what;
        int major;
        std::string header;
    };
    const row rows[] = {
        // fortran_order first, padded to 16 bytes, as other tools write it
        {"fortran first", 1, "{'fortran_order': False, 'descr': '<f4', 'shape': (3,)}    \n"},
        {"version 2", 2, "{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }\n"},
        {"version 3", 3, "{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }\n"},
        {"no fortran entry", 1, "{'descr':'<f4','shape':(3,)}\n"},
        {"extra file bytes", 1, "{'descr': '<f4', 'shape': (3,), }\n"},
    };
    scratch_dir dir;
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        auto data = f32_bytes(v);
        // The file then holds 13 data bytes, while shape (3,) needs 12; the loaded array must
        // leave out the extra one.
        if (std::string(r.what) == "extra file bytes") data.push_back(0xAB);
        write_bytes(dir.file("a.npy"), npy_bytes(r.major, r.header, data));
        const npy_array a = npy_load(dir.file("a.npy"));
        EXPECT_EQ(a.descr, "<f4");
        EXPECT_EQ(a.shape, std::vector<int64_t>{3});
        ASSERT_EQ(a.data.size(), 12u);
        EXPECT_EQ(std::memcmp(a.data.data(), v.data(), 12), 0);
    }
}

TEST(NpyLoad, ScalarHasNoDimensionsAndOneElement) {
    scratch_dir dir;
    write_bytes(dir.file("s.npy"), npy_bytes(1, "{'descr': '<i4', 'fortran_order': False, 'shape': (), }\n",
                                             {7, 0, 0, 0}));
    const npy_array a = npy_load(dir.file("s.npy"));
    EXPECT_TRUE(a.shape.empty());
    EXPECT_EQ(a.data.size(), 4u);
    EXPECT_EQ(a.data[0], 7);
}

TEST(NpyLoad, MalformedFilesAreRefused) {
    scratch_dir dir;
    const std::string p = dir.file("bad.npy");
    const std::string ok_f4 = "{'descr': '<f4', 'fortran_order': False, 'shape': (4,), }\n";
    // The length field claims 4294967280 header bytes, but only 8 follow.
    std::vector<uint8_t> huge_header = {0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0};
    append_u32(huge_header, 0xFFFFFFF0u);
    append_text(huge_header, "{'descr'");
    const auto whole = npy_bytes(1, ok_f4, {});
    // With no data, the last five bytes belong to the header, so the stored length now reaches
    // past the end of the file.
    const std::vector<uint8_t> cut_header(whole.begin(), whole.end() - 5);
    struct row {
        const char * what;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    // The size limits are hit from several sides. Shape (4,) needs 16 bytes, so 15 is one short.
    // 4294967296 squared is 2^64, already beyond 64 bits. 4611686018427387904 times 4 is also
    // 2^64, which would wrap to zero elements and seem to fit the file. 1000000000 by 1000 is 4 *
    // 10^12 bytes, which fits in 64 bits, so that row expects the short-data error instead. The
    // two missing-key messages carry no path, unlike the others.
    const row rows[] = {
        {"empty file", {}, "npy_load: bad magic in " + p},
        {"wrong magic", {'N', 'U', 'M', 'P', 'Y', 0x93, 1, 0}, "npy_load: bad magic in " + p},
        {"magic only", {0x93, 'N', 'U', 'M', 'P', 'Y'}, "npy_load: truncated header in " + p},
        {"header past end", cut_header, "npy_load: truncated header in " + p},
        {"4 GB header length", huge_header, "npy_load: truncated header in " + p},
        {"no descr", npy_bytes(1, "{'shape': (1,), }\n", {0, 0, 0, 0}), "npy_load: missing key descr"},
        {"no shape", npy_bytes(1, "{'descr': '<f4', }\n", {0, 0, 0, 0}), "npy_load: missing key shape"},
        {"fortran order",
         npy_bytes(1, "{'descr': '<f4', 'fortran_order': True, 'shape': (1,), }\n", {0, 0, 0, 0}),
         "npy_load: fortran_order=True not supported for " + p +
             " \xe2\x80\x94 re-save with np.ascontiguousarray(...)"},
        {"big-endian floats", npy_bytes(1, "{'descr': '>f4', 'shape': (1,), }\n", {0, 0, 0, 0}),
         "npy_load: unsupported element type '>f4' in " + p + " (expected <f4 or <i4)"},
        {"doubles", npy_bytes(1, "{'descr': '<f8', 'shape': (1,), }\n", std::vector<uint8_t>(8)),
         "npy_load: unsupported element type '<f8' in " + p + " (expected <f4 or <i4)"},
        {"data shorter than shape", npy_bytes(1, ok_f4, std::vector<uint8_t>(15)),
         "npy_load: data shorter than its shape in " + p},
        {"no data at all", npy_bytes(1, ok_f4, {}), "npy_load: data shorter than its shape in " + p},
        {"shape product overflows",
         npy_bytes(1, "{'descr': '<f4', 'shape': (4294967296, 4294967296, 16), }\n", std::vector<uint8_t>(16)),
         "npy_load: shape too large in " + p},
        {"shape wraps to a small size",
         npy_bytes(1, "{'descr': '<f4', 'shape': (4611686018427387904, 4), }\n", std::vector<uint8_t>(16)),
         "npy_load: shape too large in " + p},
        {"dimension beyond 64 bits",
         npy_bytes(1, "{'descr': '<f4', 'shape': (99999999999999999999,), }\n", std::vector<uint8_t>(16)),
         "npy_load: dimension out of range in " + p},
        {"huge declared shape", npy_bytes(1, "{'descr': '<i4', 'shape': (1000000000, 1000), }\n", {1, 2, 3, 4}),
         "npy_load: data shorter than its shape in " + p},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        // Each row overwrites the same path, because the expected messages were built with p.
        write_bytes(p, r.bytes);
        EXPECT_EQ(load_error(p), r.error);
    }
    EXPECT_EQ(load_error(dir.file("absent.npy")), "npy_load: cannot open " + dir.file("absent.npy"));
}

}  // namespace
