// Listing and opening a library that holds one very long book (by default about 178 MB with
// 2.4 million lines, the size of a long novel cut into short lines) beside 30 small ones:
// the time and the peak memory above rest of the first listing (no card summaries yet), of a
// listing after it, of storing the long book again and making its summary, of a listing after
// that, and of opening it (its summary vouching for the document read, then with none kept). Each runs
// in a child of its own, its peak mark reset first, so one does not hide another.
//
// usage: bench_library_listing [lines]   (default 2400000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "child_measure.h"
#include "library/store.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

// A book document as the page stores it: chapters of 2000 lines, each line with its id, text
// and state.
std::string bookText(const std::string& id, size_t lines) {
  std::string out = R"({"version":1,"id":")" + id + R"(","title":"The Long Book","author":"A. Writer",)" +
                    R"("source":"/home/me/long.txt","sid":0,"lang":"en","chapters":[)";
  const size_t perChapter = 2000;
  for (size_t c = 0; c * perChapter < lines; ++c) {
    if (c) out += ',';
    out += R"({"id":"c)" + std::to_string(c + 1) + R"(","title":"Chapter )" + std::to_string(c + 1) +
           R"(","lang":"en","lines":[)";
    for (size_t l = c * perChapter; l < std::min(lines, (c + 1) * perChapter); ++l) {
      if (l != c * perChapter) out += ',';
      out += R"({"id":"l)" + std::to_string(l) + R"(","text":"It was a long night in the rain.","status":"new"})";
    }
    out += "]}";
  }
  out += R"(],"updated":1700000000000,"language":"en","stats":{"lines":)" + std::to_string(lines) +
         R"(,"done":0,"chapters":)" + std::to_string((lines + perChapter - 1) / perChapter) + "}}";
  return out;
}

// Runs one step in a child; prints its peak above rest and its time.
bool measure(const std::string& what, const std::function<std::string()>& run) {
  return ov::bench::measureInChild(run, [&](const ov::bench::StepFigures& f) {
    char line[1024];
    std::snprintf(line, sizeof line, "%-40s peak +%7.1f MB, %7.3f s  (%s)\n", what.c_str(), f.peakAboveRest, f.seconds,
                  f.answer.substr(0, 100).c_str());
    return std::string(line);
  });
}

std::string listed() {
  const auto list = ov::Store::listBooks();
  size_t damaged = 0;
  for (const auto& b : list.books) damaged += b.contains("damaged");
  return std::to_string(list.books.size()) + " cards, " + std::to_string(damaged) + " damaged";
}

}  // namespace

int main(int argc, char** argv) {
  const size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2400000;
  ov::TempDir dir("listing-bench");
  ov::Store::setTest(dir.path() / "store");
  std::string big = bookText("long", lines);
  std::printf("one book of %zu lines, %.1f MB, and 30 small ones\n", lines, double(big.size()) / 1e6);
  if (!ov::Store::saveBook("long", big)) return 1;
  for (int i = 0; i < 30; ++i) {
    const std::string id = "small" + std::to_string(i);
    if (!ov::Store::saveBook(id, bookText(id, 40))) return 1;
  }
  // What saveBook may have left beside the books is taken away: the first listing finds none.
  for (const auto& e : fs::directory_iterator(ov::Store::books())) fs::remove(e.path() / ".summary.json");

  bool ok = measure("first listing", listed);
  ok = measure("next listing", listed) && ok;
  ok = measure("storing the long book (checked and summed up as it is stored)",
               [&big] { return ov::Store::saveBook("long", big) ? std::string("stored") : std::string("refused"); }) &&
       ok;
  ok = measure("listing after it was stored", listed) && ok;
  big.clear();
  big.shrink_to_fit();
  ok = measure("opening the long book (bookLoad)",
               [] {
                 auto text = ov::Store::loadBook("long");
                 return text ? std::to_string(text->size()) + " bytes" : "damaged: " + ov::Store::bookDamage("long");
               }) &&
       ok;
  fs::remove(ov::Store::books() / "long" / ".summary.json");
  ok = measure("opening it with no summary kept",
               [] {
                 auto text = ov::Store::loadBook("long");
                 return text ? std::to_string(text->size()) + " bytes" : "damaged: " + ov::Store::bookDamage("long");
               }) &&
       ok;
  ov::Store::setTest(std::nullopt);
  return ok ? 0 : 1;
}
