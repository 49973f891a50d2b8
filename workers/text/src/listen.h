#pragma once
#include <string>

#include "json_value.h"

namespace ot {

// "listen": transcribes one WAV take and answers with its text and word timings.
void listen(const JValue& req, const std::string& id);

}  // namespace ot
