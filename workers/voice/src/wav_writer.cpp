#include "wav_writer.h"

#include "wav_header.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace {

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

}  // namespace

void stream_write_wav(const std::string & path, const std::vector<float> & samples, int32_t sample_rate) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) {
        std::fprintf(stderr, "error: cannot write %s\n", path.c_str());
        return;
    }
    unsigned char h[ovw::kWavHeaderBytes];
    ovw::pcm16_mono_wav_header(h, uint32_t(samples.size()), sample_rate);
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
    unsigned char h[ovw::kWavHeaderBytes];
    ovw::pcm16_mono_wav_header(h, uint32_t(samples.size()), sample_rate);
    std::fwrite(h, 1, sizeof h, f);
    for (float x : samples) {
        char b[2];
        le_bytes(decoder_sample(x), b);
        std::fwrite(b, 1, 2, f);
    }
    std::fclose(f);
}
