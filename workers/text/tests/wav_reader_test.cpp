/*
 * Builds WAV files byte by byte in memory and checks what the reader makes of them: a rate and
 * mono float samples, or a refusal. Small helpers append little-endian numbers, chunks are made
 * from those, and a RIFF header is put around the chunks. Because each layer is a plain string, a
 * case can reorder, cut or overwrite parts to get a malformed file. The tables cover accepted
 * layouts first, then refusals, then refusals with their exact reason.
 */
#include "wav_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The low byte goes first, as RIFF requires, whatever the byte order of the host.
void put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xff);
  b += static_cast<char>(v >> 8);
}
void put32(std::string& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v & 0xffff));
  put16(b, static_cast<uint16_t>(v >> 16));
}

// Cases fill this by position, so the order of the members matters: {3, 1, 32, 22050} is code,
// channels, bits, rate. Bits stand before the rate here, unlike in the file.
struct Fmt {
  uint16_t code = 1, channels = 1, bits = 16;
  uint32_t rate = 16000;
  uint16_t subCode = 0;  // > 0: WAVE_FORMAT_EXTENSIBLE with this sub-format
};

std::string fmtChunk(const Fmt& f) {
  std::string c = "fmt ";
  const bool ext = f.subCode != 0;
  // The extensible form is the 16 basic bytes, a 2-byte extension size and 22 bytes of extension,
  // 40 in all. Its format code is fixed at 0xfffe, so f.code is ignored and subCode carries the
  // real format.
  put32(c, ext ? 40 : 16);
  put16(c, ext ? 0xfffe : f.code);
  put16(c, f.channels);
  put32(c, f.rate);
  // Bytes per second, then bytes per frame: 44100 Hz stereo at 16 bits gives 176400 and 4. At 4
  // bits mono the frame size rounds down to 0, an input the refusal table uses.
  put32(c, f.rate * f.channels * f.bits / 8);
  put16(c, static_cast<uint16_t>(f.channels * f.bits / 8));
  put16(c, f.bits);
  if (ext) {
    put16(c, 22);
    put16(c, f.bits);
    put32(c, 0);
    put16(c, f.subCode);
    // The sub-format is a 16-byte GUID whose first two bytes hold the code. The rest stays zero,
    // so the extensible cases pass only if the reader goes by those two bytes.
    c += std::string(14, '\0');
  }
  return c;
}

// The size field leaves out the pad byte: "abc" is stored with size 3 but takes 12 bytes with its
// header, and a reader has to skip the extra one to find the next chunk.
std::string chunk(const std::string& id, const std::string& data, bool pad = true) {
  std::string c = id;
  put32(c, static_cast<uint32_t>(data.size()));
  c += data;
  if (pad && data.size() % 2) c += '\0';
  return c;
}

std::string riff(const std::string& body) {
  std::string b = "RIFF";
  // The RIFF size counts the "WAVE" tag but not the 8 bytes before it, hence the 4.
  put32(b, static_cast<uint32_t>(body.size() + 4));
  return b + "WAVE" + body;
}

std::string pcm16(std::initializer_list<int16_t> v) {
  std::string d;
  // The cast keeps the two's complement bits, so -32768 is written as 00 80.
  for (int16_t s : v) put16(d, static_cast<uint16_t>(s));
  return d;
}

TEST(WavReader, ReadsTheSupportedLayouts) {
  std::string f32;
  for (float x : {0.25f, -0.5f}) {
    uint32_t u;
    std::memcpy(&u, &x, 4);
    put32(f32, u);
  }
  std::string s24;
  // Full scale is 2^23, so 4194304 reads as 0.5. The three low bytes are enough for negative
  // values too: -8388608 becomes 00 00 80.
  for (int32_t x : {4194304, -8388608}) {  // 0.5 and -1.0
    s24 += static_cast<char>(x & 0xff);
    s24 += static_cast<char>((x >> 8) & 0xff);
    s24 += static_cast<char>((x >> 16) & 0xff);
  }
  struct Case {
    const char* name;
    std::string file;
    int rate;
    // Samples are mono after mixing: the stereo frame 16384, 0 is (0.5 + 0) / 2 = 0.25. The
    // overlong data chunk claims 16 bytes but holds 5, giving two whole samples with the odd byte
    // dropped.
    std::vector<float> samples;
  } cases[] = {
      {"16-bit mono", riff(fmtChunk({}) + chunk("data", pcm16({16384, -32768, 0}))), 16000, {0.5f, -1.0f, 0.0f}},
      {"stereo mixes to the mean", riff(fmtChunk({1, 2, 16, 44100}) + chunk("data", pcm16({16384, 0, -16384, -16384}))),
       44100, {0.25f, -0.5f}},
      {"float", riff(fmtChunk({3, 1, 32, 22050}) + chunk("data", f32)), 22050, {0.25f, -0.5f}},
      {"extensible float", riff(fmtChunk({1, 1, 32, 48000, 3}) + chunk("data", f32)), 48000, {0.25f, -0.5f}},
      {"extensible 24-bit PCM", riff(fmtChunk({1, 1, 24, 48000, 1}) + chunk("data", s24)), 48000, {0.5f, -1.0f}},
      {"8-bit reads as silence", riff(fmtChunk({1, 1, 8, 8000}) + chunk("data", std::string("\x80\xff\x00\x10", 4))), 8000,
       {0, 0, 0, 0}},
      {"32-bit integer reads as silence", riff(fmtChunk({1, 1, 32, 8000}) + chunk("data", f32)), 8000, {0, 0}},
      {"LIST chunk of odd size with its pad byte",
       riff(fmtChunk({}) + chunk("LIST", "abc") + chunk("data", pcm16({8192}))), 16000, {0.25f}},
      {"data chunk longer than the file", riff(fmtChunk({}) + "data" + std::string("\x10\x00\x00\x00", 4) + pcm16({8192, 8192}) + "\x01"),
       16000, {0.25f, 0.25f}},
  };
  for (const Case& c : cases) {
    ot::WavAudio a;
    ASSERT_TRUE(ot::parseWav(c.file, a)) << c.name;
    EXPECT_EQ(a.rate, c.rate) << c.name;
    // Fatal, because the loop below indexes both vectors by the expected length.
    ASSERT_EQ(a.samples.size(), c.samples.size()) << c.name;
    for (size_t i = 0; i < c.samples.size(); ++i) EXPECT_FLOAT_EQ(a.samples[i], c.samples[i]) << c.name << " " << i;
  }
}

TEST(WavReader, RefusesWhatItCannotRead) {
  // Twenty bytes of samples bring a file with a basic format chunk to 64 bytes, past the 44-byte
  // minimum, so such cases can't be refused merely for being short.
  const std::string data = chunk("data", pcm16({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // This chunk states its size truthfully, but 12 bytes can't hold the 16 of the basic fields.
  std::string shortFmt = "fmt ";
  put32(shortFmt, 12);
  shortFmt += std::string(12, '\x01');
  // The reverse case: valid fields under a size of 400 that reaches past the end. substr(8) drops
  // the original tag and size.
  std::string fmtPastEnd = "fmt ";
  put32(fmtPastEnd, 400);
  fmtPastEnd += fmtChunk({}).substr(8);
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"shorter than 44 bytes", riff(fmtChunk({})).substr(0, 40)},
      {"not RIFF", "RIFX" + riff(fmtChunk({}) + data).substr(4)},
      {"not WAVE", riff(fmtChunk({}) + data).replace(8, 4, "AVI ")},
      {"no data chunk", riff(fmtChunk({}) + chunk("LIST", std::string(40, 'x')))},
      {"rate 0", riff(fmtChunk({1, 1, 16, 0}) + data)},
      {"data before any format (rate 0)", riff(data + fmtChunk({}))},
      {"fewer than 8 bits", riff(fmtChunk({1, 1, 4, 16000}) + data)},
      {"no channels", riff(fmtChunk({1, 0, 16, 16000}) + data)},
      {"format chunk running past the file", riff(fmtPastEnd + std::string(20, '\0'))},
      {"format chunk too small for its fields", riff(shortFmt + data)},
      {"chunk size past the end", riff(chunk("LIST", "ab") .replace(4, 4, std::string("\xff\xff\xff\x7f", 4)) + fmtChunk({}) + data)},
  };
  for (const Case& c : cases) {
    ot::WavAudio a;
    EXPECT_FALSE(ot::parseWav(c.file, a)) << c.name;
  }
  ot::WavAudio a;
  EXPECT_FALSE(ot::readWavFile("/nonexistent/take.wav", a));
}

// Rates outside 8 kHz to 384 kHz, and more than two hours of audio, are refused with their
// reason before any sample is converted.
TEST(WavReader, RefusesRatesOutsideSpeechAndOverlongTakes) {
  const std::string data = chunk("data", pcm16({1, 2, 3, 4}));
  struct Case {
    const char* name;
    std::string file;
    const char* why;  // empty: accepted
  } cases[] = {
      {"1 Hz", riff(fmtChunk({1, 1, 16, 1}) + data), "rate 1 Hz is outside 8000 to 384000 Hz"},
      {"7999 Hz", riff(fmtChunk({1, 1, 16, 7999}) + data), "rate 7999 Hz is outside 8000 to 384000 Hz"},
      {"8000 Hz", riff(fmtChunk({1, 1, 16, 8000}) + data), ""},
      {"384000 Hz", riff(fmtChunk({1, 2, 16, 384000}) + data), ""},
      {"384001 Hz", riff(fmtChunk({1, 1, 16, 384001}) + data), "rate 384001 Hz is outside 8000 to 384000 Hz"},
      // One frame more than two hours at 8 kHz, 8-bit mono.
      {"two hours and a frame", riff(fmtChunk({1, 1, 8, 8000}) + chunk("data", std::string(2 * 3600 * 8000 + 1, 'x'))),
       "longer than 2 hours"},
  };
  for (const Case& c : cases) {
    ot::WavAudio a;
    // The old text shows that the reader sets the reason both ways: a refusal replaces it and an
    // accepted file clears it.
    std::string why = "stale";
    // An empty expected reason means the file is accepted, so !*c.why is the expected result.
    EXPECT_EQ(ot::parseWav(c.file, a, &why), !*c.why) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    if (*c.why) {
      EXPECT_TRUE(a.samples.empty()) << c.name;
    }
  }
}

}  // namespace
