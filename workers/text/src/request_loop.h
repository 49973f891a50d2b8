#pragma once
// The JSON-lines loop of the text worker: one request per line on standard input, answered
// on standard output before the next line is read.
#include <cstdio>
#include <string>

#include "json_value.h"

namespace ot {

// The thread count of "--threads N" (values below 2 give 1), else 4.
int threadsFromArgs(int argc, char** argv);

// Reads one line of any length (without its line feed, a last line may lack it).
// False at the end of input.
bool readLine(std::FILE* in, std::string& line);

// A request line as a value; a line nested too deep reads as null (no command).
JValue parseRequest(const std::string& line);

// Answers one request. False for "quit".
bool dispatch(const JValue& req);

// Reads and answers requests until "quit" or the end of input.
void runLoop(std::FILE* in);

}  // namespace ot
