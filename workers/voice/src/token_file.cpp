/*
 * Reads and writes lists of token ids as text, taking the whole file into memory before parsing;
 * what the writer produces, the reader accepts.
 */
#include "token_file.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

std::vector<int32_t> read_token_file(const std::string & path) {
    std::ifstream f(path);
    if (!f) throw std::runtime_error("failed to open token file: " + path);
    std::stringstream whole;
    whole << f.rdbuf();
    std::string text = whole.str();
    // With commas turned into blanks, stream extraction does all the splitting. "12, 7 3x9" gives
    // 12, 7 and 3, then stops at the x; a number outside int32 also ends the list.
    std::replace(text.begin(), text.end(), ',', ' ');
    std::istringstream in(text);
    std::vector<int32_t> tokens;
    int32_t v = 0;
    while (in >> v) tokens.push_back(v);
    return tokens;
}

void write_token_file(const std::string & path, const std::vector<int32_t> & tokens) {
    std::ofstream f(path, std::ios::trunc);
    if (!f) throw std::runtime_error("failed to open output file: " + path);
    for (size_t i = 0; i < tokens.size(); ++i) {
        // The comma precedes each id but the first, so an empty list leaves just the line feed.
        if (i) f << ',';
        f << tokens[i];
    }
    f << '\n';
}
