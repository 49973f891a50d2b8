// "--selftest" of the staged program, end to end: a scratch install prefix (the staged
// program with a manifest of tiny engine files and a folder of built-in voices, which the
// studio does not ship), a scratch library, engines folder and XDG folders, the voice engines
// downloaded from a loopback server, the text engines installed beforehand, ready-made takes
// for the two test lines and the phone share on the loopback address.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "local_http_server.h"
#include "platform/files.h"
#include "platform/json.h"

namespace {

namespace fs = std::filesystem;

// Stages that can pass only once work from another branch is merged: their FAIL line is
// expected for now (a check message prefix each). Empty it once they pass.
const std::vector<std::string> kExpectedToFailUntilMerged = {};

const fs::path kStage = OV_STAGE_DIR;
const fs::path kSource = OV_SOURCE_DIR;
const fs::path kBuild = OV_BINARY_DIR;

int sh(const std::string& command) {
  const int st = std::system(command.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string q(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Outcome {
  int status = -1;
  std::vector<std::string> lines;
  std::string text;
};

Outcome run(const std::string& command) {
  Outcome r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.text.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::istringstream in(r.text);
  for (std::string line; std::getline(in, line);) r.lines.push_back(line);
  return r;
}

// The maker's built-in voices are not part of the studio: twenty voice folders stand in.
void writeBuiltinVoices(const fs::path& root, int count) {
  const char* names[] = {"nerida", "amal",  "tessaly", "brann", "corin",  "dalia", "eamon",
                         "farah",  "galen", "hiba",    "idris", "jora",   "kasim", "lumen",
                         "maren",  "noor",  "oriel",   "pax",   "quill",  "rania"};
  for (int i = 0; i < count; ++i) {
    const std::string lang = (i % 4 == 1) ? "ar" : "en";
    write(root / names[i] / "voice.json",
          ov::Json{{"name", names[i]}, {"lang", lang}, {"gender", i % 2 ? "f" : "m"}}.dump());
  }
}

class SelfTestProgram : public ::testing::Test {
 protected:
  // The scratch prefix: the program itself (its own path decides where its resources are),
  // the staged libraries and workers, the page with the given manifest and the voices.
  fs::path makePrefix(const fs::path& manifest, int voices) {
    const fs::path prefix = dir.path() / "prefix";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "lib");
    std::error_code ec;
    fs::create_hard_link(kStage / "bin" / "orvane-studio", prefix / "bin" / "orvane-studio", ec);
    if (ec) fs::copy_file(kStage / "bin" / "orvane-studio", prefix / "bin" / "orvane-studio");
    fs::create_directory_symlink(kStage / "lib" / "orvane-studio", prefix / "lib" / "orvane-studio");
    fs::create_directory_symlink(kStage / "libexec", prefix / "libexec");
    const fs::path share = prefix / "share" / "orvane-studio";
    fs::create_directories(share / "web");
    for (const auto& e : fs::directory_iterator(kStage / "share" / "orvane-studio" / "web"))
      if (e.path().filename() != "engines.json") fs::create_symlink(e.path(), share / "web" / e.path().filename());
    fs::copy_file(manifest, share / "web" / "engines.json");
    writeBuiltinVoices(share / "voices", voices);
    return prefix;
  }

  // Two short spoken takes for the test lines, as the narration would leave them.
  fs::path makeLines() {
    const fs::path lines = dir.path() / "lines";
    fs::create_directories(lines);
    EXPECT_EQ(sh("espeak-ng -s 240 -w " + q(lines / "line0.wav") +
                 " 'The lighthouse keeper climbed the stairs one last time.'"),
              0);
    EXPECT_EQ(sh("espeak-ng -v ar -s 240 -w " + q(lines / "line1.wav") + " 'صعد حارس المنارة الدرج للمرة الأخيرة.'"), 0);
    return lines;
  }

  // The text worker with two threads: the machine's full count, on a machine the tests
  // share with others, leaves the tiny models waiting for their threads.
  fs::path textWorker() {
    const fs::path wrapper = dir.path() / "ovtext-2";
    write(wrapper, "#!/bin/sh\nn=\nfor a; do shift; if [ -n \"$n\" ]; then a=2; n=; fi;"
                   " [ \"$a\" = --threads ] && n=1; set -- \"$@\" \"$a\"; done\nexec " +
                       q(kStage / "libexec" / "orvane-studio" / "ovtext") + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper;
  }

  std::string environment(const fs::path& engines) {
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    return "env -u OV_VOICE_BIN -u OV_ENGINE_TEST -u OV_SELFTEST_LINES"
           " OV_STORE=" + q(dir.path() / "store") + " OV_ENGINES_DIR=" + q(engines) + " TMPDIR=" + q(tmp) +
           " XDG_DATA_HOME=" + q(dir.path() / "xdg-data") + " XDG_CONFIG_HOME=" + q(dir.path() / "xdg-config") +
           " XDG_CACHE_HOME=" + q(dir.path() / "xdg-cache") + " OV_TEXT_BIN=" + q(textWorker()) +
           " OV_SHARE_HOST=127.0.0.1 OV_SELFTEST_WAIT_SCALE=0.25 ";
  }

  ov::TempDir dir{"selftest-program"};
};

TEST_F(SelfTestProgram, EveryStagePassesWithTheTinyEngines) {
  // The engine files: tiny voice models, a voice pack, a Whisper model, a llama model for
  // translation and one that writes a dialogue, and a diacritizer that marks "kan".
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  const std::string voiceTool = q(OV_TINY_VOICE_TOOL);
  ASSERT_EQ(sh(voiceTool + " --file t3_serve --out " + q(models / "voice-t3.gguf") + " --seed 3"), 0);
  ASSERT_EQ(sh(voiceTool + " --file s3gen --out " + q(models / "voice-s3.gguf") + " --seed 4"), 0);
  ASSERT_EQ(sh(q(OV_TINY_LLAMA_TOOL) + " " + q(models / "write.gguf") + " --dialogue"), 0);
  // Token ids 24, 10 and 27 are the kaf, alef and nun: fatha, nothing, fatha.
  ASSERT_EQ(sh("/usr/bin/python3 " + q(kSource / "tools" / "make_tiny_catt_model.py") + " " + q(models / "tashkeel") +
               " --classes 24=13,10=3,27=13"),
            0);
  const fs::path text = kBuild / "testdata" / "text";
  const fs::path published = dir.path() / "published";
  ASSERT_EQ(sh("/usr/bin/python3 " + q(kSource / "tools" / "engine-manifest") + " --out " + q(published) +
               " voice-fast=" + q(kBuild / "testdata" / "fast" / "packs" / "voice-fast") +
               " voice-t3=" + q(models / "voice-t3.gguf") + " voice-s3=" + q(models / "voice-s3.gguf") +
               " listen=" + q(text / "tiny-whisper.bin") + " translate=" + q(text / "tiny-llama.gguf") +
               " write=" + q(models / "write.gguf") + " tashkeel=" + q(models / "tashkeel") + " >/dev/null"),
            0);
  const auto manifest = ov::parseJson(ov::readFile(published / "engines.json"));
  ASSERT_TRUE(manifest);

  // The text engines are in place already; the voice engines come from the server.
  const fs::path engines = dir.path() / "engines";
  fs::create_directories(engines);
  fs::copy_file(text / "tiny-whisper.bin", engines / "listen.bin");
  fs::copy_file(text / "tiny-llama.gguf", engines / "translate.gguf");
  fs::copy_file(models / "write.gguf", engines / "write.gguf");
  fs::copy(models / "tashkeel", engines / "tashkeel", fs::copy_options::recursive);
  write(engines / "tashkeel" / ".ok", (*manifest)["tashkeel"]["sha256"].get<std::string>());
  ov::test::LocalHttpServer server(published);

  const fs::path prefix = makePrefix(published / "engines.json", 20);
  const Outcome r = run(environment(engines) + "OV_ENGINE_TEST=1 OV_SELFTEST_LINES=" + q(makeLines()) +
                        " OV_ENGINES_BASE=" + server.base() + " " + q(prefix / "bin" / "orvane-studio") +
                        " --selftest 2>" + q(dir.path() / "stderr.txt"));

  // Every check, in the order of the stages.
  const std::vector<std::string> expected = {
      "Orvane Audiobook Studio 1.0.81 self-test (",
      "  ok   manuscript read (markdown headings kept)",
      "  ok   voice engine downloaded (0.01 GB), joined and checked in ",
      "  ok   built-in voices: 20",
      "  ok   Arabic vowel marks in ",
      "  ok   proof-listen heard ",
      "  ok   translation EN to AR in ",
      "  ok   podcast writer in ",
      "  ok   listening preview ",
      "  ok   loudness ",
      "  ok   export m4b: ",
      "  ok   m4b chapters: Chapter One @ 0.0s, الفصل الثاني @ ",
      "  ok   export mp3: ",
      "  ok   export wav: ",
      "  ok   export flac: ",
      "  ok   export m4a: ",
      "  ok   one MP3 per chapter: [\"01 Chapter One.mp3\", \"02 الفصل الثاني.mp3\"]",
      "  ok   video 16:9 aurora 720p: 1280x720, ",
      "  ok   video 9:16 pulse 720p: 720x1280, ",
      "  ok   video 1:1 desert 1080p: 1080x1080, ",
      "  ok   sound library: 25 of 25 sounds made in ",
      "  ok   background sound mixed under the voice",
      "  ok   send to phone: QR code made, file downloaded over the network and identical (",
      "  ok   read-along e-book: ",
      "  ok   project file saved (",
      "  ok   18 backdrops draw; slowest full-HD frames: ",
      "files in " + (dir.path() / "tmp" / "ovab-selftest-").string(),
  };
  // A stage listed as expected to fail shows its FAIL line instead, and the run ends in the
  // count of those failures.
  size_t at = 0;
  int expectedFailures = 0;
  for (const std::string& want : expected) {
    std::string wanted = want;
    for (const std::string& f : kExpectedToFailUntilMerged)
      if (want.rfind("  ok   " + f, 0) == 0) {
        wanted = "  FAIL " + f;
        ++expectedFailures;
      }
    while (at < r.lines.size() && r.lines[at].rfind(wanted, 0) != 0) ++at;
    EXPECT_LT(at, r.lines.size()) << "missing: " << wanted << "\n" << r.text;
  }
  int failLines = 0;
  for (const auto& line : r.lines) failLines += line.rfind("  FAIL ", 0) == 0;
  EXPECT_EQ(failLines, expectedFailures) << r.text;
  EXPECT_EQ(r.status, expectedFailures) << r.text;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), expectedFailures ? std::to_string(expectedFailures) + " FAILED" : "all passed") << r.text;

  // What a complete run leaves in its scratch folder.
  const std::string filesIn = "files in ";
  fs::path scratch;
  for (const auto& line : r.lines)
    if (line.rfind(filesIn, 0) == 0) scratch = line.substr(filesIn.size());
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(scratch, ec)) names.insert(e.path().filename().string());
  const std::set<std::string> complete = {
      "book.md",     "line0.wav",        "line1.wav",         "listen.wav",        "book.m4b",       "book.mp3",
      "book.wav",    "book.flac",        "book.m4a",          "chapters",          "video-aurora.mp4", "video-pulse.mp4",
      "video-desert.mp4", "store",       "listen-amb.wav",    "qr.png",            "book.epub",      "epub-check",
      "Self-test Book.ovab"};
  EXPECT_EQ(names, complete);
  // The run leaves the user's library alone: the scratch library is inside the scratch folder.
  EXPECT_FALSE(fs::exists(dir.path() / "store" / "Books" / "bselftest1"));
}

// One stage broken on purpose: with nineteen built-in voices that stage fails, every other
// check passes or is left out, and the exit status is the one failure. The two lines are
// narrated here, by a stand-in for the cloned-voice worker that answers each line after a
// second with a ready take, so the narration stage and its pause are checked too.
TEST_F(SelfTestProgram, ABrokenStagePrintsItsFailLineAndExitsWithOne) {
  const fs::path takes = makeLines();
  const fs::path engines = dir.path() / "engines";
  write(engines / "voice-t3.gguf", "t3");
  write(engines / "voice-s3.gguf", "s3 model");
  const fs::path manifest = dir.path() / "engines.json";
  write(manifest, ov::Json{{"voice-t3", {{"group", "voice"}, {"file", "voice-t3.gguf"}, {"bytes", 2}}},
                           {"voice-s3", {{"group", "voice"}, {"file", "voice-s3.gguf"}, {"bytes", 8}}}}
                      .dump());
  const fs::path worker = dir.path() / "fake-ovvoice";
  write(worker, "#!/usr/bin/python3\n"
                "import json, shutil, sys, time\n"
                "print(json.dumps({'event': 'ready'}), flush=True)\n"
                "for line in sys.stdin:\n"
                "    r = json.loads(line)\n"
                "    if r.get('cmd') == 'quit':\n"
                "        break\n"
                "    time.sleep(1.0)\n"
                "    shutil.copyfile('" + takes.string() + "/line' + r['id'].rsplit('#', 1)[0][1:] + '.wav', r['out'])\n"
                "    print(json.dumps({'id': r['id'], 'ok': True, 'samples': 24000, 'sr': 24000, 'ms': 1000}), flush=True)\n");
  fs::permissions(worker, fs::perms::owner_all);

  const fs::path prefix = makePrefix(manifest, 19);
  const Outcome r = run(environment(engines) + "OV_VOICE_BIN=" + q(worker) + " " + q(prefix / "bin" / "orvane-studio") +
                        " --selftest 2>/dev/null");
  EXPECT_EQ(r.status, 1) << r.text;
  std::vector<std::string> fails;
  for (const auto& line : r.lines)
    if (line.rfind("  FAIL ", 0) == 0) fails.push_back(line);
  EXPECT_EQ(fails, std::vector<std::string>{"  FAIL built-in voices: 19"}) << r.text;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), "1 FAILED");
  for (const char* line : {"  ok   pause: the line in progress finished and was kept, the next one waited\n",
                           "  ok   narrated t0 in 1000 ms\n", "  ok   narrated t1 in 1000 ms\n",
                           "  ok   export m4b: ", "  ok   project file saved ("})
    EXPECT_NE(r.text.find(line), std::string::npos) << line << r.text;
  // The text engines are not installed: each says so instead of failing.
  for (const char* id : {"tashkeel", "listen", "translate", "write"})
    EXPECT_NE(r.text.find(std::string("  skip ") + id + " (engine not downloaded)\n"), std::string::npos) << id;
}

// Without ready takes and without the cloned-voice engine files the run stops early.
TEST_F(SelfTestProgram, WithoutVoiceEngineFilesTheRunStopsEarlyWithOne) {
  const fs::path manifest = dir.path() / "engines.json";
  fs::copy_file(kSource / "resources" / "web" / "engines.json", manifest);
  const fs::path prefix = makePrefix(manifest, 0);
  const Outcome r = run(environment(dir.path() / "engines") + q(prefix / "bin" / "orvane-studio") +
                        " --selftest 2>/dev/null");
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> tail(r.lines.size() >= 3 ? r.lines.end() - 3 : r.lines.begin(), r.lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"  FAIL built-in voices: 0",
                                            "  FAIL voice engine files present (set OV_ENGINES_DIR)", "2 FAILED"}))
      << r.text;
  EXPECT_EQ(r.text.find("files in"), std::string::npos);
}

}  // namespace
