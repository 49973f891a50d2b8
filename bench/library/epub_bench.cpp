// A 200-chapter EPUB (made by pandoc from generated Markdown) read into chapters, timed
// against `pandoc -f epub -t plain` on the same book.
//
// usage: bench_library_epub [chapters]   (default 200; needs pandoc on PATH)
#include <cstdio>
#include <fstream>
#include <string>

#include "bench_tools.h"
#include "library/epub_reader.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  const int chapters = argc > 1 ? std::atoi(argv[1]) : 200;
  ov::TempDir dir("epub-bench");
  const auto md = dir.path() / "book.md";
  const auto book = dir.path() / "book.epub";
  {
    std::ofstream out(md);
    out << "---\ntitle: A Long Book\nauthor: Bench Writer\n---\n\n";
    for (int c = 1; c <= chapters; ++c) {
      out << "# Chapter " << c << "\n\n";
      for (int p = 0; p < 30; ++p)
        out << "The keeper of chapter " << c << " wrote paragraph " << p
            << " about the harbour, the ships that came in at dusk and the long road home. "
               "Each line is plain text, long enough to look like a real page of prose.\n\n";
    }
  }
  if (std::system(("pandoc '" + md.string() + "' -t epub3 -o '" + book.string() + "'").c_str()) != 0) {
    std::fprintf(stderr, "pandoc failed\n");
    return 1;
  }
  size_t found = 0;
  const double ours = ov::bench::bestSeconds(5, [&] { found = ov::Manuscript::epub(book, "book")["chapters"].size(); });
  const double pandoc = ov::bench::bestCommandSeconds(3, "pandoc -f epub -t plain '" + book.string() + "' -o /dev/null");
  std::printf("epub: %d chapters (%zu read), studio %.3f s, pandoc -f epub -t plain %.3f s, ratio %.3f (below 1 is faster)\n",
              chapters, found, ours, pandoc, pandoc > 0 ? ours / pandoc : 0.0);
  return 0;
}
