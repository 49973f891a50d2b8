#pragma once
// The multilingual tokenizer's own small JSON reader: enough of JSON for a tokenizer.json
// vocabulary, with the tokenizer's rules for repeated keys (the first value stays) and
// broken surrogate escapes (U+FFFD).
#include <map>
#include <string>
#include <vector>

namespace zov_uri::chatterbox::detail {

struct json_value {
    enum : int { null_type = 0, boolean_type = 1, number_type = 2, string_type = 3, array_type = 4, object_type = 5 };
    int type = null_type;
    bool boolean = false;
    double number = 0.0;
    std::string string;
    std::vector<json_value> array;
    std::map<std::string, json_value> object;

    // The member `key` of an object; nothing for a missing key or a value that is not an object.
    const json_value * find(const std::string & key) const;
};

// Parses the first value of `text` and ignores whatever follows it. Throws
// std::runtime_error "JSON: <reason>" on a syntax error.
json_value parse_json(const std::string & text);

}  // namespace zov_uri::chatterbox::detail
