/*
 * Loads and saves arrays in NumPy's .npy format: a magic text, a version, a header length, a
 * header written as a Python dictionary, then the raw values. Loading measures the file first and
 * compares each stated size with what is left before it allocates memory for it. Saving builds and
 * checks the header before it opens the target. Values are copied byte for byte with no byte
 * swapping, and failures are thrown as std::runtime_error.
 */
#include "npy.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace {

const char kMagic[6] = {'\x93', 'N', 'U', 'M', 'P', 'Y'};

// The value that follows `key` in a header dictionary: a quoted text, a parenthesised
// tuple (without its brackets) or anything up to the next comma or closing brace.
bool header_value(const std::string & header, const std::string & key, std::string & out) {
    // This is a plain text search and not a dictionary parser; callers pass the key with its
    // quotes so that the whole key is matched. From "'shape': (3, 80)" the result is "3, 80".
    // False means that the key is missing, while a key without a colon gives an empty value and
    // true.
    size_t k = header.find(key);
    if (k == std::string::npos) return false;
    size_t p = header.find(':', k + key.size());
    if (p == std::string::npos) {
        out.clear();
        return true;
    }
    ++p;
    while (p < header.size() && std::isspace(static_cast<unsigned char>(header[p]))) ++p;
    if (p < header.size() && header[p] == '\'') {
        size_t e = header.find('\'', p + 1);
        out = header.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
    } else if (p < header.size() && header[p] == '(') {
        size_t e = header.find(')', p + 1);
        out = header.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
    } else {
        size_t e = header.find_first_of(",}", p);
        out = header.substr(p, e == std::string::npos ? std::string::npos : e - p);
    }
    return true;
}

bool fortran_order_true(const std::string & header) {
    size_t k = header.find("fortran_order");
    // A header without this key is read as row-major data.
    if (k == std::string::npos) return false;
    size_t p = header.find(':', k);
    if (p == std::string::npos) return false;
    ++p;
    while (p < header.size() && std::isspace(static_cast<unsigned char>(header[p]))) ++p;
    // p is at most the header's length, which compare accepts, so a header cut off here gives
    // false and no exception.
    return header.compare(p, 4, "True") == 0;
}

// Every maximal run of decimal digits is one dimension.
std::vector<int64_t> parse_shape(const std::string & text, const std::string & path) {
    std::vector<int64_t> dims;
    size_t i = 0;
    while (i < text.size()) {
        // All characters other than digits act as separators, so "3, 80" gives 3 and 80, "5,"
        // gives 5 alone, and an empty text gives no dimensions.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        int64_t v = 0;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            int d = text[i] - '0';
            // Tested before the multiplication, because signed overflow is undefined; the right
            // side is the largest v for which v * 10 + d still fits.
            if (v > (std::numeric_limits<int64_t>::max() - d) / 10)
                throw std::runtime_error("npy_load: dimension out of range in " + path);
            v = v * 10 + d;
        }
        dims.push_back(v);
    }
    return dims;
}

std::string shape_tuple(const std::vector<int64_t> & shape) {
    if (shape.empty()) return "()";
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    // Python reads "(5)" as a number, so a tuple with one element needs its comma: "(5,)".
    if (shape.size() == 1) s += ",";
    return s + ")";
}

}  // namespace

size_t npy_element_size(const std::string & descr) {
    if (descr == "<f8" || descr == "<i8") return 8;
    if (descr == "<f2" || descr == "<i2" || descr == "<u2") return 2;
    if (descr == "|b1" || descr == "|i1" || descr == "|u1") return 1;
    // Any other type text gets 4, known or not, so callers that need a certain type must check it
    // themselves.
    return 4;
}

npy_array npy_load(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("npy_load: cannot open " + path);
    f.seekg(0, std::ios::end);
    // The size bounds the header and data lengths below; tellg gives -1 when it fails.
    const std::streamoff file_size = f.tellg();
    f.seekg(0, std::ios::beg);
    if (file_size < 0) throw std::runtime_error("npy_load: cannot open " + path);

    char magic[6] = {};
    f.read(magic, 6);
    if (!f || std::memcmp(magic, kMagic, 6) != 0) throw std::runtime_error("npy_load: bad magic in " + path);

    unsigned char ver[2] = {};
    f.read(reinterpret_cast<char *>(ver), 2);
    uint64_t header_len = 0;
    unsigned char len_bytes[4] = {};
    // Version 1 stores the header length in two bytes, later versions in four.
    const int len_size = ver[0] == 1 ? 2 : 4;
    f.read(reinterpret_cast<char *>(len_bytes), len_size);
    if (!f) throw std::runtime_error("npy_load: truncated header in " + path);
    // The length is little-endian, so the highest byte is taken first: 76 00 gives 0x76, which is
    // 118.
    for (int i = len_size - 1; i >= 0; --i) header_len = (header_len << 8) | len_bytes[i];
    // Six magic bytes, two version bytes and the length field make 10 or 12. The reads above
    // succeeded, so the file is at least this long and the subtraction below cannot go negative.
    const std::streamoff header_start = 8 + len_size;
    if (header_len > uint64_t(file_size - header_start))
        throw std::runtime_error("npy_load: truncated header in " + path);

    std::string header(size_t(header_len), '\0');
    f.read(header.data(), std::streamsize(header_len));
    if (!f) throw std::runtime_error("npy_load: truncated header in " + path);

    npy_array out;
    if (!header_value(header, "'descr'", out.descr)) throw std::runtime_error("npy_load: missing key descr");
    if (fortran_order_true(header))
        throw std::runtime_error("npy_load: fortran_order=True not supported for " + path +
                                 " \xe2\x80\x94 re-save with np.ascontiguousarray(...)");
    std::string shape_text;
    if (!header_value(header, "'shape'", shape_text)) throw std::runtime_error("npy_load: missing key shape");
    out.shape = parse_shape(shape_text, path);

    // Every reader takes the data as 32-bit little-endian values, so only the two
    // element types the worker writes are accepted.
    if (out.descr != "<f4" && out.descr != "<i4")
        throw std::runtime_error("npy_load: unsupported element type '" + out.descr + "' in " + path +
                                 " (expected <f4 or <i4)");
    const uint64_t elem = npy_element_size(out.descr);

    // Cannot wrap, since the header length was checked against the same difference.
    const uint64_t available = uint64_t(file_size - header_start) - header_len;
    // Starting from one element's size makes an empty shape mean a single value of 4 bytes. Shape
    // 3, 80 gives 4 * 3 * 80 = 960 bytes.
    uint64_t bytes = elem;
    for (int64_t d : out.shape) {
        // A zero dimension skips the division and makes the total 0, which is a valid empty array.
        if (d != 0 && bytes > std::numeric_limits<uint64_t>::max() / uint64_t(d))
            throw std::runtime_error("npy_load: shape too large in " + path);
        bytes *= uint64_t(d);
    }
    // Bytes beyond what the shape needs are ignored; only too few are an error.
    if (bytes > available) throw std::runtime_error("npy_load: data shorter than its shape in " + path);

    out.data.resize(size_t(bytes));
    f.read(reinterpret_cast<char *>(out.data.data()), std::streamsize(bytes));
    if (!f) throw std::runtime_error("npy_load: data shorter than its shape in " + path);
    return out;
}

void npy_save(const std::string & path, const std::string & descr, const std::vector<int64_t> & shape,
              const void * data, size_t element_size) {
    // Spaces and a final line break bring the 10 fixed bytes plus the header to a multiple of 64.
    // For "<f4" and shape (1, 80) the dictionary has 60 characters, 57 spaces and the line break
    // make it 118, and the data starts at byte 128.
    std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape_tuple(shape) + ", }";
    while ((header.size() + 11) % 64 != 0) header += ' ';
    header += '\n';
    // Version 1.0 has a 16-bit length field. The test precedes the opening below, which empties an
    // existing file, so a refused header leaves that file as it was.
    if (header.size() > 65535) throw std::runtime_error("npy_save: header too large for v1.0 format");

    // An empty shape counts as one element. The caller's buffer must hold this many elements of
    // element_size bytes, and that size must fit descr, as neither is checked here.
    size_t count = 1;
    for (int64_t d : shape) count *= size_t(d);

    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("npy_save: cannot open " + path);
    const uint16_t hl = uint16_t(header.size());
    // Version 1.0, then the header length with its low byte first.
    const char fixed[4] = {1, 0, char(hl & 0xff), char(hl >> 8)};
    f.write(kMagic, 6);
    f.write(fixed, 4);
    f.write(header.data(), std::streamsize(header.size()));
    f.write(static_cast<const char *>(data), std::streamsize(count * element_size));
    // Pushes the buffered bytes out now, so that a write error shows in the stream's state; the
    // destructor would drop it silently.
    f.flush();
    // A full disk must not leave a truncated profile array that looks written.
    if (!f) throw std::runtime_error("npy_save: write failed for " + path);
}

void npy_save_f32(const std::string & path, const std::vector<int64_t> & shape, const float * data) {
    // The size 4 matches the "<f4" type, so the floats are written exactly as they lie in memory.
    npy_save(path, "<f4", shape, data, 4);
}
