#pragma once
// Shared by the client tests: a temporary install prefix with the fake worker staged as
// ovfast, a support folder, a fake activity platform, and a recorder of events.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "audio/busy.h"
#include "engines/support_folder.h"
#include "engines/worker_launch.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/main_queue.h"

namespace ov::test {

// Where synth() places its takes: a folder of the running test's own.
inline std::filesystem::path& takeFolder() {
  static std::filesystem::path folder = "/nonexistent";
  return folder;
}

// The take synth(id) names.
inline std::string takeOf(const std::string& id) { return (takeFolder() / (id + ".wav")).string(); }

class FakeWorkerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Busy::setPlatformForTesting([](const std::string&) { return std::make_unique<Busy::Activity>(); });
    fs::path libexec = dir.path() / "prefix" / "libexec" / "orvane-studio";
    fs::create_directories(libexec);
    fs::create_directories(dir.path() / "prefix" / "lib" / "orvane-studio");
    fs::copy_file(OV_FAKE_WORKER, libexec / "ovfast");
    ::chmod((libexec / "ovfast").c_str(), 0755);
    Install::setPrefix(dir.path() / "prefix");
    engines::setSupportFolderForTesting(dir.path() / "support");
    takeFolder() = dir.path() / "takes";
    fs::create_directories(takeFolder());
    configure(Json::object());
  }

  void TearDown() override {
    unsetenv("OV_FAKE_CONFIG");
    unsetenv("OV_VOICE_BIN");
    unsetenv("OV_TEXT_BIN");
    Install::setPrefix(std::nullopt);
    engines::setSupportFolderForTesting(std::nullopt);
    // Let the ends of the processes still running reach the clients' dead callbacks.
    MainQueue::runFor(std::chrono::milliseconds(20));
    Busy::setPlatformForTesting({});
  }

  // The fake worker's behaviour; its log and start counter live in the temporary folder.
  void configure(Json config) {
    config["log"] = log().string();
    config["counter"] = (dir.path() / "starts").string();
    atomicWrite(dir.path() / "fake.json", config.dump());
    setenv("OV_FAKE_CONFIG", (dir.path() / "fake.json").c_str(), 1);
  }

  fs::path log() const { return dir.path() / "fake.log"; }

  // Every entry the fake workers logged, in order.
  std::vector<Json> logged() const {
    std::vector<Json> out;
    std::ifstream in(log());
    std::string line;
    while (std::getline(in, line))
      if (auto j = parseJson(line)) out.push_back(*j);
    return out;
  }
  std::vector<std::string> linesIn() const {
    std::vector<std::string> out;
    for (const Json& e : logged())
      if (e.contains("in")) out.push_back(e["in"].get<std::string>());
    return out;
  }
  std::vector<Json> argsLogged() const {
    std::vector<Json> out;
    for (const Json& e : logged())
      if (e.contains("args")) out.push_back(e["args"]);
    return out;
  }

  // A worker, as a small script, that says it is ready and ends at once; each launch adds its
  // time (milliseconds) to the file "launches".
  fs::path readyThenExitWorker() {
    const fs::path script = dir.path() / "ready-then-exit.sh";
    atomicWrite(script, "#!/bin/sh\necho $(($(date +%s%N) / 1000000)) >> '" + (dir.path() / "launches").string() +
                            "'\necho '{\"event\":\"ready\"}'\nexit 0\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }
  std::vector<long long> launchTimes() const {
    std::vector<long long> out;
    std::ifstream in(dir.path() / "launches");
    for (long long ms = 0; in >> ms;) out.push_back(ms);
    return out;
  }

  std::function<void(const Json&)> recorder() {
    return [this](const Json& e) { events.push_back(e); };
  }

  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return MainQueue::runUntil(pred, limit);
  }

  // Events of one "event" kind, as "state" (or "kind" for text events) + ":" + id.
  std::vector<std::string> trace(const std::string& event) const {
    std::vector<std::string> out;
    for (const Json& e : events) {
      if (jsonString(e, "event") != event) continue;
      std::string what = event == "text" ? jsonString(e, "kind") : jsonString(e, "state");
      if (e.contains("id")) what += ":" + (e["id"].is_string() ? e["id"].get<std::string>() : e["id"].dump());
      out.push_back(what);
    }
    return out;
  }

  size_t count(const std::string& event, const std::string& state) const {
    size_t n = 0;
    for (const Json& e : events)
      if (jsonString(e, "event") == event && jsonString(e, "state") == state) ++n;
    return n;
  }

  TempDir dir{"engines-test"};
  std::vector<Json> events;
};

inline Json synth(const std::string& id, Json extra = Json::object()) {
  Json r{{"cmd", "synth"}, {"id", id}, {"text", "Hello."}, {"out", takeOf(id)}};
  r.update(extra);
  return r;
}

}  // namespace ov::test
