#pragma once
// Spectral features of a reference recording, computed by one STFT-and-filterbank core
// that runs as a small ggml graph on the CPU backend. The filterbanks come from the
// model files; nothing here designs one.
//
// Not reentrant: the graph context memory is kept in a function-static buffer between
// calls, so feature extraction runs on one thread at a time.
#include <vector>

// Reflects without repeating the edge sample; positions past the far end of a short
// signal read as 0.
void reflect_pad_1d(const std::vector<float> & x, int left, int right, std::vector<float> & out);

// Frames x n_mels values, frame by frame; empty on failure or too little input.
// power 1 gives magnitudes, anything else powers; log_floor > 0 takes ln(max(v, floor)).
std::vector<float> mel_extract_stft_hann_ggml(const std::vector<float> & signal, const std::vector<float> & filterbank,
                                              int n_fft, int hop, int win_length, int n_mels, int center, float power,
                                              float log_floor);

// DFT as two matrix products, |X|^power, filterbank, optional log. frames holds
// n_frames x n_fft windowed samples.
std::vector<float> mel_graph_run(const std::vector<float> & frames, const std::vector<float> & filterbank, int n_frames,
                                 int n_fft, int n_bins, int n_mels, float power, float log_floor);

// S3Gen prompt mel: 24 kHz, 80 log-magnitude bands, filterbank 80 x 961.
std::vector<float> mel_extract_24k_80(const std::vector<float> & signal, const std::vector<float> & filterbank);

// VoiceEncoder input: 16 kHz, 40 linear power bands, filterbank 40 x 201.
std::vector<float> mel_extract_16k_40(const std::vector<float> & signal, const std::vector<float> & filterbank);

// CAMPPlus input: Kaldi-compatible log filter-bank of 16 kHz audio, filterbank 80 x 257.
std::vector<float> fbank_kaldi_80(const std::vector<float> & signal, const std::vector<float> & filterbank);
std::vector<float> fbank_kaldi_80_ggml(const std::vector<float> & signal, const std::vector<float> & filterbank);
