/*
 * Builds small archives with libzip, unpacks them and checks both the answer and what is on disk
 * afterwards. writeZip turns a list of members into an archive, and countEntries shows whether a
 * refusal left anything behind. The refusals come from declared sizes and counts, from headers
 * patched to disagree with their data, and from links already in the target. Cases of one test
 * share the target folder, so a loop either recreates it or relies on the previous case leaving it
 * empty.
 */
#include "platform/zip_unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/files.h"

namespace ov {
namespace {

// A name that ends in a slash becomes a folder entry, and its data is then ignored.
struct Member {
  std::string name;
  std::string data;
  std::optional<uint32_t> mode;  // Unix mode with file type; none leaves libzip's default
  bool stored = false;           // kept as it is rather than deflated
};

// A failed ASSERT in here returns from this helper only; the calling test goes on.
void writeZip(const fs::path& at, const std::vector<Member>& members) {
  int err = 0;
  // Truncating lets the cases of one test write to the same path again and again.
  zip_t* z = zip_open(at.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  for (const auto& m : members) {
    zip_int64_t i;
    if (!m.name.empty() && m.name.back() == '/') {
      i = zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves ownership of the bytes with m. libzip reads them in zip_close, so m
      // must be a reference into members and not a copy that ends with the loop round.
      zip_source_t* src = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
      i = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    ASSERT_GE(i, 0) << m.name;
    if (m.stored) zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    // The Unix mode sits in the upper 16 bits of the external attributes: S_IFREG | 04755 is
    // 0x89ED and is stored as 0x89ED0000.
    if (m.mode)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, *m.mode << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Folders count as well as files, so an empty parent folder left behind is noticed too.
size_t countEntries(const fs::path& folder) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::recursive_directory_iterator(folder)) ++n;
  return n;
}

class ZipUnpack : public ::testing::Test {
 protected:
  // Must stay the first member, because the initializers of zip and into use it.
  TempDir dir{"test"};
  fs::path zip = dir.path() / "a.zip";
  fs::path into = dir.path() / "into";
  void SetUp() override { fs::create_directories(into); }
};

TEST_F(ZipUnpack, UnpacksFilesAndFoldersWithPlainModes) {
  // Modes given to openat and mkdirat pass through the umask: under 077 the expected 0755 would
  // come out as 0700. The old value is back before any ASSERT in this body can end the test.
  const mode_t old = ::umask(022);
  writeZip(zip, {{"bin/tool", "#!/bin/sh\n", S_IFREG | 04755},
                 {"bin/group", "g", S_IFREG | 02775},
                 {"sticky", "s", S_IFREG | 01777},
                 {"data/model.onnx", "weights", S_IFREG | 0666},
                 {"plain.txt", "text", std::nullopt},
                 {"empty/", ""}});
  auto error = unpackZip(zip, into);
  ::umask(old);
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(readFile(into / "data" / "model.onnx"), "weights");
  EXPECT_TRUE(fs::is_directory(into / "empty"));
  struct Expect {
    const char* path;
    mode_t mode;
  };
  // setuid, setgid, sticky and group or world write never survive; execute does.
  for (const Expect& e : {Expect{"bin/tool", 0755}, Expect{"bin/group", 0755}, Expect{"sticky", 0755},
                          Expect{"data/model.onnx", 0644}, Expect{"plain.txt", 0644}, Expect{"bin", 0755}}) {
    struct stat st {};
    ASSERT_EQ(::lstat((into / e.path).c_str(), &st), 0) << e.path;
    // The mask keeps the setuid, setgid and sticky bits in the comparison, so 04755 does not pass
    // for 0755. The folder bin has no entry of its own; it is made as the parent of bin/tool.
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
  }
}

// Caps stop a zip bomb before a byte is written, and a lying entry as soon as it lies.
TEST_F(ZipUnpack, RefusesArchivesBeyondTheLimitsAndLeavesNothing) {
  const std::string zeros(2 << 20, '\0');
  struct Case {
    const char* name;
    std::vector<Member> members;
    UnpackLimits limits;
    const char* why;
  };
  UnpackLimits oneMiB;
  oneMiB.maxTotalBytes = 1 << 20;
  UnpackLimits threeEntries;
  threeEntries.maxEntries = 3;
  UnpackLimits littleSpace;
  // Stands in for the measured free space and lowers the cap to 100 bytes, so 1000 declared bytes
  // are refused for space and not for size.
  littleSpace.freeBytes = 100;
  // The second case needs the running sum: 600000 bytes fit into 1048576, but two such entries
  // make 1200000.
  const Case cases[] = {
      {"one entry too large", {{"ok.txt", "fine"}, {"bomb.bin", zeros}}, oneMiB, "too large"},
      {"entries too large together",
       {{"a.bin", zeros.substr(0, 600000)}, {"b.bin", zeros.substr(0, 600000)}},
       oneMiB,
       "too large"},
      {"too many entries", {{"1", "x"}, {"2", "x"}, {"3", "x"}, {"4", "x"}}, threeEntries, "too many entries"},
      {"more than the free space", {{"model.bin", std::string(1000, 'm')}}, littleSpace, "free space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeZip(zip, c.members);
    auto error = unpackZip(zip, into, c.limits);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(c.why), std::string::npos) << *error;
    // The folder is not recreated between cases, so the next one also depends on this.
    EXPECT_EQ(countEntries(into), 0u);
  }
}

// Compressed entries may unpack to a bounded multiple of the archive's size; stored ones are
// already in it at their size.
TEST_F(ZipUnpack, CompressedEntriesMayGrowOnlyToAMultipleOfTheArchive) {
  const std::string zeros(1 << 20, '\0');
  std::string noise(1 << 20, '\0');
  uint32_t x = 12345;
  // The top byte is used because the low bits of such a generator repeat quickly, the lowest byte
  // after at most 256 steps, and deflate would shrink them. The fixed seed gives the same noise on
  // every run.
  for (char& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  auto limits = [](uint64_t floor) {
    UnpackLimits l;
    l.maxExpansion = 32;
    l.expansionFloor = floor;
    return l;
  };
  struct Case {
    const char* name;
    std::vector<Member> members;
    UnpackLimits limits;
    bool unpacks;
  };
  // A mebibyte of zeros deflates to roughly a kilobyte, and 32 times that small archive is far
  // below the unpacked size. The 2 MiB floor, a bound of 0 or storing the entry each lift the
  // refusal. Noise barely shrinks, so its archive allows about 32 MiB.
  const Case cases[] = {
      {"compressed zeros, a thousand times", {{"a.txt", "a"}, {"zeros.bin", zeros}}, limits(0), false},
      {"the same under the floor", {{"a.txt", "a"}, {"zeros.bin", zeros}}, limits(2 << 20), true},
      {"the same without the bound", {{"a.txt", "a"}, {"zeros.bin", zeros}}, UnpackLimits{}, true},
      {"stored zeros", {{"a.txt", "a"}, {"zeros.bin", zeros, std::nullopt, true}}, limits(0), true},
      {"compressed noise", {{"noise.bin", noise}}, limits(0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that unpack leave files behind, and an existing a.txt would make the next case fail.
    fs::remove_all(into);
    fs::create_directories(into);
    writeZip(zip, c.members);
    auto error = unpackZip(zip, into, c.limits);
    EXPECT_EQ(!error, c.unpacks) << (error ? *error : "");
    if (error) {
      EXPECT_NE(error->find("too large"), std::string::npos) << *error;
      EXPECT_EQ(countEntries(into), 0u);
    } else {
      // The last member is the large one in each case.
      EXPECT_EQ(fs::file_size(into / c.members.back().name), c.members.back().data.size());
    }
  }
}

// An entry whose headers declare 10 bytes but which holds 1000: what it wrote is taken away.
TEST_F(ZipUnpack, AnEntryThatUnpacksBeyondItsDeclaredSizeIsRemoved) {
  const std::string body(1000, 'b');
  // The well-behaved entry comes first, so a folder and a file already exist when the second entry
  // fails and have to be taken away as well.
  writeZip(zip, {{"first/ok.txt", "fine"}, {"liar.bin", body}});
  // Patch the uncompressed size of "liar.bin" in its local header and its central record.
  std::string bytes = readFile(zip);
  // Overwrites the size in place, so the archive keeps its length and its stored offsets stay
  // valid. Comparing the name skips the records of first/ok.txt and chance matches of the
  // signature.
  auto patch = [&](const std::string& signature, size_t sizeOffset, size_t nameOffset) {
    for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
      if (bytes.compare(at + nameOffset, 8, "liar.bin") != 0) continue;
      const uint32_t ten = 10;
      std::memcpy(bytes.data() + at + sizeOffset, &ten, 4);
    }
  };
  patch(std::string("PK\x03\x04", 4), 22, 30);
  patch(std::string("PK\x01\x02", 4), 24, 46);
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
  auto error = unpackZip(zip, into);
  ASSERT_TRUE(error);
  // The reason is left open; what counts is that first, first/ok.txt and liar.bin are all absent.
  EXPECT_EQ(countEntries(into), 0u) << *error;
}

// A link already in the target, at a folder or at the file's own name, is never written
// through; nothing outside changes.
TEST_F(ZipUnpack, RefusesToWriteThroughALinkInTheTarget) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  atomicWrite(outside / "victim", "precious");
  struct Case {
    const char* name;
    const char* link;
    fs::path to;
    const char* entry;
  };
  // The first link is met while opening the parent folder, the other two when creating the file.
  // The dangling one matters because a plain create would follow it and make outside/fresh.
  const Case cases[] = {
      {"folder link", "sub", outside, "sub/planted"},
      {"file link", "victim", outside / "victim", "victim"},
      {"link to a missing file", "fresh", outside / "fresh", "fresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's link itself, not what it points to, so outside survives from
    // case to case.
    fs::remove_all(into);
    fs::create_directories(into);
    fs::create_symlink(c.to, into / c.link);
    writeZip(zip, {{c.entry, "evil"}});
    // A returned text means refusal; success would be nullopt.
    EXPECT_TRUE(unpackZip(zip, into));
    EXPECT_EQ(readFile(outside / "victim"), "precious");
    EXPECT_FALSE(fs::exists(outside / "planted"));
    EXPECT_FALSE(fs::exists(outside / "fresh"));
  }
}

}  // namespace
}  // namespace ov
