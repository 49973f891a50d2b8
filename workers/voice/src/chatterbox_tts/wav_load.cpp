#include "reference_audio.h"

#include <dr_wav.h>

#include <algorithm>
#include <cstdio>

bool wav_load(const std::string & path, std::vector<float> & samples, int & sample_rate) {
    drwav wav;
    if (!drwav_init_file(&wav, path.c_str(), nullptr)) {
        std::fprintf(stderr, "wav_load: failed to open %s\n", path.c_str());
        return false;
    }
    // A header without a rate or a channel would divide by zero further on.
    if (wav.sampleRate == 0 || wav.channels == 0) {
        std::fprintf(stderr, "wav_load: %s has no sample rate or no channels\n", path.c_str());
        drwav_uninit(&wav);
        return false;
    }
    const unsigned channels = wav.channels;
    const drwav_uint64 expected = wav.totalPCMFrameCount;

    // Read in blocks rather than trusting the header's frame count for one allocation:
    // a damaged header may announce far more frames than the file holds.
    const drwav_uint64 block = 65536;
    std::vector<float> interleaved;
    std::vector<float> chunk(size_t(block) * channels);
    drwav_uint64 got = 0;
    while (got < expected) {
        const drwav_uint64 want = std::min(block, expected - got);
        const drwav_uint64 n = drwav_read_pcm_frames_f32(&wav, want, chunk.data());
        if (n == 0) break;
        interleaved.insert(interleaved.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(n * channels));
        got += n;
    }
    if (got != expected)
        std::fprintf(stderr, "wav_load: short read (%llu / %llu)\n", (unsigned long long) got,
                     (unsigned long long) expected);

    std::vector<float> mono(static_cast<size_t>(got));
    if (channels == 1) {
        mono.assign(interleaved.begin(), interleaved.end());
    } else {
        for (size_t i = 0; i < mono.size(); ++i) {
            float sum = 0.0f;
            for (unsigned c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
            mono[i] = sum / float(channels);
        }
    }
    sample_rate = int(wav.sampleRate);
    samples = std::move(mono);
    drwav_uninit(&wav);
    return true;
}
