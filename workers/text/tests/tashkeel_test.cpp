// "tashkeel" through pipes to the staged worker: the CATT engine end to end through ONNX
// Runtime with the tiny models of tools/make_tiny_catt_model.py, the Shakkala engine with
// the tiny network of tools/make_tiny_shakkala.py, and folders with neither. Each case
// that loads an engine runs its own process: a load happens once per process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/json.h"
#include "read_all.h"
#include "worker_pipe.h"

namespace {

namespace fs = std::filesystem;
using ovtest::replies;
using ovtest::runWorker;
using ovtest::testdata;

std::string request(const std::string& id, const std::string& dir, const std::string& lines) {
  return R"({"cmd":"tashkeel","id":")" + id + R"(","dir":)" + ov::Json(dir).dump() + R"(,"lines":)" + lines + "}\n";
}

std::string linesJson(const std::vector<std::string>& lines) { return ov::Json(lines).dump(); }

// The environment of the workers this test starts.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~EnvVar() { unsetenv(name_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
};

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("ovtext-tashkeel-" + std::to_string(getpid()) + "-" + std::to_string(next_++))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string str() const { return path_.string(); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  static inline int next_ = 0;
  fs::path path_;
};

std::vector<std::string> stderrLines(const ovtest::WorkerRun& run) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < run.stderrText.size()) {
    size_t nl = run.stderrText.find('\n', start);
    if (nl == std::string::npos) nl = run.stderrText.size();
    out.push_back(run.stderrText.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The tiny encoder and decoder give token k the class 3 + k % 15; in the lines below:
// ك (24) class 12 dammatan, ت (32) class 5 shadda + dammatan, ب (18) class 6 shadda +
// fatha, ا (10) and ل (25) class 13 fatha, ر (30) class 3 nothing, ه (22) class 10
// fathatan.
const std::string kaf = "\xD9\x83", ta = "\xD8\xAA", ba = "\xD8\xA8", alef = "\xD8\xA7", lam = "\xD9\x84",
                  ra = "\xD8\xB1", ha = "\xD9\x87", tatweel = "\xD9\x80";
const std::string fatha = "\xD9\x8E", dammatan = "\xD9\x8C", fathatan = "\xD9\x8B", shadda = "\xD9\x91";

struct CattCase {
  std::string in;
  std::string out;
};

std::vector<CattCase> cattCases() {
  std::string longIn, longOut;
  for (int i = 0; i < 500; ++i) {
    longIn += alef;
    longOut += i < 399 ? alef + fatha : alef;  // letters past a window's 399 stay bare
  }
  return {
      {kaf + ta + ba + " abc", kaf + dammatan + ta + shadda + dammatan + ba + shadda + fatha + " abc"},
      {"hello", "hello"},
      {ba + shadda, ba + shadda + fatha},
      {alef + fatha + ra, alef + fatha + ra},
      {lam + tatweel + ha, lam + fatha + tatweel + ha + fathatan},
      {longIn, longOut},
  };
}

TEST(TashkeelCatt, MarksFromTheModelsThroughOnnxRuntime) {
  std::vector<std::string> in;
  for (const CattCase& c : cattCases()) in.push_back(c.in);
  const std::string dir = testdata("catt-normal");
  std::string lines = linesJson(in);
  lines.insert(lines.size() - 1, ",5,null");  // elements that are no text count as empty lines
  // The library is found beside the workers even when $OV_ORT_LIB names nothing.
  EnvVar missing("OV_ORT_LIB", "/nonexistent/libonnxruntime.so");
  ovtest::WorkerRun run = runWorker(request("a", dir, lines) + request("b", dir, lines) +
                                    // another folder, even one that would not load, uses the models loaded first
                                    request("c", testdata("catt-one-input"), linesJson({kaf})) +
                                    request("none", dir, "[]"));
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.stderrText, "");
  auto r = replies(run);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(run.lines[1].rfind(R"({"id":"a","ok":true,"lines":[)", 0), 0u);
  const auto cases = cattCases();
  ASSERT_EQ(r[0]["lines"].size(), cases.size() + 2);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(r[0]["lines"][i], cases[i].out) << cases[i].in;
  EXPECT_EQ(r[0]["lines"][cases.size()], "");
  EXPECT_EQ(r[0]["lines"][cases.size() + 1], "");
  EXPECT_EQ(run.lines[2].substr(run.lines[2].find(',')), run.lines[1].substr(run.lines[1].find(',')));
  EXPECT_EQ(r[2], ov::Json::parse(R"({"id":"c","ok":true,"lines":[")" + kaf + dammatan + R"("]})"));
  EXPECT_EQ(r[3], ov::Json::parse(R"({"id":"none","ok":true,"lines":[]})"));
}

TEST(TashkeelCatt, ModelsThatFailToLoadGiveTheModelErrorForTheLifeOfTheProcess) {
  TempDir corrupt;
  std::ofstream(corrupt / "catt.onnx", std::ios::binary) << std::string(1100000, 'x');
  fs::copy_file(testdata("catt-normal") + "/dec.onnx", corrupt / "dec.onnx");
  TempDir noDecoder;
  fs::copy_file(testdata("catt-normal") + "/catt.onnx", noDecoder / "catt.onnx");

  struct Case {
    const char* name;
    std::string dir;
    std::string ortLib;
    std::string firstStderr;  // "*" for any one line of the library's own
  } cases[] = {
      {"catt.onnx under 1000000 bytes", testdata("catt-small"), "",
       "ovtext: tashkeel: model files missing in " + testdata("catt-small")},
      {"dec.onnx missing", noDecoder.str(), "", "ovtext: tashkeel: model files missing in " + noDecoder.str()},
      {"an encoder without the mask input", testdata("catt-one-input"), "", ""},
      {"catt.onnx that is no model", corrupt.str(), "", "*"},
      {"a library too old", testdata("catt-normal"), OV_FAKE_OLD_ORT, "ovtext: tashkeel: ONNX Runtime too old"},
      {"a library without the entry point", testdata("catt-normal"),
       std::string(OV_STAGE_DIR) + "/lib/orvane-studio/libggml.so", ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<EnvVar> lib;
    if (!c.ortLib.empty()) lib = std::make_unique<EnvVar>("OV_ORT_LIB", c.ortLib);
    ovtest::WorkerRun run = runWorker(request("1", c.dir, linesJson({kaf})) + request("2", c.dir, linesJson({kaf})) +
                                      request("3", testdata("catt-normal"), linesJson({kaf})));
    ASSERT_EQ(run.exitCode, 0) << c.name;
    for (const std::string& line : {run.lines[1], run.lines[2], run.lines[3]}) {
      EXPECT_EQ(line.substr(line.find(',')), R"(,"ok":false,"error":"model"})") << c.name;
    }
    // The reason is written once, at the load; later requests fail without a word.
    const auto err = stderrLines(run);
    if (c.firstStderr.empty()) {
      EXPECT_TRUE(err.empty()) << c.name << ": " << run.stderrText;
    } else {
      ASSERT_EQ(err.size(), 1u) << c.name << ": " << run.stderrText;
      if (c.firstStderr == "*") {
        EXPECT_EQ(err[0].rfind("ovtext: tashkeel: ", 0), 0u) << c.name;
      } else {
        EXPECT_EQ(err[0], c.firstStderr) << c.name;
      }
    }
  }
}

// What a library prints on standard output goes to standard error: the client reading the
// worker's standard output gets its replies alone, each a whole JSON line.
TEST(TashkeelCatt, ALibrarySpeakingOnStandardOutputStaysOffTheReplies) {
  EnvVar lib("OV_ORT_LIB", OV_FAKE_NOISY_ORT);
  ovtest::WorkerRun run = runWorker(request("1", testdata("catt-normal"), linesJson({kaf})) +
                                    request("2", testdata("catt-normal"), linesJson({kaf})));
  ASSERT_EQ(run.exitCode, 0);
  ASSERT_EQ(run.lines.size(), 3u) << run.stderrText;
  EXPECT_EQ(run.lines[0], R"({"event":"ready"})");
  EXPECT_EQ(replies(run), (std::vector<ov::Json>{ov::Json::parse(R"({"id":"1","ok":false,"error":"model"})"),
                                                 ov::Json::parse(R"({"id":"2","ok":false,"error":"model"})")}));
  EXPECT_NE(run.stderrText.find("onnxruntime: loaded\n"), std::string::npos) << run.stderrText;
  EXPECT_NE(run.stderrText.find("onnxruntime: a warning on standard output\n"), std::string::npos) << run.stderrText;
}

TEST(TashkeelCatt, WithoutOnnxRuntimeAnywhere) {
  if (void* system = dlopen("libonnxruntime.so", RTLD_NOW | RTLD_LOCAL)) {
    dlclose(system);
    GTEST_SKIP() << "the system's own loader finds an ONNX Runtime";
  }
  // A copy of the worker whose private library folder lacks ONNX Runtime.
  TempDir root;
  fs::create_directories(root / "libexec/orvane-studio");
  fs::create_directories(root / "lib/orvane-studio");
  const fs::path stageLib = fs::path(OV_STAGE_DIR) / "lib/orvane-studio";
  for (const auto& entry : fs::directory_iterator(stageLib)) {
    const std::string name = entry.path().filename().string();
    if (name.find("onnxruntime") != std::string::npos || name.find("sherpa") != std::string::npos) continue;
    fs::create_symlink(entry.path(), root / "lib/orvane-studio" / name);
  }
  const std::string exe = (root / "libexec/orvane-studio/ovtext").string();
  fs::copy_file(ovtest::workerPath(), exe);
  EnvVar missing("OV_ORT_LIB", "/nonexistent/libonnxruntime.so");
  ovtest::WorkerRun run = ovtest::runProgram(
      exe, request("1", testdata("catt-normal"), linesJson({kaf})) + request("2", testdata("catt-normal"), "[]"),
      {"--threads", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[1], R"({"id":"1","ok":false,"error":"model"})");
  EXPECT_EQ(run.lines[2], R"({"id":"2","ok":false,"error":"model"})");
  EXPECT_EQ(run.stderrText, "ovtext: tashkeel: ONNX Runtime not found\n");
}

TEST(TashkeelCatt, ALineTheModelsFailOnComesBackUnchanged) {
  const std::string dir = testdata("catt-failing-run");
  ovtest::WorkerRun run = runWorker(request("f", dir, linesJson({kaf + ta, "no arabic", ba})));
  ASSERT_EQ(run.exitCode, 0);
  auto r = replies(run);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], ov::Json::parse(R"({"id":"f","ok":true,"lines":[")" + kaf + ta + R"(","no arabic",")" + ba + R"("]})"));
  // One message per line the models ran on; the line without words never reaches them.
  const auto err = stderrLines(run);
  size_t messages = 0;
  for (const std::string& line : err) messages += line.rfind("ovtext: tashkeel: ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(messages, 2u) << run.stderrText;
}

TEST(TashkeelShakkala, LinesFromTheNetworkWithItsEngineNumber) {
  auto ref = ov::parseJson(ot::readAll(testdata("shakkala/shakkala-reference.json")));
  ASSERT_TRUE(ref.has_value());
  std::vector<std::string> in, out;
  for (const auto& c : (*ref)["lines"]) {
    in.push_back(c["in"].get<std::string>());
    out.push_back(c["out"].get<std::string>());
  }
  const std::string dir = testdata("shakkala");
  ovtest::WorkerRun run = runWorker(request("s", dir, linesJson(in)) +
                                    // the network stays loaded for any later folder
                                    request("t", "/nonexistent", linesJson({in[1]})) + request("s2", dir, linesJson(in)));
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.stderrText, "");
  auto r = replies(run);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(run.lines[1].rfind(R"({"id":"s","ok":true,"eng":3,"lines":[)", 0), 0u);
  EXPECT_EQ(r[0]["lines"], ov::Json(out));
  EXPECT_EQ(r[1]["lines"], ov::Json(std::vector<std::string>{out[1]}));
  EXPECT_EQ(run.lines[3].substr(run.lines[3].find(',')), run.lines[1].substr(run.lines[1].find(',')));
}

TEST(Tashkeel, BothEnginesInOneProcessAndFoldersWithNeither) {
  TempDir badMagic;
  std::string bin = ot::readAll(testdata("shakkala/shakkala.bin"));
  bin[3] = '2';
  std::ofstream(badMagic / "shakkala.bin", std::ios::binary) << bin;
  TempDir empty;
  ovtest::WorkerRun run = runWorker(request("n", empty.str(), linesJson({kaf})) +
                                    request("m", badMagic.str(), linesJson({kaf})) +
                                    request("c", testdata("catt-normal"), linesJson({kaf})) +
                                    // a failed Shakkala load is tried again
                                    request("s", testdata("shakkala"), linesJson({"abc"})) +
                                    request("c2", testdata("catt-normal"), linesJson({ba})));
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.stderrText, "");
  const std::vector<std::string> expected = {
      R"({"event":"ready"})",
      R"({"id":"n","ok":false,"error":"model"})",
      R"({"id":"m","ok":false,"error":"model"})",
      R"({"id":"c","ok":true,"lines":[")" + kaf + dammatan + R"("]})",
      R"({"id":"s","ok":true,"eng":3,"lines":["abc"]})",
      R"({"id":"c2","ok":true,"lines":[")" + ba + shadda + fatha + R"("]})",
  };
  EXPECT_EQ(run.lines, expected);
}

}  // namespace
