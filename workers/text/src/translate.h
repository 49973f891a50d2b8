#pragma once
#include <string>

#include "json_value.h"

namespace ot {

// The language's English name for a code of the table, else the code itself.
std::string langName(const std::string& code);

// The instruction prompt decoded once per request; each line follows it with kLineSuffix.
std::string translatePrompt(const std::string& from, const std::string& to);
inline constexpr const char* kLineSuffix = "<end_of_turn>\n<start_of_turn>model\n";

// "translate": one "line" event per line, in order, then {"id","ok"}.
void translate(const JValue& req, const std::string& id);

}  // namespace ot
