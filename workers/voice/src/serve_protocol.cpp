/*
 * Thin layer between the serving code and the JSON text helpers: parse fills the two maps of a
 * req, and the reply builders join fixed JSON text around values by hand. The builders only return
 * strings; reply writes them.
 */
#include "serve_protocol.h"

#include "json_text.h"

#include <cstdio>

namespace ovserve {

std::string req::str(const char * key, const std::string & fallback) const {
    auto it = strings.find(key);
    return it == strings.end() ? fallback : it->second;
}

double req::num(const char * key, double fallback) const {
    auto it = numbers.find(key);
    return it == numbers.end() ? fallback : it->second;
}

bool parse(const std::string & line, req & out) { return ovw::parse_flat_object(line, out.strings, out.numbers); }

std::string esc(const std::string & s) { return ovw::escape_json(s); }

void reply(const std::string & line) { ovw::write_line(line); }

// Names go in as they are, so they must need no JSON escaping.
std::string ready_event(const std::vector<std::string> & languages) {
    std::string s = "{\"event\":\"ready\",\"variant\":\"mtl\",\"languages\":[";
    for (size_t i = 0; i < languages.size(); ++i) {
        if (i) s += ',';
        s += '"' + languages[i] + '"';
    }
    return s + "]}";
}

std::string ok_reply(const std::string & id) { return "{\"id\":\"" + id + "\",\"ok\":true}"; }

// Only the numbers pass through buf; id is joined as a string, so its length cannot cut the reply
// short.
std::string bake_reply(const std::string & id, double seconds, long long ms) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "\",\"ok\":true,\"seconds\":%.2f,\"ms\":%lld}", seconds, ms);
    return "{\"id\":\"" + id + buf;
}

std::string synth_reply(const std::string & id, size_t samples, int sample_rate, int tokens, long long ms) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "\",\"ok\":true,\"samples\":%zu,\"sr\":%d,\"tokens\":%d,\"ms\":%lld}", samples,
                  sample_rate, tokens, ms);
    return "{\"id\":\"" + id + buf;
}

// Escapes the message but not id, which would get its backslashes doubled.
std::string error_reply(const std::string & id, const std::string & message) {
    return "{\"id\":\"" + id + "\",\"ok\":false,\"error\":\"" + esc(message) + "\"}";
}

}  // namespace ovserve
