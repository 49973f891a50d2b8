#pragma once
#include <string>

#include "json_value.h"

namespace ot {

// "chat": one completion of an optional system message and a user prompt, with progress
// events every 32 generated tokens and the whole text in the final reply.
void chat(const JValue& req, const std::string& id);

}  // namespace ot
