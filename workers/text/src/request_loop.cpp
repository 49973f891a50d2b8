/*
 * Runs the worker's request loop: each line is trimmed, parsed and handed to the command it names,
 * one at a time and in order. Exceptions from a command are turned into an error reply, so one
 * failed request does not end the worker. The loop stops at the end of input or on "quit", which
 * gets no reply.
 */
#include "request_loop.h"

#include <cstdlib>
#include <exception>
#include <optional>

#include "chat.h"
#include "listen.h"
#include "json_text.h"
#include "options.h"
#include "tashkeel.h"
#include "translate.h"
#include "worker_state.h"

namespace ot {

int threadsFromArgs(int argc, char** argv) {
  const std::optional<std::string> value = ovw::last_value(argc, argv, "--threads");
  if (!value) return 4;
  const int v = std::atoi(value->c_str());
  // Text that is no number reads as 0 and so gives one thread.
  return v < 2 ? 1 : ovw::limit_threads(v);
}

bool readLine(std::FILE* in, std::string& line) { return ovw::read_line(in, line); }

JValue parseRequest(const std::string& line) {
  JValue v;
  size_t pos = 0;
  // A line nested too deeply becomes a null value, whose empty command is then answered with
  // "unknown cmd".
  if (!JValue::parseValue(line, pos, v)) return JValue();
  return v;
}

namespace {

// The error word a request answers with when it fails in a way of its own (out of memory,
// a library that throws): one of the words its client already knows for that command.
const char* failureWord(const std::string& cmd) {
  if (cmd == "listen") return "whisper";
  if (cmd == "translate" || cmd == "chat") return "decode";
  if (cmd == "tashkeel") return "model";
  return "unknown cmd";
}

void answer(const std::string& cmd, const std::string& id, const JValue& req) {
  if (cmd == "ping") {
    writeLine(JObj().str("id", id).boolean("ok", true).done());
  } else if (cmd == "unload") {
    freeLlama();
    freeWhisper();
    writeLine(JObj().str("id", id).boolean("ok", true).done());
  } else if (cmd == "listen") {
    listen(req, id);
  } else if (cmd == "translate") {
    translate(req, id);
  } else if (cmd == "chat") {
    chat(req, id);
  } else if (cmd == "tashkeel") {
    tashkeel(req, id);
  } else {
    writeError(id, "unknown cmd");
  }
}

}  // namespace

bool dispatch(const JValue& req) {
  const std::string cmd = req.text("cmd");
  // Read outside the try block so that the handlers below can still name the request.
  const std::string id = req.text("id");
  if (cmd == "quit") return false;
  try {
    answer(cmd, id, req);
  } catch (const std::exception&) {
    writeError(id, failureWord(cmd));
  } catch (...) {
    writeError(id, failureWord(cmd));
  }
  return true;
}

void runLoop(std::FILE* in) {
  std::string line;
  while (readLine(in, line)) {
    std::string t = trim(line);
    // Blank lines are skipped without a reply.
    if (t.empty()) continue;
    if (!dispatch(parseRequest(t))) break;
  }
}

}  // namespace ot
