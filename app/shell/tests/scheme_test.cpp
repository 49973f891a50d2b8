// The ov scheme: which paths are served, which are refused, and what the answers carry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/files.h"
#include "platform/tests/in_child.h"
#include "scheme_handler.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;

class SchemeTest : public ::testing::Test {
 protected:
  TempDir dir{"shell-scheme"};
  fs::path web, books, support, voices, outside;
  std::unique_ptr<SchemeHandler> handler;

  void SetUp() override {
    web = dir.path() / "share" / "web";
    books = dir.path() / "Books";
    support = dir.path() / "Support";
    voices = dir.path() / "share" / "voices";
    outside = dir.path() / "outside";
    for (const fs::path& p : {web / "fonts", books / "b1" / "audio", support, voices, outside})
      fs::create_directories(p);
    atomicWrite(web / "index.html", "<!doctype html><title>page</title>");
    atomicWrite(web / "fonts" / "x.otf", "OTTO");
    atomicWrite(web / "fonts" / "x.woff2", "wOF2");
    atomicWrite(web / "fonts" / "x.ttf", std::string("\0\1\0\0", 4));
    atomicWrite(web / "logo.PNG", "png");
    atomicWrite(dir.path() / "share" / "secret.txt", "secret");
    atomicWrite(books / "b1" / "audio" / "l1.wav", std::string(1000, 'w'));
    atomicWrite(support / "listen-1.wav", "support-take");
    atomicWrite(outside / "private.txt", "private");
    fs::create_symlink(outside / "private.txt", books / "b1" / "escape.txt");
    fs::create_symlink(support / "listen-1.wav", books / "b1" / "into-support.wav");
    fs::create_symlink(outside, books / "b1" / "outdir");
    // A link to a folder deep inside the roots, followed by "..": the lexical path stays in
    // the books folder while the real one climbs out.
    fs::create_directories(outside / "deep");
    fs::create_symlink(outside / "deep", books / "b1" / "deeplink");
    handler = std::make_unique<SchemeHandler>(web, [this] {
      return std::vector<fs::path>{books, support, voices};
    });
  }
  SchemeReply get(const std::string& uri, std::optional<std::string> range = std::nullopt) {
    return handler->handle({uri, range});
  }
  std::string fileUri(const fs::path& p) { return "ov://file" + p.string(); }
};

TEST_F(SchemeTest, AppHostServesTheWebFolder) {
  for (const char* uri : {"ov://app", "ov://app/", "ov://app/index.html", "ov://anything/index.html",
                          "ov:/index.html", "ov://app/index.html?x=1#top", "ov://app/%69ndex.html"}) {
    SchemeReply r = get(uri);
    ASSERT_EQ(r.error, 0) << uri;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/html") << uri;
    EXPECT_EQ(r.body, "<!doctype html><title>page</title>");
  }
  SchemeReply font = get("ov://app/fonts/x.otf");
  EXPECT_EQ(font.contentType, "font/otf");
  EXPECT_EQ(*font.header("Content-Type"), "font/otf");
  EXPECT_EQ(*font.header("Content-Length"), "4");
  EXPECT_EQ(*font.header("Cache-Control"), "no-store");
  EXPECT_EQ(*font.header("Access-Control-Allow-Origin"), "ov://app");
  EXPECT_EQ(get("ov://app/fonts/x.woff2").contentType, "application/octet-stream");
  EXPECT_EQ(get("ov://app/fonts/x.ttf").contentType, "font/ttf");
  EXPECT_EQ(get("ov://app/logo.PNG").contentType, "image/png");
}

TEST_F(SchemeTest, AppHostRefusesToLeaveTheWebFolder) {
  for (const char* uri : {"ov://app/../secret.txt", "ov://app/%2e%2e/secret.txt", "ov://app/fonts/../../secret.txt",
                          "ov://app/missing.js", "ov://app/fonts", "ov://app/%zz", "ov://app/a%00b"}) {
    EXPECT_EQ(get(uri).error, 404) << uri;
  }
}

TEST_F(SchemeTest, FileHostServesOnlyInsideTheLibraryRoots) {
  SchemeReply take = get(fileUri(books / "b1" / "audio" / "l1.wav"));
  ASSERT_EQ(take.error, 0);
  EXPECT_EQ(take.contentType, "audio/wav");
  EXPECT_EQ(*take.header("Content-Length"), "1000");
  EXPECT_EQ(take.body.size(), 1000u);

  EXPECT_EQ(get(fileUri(books / "b1" / "into-support.wav")).body, "support-take");  // link into a root

  struct Case {
    std::string uri;
    int error;
  };
  const std::vector<Case> refused = {
      {"ov://file/etc/hosts", 403},
      {fileUri(books / "b1" / "escape.txt"), 403},                         // link out of the roots
      {fileUri(books / "b1" / "outdir" / "private.txt"), 403},             // folder link out
      {fileUri(books / "b1" / "deeplink" / ".." / "private.txt"), 403},    // link, then ".."
      {fileUri(books / ".." / "outside" / "private.txt"), 403},
      {"ov://file" + books.string() + "/%252e%252e/outside/private.txt", 403},  // escaped twice
      {fileUri(dir.path() / "Books-other" / "x"), 403},                    // a prefix is not a root
      {fileUri(books), 404},                                               // a root, but a folder
      {fileUri(books / "b1" / "missing.wav"), 404},
  };
  for (const Case& c : refused) EXPECT_EQ(get(c.uri).error, c.error) << c.uri;
}

// A whole file at the streaming limit (sparse, no disk taken) is handed over open, to be
// streamed, never read whole; a range of it keeps coming as bytes.
TEST_F(SchemeTest, LargeWholeFilesAreStreamedFromTheOpenFile) {
  const fs::path cover = books / "b1" / "cover.jpg";
  atomicWrite(cover, "JFIF");
  const std::uintmax_t huge = SchemeHandler::kMaxStreamBytes;
  fs::resize_file(cover, huge);
  SchemeReply r = get(fileUri(cover));
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  ASSERT_TRUE(r.file);
  EXPECT_EQ(*r.header("Content-Length"), std::to_string(huge));
  char head[4] = {};
  ASSERT_EQ(::read(*r.file, head, sizeof head), 4);
  EXPECT_EQ(std::string(head, 4), "JFIF");

  SchemeReply part = get(fileUri(cover), "bytes=0-3");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "JFIF");
  EXPECT_FALSE(part.file);
  EXPECT_FALSE(get(fileUri(books / "b1" / "audio" / "l1.wav")).file);
}

TEST_F(SchemeTest, FilePathsAreDecodedTwice) {
  atomicWrite(books / "b1" / "a b.wav", "spaced");
  atomicWrite(books / "b1" / "c%.wav", "percent");
  EXPECT_EQ(get("ov://file" + books.string() + "/b1/a%2520b.wav").body, "spaced");
  EXPECT_EQ(get("ov://file" + books.string() + "/b1/a%20b.wav").body, "spaced");
  // A second decoding that fails leaves the once-decoded path.
  EXPECT_EQ(get("ov://file" + books.string() + "/b1/c%25.wav").body, "percent");
}

TEST_F(SchemeTest, RangesAreAnswered) {
  atomicWrite(books / "b1" / "audio" / "r.wav", "0123456789");
  const std::string uri = fileUri(books / "b1" / "audio" / "r.wav");
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  };
  const std::vector<Case> cases = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: the whole file
      {"items=0-1", 200, "0123456789", ""},
      {"bytes=5-2", 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    SchemeReply r = get(uri, c.range);
    ASSERT_EQ(r.error, 0) << c.range;
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    const std::string* cr = r.header("Content-Range");
    EXPECT_EQ(cr ? *cr : "", c.contentRange) << c.range;
    EXPECT_EQ(*r.header("Content-Length"), std::to_string(c.body.size())) << c.range;
  }
}

// A 40 GB sparse cover (no disk taken): every request for it reads at most the cap.
TEST_F(SchemeTest, HugeFilesAreStreamedOrAnsweredInPart) {
  const fs::path cover = books / "b1" / "cover.jpg", edge = books / "b1" / "edge.wav";
  const std::uintmax_t huge = std::uintmax_t{40} << 30, cap = SchemeHandler::kMaxRangeBytes;
  const fs::path stream = books / "b1" / "long.m4b";
  const std::uintmax_t streamSize = std::uintmax_t{100} << 20;
  for (const auto& [path, size] : {std::pair{cover, huge}, std::pair{edge, cap}, std::pair{stream, streamSize}}) {
    atomicWrite(path, "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  }
  // A whole file past the cap (also one asked with several or broken ranges) is handed over
  // open with its real length, up to the streaming limit; past that, and for a long range, it
  // is answered in part; nothing is read whole.
  struct Case {
    fs::path file;
    std::optional<std::string> range;
    int status;
    bool streamed;
    std::uintmax_t first, length;
  };
  const std::vector<Case> cases = {
      {cover, std::nullopt, 206, false, 0, cap},  // past the streaming limit: in part
      {cover, "bytes=0-1,4-5", 206, false, 0, cap},
      {cover, "bytes=5-2", 206, false, 0, cap},
      {stream, std::nullopt, 200, true, 0, streamSize},
      {stream, "bytes=0-1,4-5", 200, true, 0, streamSize},
      {cover, "bytes=100-", 206, false, 100, cap},
      {cover, "bytes=-10", 206, false, huge - 10, 10},
      {edge, std::nullopt, 200, false, 0, cap},  // at the cap: still read whole
  };
  for (const Case& c : cases) {
    SchemeReply r = get(fileUri(c.file), c.range);
    const std::string what = c.file.filename().string() + " " + c.range.value_or("whole");
    ASSERT_EQ(r.error, 0) << what;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(bool(r.file), c.streamed) << what;
    EXPECT_EQ(r.body.size(), c.streamed ? 0 : c.length) << what;
    EXPECT_EQ(*r.header("Content-Length"), std::to_string(c.length)) << what;
    const std::string* cr = r.header("Content-Range");
    if (c.status == 206) {
      ASSERT_TRUE(cr) << what;
      EXPECT_EQ(*cr, "bytes " + std::to_string(c.first) + "-" + std::to_string(c.first + c.length - 1) + "/" +
                         std::to_string(fs::file_size(c.file)))
          << what;
    } else {
      EXPECT_FALSE(cr) << what;
    }
  }
}

// A FIFO in a book folder or the web folder is refused at once: opening it never waits for
// a writer.
TEST_F(SchemeTest, FifosAreNotServedAndNeverBlock) {
  ASSERT_EQ(::mkfifo((books / "b1" / "pipe.wav").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((web / "pipe.js").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", books / "b1" / "zero.wav");
  struct Case {
    std::string uri;
    int error;
  };
  const std::vector<Case> cases = {
      {fileUri(books / "b1" / "pipe.wav"), 404},
      {"ov://app/pipe.js", 404},
      {fileUri(books / "b1" / "zero.wav"), 403},  // a device lies outside every root
  };
  for (const Case& c : cases) {
    auto end = testing::runInChild([&] { return get(c.uri).error == c.error ? 0 : 1; }, 30);
    EXPECT_TRUE(end.passed()) << c.uri << (end.exited ? " answered wrongly" : " did not answer");
  }
}

// Whatever fails inside a request ends as a failed load, never as an exception in the main loop.
TEST_F(SchemeTest, FailuresInsideARequestAreAnsweredAsErrors) {
  const std::vector<std::function<std::vector<fs::path>()>> failingRoots = {
      []() -> std::vector<fs::path> { throw std::bad_alloc(); },
      []() -> std::vector<fs::path> { throw std::runtime_error("roots unavailable"); },
      []() -> std::vector<fs::path> { throw 7; },
  };
  for (const auto& roots : failingRoots) {
    SchemeHandler failing(web, roots);
    SchemeReply r;
    ASSERT_NO_THROW(r = failing.handle({fileUri(books / "b1" / "audio" / "l1.wav"), std::nullopt}));
    EXPECT_EQ(r.error, 404);
    EXPECT_EQ(failing.handle({"ov://app/index.html", std::nullopt}).error, 0);  // the page is still served
  }
}

TEST(SchemeMime, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.html", "text/html"}, {"a.js", "text/javascript"}, {"a.css", "text/css"}, {"a.svg", "image/svg+xml"},
      {"a.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"},     {"a.json", "application/json"},
      {"a.m4a", "audio/mp4"},  {"a.wav", "audio/wav"},       {"a", "application/octet-stream"},
      {"a.mp3", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(schemeMimeType(name), type) << name;
}

TEST(SchemeNavigation, OnlyAppPages) {
  EXPECT_TRUE(isAppPageUri("ov://app/index.html"));
  EXPECT_TRUE(isAppPageUri("ov://app"));
  for (const char* uri : {"ov://apps/index.html", "ov://file/etc/hosts", "https://example.org", "about:blank",
                          "data:text/html,x", "ov://app.evil/"})
    EXPECT_FALSE(isAppPageUri(uri)) << uri;
}

}  // namespace
}  // namespace ov::shell
