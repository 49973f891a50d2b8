// FIFOs planted in the library (a book's document, a voice's description, a take) in the real
// window: it starts, lists the books and voices, opens and plays the others, and a FIFO
// played from the page is refused at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "book_window.h"

namespace ov::shell::test {
namespace {

TEST(FifoWindow, FifosInTheLibraryLeaveTheWindowAnsweringAndListing) {
  BookWindow w("fifo-window");
  fs::create_directories(Store::bookDir("piped"));
  ASSERT_EQ(::mkfifo((Store::bookDir("piped") / "project.json").c_str(), 0644), 0);
  const fs::path voice = Store::myVoices() / "Piped voice";
  fs::create_directories(voice);
  std::ofstream(voice / "speaker_emb.npy") << "x";
  ASSERT_EQ(::mkfifo((voice / "voice.json").c_str(), 0644), 0);
  const fs::path take = Store::bookDir("b1") / "audio" / "pipe.wav";
  ASSERT_EQ(::mkfifo(take.c_str(), 0644), 0);

  // The library lists b1 (openBook waits for its card), and the book it cannot read as damaged,
  // with the reason, without reading it.
  ASSERT_TRUE(w.openBook());
  EXPECT_EQ(w.value("!!document.querySelector('[data-testid=book-damaged-piped]')"), "true");
  auto play = [&](const fs::path& file) {
    return runScript(w.web, "return await window.webkit.messageHandlers.ot.postMessage({op: 'play', args: "
                            "JSON.stringify({path: " + Json(file.string()).dump() + "})});")
        .value_or("");
  };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(play(take), R"("{\"ok\":false}")");
  EXPECT_EQ(play(Store::bookDir("b1") / "audio" / "c1l1.wav"), R"("{\"ok\":true}")");
  const std::string voices = runScript(w.web, "return await window.webkit.messageHandlers.ot.postMessage({op: 'voiceList', "
                                              "args: '{}'});")
                                 .value_or("");
  EXPECT_NE(voices.find("Piped voice"), std::string::npos) << voices;
  w.shot("fifo-window");
}

}  // namespace
}  // namespace ov::shell::test
