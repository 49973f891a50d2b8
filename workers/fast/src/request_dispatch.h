// One request line of the fast worker, answered with exactly one reply line whatever
// happens inside it: a request that runs out of memory or meets a library that throws is
// answered "ok":false and the worker goes on with the next one.
#pragma once

#include "worker_state.h"

#include <string>

namespace ovfast {

// Answers one line (blank lines aside); false when the line asks the worker to quit.
bool answer_line(fast_worker &w, const std::string &line);

}  // namespace ovfast
