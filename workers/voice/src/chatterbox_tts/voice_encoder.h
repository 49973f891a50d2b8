#pragma once
// The VoiceEncoder: the T3 model's 256-value speaker embedding of a 16 kHz voice sample.
// 40-band mel frames are cut into overlapping partials, each partial runs through a
// stacked LSTM whose last hidden state is projected and rectified, and the normalised
// per-partial embeddings are averaged and normalised again.
//
// voice_encoder_embed is not reentrant: its graph lives in a function-static buffer.
#include <ggml-backend.h>

#include <cstdint>
#include <string>
#include <vector>

struct voice_encoder_lstm_layer {
    std::vector<float> weight_ih;  // 4H rows of input_size: input, forget, cell, output gates
    std::vector<float> weight_hh;  // 4H rows of H
    std::vector<float> bias_ih;    // 4H
    std::vector<float> bias_hh;    // 4H
    int32_t hidden_size = 0;
    int32_t input_size = 0;
};

struct voice_encoder_weights {
    int32_t num_layers = 3;
    int32_t n_mels = 40;
    int32_t hidden_size = 256;
    int32_t embedding_size = 256;
    std::vector<voice_encoder_lstm_layer> layers;
    std::vector<float> proj_weight;  // E rows of H
    std::vector<float> proj_bias;    // E
    std::vector<float> mel_fb;       // 40 rows of 201
    int32_t partial_frames = 160;
    float overlap = 0.5f;
    float rate = 1.3f;
    float min_coverage = 0.8f;
};

// How a mel of n_frames frames is cut: `count` partials `step` frames apart, over a mel
// cut or zero-padded to `frames` = partial_frames + step x (count - 1).
struct voice_encoder_partials {
    int32_t step = 1;
    int32_t count = 0;
    int64_t frames = 0;
};
voice_encoder_partials voice_encoder_plan(int64_t n_frames, const voice_encoder_weights & w);

// Samples beyond this many (60 s at 16 kHz) are ignored, and the partials run through the
// network this many at a time, so a long recording cannot exhaust memory.
inline constexpr size_t kVoiceEncoderMaxSamples = 960000;
inline constexpr int32_t kVoiceEncoderBatch = 64;

// Reads the voice_encoder.* keys and tensors of a T3 GGUF. False without a message when
// the file carries no VoiceEncoder; false with a line on standard error when it cannot be
// opened or a key or tensor is missing or of the wrong type or shape.
bool voice_encoder_load(const std::string & path, voice_encoder_weights & weights);

// pcm: mono 16 kHz. backend: null makes a CPU backend for the call. On success `out` holds
// embedding_size values of unit length (or zeros); on failure it is unchanged.
bool voice_encoder_embed(const std::vector<float> & pcm, const voice_encoder_weights & weights,
                         ggml_backend_t backend, std::vector<float> & out);

// The same from mel frames (frame by frame, n_mels values each).
bool voice_encoder_embed_mel(const std::vector<float> & mel, const voice_encoder_weights & weights,
                             ggml_backend_t backend, std::vector<float> & out);
