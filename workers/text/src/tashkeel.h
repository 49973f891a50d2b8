#pragma once
#include <string>

#include "json_value.h"

namespace ot {

// "tashkeel": Arabic diacritics for a list of lines from the engine folder "dir".
void tashkeel(const JValue& req, const std::string& id);

}  // namespace ot
