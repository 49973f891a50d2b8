// What the readers hold for hostile input, measured: each check runs in a child whose address
// space is limited to what it inherits plus a margin far below what a copy per reference or a
// table per character would take. (AddressSanitizer rules the limit out: these run in the
// plain build.)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "document_readers.h"
#include "manuscript.h"
#include "platform/tests/in_child.h"
#include "test_files.h"

namespace ov {
namespace {

constexpr std::uint64_t kMargin = 256u << 20;

TEST(MemoryBounds, HostileInputStaysWithinAFewTimesItsSize) {
  // The inputs are made before the fork, so the limit counts only what reading them takes.
  const std::string shared = testing::sharedDataArchive(), overlapping = testing::overlappingArchive();
  const size_t linkCount = (32u << 20) / 7;
  std::string links;
  for (size_t i = 0; i < linkCount; ++i) links += "[a](b) ";  // one 32 MB line
  std::string headings;
  while (headings.size() < (40u << 20)) headings += "## S\n### N\n";
  struct Case {
    const char* what;
    std::function<bool()> check;
  };
  const std::vector<Case> cases = {
      {"a web archive listing its page 2000 times (2 GB copied per reference)",
       [&] { return !readWebArchive(shared).body.text.empty(); }},
      {"a web archive of overlapping objects (2 GB)",
       [&] {
         try {
           readWebArchive(overlapping);
         } catch (const DocumentError&) {
           return true;
         }
         return false;
       }},
      {"Markdown links on one 32 MB line (512 MB of tables)",
       [&] { return Manuscript::markdown(links).size() == 2 * linkCount; }},
      {"Markdown of seven million headings, its title found (a copy of each would be 400 MB)",
       [&] { return Manuscript::readMarkdown(headings).shownTitle == "S"; }},
  };
  for (const Case& c : cases) {
    auto end = testing::runInChild([&] { return c.check() ? 0 : 1; }, 120, kMargin);
    EXPECT_TRUE(end.passed()) << c.what << (end.exited ? ": exit " : ": signal ") << end.code;
  }
}

}  // namespace
}  // namespace ov
