#pragma once
// The request loop of the serving road: read a line, parse it, dispatch "ping", "quit",
// "bake" and "synth", answer each with exactly one line in arrival order.
#include "serve_protocol.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace ovserve {

// Reads one whole line (any length) into `line`, without the trailing CR/LF bytes.
// False at the end of input before any byte of a new line.
bool read_request_line(FILE * in, std::string & line);

// A command body: the request, its escaped id and the request clock's start
// (ggml_time_us); returns the reply line or throws a standard exception whose text
// becomes the error reply.
using command_fn = std::function<std::string(const req &, const std::string & id, int64_t t0_us)>;

struct serve_commands {
    command_fn bake;
    command_fn synth;
};

// Serves until "quit" or the end of input.
void serve_requests(FILE * in, const serve_commands & commands);

}  // namespace ovserve
