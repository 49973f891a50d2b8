#pragma once
// The message dictionary: every job, reply and event inside the application. nlohmann's
// value keeps integers and doubles apart (an event's integer 0 stays "0", never "0.0").
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ov {

using Json = nlohmann::json;

// How deep arrays and objects may nest in any JSON text the studio reads. The value is read
// without recursion, but writing, copying and comparing it recurse once per level, so a
// shared file nested a hundred thousand levels deep would overflow a thread's stack later.
// Books, manifests, settings and worker replies nest a few levels.
inline constexpr int kJsonMaxDepth = 256;

// True when text opens more than kJsonMaxDepth arrays or objects inside one another
// (brackets inside strings do not count). Exact for valid JSON; one pass, no recursion.
bool jsonTooDeep(std::string_view text);

// Strict parse: the whole text must be one JSON value (surrounding white space allowed);
// nullopt for anything else, including comments, trailing garbage and nesting deeper than
// kJsonMaxDepth.
std::optional<Json> parseJson(std::string_view text);

// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string toJson(const Json& value);

// Typed reads that never throw: the value at key when it has the wanted type, else fallback.
// Numbers read as double accept integers; numbers read as int64 accept whole doubles.
std::string jsonString(const Json& obj, std::string_view key, std::string_view fallback = "");
double jsonDouble(const Json& obj, std::string_view key, double fallback);
long long jsonInt(const Json& obj, std::string_view key, long long fallback);
bool jsonBool(const Json& obj, std::string_view key, bool fallback);

}  // namespace ov
