// The audiobook writers, checked through our own chapter reader and through independent
// readers: ffprobe for MPEG-4 tags, chapters and streams, and a byte-level walk of the
// MPEG-4 boxes and the ID3v2 tag.
#include "audio/audio_err.h"
#include "audio/encode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <set>

#include "platform/files.h"
#include "platform/json.h"
#include "test_audio.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

// The command goes through the shell, and only its standard output is captured. The exit status
// that pclose returns is dropped, so a tool that fails or is not installed shows up as short or
// empty output, not as an error here.
std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

Json probe(const fs::path& file) {
  // Output that does not parse as JSON becomes an empty object, so a failed ffprobe turns up in
  // the caller's checks on the fields it expected.
  auto j = parseJson(run("ffprobe -v error -of json -show_chapters -show_format -show_streams '" + file.string() +
                         "'"));
  return j ? *j : Json::object();
}

// A tiny real picture made by the ffmpeg command line (png or mjpeg by extension).
std::string picture(const fs::path& dir, const std::string& name) {
  const fs::path p = dir / name;
  // The picture stays in the directory after its bytes are read, so a test that counts directory
  // entries has to allow for it. With -y, ffmpeg overwrites an existing file instead of asking.
  run("ffmpeg -v error -y -f lavfi -i color=red:s=8x8 -frames:v 1 '" + p.string() + "'");
  return readFile(p);
}

// Boxes of an MPEG-4 file, just deep enough to see each track's handler, its enabled flag
// and its track references.
struct Track {
  std::string handler;
  bool enabled = false;
  // The types of the references only, such as "chap"; the track numbers they point to are not
  // kept.
  std::set<std::string> refs;
  std::string sampleEntry;  // the first sample description, header included
};

// Big-endian, as MPEG-4 boxes and ID3v2.3 frame sizes are stored. The casts through uint8_t keep a
// char of 0x80 or more from being sign-extended over the higher bytes. There is no bounds check:
// four bytes must be there at the given offset.
uint32_t be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}

// Visits the sibling boxes in [from, to) and hands f each one's type and the range of its payload,
// without the 8-byte header. A box of size 24 at 100 gives f the range 108 to 124, and the next is
// read at 124. It does not descend by itself: f calls walk again on the payload of a container.
void walk(const std::string& b, size_t from, size_t to, const std::function<void(const std::string&, size_t, size_t)>& f) {
  while (from + 8 <= to) {
    size_t size = be32(b, from);
    // A size below the header's own 8 bytes would stall the loop or step into the header, and one
    // past the end would read outside the parent, so either ends the walk at this level. That
    // includes the special sizes 0 (to the end of the file) and 1 (a 64-bit size follows).
    if (size < 8 || from + size > to) return;
    f(b.substr(from + 4, 4), from + 8, from + size);
    from += size;
  }
}

// Goes down moov, trak, mdia, minf, stbl with one nested walk for each level, and returns the
// tracks in file order. Other boxes are passed over, and a field whose box is absent keeps its
// default.
std::vector<Track> tracks(const fs::path& file) {
  const std::string b = readFile(file);
  std::vector<Track> out;
  walk(b, 0, b.size(), [&](const std::string& type, size_t s, size_t e) {
    if (type != "moov") return;
    walk(b, s, e, [&](const std::string& t2, size_t s2, size_t e2) {
      if (t2 != "trak") return;
      Track tr;
      walk(b, s2, e2, [&](const std::string& t3, size_t s3, size_t e3) {
        // The payload opens with one version byte and three bytes of flags, read here as one
        // number; the lowest flag bit means the track is enabled.
        if (t3 == "tkhd") tr.enabled = (be32(b, s3) & 1) != 0;
        if (t3 == "tref")
          walk(b, s3, e3, [&](const std::string& t4, size_t, size_t) { tr.refs.insert(t4); });
        if (t3 == "mdia")
          walk(b, s3, e3, [&](const std::string& t4, size_t s4, size_t e4) {
            // Four bytes of version and flags and four reserved bytes come before the handler
            // type.
            if (t4 == "hdlr") tr.handler = b.substr(s4 + 8, 4);
            if (t4 == "minf")
              walk(b, s4, e4, [&](const std::string& t5, size_t s5, size_t e5) {
                if (t5 == "stbl")
                  walk(b, s5, e5, [&](const std::string& t6, size_t s6, size_t) {
                    // The first description follows version and flags (4 bytes) and the entry
                    // count (4 bytes). It is a box itself, so its leading size says how many bytes
                    // to copy.
                    if (t6 == "stsd") tr.sampleEntry = b.substr(s6 + 8, be32(b, s6 + 8));
                  });
              });
          });
      });
      out.push_back(tr);
    });
  });
  return out;
}

// GoogleTest builds a new fixture for each test, so each starts with its own directory and the
// same six-second tone. The tests that count directory entries rely on that.
class EncodeTest : public ::testing::Test {
 protected:
  TempDir dir{"encode-test"};
  Samples tone = test::sine(440, 0.3, 6.0, 44100);
};

TEST_F(EncodeTest, AacChaptersAndTagsRoundTrip) {
  Encode::Meta meta;
  meta.title = "Tales";
  meta.author = "Ann Author";
  meta.narrator = "Nat Reader";
  meta.year = "2024";
  meta.comment = "Read aloud";
  meta.cover = picture(dir.path(), "c.png");
  const Encode::Chapters chapters = {{"Intro", 0.0}, {"الفصل الثاني", 2.25}, {"Part 3", 4.5}};
  const fs::path out = dir.path() / "Book.m4b";
  Encode::aac(tone, 44100, out, 96, chapters, meta);

  const auto back = Encode::readChapters(out);
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i].first, chapters[i].first);
    EXPECT_NEAR(back[i].second, chapters[i].second, 0.001);
  }

  const Json j = probe(out);
  ASSERT_EQ(j["chapters"].size(), 3u);
  EXPECT_EQ(j["chapters"][1]["tags"]["title"], "الفصل الثاني");
  EXPECT_NEAR(std::stod(j["chapters"][2]["start_time"].get<std::string>()), 4.5, 0.001);
  EXPECT_NEAR(std::stod(j["chapters"][2]["end_time"].get<std::string>()), 6.0, 0.001);  // the end of the audio
  const Json& tags = j["format"]["tags"];
  EXPECT_EQ(tags["title"], "Tales");
  // Several tags come from one field: the title is also the album, the author is also the album
  // artist, and the comment is also the description. The narrator is stored as composer, and the
  // genre appears though this test sets none.
  EXPECT_EQ(tags["album"], "Tales");
  EXPECT_EQ(tags["artist"], "Ann Author");
  EXPECT_EQ(tags["album_artist"], "Ann Author");
  EXPECT_EQ(tags["composer"], "Nat Reader");
  EXPECT_EQ(tags["genre"], "Audiobook");
  EXPECT_EQ(tags["date"], "2024");
  EXPECT_EQ(tags["comment"], "Read aloud");
  EXPECT_EQ(tags["description"], "Read aloud");

  bool audio = false, cover = false;
  for (const Json& s : j["streams"]) {
    if (s["codec_type"] == "audio") {
      audio = true;
      EXPECT_EQ(s["codec_name"], "aac");
      EXPECT_EQ(s["sample_rate"], "44100");
      EXPECT_EQ(s["channels"], 1);
    }
    if (s["codec_name"] == "png") cover = s["disposition"]["attached_pic"] == 1;
  }
  EXPECT_TRUE(audio);
  EXPECT_TRUE(cover);

  // The chapters live in a disabled text track that the audio track names as its chapter
  // list, with no Nero list beside it.
  const auto t = tracks(out);
  // ffprobe lists the cover as a stream, but it is not a trak box, so only the audio and the
  // chapter text count here.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].handler, "soun");
  EXPECT_TRUE(t[0].enabled);
  EXPECT_TRUE(t[0].refs.count("chap"));
  EXPECT_EQ(t[1].handler, "text");
  EXPECT_FALSE(t[1].enabled);
  EXPECT_EQ(readFile(out).find("chpl"), std::string::npos);
  // QuickTime's text description: data reference 1, display flags 1, justification 1.
  std::string description(60, '\0');
  // 0x3c is 60, the length of the whole description. The explicit length of 8 is needed because
  // the literal begins with zero bytes, where a plain C string would end.
  description.replace(0, 8, std::string("\0\0\0\x3ctext", 8));
  // The fields are big-endian, so a 1 in a field's last byte sets it to 1: the 16-bit data
  // reference ends at byte 15, the 32-bit flags at 19 and the 32-bit justification at 23.
  description[15] = 1;
  description[19] = 1;
  description[23] = 1;
  EXPECT_EQ(t[1].sampleEntry, description);
  // Each chapter sample: the title's UTF-8 length in 16 bits, the title, an "encd" atom.
  EXPECT_NE(readFile(out).find(std::string("\0\x05Intro\0\0\0\x0c" "encd\0\0\x01\0", 19)), std::string::npos);

  // The audio itself survives: the decoded length matches to within one AAC frame.
  const Samples decoded = AudioIO::read(out, 44100);
  EXPECT_NEAR(double(decoded.size()), double(tone.size()), 1024);
  EXPECT_NEAR(test::rmsOf(decoded, 44100, 88200), test::rmsOf(tone, 44100, 88200), 0.02);
}

TEST_F(EncodeTest, ChapterTrackOnlyForTwoOrMore) {
  struct Case {
    Encode::Chapters chapters;
    size_t expected;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{{"Only", 0.0}}, 0},
      {{{"One", 0.0}, {"Two", 3.0}}, 2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path out = dir.path() / ("c" + std::to_string(i) + ".m4a");
    Encode::aac(tone, 44100, out, 64, cases[i].chapters, {});
    EXPECT_EQ(Encode::readChapters(out).size(), cases[i].expected) << i;
    // One track is the audio alone; a list of two chapters adds the text track.
    EXPECT_EQ(tracks(out).size(), cases[i].expected ? 2u : 1u) << i;
  }
}

TEST_F(EncodeTest, ChapterStartsThatDoNotAdvanceLastATenthOfASecond) {
  const fs::path out = dir.path() / "same.m4b";
  // Each start is held against the one written before it, not against the one given. B at 0.0 does
  // not pass A, so it moves to 0.1; C at 3.0 stands; D at 2.0 lies before C and becomes 3.1.
  Encode::aac(tone, 44100, out, 64, {{"A", 0.0}, {"B", 0.0}, {"C", 3.0}, {"D", 2.0}}, {});
  const auto back = Encode::readChapters(out);
  ASSERT_EQ(back.size(), 4u);
  EXPECT_NEAR(back[0].second, 0.0, 0.001);
  EXPECT_NEAR(back[1].second, 0.1, 0.001);
  EXPECT_NEAR(back[2].second, 3.0, 0.001);
  EXPECT_NEAR(back[3].second, 3.1, 0.001);
}

TEST_F(EncodeTest, EmptyTagsAreLeftOutAndTheCoverTypeFollowsItsBytes) {
  Encode::Meta meta;
  meta.author = "Someone";
  meta.cover = picture(dir.path(), "c.jpg");
  const fs::path out = dir.path() / "tags.m4a";
  Encode::aac(tone, 44100, out, 64, {}, meta);
  const Json j = probe(out);
  const Json& tags = j["format"]["tags"];
  // Only the author and cover are set, so the tags derived from the empty title and comment, album
  // and description, have to be absent too.
  for (const char* key : {"title", "album", "date", "comment", "description", "composer"})
    EXPECT_FALSE(tags.contains(key)) << key;
  EXPECT_EQ(tags["artist"], "Someone");
  bool jpeg = false;
  // Meta receives the picture's bytes without a name or type, so the mjpeg stream shows that the
  // type was read from the data.
  for (const Json& s : j["streams"]) jpeg = jpeg || s["codec_name"] == "mjpeg";
  EXPECT_TRUE(jpeg);
}

TEST_F(EncodeTest, EmptyBufferStillMakesAPlayableFile) {
  const fs::path out = dir.path() / "empty.m4a";
  Encode::aac({}, 44100, out, 64, {}, {});
  EXPECT_TRUE(fs::exists(out));
  // ffprobe reports a comma-separated list of names for this family of formats, hence a search and
  // not a comparison.
  EXPECT_EQ(probe(out)["format"]["format_name"].get<std::string>().find("mp4") != std::string::npos, true);
}

// A failed re-export must keep the previous audiobook and leave nothing else behind.
TEST_F(EncodeTest, FailedAacWriteKeepsThePreviousFile) {
  const fs::path out = dir.path() / "Book.m4b";
  Encode::aac(tone, 44100, out, 64, {}, {});
  const std::string before = readFile(out);

  EXPECT_THROW(Encode::aac(tone, 7, out, 64, {}, {}), AudioErr);  // no AAC at 7 Hz
  // A fractional sample rate is refused as well, not rounded.
  EXPECT_THROW(Encode::aac(tone, 44100.5, out, 64, {}, {}), AudioErr);
  EXPECT_EQ(readFile(out), before);
  // The earlier book is the one entry allowed, so a leftover temporary file would fail this.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  EXPECT_ANY_THROW(Encode::aac(tone, 44100, dir.path() / "missing" / "Book.m4b", 64, {}, {}));
}

TEST_F(EncodeTest, FailedAacWritePrintsAsAnEncodeError) {
  try {
    Encode::aac(tone, 7, dir.path() / "x.m4a", 64, {}, {});
    FAIL();
  } catch (const AudioErr& e) {
    EXPECT_EQ(e.kind(), AudioErr::Kind::encode);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(e.what()).rfind("encode(\"", 0), 0u) << e.what();
  }
}

// ---- MP3 ----

struct Id3Frame {
  std::string id;
  // The frame's content without its 10-byte header; for text frames the first byte is the
  // encoding.
  std::string data;
};

struct Id3 {
  int version = 0;
  std::vector<Id3Frame> frames;
  // Returns the first frame with this id, or null. The pointer leads into frames, so it is valid
  // only while this tag lives and the list is unchanged.
  const Id3Frame* find(const std::string& id) const {
    for (const auto& f : frames)
      if (f.id == id) return &f;
    return nullptr;
  }
};

// Seven bits from each byte, highest first: the bytes 00 00 02 01 give 2 * 128 + 1 = 257.
uint32_t syncsafe(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at]) & 0x7f) << 21 | uint32_t(uint8_t(b[at + 1]) & 0x7f) << 14 |
         uint32_t(uint8_t(b[at + 2]) & 0x7f) << 7 | uint32_t(uint8_t(b[at + 3]) & 0x7f);
}

std::optional<Id3> readId3(const std::string& b) {
  if (b.size() < 10 || b.compare(0, 3, "ID3") != 0) return std::nullopt;
  Id3 tag;
  tag.version = uint8_t(b[3]);
  // The stored size leaves out the 10-byte tag header, so it is added to get the offset where the
  // tag ends.
  const size_t end = 10 + syncsafe(b, 6);
  size_t at = 10;
  // A zero byte where a frame id should begin marks the padding, which runs to the end of the tag.
  while (at + 10 <= end && b[at] != 0) {
    // Version 2.4 made frame sizes sync-safe, while 2.3 stores plain big-endian numbers. The bytes
    // 00 00 01 00 mean 128 in the first and 256 in the second, so the wrong reading would lose the
    // following frames.
    const uint32_t size = tag.version >= 4 ? syncsafe(b, at + 4) : be32(b, at + 4);
    tag.frames.push_back({b.substr(at, 4), b.substr(at + 10, size)});
    at += 10 + size;
  }
  return tag;
}

// Writes the low byte first whatever the machine's byte order: U+0643 becomes 43 06. No byte-order
// mark is added; the tests check that separately.
std::string utf16le(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(char(c & 0xff));
    out.push_back(char(c >> 8));
  }
  return out;
}

TEST_F(EncodeTest, Mp3TagsAreUtf16WithAByteOrderMarkAndNoId3v1) {
  Encode::Meta meta;
  meta.title = "كتاب";
  meta.author = "Ann";
  meta.narrator = "Not written";
  meta.year = "1999";
  meta.comment = "Read aloud";
  const fs::path out = dir.path() / "book.mp3";
  Encode::mp3(tone, 44100, out, 64, meta, 3);

  const std::string b = readFile(out);
  const auto tag = readId3(b);
  ASSERT_TRUE(tag);
  const Id3Frame* album = tag->find("TALB");
  ASSERT_TRUE(album);
  // Encoding 1 is UTF-16 with a byte-order mark.
  EXPECT_EQ(album->data.substr(0, 3), std::string("\x01\xff\xfe", 3));
  // Three bytes of encoding and byte-order mark come first, then four letters of two bytes each.
  // The fixed length leaves a possible terminator out of the comparison.
  EXPECT_EQ(album->data.substr(3, 8), utf16le(u"كتاب"));
  const Id3Frame* artist = tag->find("TPE1");
  ASSERT_TRUE(artist);
  EXPECT_EQ(artist->data.substr(0, 3), std::string("\x01\xff\xfe", 3));
  EXPECT_EQ(artist->data.substr(3, 6), utf16le(u"Ann"));
  const Id3Frame* track = tag->find("TRCK");
  ASSERT_TRUE(track);
  // The byte for the digit is the same in Latin-1 and UTF-16, so this holds for either text
  // encoding.
  EXPECT_NE(track->data.find('3'), std::string::npos);
  EXPECT_TRUE(tag->find("COMM"));
  EXPECT_FALSE(tag->find("TCOM"));  // the narrator, year and cover are not MP3 tags
  // The year has one frame id in ID3v2.3 and another, TDRC, in 2.4, so both are ruled out.
  EXPECT_FALSE(tag->find("TYER"));
  EXPECT_FALSE(tag->find("TDRC"));
  EXPECT_FALSE(tag->find("APIC"));
  ASSERT_GT(b.size(), 128u);
  // An ID3v1 tag would fill the last 128 bytes of the file and begin with these letters.
  EXPECT_NE(b.substr(b.size() - 128, 3), "TAG");

  const Json j = probe(out);
  EXPECT_EQ(j["format"]["tags"]["album"], "كتاب");
  EXPECT_EQ(j["format"]["tags"]["artist"], "Ann");
  EXPECT_EQ(j["format"]["tags"]["track"], "3");
  EXPECT_EQ(j["streams"][0]["codec_name"], "mp3");
  EXPECT_EQ(j["streams"][0]["channels"], 1);
  EXPECT_EQ(j["streams"][0]["bit_rate"], "64000");
  // MP3 holds whole frames of 1152 samples, about 26 ms here, and the encoder adds delay and
  // padding, so the length is not compared exactly.
  EXPECT_NEAR(std::stod(j["format"]["duration"].get<std::string>()), 6.0, 0.1);
}

TEST_F(EncodeTest, Mp3LeavesOutEmptyTagsAndTrackZero) {
  const fs::path out = dir.path() / "bare.mp3";
  Encode::mp3(tone, 44100, out, 128, {}, 0);
  const auto tag = readId3(readFile(out));
  // The tag itself must be there even when no field has anything to put in it.
  ASSERT_TRUE(tag);
  EXPECT_FALSE(tag->find("TALB"));
  EXPECT_FALSE(tag->find("TPE1"));
  EXPECT_FALSE(tag->find("TRCK"));
  EXPECT_FALSE(tag->find("COMM"));
}

TEST_F(EncodeTest, Mp3OfAnEmptyBufferHoldsTheTag) {
  const fs::path out = dir.path() / "empty.mp3";
  Encode::Meta meta;
  meta.title = "Empty";
  Encode::mp3({}, 44100, out, 128, meta, 0);
  const auto tag = readId3(readFile(out));
  ASSERT_TRUE(tag);
  // The title is stored as the album in MP3 files, so this frame shows that the tag was written
  // without any sound.
  EXPECT_TRUE(tag->find("TALB"));
}

TEST_F(EncodeTest, RefusedMp3KeepsThePreviousFile) {
  const fs::path out = dir.path() / "book.mp3";
  Encode::mp3(tone, 44100, out, 64, {}, 0);
  const std::string before = readFile(out);
  try {
    Encode::mp3(tone, 1234, out, 64, {}, 0);  // LAME takes the settings, then refuses the samples
    // Reached only if nothing was thrown; it fails the test and returns, so the checks below do
    // not run.
    FAIL();
  } catch (const AudioErr& e) {
    EXPECT_STREQ(e.what(), "encode(\"lame -1\")");
  }
  EXPECT_EQ(readFile(out), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace ov
