// The readable text of a 5 MB web page (an article among navigation, scripts, asides and
// comments), timed against `pandoc -f html -t plain` on the same page.
//
// usage: bench_library_readable [megabytes]   (default 5; needs pandoc on PATH)
#include <cstdio>
#include <fstream>
#include <string>

#include "bench_tools.h"
#include "library/readable_text.h"
#include "platform/files.h"

// Builds one synthetic page in memory and writes the same bytes to a temporary file. The
// in-process extraction reads the string while pandoc reads the file, so pandoc's figure also
// includes starting a process and file input and output.
int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 5.0;
  std::string page = "<!DOCTYPE html><html><head><title>Long Page</title>"
                     "<meta property=\"og:title\" content=\"A Very Long Article\"><script>var a = 1;</script>"
                     "</head><body><header><nav><a href=\"/\">Home</a> <a href=\"/a\">About</a></nav></header><main><article>";
  int n = 0;
  // The size is tested only before each section, so the page ends up to one section plus the
  // closing tags over the target. An argument that is not a number reads as 0 and gives a page
  // without sections.
  while (page.size() < megabytes * 1e6) {
    page += "<h2>Section " + std::to_string(++n) + "</h2>";
    for (int p = 0; p < 8; ++p)
      page += "<p>The ferry left the harbour at midnight &amp; its lamps swung over the black water, "
              "<em>nobody</em> aboard spoke of the storm&hellip;<br>until the engines stopped.</p>";
    page += "<figure><img src=\"x.jpg\"><figcaption>A photo</figcaption></figure><!-- ad slot -->"
            "<aside>Related stories you may like</aside><script>track(" + std::to_string(n) + ");</script>";
  }
  page += "</article></main><footer>Footer</footer></body></html>";
  ov::TempDir dir("readable-bench");
  const auto file = dir.path() / "page.html";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before pandoc opens it.
  std::ofstream(file) << page;
  size_t chars = 0;
  const double ours = ov::bench::bestSeconds(3, [&] { chars = ov::Scan::readable(page, std::chrono::minutes(5)).text.size(); });
  const double pandoc = ov::bench::bestCommandSeconds(3, "pandoc -f html -t plain '" + file.string() + "' -o /dev/null");
  // A ratio of 0.000 stands for a pandoc time that was not positive; otherwise 0.05 s against 1 s
  // prints 0.050.
  std::printf("readable: %.1f MB page, %zu bytes of text, studio %.3f s, pandoc -f html -t plain %.3f s, ratio %.3f "
              "(below 1 is faster)\n",
              double(page.size()) / 1e6, chars, ours, pandoc, pandoc > 0 ? ours / pandoc : 0.0);
  return 0;
}
