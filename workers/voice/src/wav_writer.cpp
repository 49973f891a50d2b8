/*
 * Turns float samples into 16-bit mono WAV files in two ways that share the header builder and
 * le_bytes but not the rounding. stream_write_wav builds the whole file in memory and passes it to
 * ovw::replace_file in one call. write_wav opens the path itself and sends the header, then one
 * sample at a time, through stdio.
 */
#include "wav_writer.h"

#include "guarded_files.h"
#include "wav_header.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace {

int16_t stream_sample(float x) {
    long v = std::lroundf(x * 32767.0f);
    if (v > 32767) v = 32767;
    if (v < -32767) v = -32768;
    return int16_t(v);
}

int16_t decoder_sample(float x) {
    // NaN compares false with both bounds, so it has to be replaced before the clamps or it would
    // reach the integer cast.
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

bool stream_write_wav(const std::string & path, const std::vector<float> & samples, int32_t sample_rate) {
    std::vector<unsigned char> bytes(ovw::kWavHeaderBytes + 2 * samples.size());
    ovw::pcm16_mono_wav_header(bytes.data(), uint32_t(samples.size()), sample_rate);
    char * at = reinterpret_cast<char *>(bytes.data()) + ovw::kWavHeaderBytes;
    for (float x : samples) {
        le_bytes(stream_sample(x), at);
        at += 2;
    }
    if (ovw::replace_file(path, bytes.data(), bytes.size())) return true;
    // fprintf may change errno, so the reason is kept across the log line for the caller.
    const int why = errno;
    std::fprintf(stderr, "error: cannot write %s\n", path.c_str());
    errno = why;
    return false;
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
