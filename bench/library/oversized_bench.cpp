// Oversized files the studio reads whole, each a sparse 3 GiB file (no disk taken): what each
// read costs in memory and time before it is refused. Every kind runs in a child of its own;
// its peak resident memory is measured from the moment the child is at rest (the peak mark
// is reset first), so one kind's reading does not hide another's. The goal is a peak at most
// 300 MB above rest and an answer within 5 s.
//
// usage: bench_library_oversized [GiB]   (default 3)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "child_measure.h"
#include "library/manuscript.h"
#include "library/store.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

void sparse(const fs::path& file, std::uintmax_t bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file).put('{');
  fs::resize_file(file, bytes);
}

struct Kind {
  std::string what;
  std::function<std::string()> run;  // what the studio answered, in a few words
};

// Runs one kind in a child; prints its rest, its peak above rest and its time.
bool measure(const Kind& k) {
  const auto run = [&]() -> std::string {
    try {
      return k.run();
    } catch (const std::exception& e) {
      return std::string("refused: ") + e.what();
    }
  };
  return ov::bench::measureInChild(run, [&](const ov::bench::StepFigures& f) {
    char line[1024];
    std::snprintf(line, sizeof line, "%-44s rest %6.1f MB, peak +%6.1f MB, %6.3f s  (%s)%s\n", k.what.c_str(), f.rest,
                  f.peakAboveRest, f.seconds, f.answer.substr(0, 120).c_str(),
                  f.peakAboveRest <= 300 && f.seconds <= 5 ? "" : "  OVER");
    return std::string(line);
  });
}

std::string refusalOf(const fs::path& file) {
  try {
    ov::Manuscript::read(file);
    return "read";
  } catch (const std::exception& e) {
    return std::string("refused: ") + e.what();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uintmax_t gib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 3;
  const std::uintmax_t size = gib << 30;
  ov::TempDir dir("oversized-bench");
  ov::Store::setTest(dir.path() / "store");
  sparse(ov::Store::myVoices() / "huge-1" / "voice.json", size);
  sparse(ov::Store::myVoices() / "huge-1" / "speaker_emb.npy", 16);
  sparse(ov::Store::books() / "hugebook" / "project.json", size);
  for (const char* ext : {"pdf", "epub", "jpg", "docx", "txt"}) sparse(dir.path() / (std::string("manuscript.") + ext), size);

  std::printf("sparse files of %ju GiB\n", gib);
  const std::vector<Kind> kinds = {
      {"voice.json: the voice list",
       [] { return std::to_string(ov::Store::listVoices().size()) + " voices listed"; }},
      {"voice.json: a rename's read",
       [] { return "damaged: " + ov::Store::readVoiceMeta(ov::Store::myVoices() / "huge-1").damage; }},
      {"project.json: the book list",
       [] { return ov::Store::listBooks().books.at(0).dump(); }},
      {"project.json: open (bookLoad)",
       [] { return ov::Store::loadBook("hugebook") ? "opened" : "damaged: " + ov::Store::bookDamage("hugebook"); }},
      {"project.json: save's owner check (bookSave)",
       [] { return ov::Store::saveBook("huge book", "{}") ? "stored" : "refused"; }},
  };
  bool ok = true;
  for (const Kind& k : kinds) ok = measure(k) && ok;
  for (const char* ext : {"pdf", "epub", "jpg", "docx", "txt"}) {
    const fs::path file = dir.path() / (std::string("manuscript.") + ext);
    ok = measure({std::string("manuscript .") + ext + ": import", [file] { return refusalOf(file); }}) && ok;
  }
  ov::Store::setTest(std::nullopt);
  return ok ? 0 : 1;
}
