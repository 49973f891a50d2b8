// The engine download manager end to end against a local HTTP server: pieces, resume,
// retries and giving up, checksums, unpacking, removal, cancel and the space test.
#include "engines/engine_archive.h"
#include "engines/engines.h"
#include "local_http_server.h"
#include "platform/files.h"
#include "platform/main_queue.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace ov {
namespace {

using test::LocalHttpServer;
using Fault = LocalHttpServer::Fault;

// A linear congruential generator, so a seed always gives the same bytes, and a shorter run is a
// prefix of a longer one: bytesOf(1000, 18) equals the first 1000 bytes of bytesOf(2500, 18). The
// top byte is taken because the low bits of such a generator repeat after short periods.
std::string bytesOf(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// An implementation of SHA-256 other than the one under test.
std::string sha256Of(const std::string& data) {
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out = hex;
  g_free(hex);
  return out;
}

// A file that cannot be opened reads as an empty string, so comparing it with expected content
// fails the check without an exception, and a log that does not exist has no lines.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One entry for makeZip: a name ending in "/" becomes a folder, and for a symlink data holds the
// target path.
struct ZipEntry {
  std::string name;
  std::string data;
  bool symlink = false;
};

// Writes the archive at the given path and also returns its bytes, which publish cuts into pieces
// and hashes.
std::string makeZip(const fs::path& at, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(at.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_TRUE(z);
  for (const auto& e : entries) {
    if (!e.name.empty() && e.name.back() == '/') {
      EXPECT_GE(zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0) << e.name;
      continue;
    }
    // The last argument 0 leaves the buffer with the caller, and libzip reads it only in
    // zip_close, so entries must live until then.
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    EXPECT_GE(i, 0) << e.name;
    // A zip entry made on Unix keeps its file mode in the upper 16 bits of the external
    // attributes; S_IFLNK there is what marks it as a link.
    if (e.symlink)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  EXPECT_EQ(zip_close(z), 0);
  return slurp(at);
}

// Each test gets its own temporary folder with a served part and an engines part, a server, and a
// manager built by make(). Events collect in events, and seen marks how far waitFor has read, so a
// test that clears events must set seen back to 0 before it waits again.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(served());
    server = std::make_unique<LocalHttpServer>(served());
    setenv("OV_ENGINES_DIR", engines().c_str(), 1);
    setenv("OV_ENGINES_BASE", server->base().c_str(), 1);
  }
  // The manager goes before the server it talks to. The environment belongs to the whole process,
  // so variables left set would reach the next test.
  void TearDown() override {
    manager.reset();
    server.reset();
    unsetenv("OV_ENGINES_DIR");
    unsetenv("OV_ENGINES_BASE");
  }
  fs::path served() const { return tmp.path() / "served"; }
  fs::path engines() const { return tmp.path() / "support" / "engines"; }

  // Puts content on the server in pieces of partBytes and returns the manifest entry.
  Json publish(const std::string& name, const std::string& content, int64_t partBytes, const std::string& group) {
    Json parts = Json::array();
    // 2500 bytes at 1000 a piece give part0 and part1 of 1000 and part2 of 500; substr shortens
    // the last one by itself.
    for (size_t at = 0, i = 0; at < content.size(); at += static_cast<size_t>(partBytes), ++i) {
      std::string piece = name + ".part" + std::to_string(i);
      atomicWrite(served() / piece, content.substr(at, static_cast<size_t>(partBytes)));
      // The manifest names kDownloadBase, yet the requests arrive at the local server, whose
      // address SetUp put into OV_ENGINES_BASE.
      parts.push_back(std::string(Engines::kDownloadBase) + piece);
    }
    return {{"group", group},
            {"file", name},
            {"bytes", content.size()},
            {"sha256", sha256Of(content)},
            {"parts", parts},
            {"partBytes", partBytes}};
  }

  // The manifest goes through a file, as the constructor takes a path. A second call replaces the
  // manager, so a reference from an earlier call is dead after it.
  Engines& make(const Json& manifest) {
    atomicWrite(tmp.path() / "engines.json", toJson(manifest));
    manager = std::make_unique<Engines>(tmp.path() / "engines.json");
    manager->onEvent = [this](const Json& e) { events.push_back(e); };
    // Waits in seconds: 10 ms after the first failure, 20 ms after each later one.
    manager->retryWaits = {0.01, 0.02};
    return *manager;
  }

  // Runs the loop until an event of one of these states arrives (after those seen so far).
  const Json* waitFor(std::initializer_list<std::string> states, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const Json* hit = nullptr;
    MainQueue::runUntil(
        [&] {
          // seen moves past events that do not match and past the hit itself, so two calls in a
          // row find two events, and events[seen - 1] is the latest hit.
          for (; seen < events.size(); ++seen)
            for (const auto& s : states)
              if (events[seen]["state"] == s) {
                hit = &events[seen++];
                return true;
              }
          return false;
        },
        limit);
    // Null when the limit passes first. The pointer leads into events, which may move its elements
    // when it grows, so it has to be read before the loop runs again.
    return hit;
  }

  // How many progress events arrive depends on timing, so they are left out to make the sequence
  // comparable.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e["state"] != "progress") out.push_back(e["state"]);
    return out;
  }
  // Cuts at the first space; a line without one is kept whole, since npos + 1 wraps to 0.
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(Engines::logPath()));
    std::string line;
    while (std::getline(in, line)) out.push_back(line.substr(line.find(' ') + 1));  // without the time stamp
    return out;
  }
  // A resumed request reads "/f.part1 bytes=300-", so a bare path in an expected list also says
  // that no range was asked for.
  std::vector<std::string> requested() const {
    std::vector<std::string> out;
    for (const auto& r : server->requests()) out.push_back(r.path + (r.range.empty() ? "" : " " + r.range));
    return out;
  }

  TempDir tmp{"engines-dl"};
  std::unique_ptr<LocalHttpServer> server;
  std::unique_ptr<Engines> manager;
  std::vector<Json> events;
  size_t seen = 0;
};

TEST_F(DownloadTest, MultiPieceFileArrivesWholeWithItsEventSequence) {
  const std::string content = bytesOf(2500, 1);
  auto& e = make({{"voice-t3", publish("t3.gguf", content, 1000, "voice")}});
  e.startAll();
  // Waiting for "error" as well ends a failing test at once instead of after 20 seconds; the
  // checks below tell the two apart.
  ASSERT_TRUE(waitFor({"done", "error"}));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"verifying", "fileDone", "done"}));
  EXPECT_EQ(requested(), (std::vector<std::string>{"/t3.gguf.part0", "/t3.gguf.part1", "/t3.gguf.part2"}));
  EXPECT_EQ(slurp(engines() / "t3.gguf"), content);
  EXPECT_FALSE(fs::exists(engines() / "t3.gguf.partial"));
  EXPECT_TRUE(e.installed("voice-t3"));
  EXPECT_EQ(e.state, "done");

  // Every event carries the six keys, byte counts as integers.
  for (const auto& ev : events) {
    EXPECT_EQ(ev["event"], "engine");
    EXPECT_EQ(ev["group"], "voice");
    EXPECT_TRUE(ev["received"].is_number_integer()) << ev.dump();
    EXPECT_TRUE(ev["total"].is_number_integer()) << ev.dump();
    EXPECT_TRUE(ev["speed"].is_number()) << ev.dump();
    EXPECT_EQ(ev["total"], 2500);
  }
  const Json& fileDone = events[events.size() - 2];
  EXPECT_EQ(fileDone["which"], "voice-t3");
  EXPECT_EQ(events.back()["received"], 2500);
  EXPECT_FALSE(fs::exists(Engines::logPath()));  // nothing went wrong

  // Starting again with everything in place answers "done" at once.
  events.clear();
  seen = 0;
  // The loop does not run between this call and the check, so the event has to come from inside
  // startAll; the request count stays at the three from before.
  e.startAll();
  EXPECT_EQ(kinds(), (std::vector<std::string>{"done"}));
  EXPECT_EQ(server->requests().size(), 3u);
}

TEST_F(DownloadTest, GroupsFinishInTurnAndALaterStartIsQueued) {
  auto& e = make({{"a1", publish("a1.bin", bytesOf(1500, 2), 1000, "voice")},
                  {"a2", publish("a2.bin", bytesOf(700, 3), 1000, "voice")},
                  {"b1", publish("b1.bin", bytesOf(900, 4), 1000, "listen")}});
  e.start("voice");
  e.start("listen");  // while the first piece is in flight
  ASSERT_TRUE(waitFor({"done"}));
  ASSERT_TRUE(waitFor({"done"}));
  std::vector<std::string> seenKinds;
  std::vector<std::string> groups;
  for (const auto& ev : events)
    if (ev["state"] != "progress") {
      seenKinds.push_back(ev["state"]);
      groups.push_back(ev["group"]);
    }
  // "queued" comes first because start("listen") reports it before the loop has run at all; groups
  // below matches this list entry by entry, so the one "queued" belongs to listen and the next
  // five to voice.
  EXPECT_EQ(seenKinds, (std::vector<std::string>{"queued", "verifying", "fileDone", "verifying", "fileDone", "done",
                                                 "verifying", "fileDone", "done"}));
  EXPECT_EQ(groups, (std::vector<std::string>{"listen", "voice", "voice", "voice", "voice", "voice", "listen", "listen",
                                              "listen"}));
  EXPECT_TRUE(e.groupInstalled("voice"));
  EXPECT_TRUE(e.groupInstalled("listen"));
  // The order shows listen's piece requested last, after all those of voice.
  EXPECT_EQ(requested(), (std::vector<std::string>{"/a1.bin.part0", "/a1.bin.part1", "/a2.bin.part0", "/b1.bin.part0"}));
}

TEST_F(DownloadTest, AnInterruptedPieceResumesWhereItStopped) {
  const std::string content = bytesOf(2500, 5);
  auto& e = make({{"voice-t3", publish("t3.gguf", content, 1000, "voice")}});
  // The connection breaks after 300 of the piece's 1000 bytes, which runTransfer turns into resume
  // data with the ETag.
  server->fail("/t3.gguf.part1", {{Fault::cut, 300}});
  e.startAll();
  const Json* retry = waitFor({"retrying", "error"});
  ASSERT_TRUE(retry);
  EXPECT_EQ((*retry)["state"], "retrying");
  EXPECT_DOUBLE_EQ((*retry)["wait"].get<double>(), 0.01);
  EXPECT_EQ((*retry)["group"], "voice");
  ASSERT_TRUE(waitFor({"done", "error"}));
  EXPECT_EQ(slurp(engines() / "t3.gguf"), content);

  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].path, "/t3.gguf.part1");
  EXPECT_EQ(reqs[2].path, "/t3.gguf.part1");
  EXPECT_EQ(reqs[2].range, "bytes=300-");  // only the missing bytes
  EXPECT_EQ(reqs[2].ifRange, "\"v1\"");
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  // curl 18 is CURLE_PARTIAL_FILE: the transfer ended before the announced length.
  EXPECT_EQ(lines[0].rfind("t3.gguf piece 1: curl 18 ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("(attempt 1)"), std::string::npos);
}

TEST_F(DownloadTest, RefusedPiecesAreFetchedAgainFromTheirStart) {
  struct Case {
    const char* name;
    Fault fault;
    const char* logged;
  };
  // The 404 body is exactly as long as the piece, so only the status can give it away. A 206 to a
  // request without a range is accepted because all 1000 bytes are there, hence no log line. curl
  // 52 is CURLE_GOT_NOTHING, a connection closed without an answer, so there are no bytes to
  // resume from.
  const Case cases[] = {
      {"error status with the right size", {Fault::status, 404}, "t.bin piece 1: HTTP 404, 1000 of 1000 bytes (attempt 1)"},
      {"partial status accepted only whole", {Fault::status, 206}, nullptr},
      {"connection dropped", {Fault::drop, 0}, "t.bin piece 1: curl 52 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(engines());
    fs::remove_all(Engines::logPath().parent_path());
    events.clear();
    seen = 0;
    const std::string content = bytesOf(2000, 6);
    auto& e = make({{"t", publish("t.bin", content, 1000, "voice")}});
    server->fail("/t.bin.part1", {c.fault});
    // The server keeps counting across the cases, so the requests of earlier ones are cut off
    // before looking.
    const size_t before = server->requests().size();
    e.startAll();
    ASSERT_TRUE(waitFor({"done", "error"}));
    EXPECT_EQ(events.back()["state"], "done");
    EXPECT_EQ(slurp(engines() / "t.bin"), content);
    auto reqs = server->requests();
    reqs.erase(reqs.begin(), reqs.begin() + static_cast<long>(before));
    for (const auto& r : reqs) EXPECT_EQ(r.range, "") << r.path;  // never resumed
    auto lines = logLines();
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
      EXPECT_EQ(reqs.size(), 3u);
    } else {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(reqs.size(), 2u);
    }
  }
}

TEST_F(DownloadTest, TheNinthFailureGivesTheGroupUpAndOtherGroupsGoOn) {
  auto& e = make({{"v1", publish("v1.bin", bytesOf(1500, 7), 1000, "voice")},
                  {"v2", publish("v2.bin", bytesOf(500, 8), 1000, "voice")},
                  {"l1", publish("l1.bin", bytesOf(800, 9), 1000, "listen")}});
  // Piece 1 holds the last 500 of 1500 bytes, so in "HTTP 500, 500 of 500 bytes" the first number
  // is the status and the others are sizes.
  server->failAlways("/v1.bin.part1", {Fault::status, 500});
  e.startAll();
  e.start("listen");
  const Json* err = waitFor({"error"});
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["group"], "voice");
  EXPECT_EQ((*err)["reason"], "the server answered with status 500") << "a group given up says why";
  ASSERT_TRUE(waitFor({"done"}));
  EXPECT_EQ(events.back()["group"], "listen");
  EXPECT_TRUE(e.installed("l1"));
  EXPECT_FALSE(e.installed("v2"));  // left with its group

  auto lines = logLines();
  // One line for each of the nine attempts and one for giving up.
  ASSERT_EQ(lines.size(), 10u);
  for (int k = 1; k <= 9; ++k)
    EXPECT_EQ(lines[static_cast<size_t>(k - 1)],
              "v1.bin piece 1: HTTP 500, 500 of 500 bytes (attempt " + std::to_string(k) + ")");
  EXPECT_EQ(lines[9], "v1.bin: gave up: HTTP 500, 500 of 500 bytes");
  // Waits follow the schedule, the last entry repeating.
  std::vector<double> waits;
  for (const auto& ev : events)
    if (ev["state"] == "retrying") waits.push_back(ev["wait"]);
  // Nine failures have eight waits between them: the ninth ends the group and announces none.
  EXPECT_EQ(waits, (std::vector<double>{0.01, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02}));
  // The piece before the failing one stays for a later start.
  EXPECT_EQ(fs::file_size(engines() / "v1.bin.partial"), 1000u);

  // A time stamp in UTC with whole seconds begins each line.
  std::string first = slurp(Engines::logPath()).substr(0, 21);
  // The stamp has 20 characters up to and including the Z, and the space after it makes the 21
  // taken above.
  EXPECT_TRUE(g_regex_match_simple("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ $", first.c_str(), G_REGEX_DEFAULT,
                                   G_REGEX_MATCH_DEFAULT))
      << first;
}

TEST_F(DownloadTest, AChecksumMismatchThrowsThePartialAwayAndFetchesAgain) {
  const std::string good = bytesOf(1800, 10);
  Json entry = publish("m.bin", good, 1000, "voice");
  std::string bad = good;
  // Offset 1500 lies in piece 1, which covers 1000 to 1799. One flipped bit leaves the length
  // right, so the piece is accepted and only the checksum of the whole file finds it.
  bad[1500] ^= 1;
  atomicWrite(served() / "m.bin.part1", bad.substr(1000));
  auto& e = make({{"m", entry}});
  e.startAll();
  const Json* retry = waitFor({"retrying", "error", "done"});
  ASSERT_TRUE(retry);
  EXPECT_EQ((*retry)["state"], "retrying");
  EXPECT_FALSE(fs::exists(engines() / "m.bin.partial"));
  // The loop has not run since "retrying", so the good piece is in place before the second fetch.
  atomicWrite(served() / "m.bin.part1", good.substr(1000));
  ASSERT_TRUE(waitFor({"done", "error"}));
  EXPECT_EQ(events.back()["state"], "done");
  EXPECT_EQ(slurp(engines() / "m.bin"), good);
  // A bad checksum cannot say which piece is wrong; the log counts it against piece 1, the last
  // one.
  EXPECT_EQ(logLines(), (std::vector<std::string>{"m.bin: checksum mismatch, starting it again",
                                                  "m.bin piece 1: checksum (attempt 1)"}));
  EXPECT_EQ(server->requests().size(), 4u);  // the whole file twice
}

TEST_F(DownloadTest, AnArchiveIsUnpackedIntoItsFolderWithTheStamp) {
  const std::string archive = makeZip(tmp.path() / "kokoro.zip", {{"model.int8.onnx", bytesOf(3000, 11)},
                                                                   {"espeak/phontab", "tab"},
                                                                   {"empty/", ""}});
  Json entry = publish("kokoro.zip", archive, 1024, "voice");
  // The unzip key names the folder below engines that receives the contents; the archive itself
  // does not stay.
  entry["unzip"] = "kokoro";
  // An earlier unpacked version is replaced.
  fs::create_directories(engines() / "kokoro");
  atomicWrite(engines() / "kokoro" / "stale.txt", "old");
  auto& e = make({{"kokoro", entry}});
  e.startAll();
  ASSERT_TRUE(waitFor({"done", "error"}));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"verifying", "fileDone", "done"}));
  const fs::path u = engines() / "kokoro";
  // The stamp is the checksum of the archive, not of the unpacked files.
  EXPECT_EQ(slurp(u / ".ok"), sha256Of(archive));
  EXPECT_EQ(slurp(u / "model.int8.onnx"), bytesOf(3000, 11));
  EXPECT_EQ(slurp(u / "espeak" / "phontab"), "tab");
  EXPECT_TRUE(fs::is_directory(u / "empty"));
  EXPECT_FALSE(fs::exists(u / "stale.txt"));
  EXPECT_FALSE(fs::exists(engines() / "kokoro.zip.partial"));
  EXPECT_FALSE(fs::exists(engines() / "kokoro.unpacking"));
  EXPECT_TRUE(e.installed("kokoro"));
  EXPECT_TRUE(e.usable("kokoro"));
}

TEST_F(DownloadTest, UnsafeArchivesAreRefusedWhole) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
  };
  // Names that lead out of the target folder, with a backslash counted as a separator, a link that
  // points out of it, and two names that come to the same path once "./" is dropped.
  const Case cases[] = {
      {"parent step", {{"ok.txt", "x"}, {"../evil.txt", "x"}}},
      {"parent step inside", {{"a/../../evil.txt", "x"}}},
      {"absolute path", {{"/tmp/evil.txt", "x"}}},
      {"symbolic link", {{"link", "/etc/passwd", true}}},
      {"backslash", {{"..\\evil.txt", "x"}}},
      {"same name twice", {{"a.txt", "1"}, {"./a.txt", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zipPath = tmp.path() / "unsafe.zip";
    makeZip(zipPath, c.entries);
    // Two levels deep, so a file that climbs one step up lands in out, inside the temporary
    // folder, where evil.txt is looked for below.
    const fs::path into = tmp.path() / "out" / "inner";
    fs::remove_all(tmp.path() / "out");
    fs::create_directories(into);
    // A true result from unpackZip means failure.
    EXPECT_TRUE(unpackZip(zipPath, into));
    EXPECT_FALSE(fs::exists(tmp.path() / "out" / "evil.txt"));
    if (std::string(c.name) != "same name twice") {
      // Even ok.txt, which comes before the bad name in the first case, must not be left behind.
      // The doubled name is exempt from this check.
      EXPECT_TRUE(fs::is_empty(into));
    }
  }
  EXPECT_TRUE(unpackZip(tmp.path() / "missing.zip", tmp.path()));

  // Through the manager: one "error" with the reason in words, the partial kept, no
  // temporary folder.
  const std::string archive = makeZip(tmp.path() / "bad.zip", {{"model.int8.onnx", "m"}, {"../../escape", "x"}});
  Json entry = publish("bad.zip", archive, 1000, "voice");
  entry["unzip"] = "bad";
  auto& e = make({{"bad", entry}, {"other", publish("other.bin", bytesOf(10, 12), 1000, "listen")}});
  e.startAll();
  e.start("listen");
  ASSERT_TRUE(waitFor({"error"}));
  const Json& err = events[seen - 1];
  // The six keys of every event plus reason.
  EXPECT_EQ(err.size(), 7u) << err.dump();
  EXPECT_EQ(err["group"], "voice");
  EXPECT_EQ(err["reason"], "the downloaded archive could not be unpacked");
  ASSERT_TRUE(waitFor({"done"}));
  EXPECT_EQ(events.back()["group"], "listen");
  EXPECT_TRUE(fs::exists(engines() / "bad.zip.partial"));
  EXPECT_FALSE(fs::exists(engines() / "bad.unpacking"));
  EXPECT_FALSE(fs::exists(engines() / "bad"));
  EXPECT_FALSE(fs::exists(tmp.path() / "support" / "escape"));
  EXPECT_FALSE(fs::exists(engines() / "escape"));
  auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "bad.zip: gave up: unzip");
}

// A small archive that would unpack far beyond its own size (a zip bomb) is given up like
// any unpacking failure: nothing of it is written, an earlier unpacked version stays.
TEST_F(DownloadTest, AnArchiveThatUnpacksFarBeyondItsSizeIsRefused) {
  // 80 MiB of zeros, which deflate shrinks to less than the 1 MiB checked below; that also makes
  // the archive a single piece.
  const std::string zeros(80u << 20, '\0');
  const std::string archive = makeZip(tmp.path() / "bomb.zip", {{"model.int8.onnx", "m"}, {"padding.bin", zeros}});
  ASSERT_LT(archive.size(), 1u << 20);
  Json entry = publish("bomb.zip", archive, 1 << 20, "voice");
  entry["unzip"] = "bomb";
  fs::create_directories(engines() / "bomb");
  // Stands for the version in use: it may be replaced only once a new archive has unpacked
  // completely.
  atomicWrite(engines() / "bomb" / "model.int8.onnx", "earlier");
  auto& e = make({{"bomb", entry}});
  e.startAll();
  ASSERT_TRUE(waitFor({"error", "done"}));
  EXPECT_EQ(events.back()["state"], "error");
  EXPECT_FALSE(fs::exists(engines() / "bomb.unpacking"));
  EXPECT_EQ(slurp(engines() / "bomb" / "model.int8.onnx"), "earlier");
  EXPECT_TRUE(fs::exists(engines() / "bomb.zip.partial"));
}

TEST_F(DownloadTest, RemovingAGroupDeletesItsFiles) {
  const std::string archive = makeZip(tmp.path() / "k.zip", {{"vocoder.int8.onnx", "v"}});
  Json zipEntry = publish("k.zip", archive, 1000, "voice");
  zipEntry["unzip"] = "k";
  auto& e = make({{"k", zipEntry},
                  {"plain", publish("plain.bin", bytesOf(1200, 13), 1000, "voice")},
                  {"keep", publish("keep.bin", bytesOf(100, 14), 1000, "listen")}});
  e.startAll();
  ASSERT_TRUE(waitFor({"done"}));
  e.start("listen");
  ASSERT_TRUE(waitFor({"done"}));
  fs::create_directories(engines() / "k.unpacking");
  atomicWrite(engines() / "plain.bin.partial", "left over");
  events.clear();
  seen = 0;

  // Without an argument remove() acts on voice; keep belongs to listen and stays.
  e.remove();
  EXPECT_EQ(kinds(), (std::vector<std::string>{"removed"}));  // not downloading: no "cancelled"
  EXPECT_EQ(events.back()["received"], 0);
  for (const char* gone : {"k", "k.unpacking", "k.zip.partial", "plain.bin", "plain.bin.partial"})
    EXPECT_FALSE(fs::exists(engines() / gone)) << gone;
  EXPECT_TRUE(e.installed("keep"));
}

TEST_F(DownloadTest, RemovingTheGroupInFlightCancelsItFirst) {
  auto& e = make({{"big", publish("big.bin", bytesOf(3000, 15), 1000, "voice")}});
  // The server stops partway through the piece, so the transfer is still open when remove is
  // called.
  server->fail("/big.bin.part1", {{Fault::stall, 0}});
  e.startAll();
  ASSERT_TRUE(MainQueue::runUntil([&] { return server->stalled(); }));
  e.remove("voice");
  // Both events come from inside remove(), as the loop has not run since.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"cancelled", "removed"}));
  EXPECT_FALSE(fs::exists(engines() / "big.bin.partial"));
  // Gives callbacks already posted by the stopped transfer the time to run; none may add an event.
  MainQueue::runFor(std::chrono::milliseconds(200));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"cancelled", "removed"}));
}

// A removal while the finished file is checked or unpacked on another thread stays done:
// the install does not bring the file or folder back, and no "done" follows.
TEST_F(DownloadTest, ARemovalDuringVerificationStaysRemoved) {
  const std::string archive = makeZip(tmp.path() / "k.zip", {{"model.onnx", bytesOf(200000, 21)}});
  for (bool atOnce : {true, false}) {
    SCOPED_TRACE(atOnce ? "removed as verification begins" : "removed while it runs");
    Json entry = publish("k.zip", archive, 100000, "voice");
    entry["unzip"] = "k";
    auto& e = make({{"k", entry}, {"keep", publish("keep.bin", bytesOf(100, 22), 1000, "listen")}});
    e.start("listen");
    ASSERT_TRUE(waitFor({"done"}));
    events.clear();
    seen = 0;
    // With atOnce, remove is called from within the "verifying" event, while the manager is still
    // in the code that sends it; otherwise the call is posted and comes on a later turn of the
    // loop.
    e.onEvent = [&, atOnce](const Json& ev) {
      events.push_back(ev);
      if (ev["state"] != "verifying") return;
      if (atOnce)
        e.remove("voice");
      else
        MainQueue::post([&e] { e.remove("voice"); });
    };
    e.startAll();
    ASSERT_TRUE(waitFor({"removed"}));
    // "removed" arrives while the other thread may still be working. Only when verifying is off
    // and the loop has run a little longer could a late install have shown itself.
    ASSERT_TRUE(MainQueue::runUntil([&] { return !e.verifying; }, std::chrono::seconds(20)));
    MainQueue::runFor(std::chrono::milliseconds(100));
    for (const char* gone : {"k", "k.unpacking", "k.zip.partial"}) EXPECT_FALSE(fs::exists(engines() / gone)) << gone;
    EXPECT_FALSE(e.installed("k"));
    EXPECT_TRUE(e.installed("keep"));
    auto k = kinds();
    EXPECT_EQ(std::count(k.begin(), k.end(), "done"), 0);
    EXPECT_EQ(std::count(k.begin(), k.end(), "fileDone"), 0);
    // A later start fetches it again.
    e.onEvent = [this](const Json& ev) { events.push_back(ev); };
    e.startAll();
    ASSERT_TRUE(waitFor({"done", "error"}));
    EXPECT_EQ(events[seen - 1]["state"], "done");
    EXPECT_TRUE(e.installed("k"));
    manager.reset();
    fs::remove_all(engines());
    events.clear();
    seen = 0;
  }
}

TEST_F(DownloadTest, CancelStopsEverythingAndALaterStartGoesOnFromDisk) {
  const std::string content = bytesOf(3000, 16);
  auto& e = make({{"big", publish("big.bin", content, 1000, "voice")}});
  // One fault in the list stalls one request; the second request for part1, after the cancel, is
  // answered normally.
  server->fail("/big.bin.part1", {{Fault::stall, 0}});
  e.startAll();
  ASSERT_TRUE(MainQueue::runUntil([&] { return server->stalled(); }));
  e.cancel();
  EXPECT_EQ(e.state, "idle");
  EXPECT_TRUE(e.queue.empty());
  EXPECT_FALSE(e.current);
  EXPECT_FALSE(e.busy());
  MainQueue::runFor(std::chrono::milliseconds(200));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"cancelled"}));
  EXPECT_EQ(events.back()["group"], "voice");
  // Piece 0 stays; what the stalled piece had sent was never appended.
  EXPECT_EQ(fs::file_size(engines() / "big.bin.partial"), 1000u);

  e.startAll();
  ASSERT_TRUE(waitFor({"done", "error"}));
  EXPECT_EQ(events.back()["state"], "done");
  EXPECT_EQ(slurp(engines() / "big.bin"), content);
  auto reqs = server->requests();
  EXPECT_EQ(reqs.size(), 4u);  // piece 0 once, piece 1 twice, piece 2
  EXPECT_EQ(reqs[2].path, "/big.bin.part1");

  // With nothing running, cancel still reports, for the default group.
  events.clear();
  e.cancel();
  EXPECT_EQ(kinds(), (std::vector<std::string>{"cancelled"}));
  EXPECT_EQ(events.back()["group"], "voice");
}

TEST_F(DownloadTest, ARetryWaitingAfterCancelDoesNothing) {
  auto& e = make({{"f", publish("f.bin", bytesOf(500, 17), 1000, "voice")}});
  // Long enough for the cancel to fall into the wait; the 400 ms below go well past the end of it.
  e.retryWaits = {0.2};
  server->fail("/f.bin.part0", {{Fault::status, 503}});
  e.startAll();
  ASSERT_TRUE(waitFor({"retrying"}));
  e.cancel();
  MainQueue::runFor(std::chrono::milliseconds(400));
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"retrying", "cancelled"}));
}

TEST_F(DownloadTest, ShortSpaceAndUndownloadableEntriesAreRefusedUpFront) {
  // nosum has no checksum and upper has one in capitals; both are refused as notDownloadable
  // before any request.
  auto& e = make({{"f", publish("f.bin", bytesOf(2500, 18), 1000, "voice")},
                  {"nosum", {{"group", "bare"}, {"bytes", 10}, {"parts", {"https://x.example/a"}}}},
                  {"upper", {{"group", "upper"},
                             {"bytes", 10},
                             {"sha256", std::string(64, 'A')},
                             {"parts", {"https://x.example/a"}}}}});
  fs::create_directories(engines());
  // Piece 0 is already there, so 1500 of the 2500 bytes are still to come.
  atomicWrite(engines() / "f.bin.partial", bytesOf(1000, 18).substr(0, 1000));
  e.volumeFreeBytes = [](const fs::path&) -> std::optional<int64_t> { return 1000; };
  e.startAll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"], "error");
  EXPECT_EQ(events[0]["reason"], "space");
  // 314572800 is 300 MiB, a reserve asked for on top of the missing bytes.
  EXPECT_EQ(events[0]["needed"], 314572800 + 1500);
  EXPECT_TRUE(events[0]["needed"].is_number_integer());
  EXPECT_EQ(events[0]["free"], 1000);
  EXPECT_TRUE(events[0]["free"].is_number_integer());
  EXPECT_TRUE(e.queue.empty());

  for (const char* group : {"bare", "upper"}) {
    events.clear();
    e.start(group);
    ASSERT_EQ(events.size(), 1u) << group;
    EXPECT_EQ(events[0]["state"], "error");
    EXPECT_EQ(events[0]["reason"], "notDownloadable");
    EXPECT_EQ(events[0]["group"], group);
    EXPECT_TRUE(e.queue.empty());
  }
  EXPECT_TRUE(server->requests().empty());

  // Unknown volume size: never a shortage.
  e.volumeFreeBytes = [](const fs::path&) -> std::optional<int64_t> { return std::nullopt; };
  EXPECT_EQ(e.freeSpace(), INT64_MAX);
  EXPECT_EQ(e.spaceNeeded({}), 314572800);
}

TEST_F(DownloadTest, APartialFileIsTakenUpAtItsFirstIncompletePiece) {
  const std::string content = bytesOf(2500, 19);
  auto& e = make({{"f", publish("f.bin", content, 1000, "voice")},
                  {"short", publish("short.bin", bytesOf(2500, 20), 1000, "listen")}});
  fs::create_directories(engines());
  // 1407 bytes hold one whole piece; the 400 good bytes and the garbage after it are dropped and
  // piece 1 is fetched complete.
  atomicWrite(engines() / "f.bin.partial", content.substr(0, 1400) + "garbage");
  e.startAll();
  ASSERT_TRUE(waitFor({"done", "error"}));
  EXPECT_EQ(slurp(engines() / "f.bin"), content);
  EXPECT_EQ(requested(), (std::vector<std::string>{"/f.bin.part1", "/f.bin.part2"}));

  // A partial file already complete is verified without any request.
  atomicWrite(engines() / "short.bin.partial", bytesOf(2500, 20));
  e.start("listen");
  ASSERT_TRUE(waitFor({"done", "error"}));
  EXPECT_EQ(events.back()["state"], "done");
  EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(DownloadTest, AManifestShortOfPieceUrlsGivesUpAtOnce) {
  Json entry = publish("p.bin", bytesOf(2500, 21), 1000, "voice");
  // 2500 bytes need three pieces, and now only two have a URL.
  entry["parts"].erase(2);
  auto& e = make({{"p", entry}});
  e.startAll();
  ASSERT_TRUE(waitFor({"error", "done"}));
  EXPECT_EQ(events.back()["state"], "error");
  EXPECT_EQ(logLines(), (std::vector<std::string>{"p.bin: gave up: pieces missing"}));
}


TEST_F(DownloadTest, ProgressCountsTheGroupAndThePieceInFlight) {
  auto& e = make({{"done-first", publish("a.bin", bytesOf(700, 22), 1000, "voice")},
                  {"slow", publish("b.bin", bytesOf(2500, 23), 1000, "voice")}});
  server->fail("/b.bin.part1", {{Fault::stall, 0}});
  e.startAll();
  ASSERT_TRUE(MainQueue::runUntil([&] { return server->stalled(); }));
  // The stalled piece has sent 20 bytes by now.
  ASSERT_TRUE(MainQueue::runUntil([&] {
    // 700 bytes of the installed a.bin, 1000 of piece 0 and 20 still in the body file. onProgress
    // posts at most every 100 ms, so the figure may come some time after the stall.
    return !events.empty() && events.back()["state"] == "progress" && events.back()["received"] == 700 + 1000 + 20;
  }));
  const Json& p = events.back();
  EXPECT_EQ(p.size(), 6u) << p.dump();
  EXPECT_EQ(p["total"], 3200);
  EXPECT_EQ(p["group"], "voice");
  EXPECT_EQ(e.status()["_groups"]["voice"]["active"], true);
  e.cancel();
}

TEST_F(DownloadTest, ACancelDuringTheChecksumStillInstallsTheFile) {
  const std::string content = bytesOf(1200, 24);
  auto& e = make({{"f", publish("f.bin", content, 1000, "voice")}});
  manager->onEvent = [this](const Json& ev) {
    events.push_back(ev);
    if (ev["state"] == "verifying") manager->cancel();
  };
  e.startAll();
  ASSERT_TRUE(waitFor({"done", "error"}));
  // Unlike a removal, a cancel at this point lets the check run on: the file is complete, so it is
  // installed and reported after "cancelled".
  EXPECT_EQ(kinds(), (std::vector<std::string>{"verifying", "cancelled", "fileDone", "done"}));
  EXPECT_TRUE(e.installed("f"));
  MainQueue::runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(kinds().size(), 4u);
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyToHttp) {
  const std::string content = bytesOf(1500, 25);
  auto& e = make({{"f", publish("f.bin", content, 1000, "voice")}});
  // The first request is sent to a file: address, which CURLOPT_REDIR_PROTOCOLS_STR forbids, so
  // the attempt fails; the retry is sent to the same piece on the server and follows it.
  server->fail("/f.bin.part0", {{Fault::redirect, 0, "file:///etc/passwd"}, {Fault::redirect, 0, server->base() + "f.bin.part0"}});
  e.startAll();
  ASSERT_TRUE(waitFor({"done", "error"}));
  EXPECT_EQ(events.back()["state"], "done");
  EXPECT_EQ(slurp(engines() / "f.bin"), content);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("f.bin piece 0: curl 1 ", 0), 0u) << lines[0];  // unsupported protocol
  // part0 three times: the refused redirect, the followed one, and its target.
  EXPECT_EQ(requested(), (std::vector<std::string>{"/f.bin.part0", "/f.bin.part0", "/f.bin.part0", "/f.bin.part1"}));
}

// A write that fails while a piece is appended: the file size limit of the process makes the
// write fail the way a full disk does.
TEST_F(DownloadTest, AFailedWriteGivesUpForSpaceOrRetries) {
  struct Case {
    const char* name;
    int64_t free;
    const char* outcome;
  };
  const Case cases[] = {{"volume short", 10, "error"}, {"volume roomy", INT64_MAX / 2, "retrying"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(engines());
    fs::remove_all(Engines::logPath().parent_path());
    events.clear();
    seen = 0;
    const std::string content = bytesOf(2500, 26);
    auto& e = make({{"f", publish("f.bin", content, 1000, "voice")}});
    e.retryWaits = {0.3};
    // Shared with the lambda so that the figure can change after startAll has passed its space
    // check.
    auto free = std::make_shared<int64_t>(INT64_MAX / 2);  // room enough to start
    e.volumeFreeBytes = [free](const fs::path&) -> std::optional<int64_t> { return *free; };
    struct rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Crossing the limit raises SIGXFSZ, which by default kills the process; ignored, the write
    // just fails with EFBIG, "File too large".
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // A piece body of at most 1000 bytes fits, but the partial file would grow from 1000 to 2000
    // with piece 1 and is stopped at 1500.
    small.rlim_cur = 1500;
    setrlimit(RLIMIT_FSIZE, &small);
    e.startAll();
    *free = c.free;
    const Json* ev = waitFor({"error", "retrying", "done"});
    // Restored before the assertions, since a failed ASSERT leaves the test at once and the limit
    // holds for the whole process. Only the soft limit was lowered, so it may be raised again.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["state"], c.outcome) << ev->dump() << slurp(Engines::logPath());
    EXPECT_EQ(fs::file_size(engines() / "f.bin.partial"), 1000u);  // back to the piece's start
    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("f.bin", 0), 0u);
    EXPECT_NE(lines[0].find(": write: File too large"), std::string::npos) << lines[0];
    if (std::string(c.outcome) == "error") {
      EXPECT_EQ((*ev)["reason"], "space");
      EXPECT_EQ((*ev)["needed"], 314572800 + 1500);
      EXPECT_EQ((*ev)["free"], 10);
      EXPECT_EQ(lines[0], "f.bin: gave up: write: File too large");
    } else {
      EXPECT_EQ(lines[0], "f.bin piece 1: write: File too large (attempt 1)");
      ASSERT_TRUE(waitFor({"done", "error"}));
      EXPECT_EQ(events.back()["state"], "done");
      EXPECT_EQ(slurp(engines() / "f.bin"), content);
    }
  }
}

// A server that keeps sending past a piece's declared size is cut off there: the piece is
// refused without more than its size ever reaching the disk, and the group is given up with
// the reason after the retries.
TEST_F(DownloadTest, AServerThatKeepsSendingIsStoppedAtThePieceSize) {
  struct Case {
    const char* name;
    long declared;  // the Content-Length the server sends; 0: none
  };
  const Case cases[] = {{"no length", 0}, {"a length far beyond the piece", 2147483647}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(engines());
    events.clear();
    seen = 0;
    // Piece 1 is the last 500 of 1500 bytes, the size named in the reason.
    auto& e = make({{"f", publish("f.bin", bytesOf(1500, 30), 1000, "voice")}});
    e.retryWaits = {0.01};
    // failAlways has no end of its own, so the fault of the previous case has to be cleared.
    server->clearFaults();
    server->failAlways("/f.bin.part1", {Fault::flood, c.declared});
    e.startAll();
    const Json* err = waitFor({"error", "done"}, std::chrono::seconds(60));
    ASSERT_TRUE(err);
    EXPECT_EQ((*err)["state"], "error");
    // runTransfer's text without its "too long: " prefix.
    EXPECT_EQ((*err)["reason"], "the server sent more than the 500 bytes of the piece");
    // The client went at once: what the server got out is what the socket buffers held.
    EXPECT_LT(server->flooded(), 64ll << 20);
    for (const auto& entry : fs::directory_iterator(engines())) {
      // A refused body loses its last holder, and ~PieceBody deletes it; what remains is the
      // partial file with piece 0.
      EXPECT_NE(entry.path().filename().string().rfind(".piece-", 0), 0u) << entry.path();
      EXPECT_LE(entry.file_size(), 1000u) << entry.path();
    }
  }
}

// What a killed studio left in the engines folder: transfer bodies go at the next start; a
// partial file that its entry can take up stays, and the download goes on from it.
TEST_F(DownloadTest, LeftoversOfAKilledStudioAreSweptOrTakenUp) {
  const std::string content = bytesOf(2500, 31);
  auto& e = make({{"f", publish("f.bin", content, 1000, "voice")},
                  {"done", publish("done.bin", bytesOf(300, 32), 1000, "listen")},
                  {"long", publish("long.bin", bytesOf(300, 33), 1000, "listen")}});
  fs::create_directories(engines());
  atomicWrite(engines() / "done.bin", bytesOf(300, 32));  // installed
  struct Case {
    const char* name;
    std::string contents;
    bool kept;
  };
  const std::map<std::string, Case> files = {
      {".piece-6F1C2A6E-2A8B-4C57-9D7E-0B2D5C3A1E44", {"a transfer's body", std::string(5000, 'p'), false}},
      {"f.bin.partial", {"an entry's partial, two pieces in", content.substr(0, 2000), true}},
      {"other.bin.partial", {"a partial no entry names", "x", false}},
      {"done.bin.partial", {"a partial of an installed entry", "x", false}},
      {"long.bin.partial", {"a partial longer than its file", std::string(301, 'l'), false}},
      {"notes.txt", {"a file of the user's", "keep", true}},
  };
  for (const auto& [name, c] : files) atomicWrite(engines() / name, c.contents);
  // The transfer body, the unknown partial, the one of the installed entry, and the one with 301
  // bytes for a file of 300.
  EXPECT_EQ(e.sweepLeftovers(), 4);
  for (const auto& [name, c] : files) EXPECT_EQ(fs::exists(engines() / name), c.kept) << c.name;

  e.startAll();
  ASSERT_TRUE(waitFor({"done", "error"}));
  EXPECT_EQ(slurp(engines() / "f.bin"), content);
  EXPECT_EQ(requested(), (std::vector<std::string>{"/f.bin.part2"})) << "only the piece still missing";
}

}  // namespace
}  // namespace ov
