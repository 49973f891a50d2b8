#include "audio/mp3_stream.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace ov::Encode::Mp3Stream {

namespace {

unsigned byteAt(std::string_view b, size_t i) { return static_cast<unsigned char>(b[i]); }

// Bits [from, from + n) of the bytes at p, most significant first.
unsigned bits(std::string_view b, size_t p, size_t from, unsigned n) {
  unsigned v = 0;
  for (size_t i = from; i < from + n; ++i) v = v << 1 | ((byteAt(b, p + i / 8) >> (7 - i % 8)) & 1);
  return v;
}

// Mono MPEG-1 side information: main_data_begin (9), private bits (5), scfsi (4), then
// two granules of 59 bits whose window_switching_flag follows 33 bits of other fields.
uint8_t blockType(std::string_view b, size_t side, unsigned granule) {
  const size_t at = 18 + 59 * size_t(granule) + 33;
  if (bits(b, side, at, 1) == 0) return 0;
  const unsigned type = bits(b, side, at + 1, 2);
  const bool mixed = bits(b, side, at + 3, 1) != 0;
  return mixed || type == 0 ? kMixed : uint8_t(type);  // type 0 with switching is not valid
}

void putBigEndian(std::string& s, size_t at, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) s[at + i] = char((v >> (8 * (bytes - 1 - i))) & 0xFF);
}

// LAME's seek table for a constant-bit-rate stream of `frames` frames: it gathers the
// running bit-rate sum into 400 slots, halving their density whenever they fill, and reads
// entry i at slot floor(i / 100 * used), all in single precision as LAME does.
std::array<unsigned char, 100> seekTable(uint32_t frames, unsigned kbps) {
  constexpr int kSlots = 400;
  std::vector<int> bag(kSlots);
  int sum = 0, seen = 0, want = 1, pos = 0;
  for (uint32_t f = 0; f < frames; ++f) {
    sum += int(kbps);
    if (++seen < want) continue;
    if (pos < kSlots) {
      bag[size_t(pos++)] = sum;
      seen = 0;
    }
    if (pos == kSlots) {
      for (int i = 1; i < kSlots; i += 2) bag[size_t(i / 2)] = bag[size_t(i)];
      want *= 2;
      pos /= 2;
    }
  }
  std::array<unsigned char, 100> toc{};
  if (pos <= 0) return toc;
  for (int i = 1; i < 100; ++i) {
    const float j = float(i) / 100.0f;
    const int index = std::min(int(std::floor(j * float(pos))), pos - 1);
    const float act = float(bag[size_t(index)]);
    const float total = float(sum);
    toc[size_t(i)] = (unsigned char)std::min(255, int(256. * act / total));
  }
  return toc;
}

}  // namespace

std::vector<Frame> frames(std::string_view b, size_t at) {
  static constexpr int kKbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static constexpr int kRates[4] = {44100, 48000, 32000, 0};
  std::vector<Frame> out;
  while (at + 4 <= b.size()) {
    if (byteAt(b, at) != 0xFF || (byteAt(b, at + 1) & 0xFE) != 0xFA) break;  // MPEG-1, layer III
    const bool crc = (byteAt(b, at + 1) & 1) == 0;
    const int kbps = kKbps[byteAt(b, at + 2) >> 4];
    const int rate = kRates[(byteAt(b, at + 2) >> 2) & 3];
    if (kbps == 0 || rate == 0) break;
    const size_t length = size_t(144000 * kbps / rate) + ((byteAt(b, at + 2) >> 1) & 1);
    const bool mono = (byteAt(b, at + 3) >> 6) == 3;
    const size_t side = at + 4 + (crc ? 2 : 0);
    const size_t data = side + (mono ? 17 : 32);
    if (at + length > b.size() || data > at + length) break;
    Frame f;
    f.offset = at;
    f.mainData = data;
    f.end = at + length;
    f.reach = bits(b, side, 0, 9);
    f.firstBlock = mono ? blockType(b, side, 0) : kMixed;
    f.lastBlock = mono ? blockType(b, side, 1) : kMixed;
    out.push_back(f);
    at += length;
  }
  return out;
}

bool windowsJoin(uint8_t before, uint8_t after) {
  if (before >= kMixed || after >= kMixed) return false;
  const bool endsShort = before == 1 || before == 2;
  const bool startsShort = after == 2 || after == 3;
  return endsShort == startsShort;
}

std::vector<size_t> mainDataBefore(const std::vector<Frame>& f, size_t i, size_t n) {
  std::vector<size_t> out;
  for (size_t k = std::min(i, f.size()); k-- > 0 && out.size() < n;)
    for (size_t p = f[k].end; p-- > f[k].mainData && out.size() < n;) out.push_back(p);
  std::reverse(out.begin(), out.end());
  return out;
}

uint16_t crc16(const char* bytes, size_t n, uint16_t crc) {
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      unsigned c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xA001 : c >> 1;
      t[i] = uint16_t(c);
    }
    return t;
  }();
  for (size_t i = 0; i < n; ++i) crc = uint16_t((crc >> 8) ^ table[(crc ^ static_cast<unsigned char>(bytes[i])) & 0xFF]);
  return crc;
}

bool describe(std::string& tag, const Summary& s) {
  // "Info" follows the header and side information; its fields are at fixed places after
  // it when all four of them are present (flags 15), as LAME always writes them.
  const size_t info = tag.find("Info");
  if (info == std::string::npos || info > 40 || tag.size() < info + 156) return false;
  if (tag.compare(info + 4, 4, std::string("\0\0\0\x0f", 4)) != 0 || tag.compare(info + 120, 4, "LAME") != 0)
    return false;
  if (s.delay > 0xFFF || s.padding > 0xFFF) return false;
  putBigEndian(tag, info + 8, s.frames, 4);
  putBigEndian(tag, info + 12, uint32_t(s.bytes), 4);  // LAME keeps the low 32 bits
  const auto toc = seekTable(s.frames, s.kbps);
  std::copy(toc.begin(), toc.end(), tag.begin() + ptrdiff_t(info + 16));
  putBigEndian(tag, info + 141, uint64_t(s.delay) << 12 | s.padding, 3);
  putBigEndian(tag, info + 148, uint32_t(s.bytes), 4);
  putBigEndian(tag, info + 152, s.musicCrc, 2);
  putBigEndian(tag, info + 154, crc16(tag.data(), info + 154), 2);
  return true;
}

}  // namespace ov::Encode::Mp3Stream
