#pragma once
// The built-in self test ("--selftest"): the whole studio end to end without a window or a
// user. Fifteen stages run in order on the main thread, each printing "  ok   " or "  FAIL "
// lines; the run waits for the services by running the main loop in short slices.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace ov {
class Engines;
}

namespace ov::shell {

namespace fs = std::filesystem;

// Runs every stage and gives the exit status: the number of failed checks, at most 255 so
// that no count wraps to a status of 0; 1 at the early stop.
int selfTest();

class SelfTest {
 public:
  struct TestLine {
    std::string lang;
    std::string text;
    std::string voice;  // voice folder path, may be empty
  };

  // scratchParent: where the scratch folder is made (the system temporary folder).
  SelfTest(std::ostream& out, const fs::path& scratchParent);
  ~SelfTest();

  // The whole run; the number of failed checks, or 1 at the early stop.
  int64_t run();

  // ---- The frame, open to tests ----
  void print(const std::string& line);
  void check(bool passed, const std::string& message);
  void skip(const std::string& what);
  // Lets the main loop run for one slice.
  void pump(double seconds);
  // A limit of the run in seconds, times the test-only scale OV_SELFTEST_WAIT_SCALE.
  double limit(double seconds) const { return seconds * waitScale_; }
  // The first final event of kind on the studio list (which is then emptied), or nothing
  // after 600 s.
  std::optional<Json> wait(const std::string& kind);
  // One text-worker request; nothing when the engine is missing (skip line) or no answer came.
  std::optional<Json> textRun(Json job, const std::string& engineId, double timeout);

  // "ovab-selftest-" + seconds since 1970, made new: a name another run took first gets
  // "-2", "-3", ... so two runs never share a folder.
  static fs::path makeScratchFolder(const fs::path& parent, int64_t seconds);
  // OV_SELFTEST_WAIT_SCALE when it is a positive number, else 1.
  static double waitScaleFromEnvironment();
  // The book text of the project stage, with its paths escaped as JSON strings.
  static std::string projectBookText(const fs::path& bookDir, const fs::path& music);
  // The summary's exit status: failures capped at 255.
  static int exitStatus(int64_t failures);

  int64_t failures() const { return failures_; }
  const fs::path& scratch() const { return T_; }
  std::vector<Json>& studioList() { return studio_; }
  std::vector<Json>& textList() { return text_; }
  void setTextEngines(std::unique_ptr<Engines> engines);

 private:
  // Stages 1 to 5.
  void readManuscript();
  void downloadEngines();
  void countBuiltinVoices();
  bool narrate();  // false at the early stop
  void runTextTools();
  // Stages 6 to 15.
  Json bookJob() const;
  void previewChapter(const Json& job);
  void exportBooks(const Json& job);
  void exportChapters(const Json& job);
  void makeVideos();
  void makeSounds();
  void mixAmbience(const Json& job);
  void sendToPhone();
  void makeEpub(const Json& job);
  void saveAndOpenProject();
  void timeBackdrops();

  // The scratch library in place of the user's while it lives; the earlier root after.
  class ScratchLibrary {
   public:
    explicit ScratchLibrary(const fs::path& root);
    ~ScratchLibrary();
    ScratchLibrary(const ScratchLibrary&) = delete;
    ScratchLibrary& operator=(const ScratchLibrary&) = delete;

   private:
    std::optional<fs::path> saved_;
  };

  double secondsSince(std::chrono::steady_clock::time_point start) const;
  static std::string ms(std::chrono::steady_clock::time_point start);
  std::unique_ptr<Engines> newEngines() const;

  std::ostream& out_;
  fs::path scratchParent_;
  int64_t failures_ = 0;
  fs::path T_;
  double waitScale_ = 1;
  std::vector<TestLine> lines_;
  std::vector<Json> voices_;  // the voice list of stage 3
  // The four event lists, touched on the main thread only.
  std::vector<Json> narration_, text_, studio_, video_;
  std::unique_ptr<Engines> downloads_;     // stage 2's manager, left alive
  std::string downloadState_;              // stage 2: the last state reported
  int downloadRetries_ = 0;                // stage 2: retries reported
  std::unique_ptr<Engines> textEngines_;   // stage 5's manager, used by textRun
};

}  // namespace ov::shell
