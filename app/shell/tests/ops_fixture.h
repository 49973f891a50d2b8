#pragma once
// A dispatcher with a scratch library, scripted panels and the real fast worker with its
// tiny voice pack, for tests that drive ops end to end.
#include <gtest/gtest.h>

#include <fstream>

#include "audio/busy.h"
#include "audio/studio.h"
#include "engines/voice_engine.h"
#include "engines/worker_launch.h"
#include "library/store.h"
#include "neighbours.h"
#include "null_host.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "studio_ops.h"

namespace ov::shell::test {

namespace fs = std::filesystem;


// Answers every panel with the next scripted choice (none: cancelled), and notes what was asked.
struct ScriptedPanels : Panels {
  std::vector<std::vector<fs::path>> answers;
  std::vector<std::string> asked;
  std::vector<fs::path> next() {
    if (answers.empty()) return {};
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  void openFiles(const std::string& message, const std::string&, const std::vector<std::string>&, bool several,
                 Files done) override {
    asked.push_back("open:" + message + (several ? " (several)" : ""));
    MainQueue::post([done, files = next()] { done(files); });
  }
  void chooseFolder(const std::string& message, File done) override {
    asked.push_back("folder:" + message);
    auto f = next();
    MainQueue::post([done, f] { done(f.empty() ? std::nullopt : std::optional<fs::path>(f[0])); });
  }
  void saveFile(const std::string&, const std::string& name, const std::string& ext, File done) override {
    asked.push_back("save:" + name + " [" + ext + "]");
    auto f = next();
    MainQueue::post([done, f] { done(f.empty() ? std::nullopt : std::optional<fs::path>(f[0])); });
  }
};

inline void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class OpsFixture : public ::testing::Test {
 protected:
  TempDir dir{"studio-ops"};
  SettingsFile file{dir.path() / "cfg" / "settings.json"};
  Prefs prefs{file};
  Bridge bridge{false};
  NullHost host;
  ScriptedPanels panels;
  std::shared_ptr<CloseQuit> closeQuit = CloseQuit::create({[](auto done) { done(); }, [](double, auto) {}, [] {}});
  ShellContext ctx{bridge, prefs, closeQuit, host, std::nullopt, &panels};
  std::vector<Json> events;  // pushed to the page and reported by the services, in order

  void SetUp() override {
    Busy::setPlatformForTesting([](const std::string&) { return std::make_unique<Busy::Activity>(); });
    Store::setTest(dir.path() / "store");
    Store::setResources(fs::path(OV_SOURCE_DIR) / "resources");
    ::setenv("OV_ENGINES_DIR", (dir.path() / "engines").c_str(), 1);
    resetEnginesForTesting();
    Install::setPrefix(fs::path(OV_STAGE_DIR));
    registerShellOps(ctx);
    bridge.markReady();
    bridge.setEvaluator([this](const std::string& script) {
      // OTB.event(<json>)
      events.push_back(Json::parse(script.substr(10, script.size() - 11)));
    });
    neighbours::wireEvents([this](const Json& e) { events.push_back(e); });
  }
  void TearDown() override {
    neighbours::wireEvents(nullptr);
    Install::setPrefix(std::nullopt);
    Store::setTest(std::nullopt);
    Store::setResources(std::nullopt);
    resetEnginesForTesting();
    ::unsetenv("OV_ENGINES_DIR");
    Busy::setPlatformForTesting({});
  }

  // Sends one request and waits (on the main loop) for its reply.
  Json ask(const std::string& op, const Json& args = Json::object()) {
    std::optional<std::optional<std::string>> reply;
    bridge.dispatch(Json{{"op", op}, {"args", args.dump()}}, [&](std::optional<std::string> t) { reply = t; });
    EXPECT_TRUE(MainQueue::runUntil([&] { return reply.has_value(); }, std::chrono::seconds(30))) << op;
    if (!reply || !*reply) return Json();
    auto parsed = parseJson(**reply);
    return parsed ? *parsed : Json(**reply);
  }

  const Json* waitEvent(const std::string& kind, const std::function<bool(const Json&)>& final,
                        std::chrono::seconds limit = std::chrono::seconds(120)) {
    const Json* found = nullptr;
    MainQueue::runUntil(
        [&] {
          for (const Json& e : events)
            if (jsonString(e, "event") == kind && final(e)) return (found = &e), true;
          return false;
        },
        limit);
    return found;
  }

  // The tiny pack in place as the installed "voice-fast" engine, with its stamp.
  void installTinyPack() {
    const fs::path pack = dir.path() / "engines" / "voice-fast";
    fs::create_directories(pack);
    for (const auto& entry : fs::directory_iterator(fs::path(OV_FAST_PACKS) / "voice-fast"))
      fs::create_symlink(entry.path(), pack / entry.path().filename());
    writeText(pack / ".ok", "");
    // The manager's report of a finished file reaches the page and rewires the clients.
    const Json arrived = {{"event", "engine"}, {"state", "fileDone"}, {"which", "voice-fast"}};
    engines().onEvent(arrived);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), arrived);
  }
};

}  // namespace ov::shell::test
