/*
 * Reads JSON text into a tree of json_value nodes by recursive descent. A single cursor, p, moves
 * forward through the text; parse_value looks at the first character and hands over to the reader
 * for that kind of value, and arrays and objects call parse_value again for their contents. String
 * contents go through the shared ovw::read_json_string. Syntax errors leave through fail as an
 * exception, so a caller gets a whole tree or none.
 */
#include "mtl_json.h"

#include "json_text.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zov_uri::chatterbox::detail {

namespace {

// Deeper nesting than any vocabulary has would only exhaust the stack of the recursive
// reader, so it is refused as a syntax error.
constexpr int k_max_depth = 256;

// The pointers refer to the caller's text, which must outlive the parser. parse_json fills the
// first four fields by position, so their order matters.
struct json_parser {
    const std::string & text;
    const char * begin;
    const char * p;
    const char * end;
    int depth = 0;

    [[noreturn]] void fail(const char * message) const { throw std::runtime_error(std::string("JSON: ") + message); }

    void skip_ws() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    }

    // The tokenizer's string rules: every escape checked, broken surrogate halves as U+FFFD.
    std::string parse_string() {
        static const ovw::StringRules rules{.lenient = false, .repair_surrogates = true, .strict_escapes = true};
        // The shared string reader works with an index into the text, so the cursor is turned into
        // an offset and back. It returns a null pointer on success and the reason otherwise.
        size_t pos = size_t(p - begin);
        std::string out;
        if (const char * why = ovw::read_json_string(text, pos, out, rules)) fail(why);
        p = begin + pos;
        return out;
    }

    bool literal(const char * word) {
        const size_t n = std::strlen(word);
        // Nothing is consumed on a mismatch, so the caller can try another word at the same place.
        // What follows the word is left for the caller to judge.
        if (size_t(end - p) < n || std::memcmp(p, word, n) != 0) return false;
        p += n;
        return true;
    }

    json_value parse_number() {
        const char * start = p;
        if (*p == '-') ++p;
        // The run is collected loosely and strtod converts its longest valid start: "1.5e3" gives
        // 1500.
        while (p < end && ((*p >= '0' && *p <= '9') || *p == '+' || *p == '-' || *p == '.' || *p == 'e' || *p == 'E'))
            ++p;
        // strtod needs a terminated text; the run is short.
        const std::string run(start, p);
        json_value v;
        v.type = json_value::number_type;
        v.number = std::strtod(run.c_str(), nullptr);
        return v;
    }

    json_value parse_array() {
        ++p;
        json_value v;
        v.type = json_value::array_type;
        skip_ws();
        // Text that ends right after the opening bracket or right after a comma yields the
        // elements read so far, so "[1," gives one element. Text that ends after an element, as in
        // "[1", throws.
        if (p >= end) return v;
        if (*p == ']') {
            ++p;
            return v;
        }
        for (;;) {
            v.array.push_back(parse_value());
            skip_ws();
            if (p >= end) fail("expected , or ]");
            if (*p == ',') {
                ++p;
                if (p >= end) return v;
                continue;
            }
            if (*p == ']') {
                ++p;
                return v;
            }
            fail("expected , or ]");
        }
    }

    json_value parse_object() {
        ++p;
        json_value v;
        v.type = json_value::object_type;
        skip_ws();
        if (p < end && *p == '}') {
            ++p;
            return v;
        }
        for (;;) {
            skip_ws();
            // As in arrays, text that ends where a key would start returns the members read so
            // far.
            if (p >= end) return v;
            std::string key = parse_string();
            skip_ws();
            if (p >= end || *p != ':') fail("expected :");
            ++p;
            json_value member = parse_value();
            // try_emplace leaves an existing key alone: {"a":1,"a":2} keeps 1. The second value
            // has still been parsed, which moves the cursor past it.
            v.object.try_emplace(std::move(key), std::move(member));
            skip_ws();
            if (p >= end) fail("expected , or }");
            if (*p == ',') {
                ++p;
                continue;
            }
            if (*p == '}') {
                ++p;
                return v;
            }
            fail("expected , or }");
        }
    }

    json_value parse_value() {
        skip_ws();
        if (p >= end) fail("unexpected eof");
        const char c = *p;
        if (c == '"') {
            json_value v;
            v.type = json_value::string_type;
            v.string = parse_string();
            return v;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        if (c == 't' || c == 'f') {
            json_value v;
            v.type = json_value::boolean_type;
            if (literal("true")) {
                v.boolean = true;
            } else if (!literal("false")) {
                fail("bad literal");
            }
            return v;
        }
        if (c == 'n') {
            if (!literal("null")) fail("bad null");
            // A default-constructed json_value already has the null type.
            return json_value{};
        }
        if (c == '[' || c == '{') {
            // Depth counts the arrays and objects now open: 256 levels pass and the 257th throws.
            // It isn't restored on an error, because the exception ends the parser too.
            if (++depth > k_max_depth) fail("nesting too deep");
            json_value v = c == '[' ? parse_array() : parse_object();
            --depth;
            return v;
        }
        fail("bad token");
    }
};

}  // namespace

// The returned pointer refers into this value's own map, so it is valid only while that member
// exists.
const json_value * json_value::find(const std::string & key) const {
    if (type != object_type) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

json_value parse_json(const std::string & text) {
    json_parser parser{text, text.data(), text.data(), text.data() + text.size()};
    return parser.parse_value();
}

}  // namespace zov_uri::chatterbox::detail
