#include <gtest/gtest.h>

#include <sstream>

#include "import_dump.h"
#include "platform/files.h"
#include "platform/json.h"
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
  EXPECT_EQ(text.find("\\/"), std::string::npos);
  EXPECT_EQ(Json::parse(text), Json::parse(R"({"title":"a book","author":"",
      "chapters":[{"title":"","text":"# One\nsee here and/or there\n"}]})"));
}

TEST(ImportDump, UnreadableFilesPrintAnErrorAndExitZero) {
  TempDir dir("dump", OV_BINARY_DIR);
  testing::writeBytes(dir.path() / "bad.docx", "not a zip");
  for (fs::path p : {dir.path() / "missing.txt", dir.path() / "bad.docx", dir.path() / "scan.png"}) {
    std::ostringstream out;
    EXPECT_EQ(runImportDump(p.string(), out), 0);
    EXPECT_EQ(out.str(), R"({"error":"unreadable"})") << p;
  }
}

TEST(ImportDump, RelativePathsFromTheCurrentFolder) {
  TempDir dir("dump", OV_BINARY_DIR);
  testing::writeBytes(dir.path() / "rel.txt", "hello");
  auto saved = fs::current_path();
  fs::current_path(dir.path());
  std::ostringstream out;
  runImportDump("rel.txt", out);
  fs::current_path(saved);
  EXPECT_EQ(Json::parse(out.str())["chapters"][0]["text"], "hello");
}

}  // namespace
}  // namespace ov
