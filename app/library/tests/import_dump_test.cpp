/*
 * Checks what runImportDump writes to a stream for a path: a file it can read becomes one compact
 * JSON object, and one it can't read becomes a fixed error object, with exit code 0 for both.
 * Files are made in a temporary folder per test. Inputs that might block or never end are run in a
 * child process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "import_dump.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/tests/in_child.h"
#include "test_files.h"

namespace ov {
namespace {

TEST(ImportDump, PrintsTheReadingAsCompactJson) {
  TempDir dir("dump", OV_BINARY_DIR);
  testing::writeBytes(dir.path() / "a book.md", "# One\nsee [here](http://x/y) and/or there\n");
  std::ostringstream out;
  EXPECT_EQ(runImportDump((dir.path() / "a book.md").string(), out), 0);
  std::string text = out.str();
  EXPECT_EQ(text.back(), '}');
  // A slash must come out bare: the "and/or" in the text would otherwise print as "and\/or", which
  // parses the same and so needs this check on the raw output.
  EXPECT_EQ(text.find("\\/"), std::string::npos);
  EXPECT_EQ(Json::parse(text), Json::parse(R"({"title":"a book","author":"",
      "chapters":[{"title":"","text":"# One\nsee here and/or there\n"}]})"));
}

TEST(ImportDump, UnreadableFilesPrintAnErrorAndExitZero) {
  TempDir dir("dump", OV_BINARY_DIR);
  testing::writeBytes(dir.path() / "bad.docx", "not a zip");
  // Only bad.docx exists here; the other two paths were never written.
  for (fs::path p : {dir.path() / "missing.txt", dir.path() / "bad.docx", dir.path() / "scan.png"}) {
    std::ostringstream out;
    EXPECT_EQ(runImportDump(p.string(), out), 0);
    EXPECT_EQ(out.str(), R"({"error":"unreadable"})") << p;
  }
}

// A FIFO, a device and a link to one print the usual error at once instead of hanging or
// reading without end.
TEST(ImportDump, FifosAndDevicesPrintTheErrorAtOnce) {
  TempDir dir("dump", OV_BINARY_DIR);
  const fs::path fifo = dir.path() / "pipe.txt", zero = dir.path() / "zero.docx";
  // No writer ever opens this pipe, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  for (const fs::path& p : {fifo, zero, fs::path("/dev/zero")}) {
    auto end = testing::runInChild(
        [&] {
          std::ostringstream out;
          return runImportDump(p.string(), out) == 0 && out.str() == R"({"error":"unreadable"})" ? 0 : 1;
        },
        30, 512u << 20);
    EXPECT_TRUE(end.passed()) << p << (end.exited ? " printed something else" : " did not answer");
  }
}

TEST(ImportDump, RelativePathsFromTheCurrentFolder) {
  TempDir dir("dump", OV_BINARY_DIR);
  testing::writeBytes(dir.path() / "rel.txt", "hello");
  auto saved = fs::current_path();
  // The current folder belongs to the whole process, so it is put back before the result is
  // checked.
  fs::current_path(dir.path());
  std::ostringstream out;
  runImportDump("rel.txt", out);
  fs::current_path(saved);
  EXPECT_EQ(Json::parse(out.str())["chapters"][0]["text"], "hello");
}

}  // namespace
}  // namespace ov
