/*
 * Turns one input line into a command: "quit" returns false without a reply, "ping" is answered on
 * the spot and "synth" goes to handle_synth. Exceptions thrown while answering end in an error
 * reply and a true result, so the caller's loop carries on.
 */
#include "request_dispatch.h"

#include "take.h"

#include <exception>
#include <new>

namespace ovfast {

namespace {

void answer(fast_worker &w, const req &r, const std::string &cmd, const std::string &id) {
  if (cmd == "ping") {
    reply("{\"id\":\"" + esc(id) + "\",\"ok\":true,\"variant\":\"fast\"}");
  } else if (cmd == "synth") {
    handle_synth(w, r, id);
  } else {
    reply("{\"id\":\"" + esc(id) + "\",\"ok\":false,\"error\":\"unknown cmd\"}");
  }
}

}  // namespace

bool answer_line(fast_worker &w, const std::string &line) {
  if (line.empty()) return true;
  req r;
  if (!parse(line, r)) {
    reply("{\"ok\":false,\"error\":\"bad json\"}");
    return true;
  }
  const std::string cmd = r.str("cmd");
  const std::string id = r.str("id");
  if (cmd == "quit") return false;
  // Points at a fixed string, so the handlers allocate nothing; the reply is built after unwinding
  // has freed the request's buffers.
  const char *failure = nullptr;
  try {
    answer(w, r, cmd, id);
  } catch (const std::bad_alloc &) {
    failure = "out of memory";
  } catch (...) {
    failure = "internal error";
  }
  if (failure) reply("{\"id\":\"" + esc(id) + "\",\"ok\":false,\"error\":\"" + failure + "\"}");
  return true;
}

}  // namespace ovfast
