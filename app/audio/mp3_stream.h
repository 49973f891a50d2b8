#pragma once
// What joining stretches of an MPEG-1 Layer III stream needs to know about it: where each
// frame and its main data lie, how far back a frame's main data begins (LAME's bit
// reservoir), which windows its granules use; and LAME's Info tag frame rewritten for a
// stream other than the one its encoder made.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ov::Encode::Mp3Stream {

// A granule's block type: 0 long, 1 start, 2 short, 3 stop; kMixed for a mixed block or a
// frame whose side information was not read (not mono).
constexpr uint8_t kMixed = 4;

struct Frame {
  size_t offset = 0;    // header
  size_t mainData = 0;  // first byte after the side information
  size_t end = 0;
  unsigned reach = 0;  // main_data_begin: bytes of its main data in the frames before it
  uint8_t firstBlock = 0;  // granule 0
  uint8_t lastBlock = 0;   // granule 1
};

// The MPEG-1 Layer III frames from `at` on; stops at anything else.
std::vector<Frame> frames(std::string_view bytes, size_t at);

// Whether a granule of block type `before` may be followed by one of type `after`: the
// halves of their windows that overlap must both be long or both be short.
bool windowsJoin(uint8_t before, uint8_t after);

// Offsets of the last n main-data bytes before frame i, in stream order; fewer when the
// frames before it hold fewer.
std::vector<size_t> mainDataBefore(const std::vector<Frame>& frames, size_t i, size_t n);

// CRC-16 as LAME computes it for its Info tag (polynomial 0x8005, bits reflected).
uint16_t crc16(const char* bytes, size_t n, uint16_t crc = 0);

// A whole constant-bit-rate stream as its Info tag describes it.
struct Summary {
  uint32_t frames = 0;       // audio frames, the Info frame not counted
  uint64_t bytes = 0;        // the Info frame and every audio frame
  uint16_t musicCrc = 0;     // crc16 of the audio frames
  unsigned delay = 0;        // encoder delay and end padding, in samples
  unsigned padding = 0;
  unsigned kbps = 0;
};

// Rewrites LAME's Info tag frame `tag` (from lame_get_lametag_frame, for a stream of the
// same settings) to describe `s`, the seek table and both CRCs included, as LAME writes
// them. False, leaving it as it was, when `tag` is not such a frame.
bool describe(std::string& tag, const Summary& s);

}  // namespace ov::Encode::Mp3Stream
