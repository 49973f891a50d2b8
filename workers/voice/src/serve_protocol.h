#pragma once
// The JSON-lines protocol of the serving road: one flat JSON object per request line,
// exactly one reply line per request ("quit" aside), written and flushed at once.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace ovserve {

// One parsed request line. String values and bare values (numbers, true, false, null)
// live in separate maps, so a key asked for as the wrong kind reads as absent.
struct req {
    std::map<std::string, std::string> strings;
    std::map<std::string, double> numbers;

    std::string str(const char * key, const std::string & fallback) const;
    double num(const char * key, double fallback) const;
};

// False for a line that is not a flat JSON object.
bool parse(const std::string & line, req & out);

// JSON string escaping for replies; bytes of 0x80 and above pass unchanged.
std::string esc(const std::string & s);

// Writes line + "\n" to standard output and flushes.
void reply(const std::string & line);

// Reply texts; id is already escaped with esc().
std::string ready_event(const std::vector<std::string> & languages);
std::string ok_reply(const std::string & id);
std::string bake_reply(const std::string & id, double seconds, long long ms);
std::string synth_reply(const std::string & id, size_t samples, int sample_rate, int tokens, long long ms);
std::string error_reply(const std::string & id, const std::string & message);
inline constexpr const char * kBadJsonReply = "{\"ok\":false,\"error\":\"bad json\"}";

}  // namespace ovserve
