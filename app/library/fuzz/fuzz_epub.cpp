// libFuzzer target: the EPUB reader. A zip archive is read as the book; any other input is
// split at "\n--\n" into a package document and its spine documents, packed as a book, so
// the fuzzer reaches the package parsing and the chapters instead of zip checksums.
#include <string>
#include <utility>
#include <vector>

#include "attributed_text.h"
#include "audio/audio_err.h"
#include "epub_reader.h"
#include "platform/json.h"
#include "zip_wrap.h"

namespace {

void read(const std::string& bytes) {
  try {
    ov::Json book = ov::Manuscript::epubFromBytes(bytes, "Fallback");
    (void)ov::toJson(book);
  } catch (const ov::DocumentError&) {
  } catch (const ov::AudioErr&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.substr(0, 2) == "PK") {
    read(std::string(in));
    return 0;
  }
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t sep = in.find("\n--\n", start);
    parts.push_back(in.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 4;
  }
  static const std::string container =
      R"(<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>)";
  std::vector<std::string> names;
  for (size_t i = 1; i < parts.size(); ++i) names.push_back("OEBPS/c" + std::to_string(i) + ".xhtml");
  std::vector<std::pair<std::string, std::string_view>> members = {{"META-INF/container.xml", container},
                                                                    {"OEBPS/content.opf", parts[0]}};
  for (size_t i = 1; i < parts.size(); ++i) members.emplace_back(names[i - 1], parts[i]);
  read(ov::fuzz::zipWithMembers(members));
  return 0;
}
