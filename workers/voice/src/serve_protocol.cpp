#include "serve_protocol.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace ovserve {

std::string req::str(const char * key, const std::string & fallback) const {
    auto it = strings.find(key);
    return it == strings.end() ? fallback : it->second;
}

double req::num(const char * key, double fallback) const {
    auto it = numbers.find(key);
    return it == numbers.end() ? fallback : it->second;
}

namespace {

struct cursor {
    const std::string & s;
    size_t i = 0;

    bool at_end() const { return i >= s.size(); }
    char peek() const { return at_end() ? '\0' : s[i]; }
    void skip_space() {
        while (!at_end() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    }
};

void append_utf8(std::string & out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | ((cp >> 18) & 0x07));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

bool read_hex4(cursor & c, uint32_t & v) {
    if (c.s.size() - c.i < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
        const char h = c.s[c.i++];
        v <<= 4;
        if (h >= '0' && h <= '9')
            v |= uint32_t(h - '0');
        else if (h >= 'a' && h <= 'f')
            v |= uint32_t(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F')
            v |= uint32_t(h - 'A' + 10);
        else
            return false;
    }
    return true;
}

// At the opening quote.
bool read_string(cursor & c, std::string & out) {
    out.clear();
    ++c.i;
    while (true) {
        if (c.at_end()) return false;
        const char ch = c.s[c.i++];
        if (ch == '"') return true;
        if (ch != '\\') {
            out += ch;
            continue;
        }
        if (c.at_end()) return false;
        const char e = c.s[c.i++];
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp = 0;
                if (!read_hex4(c, cp)) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF && c.s.compare(c.i, 2, "\\u") == 0) {
                    c.i += 2;
                    uint32_t low = 0;
                    if (!read_hex4(c, low)) return false;
                    cp = (cp - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
                }
                append_utf8(out, cp);
                break;
            }
            default: out += e; break;
        }
    }
}

std::string trim_right(std::string v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
    return v;
}

}  // namespace

bool parse(const std::string & line, req & out) {
    cursor c{line};
    c.skip_space();
    if (c.peek() != '{' || c.at_end()) return false;
    ++c.i;
    while (true) {
        c.skip_space();
        if (c.peek() == '}' && !c.at_end()) return true;
        if (c.peek() != '"' || c.at_end()) return false;
        std::string key;
        if (!read_string(c, key)) return false;
        c.skip_space();
        if (c.peek() != ':' || c.at_end()) return false;
        ++c.i;
        c.skip_space();
        if (!c.at_end() && c.peek() == '"') {
            std::string v;
            if (!read_string(c, v)) return false;
            out.strings[key] = v;
        } else {
            const size_t end = line.find_first_of(",}", c.i);
            const std::string raw = trim_right(line.substr(c.i, end == std::string::npos ? std::string::npos : end - c.i));
            c.i = end == std::string::npos ? line.size() : end;
            double v;
            if (raw == "true")
                v = 1.0;
            else if (raw == "false" || raw == "null")
                v = 0.0;
            else
                v = std::atof(raw.c_str());
            out.numbers[key] = v;
        }
        c.skip_space();
        if (c.at_end()) return false;
        const char sep = c.s[c.i++];
        if (sep == '}') return true;
        if (sep != ',') return false;
    }
}

std::string esc(const std::string & s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char ch : s) {
        if (ch == '\n') {
            out += "\\n";
        } else if (ch == '"' || ch == '\\') {
            out += '\\';
            out += char(ch);
        } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += char(ch);
        }
    }
    return out;
}

void reply(const std::string & line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string ready_event(const std::vector<std::string> & languages) {
    std::string s = "{\"event\":\"ready\",\"variant\":\"mtl\",\"languages\":[";
    for (size_t i = 0; i < languages.size(); ++i) {
        if (i) s += ',';
        s += '"' + languages[i] + '"';
    }
    return s + "]}";
}

std::string ok_reply(const std::string & id) { return "{\"id\":\"" + id + "\",\"ok\":true}"; }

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

std::string error_reply(const std::string & id, const std::string & message) {
    return "{\"id\":\"" + id + "\",\"ok\":false,\"error\":\"" + esc(message) + "\"}";
}

}  // namespace ovserve
