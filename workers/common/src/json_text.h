// JSON text pieces every worker speaks: UTF-8 output of code points, string escapes for
// replies, one reader of JSON string literals with each reader's own rules, the flat
// request object of the speech workers, and the one-line reply writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace ovw {

// One code point as UTF-8 (values above U+FFFF take four bytes, whatever they are).
void append_utf8(std::string &out, uint32_t cp);

// The value of a hexadecimal digit, or -1.
int hex_digit(char c);

// Escapes a text for the inside of a JSON string: quote, backslash, line feed as \n, the
// other control bytes as \u00XX; bytes of 0x80 and above pass unchanged.
std::string escape_json(const std::string &s);

// How a string literal is read where readers differ.
struct StringRules {
  // Never fails: an unterminated string or a backslash at the very end ends the text, a
  // \u escape takes the hex digits it finds among the next four characters.
  bool lenient = false;
  // A \u escape of an unpaired surrogate half becomes U+FFFD; otherwise a high half
  // followed by any \u escape is combined with it unchecked and a lone half keeps its bits.
  bool repair_surrogates = false;
  // An unknown escape character is an error rather than the character itself.
  bool strict_escapes = false;
};

// Reads the string literal whose opening quote is at text[pos] into out (appending) and
// leaves pos after the closing quote. Returns nullptr, or the reason the literal is broken
// ("expected string", "unterminated string", "bad escape", "short \\u", "bad hex",
// "bad escape char"). A lenient read fails only when text[pos] is no quote.
const char *read_json_string(const std::string &text, size_t &pos, std::string &out, const StringRules &rules);

// One flat JSON object: string members and every other member (numbers, literals, bare
// words up to the next comma or brace) kept apart; true counts 1, false and null 0, other
// words as atof reads them. Later members replace earlier ones of the same kind. False when
// the line is not such an object; what follows the closing brace is ignored.
bool parse_flat_object(const std::string &line, std::map<std::string, std::string> &strings,
                       std::map<std::string, double> &numbers);

// Writes line and a line feed on the replies' stream (standard output as the worker was
// given it) in one piece. Bytes that are not valid UTF-8 (a character cut in two, an encoded
// surrogate half) go out as U+FFFD, so every line a worker writes can be read by a strict
// JSON parser. False when the line could not be written (the reader has gone).
bool write_line(const std::string &line);

// Gives the replies a descriptor of their own: standard output as the worker was given it
// moves to a private descriptor that write_line writes to, and standard output becomes a
// copy of standard error, so whatever a library prints on standard output (a warning, a
// progress bar) ends up with the diagnostics and never between two replies. Called once,
// first thing, by a worker that answers requests; false (nothing changed) when the
// descriptors cannot be set up so.
bool keep_replies_apart();

// The text with every byte that is not part of a valid UTF-8 sequence (overlong forms,
// surrogate halves and values above U+10FFFF included) replaced by U+FFFD.
std::string valid_utf8(const std::string &text);

// Reads one line of any length, NUL bytes included, without its line feed; a last line may
// lack the line feed. False at the end of input before any byte of a new line.
bool read_line(std::FILE *in, std::string &line);

}  // namespace ovw
