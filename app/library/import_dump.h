#pragma once
// The "--import-dump PATH" mode: prints how the manuscript reader reads one file.
#include <ostream>
#include <string>

namespace ov {

// Writes the manuscript result of the file at path as one compact JSON object (slashes not
// escaped, no newline after it), or {"error":"unreadable"} when it cannot be read. Returns
// the process's exit status, always 0.
int runImportDump(const std::string& path, std::ostream& out);

}  // namespace ov
