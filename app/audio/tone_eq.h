#pragma once
// The three-band tone equaliser: biquads from the RBJ audio-EQ cookbook.
#include "dsp.h"

namespace ov::ToneEQ {

DSP::Coeffs lowShelf(double sr, double freq, double gainDB);    // shelf slope 1
DSP::Coeffs highShelf(double sr, double freq, double gainDB);   // shelf slope 1
DSP::Coeffs peaking(double sr, double freq, double octaves, double gainDB);

// Low shelf 180 Hz at 4 x warmth dB; presence peak 3500 Hz (1.2 octaves) at 4 x clarity dB;
// high shelf 9000 Hz at 2 x clarity - 1.5 x max(warmth, 0) dB. Gains are held to the
// -96..24 dB range of a platform EQ band; a band at 0 dB or beyond the Nyquist frequency
// is left out.
void apply(Samples& samples, double sr, const Tone& tone);

// DSP::biquad without the copy: the same arithmetic, in place.
void filterInPlace(Samples& samples, const DSP::Coeffs& c);

// The bands `apply` uses, run block by block: each call continues where the last one ended,
// so consecutive blocks give exactly what one call over the whole sound gives.
class Chain {
 public:
  Chain(double sr, const Tone& tone);
  bool empty() const { return count_ == 0; }
  void process(float* x, size_t n);

 private:
  struct Band {
    DSP::Coeffs c;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  };
  Band bands_[3];
  size_t count_ = 0;
};

}  // namespace ov::ToneEQ
