// The one translation unit that compiles dr_wav's implementation.
#define DR_WAV_IMPLEMENTATION
#include <dr_wav.h>
