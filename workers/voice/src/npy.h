#pragma once
// NumPy .npy arrays as the voice profile stores them: little-endian 32-bit floats or
// int32 values, C order, written as format version 1.0.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct npy_array {
    std::vector<int64_t> shape;  // outermost first; empty for a scalar
    std::string descr;           // as written in the header, e.g. "<f4"
    std::vector<uint8_t> data;   // product(shape) x element size raw bytes
};

// Reads "<f4" and "<i4" arrays (versions 1, 2 and 3); any other element type, a header
// or data section that runs past the end of the file, or a shape whose byte size does
// not fit in memory throws std::runtime_error.
npy_array npy_load(const std::string & path);

// Writes a version 1.0 file, replacing any existing one. Throws std::runtime_error.
void npy_save(const std::string & path, const std::string & descr, const std::vector<int64_t> & shape,
              const void * data, size_t element_size);

void npy_save_f32(const std::string & path, const std::vector<int64_t> & shape, const float * data);

// Element size by descr: 8 for "<f8"/"<i8", 2 for "<f2"/"<i2"/"<u2", 1 for the byte
// types, 4 for anything else.
size_t npy_element_size(const std::string & descr);
