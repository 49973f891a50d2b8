#pragma once
// Plain-text files of token ids used by the command line: "12,7,3\n".
#include <cstdint>
#include <string>
#include <vector>

// Accepts any mixture of commas and white space between the numbers; stops at the
// first thing that is not a number. Throws when the file cannot be opened.
std::vector<int32_t> read_token_file(const std::string & path);

// One line, comma separated, no spaces, ending with a line feed.
void write_token_file(const std::string & path, const std::vector<int32_t> & tokens);
