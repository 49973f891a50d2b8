// A stand-in for the worker programs, driven by a JSON file named in OV_FAKE_CONFIG. The
// studio sends each request under an id of that sending ("<id>#<n>"), which every answer
// echoes; the keys below name the request by its own <id>, and a take holds that <id>.
//   stopReading      after the ready line, read nothing more (a worker stuck in a library call)
//   twice            {"id": ms}: answered once more this long after the answer, with
//                    "ok": false and the error "answered twice"
//   log              file that receives {"args":[...]} at start and {"in":"<line>\n"} per line read
//   counter          file counting the starts (for the "first N starts" keys below)
//   exitBeforeReady  the first N starts end with status 3 before the ready line
//   dieAfterReady    the first N starts print the ready line, wait dieDelayMs and kill themselves
//   firstLine        a line printed before the ready line; with exitAfterFirstLine, the status
//                    to end with right after it
//   readyWithId      print {"event":"ready","id":"early"} before the ready line
//   stderr           text written to standard error at start
//   ignoreTerm       ignore SIGTERM (so the quit line is always read)
//   crash / hang / fail   ids that abort the program / get no answer / get "ok": false
//   garble           ids answered with a line that is not valid UTF-8 (a text cut mid-character)
//   delayMs          {"id": ms}: wait before answering
//   replyId          {"id": "other"}: answer with another id
//   text             speak the text worker's protocol: "lines": N event lines before the answer
//   bakeWrites       a "bake" that succeeds leaves a "speaker_emb.npy" in its "dir", as a voice
//                    worker's bake marks the voice as made
//   neverReady       never print the ready line (the worker sleeps)
//   runawayFirst     before the ready line, print bytes without a line end until ended
//   runaway          ids answered by bytes without a line end, printed until ended
//   bigReply         {"id": bytes}: answer with a reply line of about that many bytes
//   failNamingOut    ids answered "ok": false with the error "cannot write <out>", as a worker
//                    that could not write its take says
//   lineDelayMs      text worker: wait this long before each event line
//   noise            ids before whose answer (or silence) a line that is not JSON is printed, as a
//                    library's warning on standard output
//   strayReply       ids before whose answer a reply naming a request never sent is printed
//   closeInput       close standard input before the ready line and sleep: writes to it fail
//   noTake           ids answered "ok": true without writing their take; every other synth
//                    that succeeds writes its id into the file its "out" names
//   writeText        a take holds the request's "text" instead of its id
//   writeFirst       ids whose take is written as soon as the request is read, before any
//                    delayMs (a worker that has its take on disk but has not answered yet)
// Each take written is logged as {"wrote": "<out>"}.
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

using nlohmann::json;

namespace {
json config;

void logLine(const json& entry) {
  if (!config.contains("log")) return;
  std::ofstream out(config["log"].get<std::string>(), std::ios::app);
  out << entry.dump() << "\n";
}

int countStart() {
  if (!config.contains("counter")) return 1;
  const std::string path = config["counter"].get<std::string>();
  int n = 0;
  {
    std::ifstream in(path);
    in >> n;
  }
  std::ofstream(path) << ++n;
  return n;
}

std::set<std::string> fullOnce;  // requests already answered "disk full"

bool listed(const char* key, const std::string& id) {
  if (!config.contains(key)) return false;
  for (const auto& v : config[key])
    if (v == id) return true;
  return false;
}

// A synth that succeeds leaves its take where "out" names it, as the speech workers do.
void writeTake(const json& req, const std::string& id) {
  if (req.value("cmd", "synth") != "synth" || !req.contains("out") || !req["out"].is_string() || listed("noTake", id))
    return;
  const std::string out = req["out"].get<std::string>();
  std::ofstream(out) << (config.value("writeText", false) ? req.value("text", std::string()) : id);
  logLine({{"wrote", out}});
}

void say(const json& line) {
  std::cout << line.dump() << "\n" << std::flush;
}

[[noreturn]] void runAway() {
  static char chunk[65536];
  std::memset(chunk, 'x', sizeof chunk);
  for (;;) std::cout.write(chunk, sizeof chunk).flush();
}

[[noreturn]] void sleepForEver() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("OV_FAKE_CONFIG")) {
    std::ifstream in(path);
    config = json::parse(in, nullptr, false);
    if (config.is_discarded()) config = json::object();
  } else {
    config = json::object();
  }
  json args = json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  const char* wait = std::getenv("OMP_WAIT_POLICY");
  logLine({{"args", args}, {"ompWait", wait ? wait : ""}});
  const int start = countStart();

  if (config.value("ignoreTerm", false)) signal(SIGTERM, SIG_IGN);
  if (config.contains("stderr")) std::cerr << config["stderr"].get<std::string>() << std::flush;
  if (start <= config.value("exitBeforeReady", 0)) return 3;
  if (config.contains("firstLine")) {
    std::cout << config["firstLine"].get<std::string>() << "\n" << std::flush;
    if (config.contains("exitAfterFirstLine")) return config["exitAfterFirstLine"].get<int>();
  }
  // Before the ready line: the client writes only to a worker that is ready.
  if (config.value("closeInput", false)) close(0);
  if (config.value("readyWithId", false)) say({{"event", "ready"}, {"id", "early"}});
  if (config.value("runawayFirst", false)) runAway();
  if (config.value("neverReady", false)) sleepForEver();
  if (config.contains("readyDelayMs"))
    std::this_thread::sleep_for(std::chrono::milliseconds(config["readyDelayMs"].get<int>()));
  say({{"event", "ready"}, {"variant", "fake"}});
  if (start <= config.value("dieAfterReady", 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(config.value("dieDelayMs", 200)));
    raise(SIGKILL);
  }
  if (config.value("closeInput", false) || config.value("stopReading", false)) sleepForEver();

  const bool text = config.value("text", false);
  std::string line;
  while (std::getline(std::cin, line)) {
    logLine({{"in", line + (std::cin.eof() ? "" : "\n")}});
    json req = json::parse(line, nullptr, false);
    if (req.is_discarded() || !req.is_object()) {
      say({{"ok", false}, {"error", "bad json"}});
      continue;
    }
    const std::string cmd = req.value("cmd", "");
    const std::string sent = req.contains("id") && req["id"].is_string() ? req["id"].get<std::string>() : "";
    const std::string id = sent.substr(0, sent.rfind('#'));
    if (cmd == "quit") return 0;
    if (listed("crash", id)) abort();
    if (listed("noise", id)) std::cout << "warning: a library speaking on standard output\n" << std::flush;
    if (listed("hang", id)) continue;
    if (listed("runaway", id)) runAway();
    if (config.contains("bigReply") && config["bigReply"].contains(id)) {
      writeTake(req, id);
      say({{"id", sent}, {"ok", true}, {"pad", std::string(config["bigReply"][id].get<size_t>(), 'x')}});
      continue;
    }
    if (listed("garble", id)) {
      std::cout << "{\"id\":\"" << sent << "\",\"ok\":true,\"text\":\"caf\xC3\"}\n" << std::flush;
      continue;
    }
    const bool written = listed("writeFirst", id);
    if (written) writeTake(req, id);
    if (config.contains("delayMs") && config["delayMs"].contains(id))
      std::this_thread::sleep_for(std::chrono::milliseconds(config["delayMs"][id].get<int>()));
    std::string replyId = sent;
    if (config.contains("replyId") && config["replyId"].contains(id)) replyId = config["replyId"][id];
    if (listed("strayReply", id)) say({{"id", "never-sent"}, {"ok", true}, {"samples", 1}, {"sr", 24000}});
    if (text) {
      for (int i = 0; i < req.value("lines", 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(config.value("lineDelayMs", 0)));
        say({{"id", replyId}, {"event", "line"}, {"n", i}});
      }
      if (listed("fail", id))
        say({{"id", replyId}, {"ok", false}, {"error", "nope"}});
      else
        say({{"id", replyId}, {"ok", true}, {"text", "fine"}});
    } else if (listed("fail", id)) {
      say({{"id", replyId}, {"ok", false}, {"error", "nope"}});
    } else if (listed("failNamingOut", id)) {
      say({{"id", replyId}, {"ok", false}, {"error", "cannot write " + req.value("out", std::string())}});
    } else if (listed("diskFull", id) && fullOnce.insert(id).second) {
      say({{"id", replyId}, {"ok", false}, {"error", "disk full"}});  // once: then there is room again
    } else if (cmd == "bake") {
      if (config.value("bakeWrites", false) && req.contains("dir") && req["dir"].is_string())
        std::ofstream(req["dir"].get<std::string>() + "/speaker_emb.npy") << "made";
      say({{"id", replyId}, {"ok", true}, {"seconds", "6.00"}});
    } else {
      if (!written) writeTake(req, id);
      say({{"id", replyId}, {"ok", true}, {"samples", 48000}, {"sr", 24000}});
    }
    if (config.contains("twice") && config["twice"].contains(id)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(config["twice"][id].get<int>()));
      say({{"id", replyId}, {"ok", false}, {"error", "answered twice"}});
    }
  }
  return 0;
}
