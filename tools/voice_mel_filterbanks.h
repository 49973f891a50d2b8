#pragma once
// The mel filter banks that the voice model files carry. The worker never designs a
// filter bank; the converter stores these, and the tiny-model writer computes the same
// ones so tests run the feature code on realistic banks.
#include <vector>

// librosa's default design (Slaney mel scale, area-normalised triangles), n_mels rows of
// n_fft/2 + 1 weights.
std::vector<float> slaney_mel_filterbank(double sample_rate, int n_fft, int n_mels, double fmin, double fmax);

// Kaldi's fbank banks (mel = 1127 ln(1 + f/700), peak-1 triangles in mel), computed on
// the padded_window/2 FFT bins and followed by a zero column for the Nyquist bin, as
// torchaudio's compliance code hands them out: num_bins rows of padded_window/2 + 1.
std::vector<float> kaldi_mel_banks(int num_bins, int padded_window, double sample_rate, double low_freq,
                                   double high_freq);

double slaney_hz_to_mel(double hz);
double slaney_mel_to_hz(double mel);

// The three banks the voice features read, with the parameters of the models'
// front ends.
std::vector<float> s3gen_mel_fb_24k_80();        // 80 x 961: 24 kHz, n_fft 1920, 0-8000 Hz
std::vector<float> voice_encoder_mel_fb();       // 40 x 201: 16 kHz, n_fft 400, 0-8000 Hz
std::vector<float> campplus_mel_fb_kaldi_80();   // 80 x 257: 16 kHz, 512-point, 20 Hz-Nyquist
