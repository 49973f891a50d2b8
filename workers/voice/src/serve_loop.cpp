/*
 * Runs requests one after another on the calling thread: a line is read, parsed into a new req and
 * handed to a command function, and a standard exception from it becomes the error reply, so one
 * bad request does not end the loop.
 */
#include "serve_loop.h"

#include <ggml.h>

#include "json_text.h"

#include <exception>
#include <stdexcept>

namespace ovserve {

bool read_request_line(FILE * in, std::string & line) {
    if (!ovw::read_line(in, line)) return false;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

void serve_requests(FILE * in, const serve_commands & commands) {
    std::string line;
    while (read_request_line(in, line)) {
        // A blank line gets no reply.
        if (line.empty()) continue;
        req r;
        if (!parse(line, r)) {
            reply(kBadJsonReply);
            continue;
        }
        const std::string cmd = r.str("cmd", "synth");
        const std::string id = esc(r.str("id", ""));
        const int64_t t0 = ggml_time_us();
        if (cmd == "quit") break;
        try {
            if (cmd == "ping") {
                reply(ok_reply(id));
            } else if (cmd == "bake" && commands.bake) {
                reply(commands.bake(r, id, t0));
            } else if (cmd == "synth" && commands.synth) {
                reply(commands.synth(r, id, t0));
            } else {
                // Also reached when bake or synth has no function set.
                throw std::runtime_error("unknown cmd");
            }
        } catch (const std::exception & e) {
            reply(error_reply(id, e.what()));
        }
    }
}

}  // namespace ovserve
