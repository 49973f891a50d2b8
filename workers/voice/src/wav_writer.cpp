#include "wav_writer.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace {

void put_u32(uint8_t * p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void put_u16(uint8_t * p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put_tag(uint8_t * p, const char * tag) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(tag[i]);
}

int16_t stream_sample(float x) {
    long v = std::lroundf(x * 32767.0f);
    if (v > 32767) v = 32767;
    if (v < -32767) v = -32768;
    return int16_t(v);
}

int16_t decoder_sample(float x) {
    if (std::isnan(x)) x = 1.0f;
    if (x > 1.0f) x = 1.0f;
    if (x < -1.0f) x = -1.0f;
    // nearbyint follows the default rounding mode: halves go to the even neighbour.
    return int16_t(std::nearbyint(x * 32767.0f));
}

void le_bytes(int16_t v, char out[2]) {
    uint16_t u = uint16_t(v);
    out[0] = char(u & 0xff);
    out[1] = char(u >> 8);
}

void wav_header_bytes(uint8_t h[44], uint32_t n_samples, int32_t sample_rate) {
    // Sizes wrap in 32 bits, as the format's fields do.
    const uint32_t data_bytes = 2u * n_samples;
    put_tag(h + 0, "RIFF");
    put_u32(h + 4, 36u + data_bytes);
    put_tag(h + 8, "WAVE");
    put_tag(h + 12, "fmt ");
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);
    put_u16(h + 22, 1);
    put_u32(h + 24, uint32_t(sample_rate));
    put_u32(h + 28, 2u * uint32_t(sample_rate));
    put_u16(h + 32, 2);
    put_u16(h + 34, 16);
    put_tag(h + 36, "data");
    put_u32(h + 40, data_bytes);
}

}  // namespace

void stream_write_wav(const std::string & path, const std::vector<float> & samples, int32_t sample_rate) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) {
        std::fprintf(stderr, "error: cannot write %s\n", path.c_str());
        return;
    }
    uint8_t h[44];
    wav_header_bytes(h, uint32_t(samples.size()), sample_rate);
    f.write(reinterpret_cast<const char *>(h), sizeof h);
    for (float x : samples) {
        char b[2];
        le_bytes(stream_sample(x), b);
        f.write(b, 2);
    }
}

void write_wav(const std::string & path, const std::vector<float> & samples, int32_t sample_rate) {
    FILE * f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot open " + path);
    uint8_t h[44];
    wav_header_bytes(h, uint32_t(samples.size()), sample_rate);
    std::fwrite(h, 1, sizeof h, f);
    for (float x : samples) {
        char b[2];
        le_bytes(decoder_sample(x), b);
        std::fwrite(b, 1, 2, f);
    }
    std::fclose(f);
}
