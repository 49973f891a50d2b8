// Cloned-voice narration in the real window: with the two voice model files installed in
// the engines folder (tiny random-weight models) and a voice in "My Voices", a line
// narrated from the page with that voice reaches the cloned-voice worker and becomes a take.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "audio/busy.h"
#include "engines/worker_launch.h"
#include "library/store.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "page_script.h"
#include "studio_app.h"
#include "studio_ops.h"
#include "page_paths.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A version 1.0 .npy file of one flat array.
template <typename T>
void writeNpy(const fs::path& path, const char* descr, const std::vector<T>& values, const std::string& shape) {
  std::string header = "{'descr': '" + std::string(descr) + "', 'fortran_order': False, 'shape': " + shape + ", }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::ofstream f(path, std::ios::binary);
  f.write("\x93NUMPY\x01\x00", 8);
  const uint16_t len = static_cast<uint16_t>(header.size());
  f.put(static_cast<char>(len & 0xff));
  f.put(static_cast<char>(len >> 8));
  f << header;
  f.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
}

// A voice folder with the five arrays the voice worker reads.
void writeVoice(const fs::path& dir) {
  fs::create_directories(dir);
  std::vector<float> speaker(16), embedding(192), feat(6 * 80);
  for (size_t i = 0; i < speaker.size(); ++i) speaker[i] = 0.2f - 0.03f * static_cast<float>(i);
  for (size_t i = 0; i < embedding.size(); ++i) embedding[i] = static_cast<float>(i % 5) * 0.1f;
  for (size_t i = 0; i < feat.size(); ++i) feat[i] = -0.2f * static_cast<float>(i % 9);
  writeNpy(dir / "speaker_emb.npy", "<f4", speaker, "(16,)");
  writeNpy(dir / "cond_prompt_speech_tokens.npy", "<i4", std::vector<int32_t>{4, 8, 15, 16, 23, 42, 7, 9}, "(8,)");
  writeNpy(dir / "embedding.npy", "<f4", embedding, "(192,)");
  writeNpy(dir / "prompt_token.npy", "<i4", std::vector<int32_t>{3, 9, 27}, "(3,)");
  writeNpy(dir / "prompt_feat.npy", "<f4", feat, "(6, 80)");
}

TEST(VoiceWindowTest, ALineNarratedWithAClonedVoiceBecomesATake) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  TempDir dir{"shell-voice"};
  Busy::setPlatformForTesting([](const std::string&) { return std::make_unique<Busy::Activity>(); });
  Store::setTest(dir.path() / "store");
  Install::setPrefix(fs::path(OV_STAGE_DIR));
  ::setenv("OV_ENGINES_DIR", (dir.path() / "engines").c_str(), 1);
  ::setenv("OV_TEST", "1", 1);
  ::unsetenv("OV_VOICE_BIN");

  // The two model files as the engine download leaves them, and a manifest that knows
  // their sizes; the rest of the resources are the staged ones.
  const fs::path engines = dir.path() / "engines";
  fs::create_directories(engines);
  const std::string tool = OV_TINY_VOICE_TOOL;
  ASSERT_EQ(std::system((tool + " --file t3_serve --out '" + (engines / "voice-t3.gguf").string() + "' --seed 3").c_str()), 0);
  ASSERT_EQ(std::system((tool + " --file s3gen --out '" + (engines / "voice-s3.gguf").string() + "' --seed 4").c_str()), 0);
  const fs::path staged = fs::path(OV_STAGE_DIR) / "share" / "orvane-studio";
  const fs::path resources = dir.path() / "resources";
  fs::create_directories(resources / "web");
  for (const auto& entry : fs::directory_iterator(staged))
    if (entry.path().filename() != "web") fs::create_symlink(entry.path(), resources / entry.path().filename());
  Json manifest{{"voice-t3", {{"group", "voice"}, {"file", "voice-t3.gguf"},
                              {"bytes", fs::file_size(engines / "voice-t3.gguf")}}},
                {"voice-s3", {{"group", "voice"}, {"file", "voice-s3.gguf"},
                              {"bytes", fs::file_size(engines / "voice-s3.gguf")}}}};
  std::ofstream(resources / "web" / "engines.json") << manifest.dump();
  Store::setResources(resources);
  resetEnginesForTesting();
  writeVoice(Store::myVoices() / "Mira");

  const fs::path manuscript = dir.path() / "docs" / "The Lantern.md";
  fs::create_directories(manuscript.parent_path());
  std::ofstream(manuscript) << "# The Lantern\n\nThe night was long and quiet.\n";

  auto app = startStudio(dir.path(), nullptr);
  ASSERT_TRUE(app) << "the page never sent ready";
  WebKitWebView* web = app->webView();
  auto check = [&](const std::string& script) { return waitForTrue(web, script, 300s); };

  noteSourceFile(manuscript.string());  // the manuscript the person chose
  runScript(web, "await window.OVApp.importPath(" + Json(manuscript.string()).dump() + "); return 1;");
  ASSERT_TRUE(check("return !document.querySelector('[data-testid=book-view]').hidden;"));
  const auto books = Store::listBooks().books;
  ASSERT_EQ(books.size(), 1u);
  const std::string bookId = books[0]["id"].get<std::string>();

  // The line's job as the page makes it, with the cloned voice chosen.
  const Json job{{"id", bookId + "/c1l1"}, {"engine", "fast"}, {"voice", "u:Mira"}, {"lang", "en"},
                 {"text", "Hello there, how are you?"}, {"book", bookId}, {"file", "c1l1.wav"}};
  const Json args{{"jobs", Json::array({job})}};
  // Sent as the page sends it: only the word of a request the page waits for moves a line.
  runScript(web, "(await import('./narration_requests.js')).sendRequest(" + Json(job["id"]).dump() +
                     ", {was: 'new', lang: 'en'}); return 1;");
  const std::string queued =
      runScript(web, "return await window.webkit.messageHandlers.ot.postMessage({op: 'synth', args: " +
                         Json(args.dump()).dump() + "});")
          .value_or("");
  EXPECT_NE(queued.find("ok\\\":true"), std::string::npos) << queued;
  ASSERT_TRUE(check("return document.querySelector('[data-testid=line-status-c1l1]')?.closest('li')?.dataset.status"
                    " === 'done';"))
      << runScript(web, "return document.querySelector('[data-testid=book-lines]').innerText;").value_or("");

  const fs::path take = Store::bookDir(bookId, false) / "audio" / "c1l1.wav";
  ASSERT_TRUE(fs::exists(take));
  std::ifstream f(take, std::ios::binary);
  std::vector<unsigned char> head(44);
  f.read(reinterpret_cast<char*>(head.data()), 44);
  EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "RIFF");
  const uint32_t rate = head[24] | head[25] << 8 | head[26] << 16 | static_cast<uint32_t>(head[27]) << 24;
  const uint32_t bytes = head[40] | head[41] << 8 | head[42] << 16 | static_cast<uint32_t>(head[43]) << 24;
  EXPECT_EQ(rate, 24000u);
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(fs::file_size(take), 44u + bytes);

  app.reset();
  Install::setPrefix(std::nullopt);
  Store::setTest(std::nullopt);
  Store::setResources(std::nullopt);
  resetEnginesForTesting();
  Busy::setPlatformForTesting({});
}

}  // namespace
}  // namespace ov::shell
