#include "reference_audio.h"

#include <dr_wav.h>

#include <algorithm>
#include <cstdio>

bool wav_load(const std::string & path, std::vector<float> & samples, int & sample_rate, std::string * why) {
    if (why) why->clear();
    drwav wav;
    if (!drwav_init_file(&wav, path.c_str(), nullptr)) {
        std::fprintf(stderr, "wav_load: failed to open %s\n", path.c_str());
        return false;
    }
    struct closer {
        drwav & w;
        ~closer() { drwav_uninit(&w); }
    } close_wav{wav};
    // A header without a rate or a channel would divide by zero further on.
    if (wav.sampleRate == 0 || wav.channels == 0) {
        std::fprintf(stderr, "wav_load: %s has no sample rate or no channels\n", path.c_str());
        return false;
    }
    auto refuse = [&](const std::string & reason) {
        std::fprintf(stderr, "wav_load: %s: %s\n", path.c_str(), reason.c_str());
        if (why) *why = reason;
        return false;
    };
    // A rate far below speech would turn a few samples into billions once resampled.
    if (wav.sampleRate < drwav_uint32(kMinRecordingRate) || wav.sampleRate > drwav_uint32(kMaxRecordingRate))
        return refuse("rate " + std::to_string(wav.sampleRate) + " Hz is outside " + std::to_string(kMinRecordingRate) +
                      " to " + std::to_string(kMaxRecordingRate) + " Hz");
    const unsigned channels = wav.channels;
    const drwav_uint64 expected = wav.totalPCMFrameCount;
    const drwav_uint64 limit = drwav_uint64(kMaxRecordingSeconds) * wav.sampleRate;

    // Read in blocks rather than trusting the header's frame count for one allocation: a
    // damaged header may announce far more frames than the file holds. Each block is mixed
    // down at once, so only the mono samples are kept, whatever the channel count.
    const drwav_uint64 block = std::max<drwav_uint64>(1, (drwav_uint64(1) << 20) / channels);
    std::vector<float> chunk(size_t(block) * channels);
    std::vector<float> mono;
    drwav_uint64 got = 0;
    while (got < expected) {
        // One frame past the limit is enough to tell a recording that is too long.
        if (got > limit) return refuse("longer than " + std::to_string(kMaxRecordingSeconds) + " seconds");
        const drwav_uint64 want = std::min(block, expected - got);
        const drwav_uint64 n = drwav_read_pcm_frames_f32(&wav, want, chunk.data());
        if (n == 0) break;
        if (channels == 1) {
            mono.insert(mono.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(n));
        } else {
            for (drwav_uint64 i = 0; i < n; ++i) {
                float sum = 0.0f;
                for (unsigned c = 0; c < channels; ++c) sum += chunk[size_t(i) * channels + c];
                mono.push_back(sum / float(channels));
            }
        }
        got += n;
    }
    if (got > limit) return refuse("longer than " + std::to_string(kMaxRecordingSeconds) + " seconds");
    if (got != expected)
        std::fprintf(stderr, "wav_load: short read (%llu / %llu)\n", (unsigned long long)got,
                     (unsigned long long)expected);
    sample_rate = int(wav.sampleRate);
    samples = std::move(mono);
    return true;
}
