#pragma once
#include <string>

namespace ot {

// The whole file as bytes; empty when it cannot be read.
std::string readAll(const std::string& path);

}  // namespace ot
