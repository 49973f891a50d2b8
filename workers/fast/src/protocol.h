// The fast worker's JSON-lines protocol: the flat request reader, the text escaper and
// the few text helpers the request flow shares.
#pragma once

#include "json_text.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ovfast {

// One request line: string members and every other member (numbers, literals, bare
// words) kept apart, so a numeric "id" is not a text and a quoted number not a number.
struct req {
  std::map<std::string, std::string> strs;
  std::map<std::string, double> nums;
  // When set, every key looked up is noted here: which keys a request's handling reads
  // (tests of the page's jobs). Not for requests whose parts are made on two threads.
  std::set<std::string> *asked = nullptr;

  std::string str(const std::string &key, const std::string &def = "") const;
  double num(const std::string &key, double def) const;
};

// Reads one flat JSON object; false when the line is not one. Arrays and nested
// objects are not part of the protocol.
bool parse(const std::string &line, req &out);

// Escapes a text for use inside a JSON string, byte by byte.
inline std::string esc(const std::string &s) { return ovw::escape_json(s); }

// All pieces between separators, empty ones included: k separators give k + 1 pieces.
std::vector<std::string> split(const std::string &s, char sep);

inline void put_utf8(std::string &out, uint32_t cp) { ovw::append_utf8(out, cp); }

// Writes one protocol line on standard output and flushes it.
inline void reply(const std::string &line) { ovw::write_line(line); }

}  // namespace ovfast
