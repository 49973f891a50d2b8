#pragma once
// Text helpers of the self test's check lines.
#include <string>

#include "platform/json.h"

namespace ov::shell::selftest {

// printf-style formatting into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The plain text form of a dictionary value: a text unchanged, a whole number in decimal,
// anything else as compact JSON.
std::string plain(const Json& value);

// The value at key, or fallback when absent.
std::string plainAt(const Json& object, const char* key, const std::string& fallback);

// A dictionary value's "state" when it is a text, else empty.
std::string stateOf(const Json& event);

}  // namespace ov::shell::selftest
