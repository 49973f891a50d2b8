#include "json_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <cerrno>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace ovw {

namespace {
int reply_fd = -1;  // the replies' own descriptor, once keep_replies_apart has made it
}  // namespace

// Surrogate halves are encoded like other three-byte values: U+20AC gives E2 82 AC, and a lone
// D800 gives ED A0 80, which valid_utf8 later turns into three U+FFFD.
void append_utf8(std::string &out, uint32_t cp) {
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
    // The mask keeps the lead byte within F0 to F7 even for the out-of-range values a lenient
    // surrogate pair can produce.
    out += char(0xF0 | ((cp >> 18) & 0x07));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string escape_json(const std::string &s) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  // Unsigned matters: as a signed char, a byte of 0x80 and above would be negative and fall into
  // the control-byte branch.
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

namespace {

// Four hex digits at pos. Strict: all four must be there. Lenient: the digits found before
// the first other character (none reads 0).
bool read_hex4(const std::string &t, size_t pos, bool lenient, uint32_t &out) {
  out = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = pos + k < t.size() ? hex_digit(t[pos + k]) : -1;
    // Digits read so far stay in out without padding: a lenient read of "4G12" gives 4, not
    // 0x4000.
    if (h < 0) return lenient;
    out = out * 16 + uint32_t(h);
  }
  return true;
}

bool is_high_half(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_low_half(uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// The code point of a \u escape whose four digits start at pos; pos ends after them (and
// after a second escape taken as the low half).
const char *read_unicode_escape(const std::string &t, size_t &pos, const StringRules &rules, uint32_t &cp) {
  const size_t n = t.size();
  if (rules.lenient) {
    read_hex4(t, pos, true, cp);
    // Moves past four characters even when some were no digits, but never beyond the end of the
    // text.
    pos = std::min(pos + 4, n);
    if (is_high_half(cp) && pos + 6 <= n && t[pos] == '\\' && t[pos + 1] == 'u') {
      uint32_t low;
      read_hex4(t, pos + 2, true, low);
      pos += 6;
      cp = (cp - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;  // unsigned: any value stays defined
    }
    return nullptr;
  }
  // pos is at most n here, since the caller has just stepped past the u, so the subtraction cannot
  // wrap.
  if (n - pos < 4) return "short \\u";
  if (!read_hex4(t, pos, false, cp)) return "bad hex";
  pos += 4;
  if (rules.repair_surrogates) {
    if (is_low_half(cp)) {
      cp = 0xFFFD;
    } else if (is_high_half(cp)) {
      uint32_t low = 0;
      if (n - pos >= 6 && t[pos] == '\\' && t[pos + 1] == 'u' && read_hex4(t, pos + 2, false, low) &&
          is_low_half(low)) {
        cp = (cp - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
        pos += 6;
      } else {
        cp = 0xFFFD;
      }
    }
    return nullptr;
  }
  if (is_high_half(cp) && pos + 1 < n && t[pos] == '\\' && t[pos + 1] == 'u') {
    pos += 2;
    if (n - pos < 4) return "short \\u";
    uint32_t low;
    if (!read_hex4(t, pos, false, low)) return "bad hex";
    pos += 4;
    cp = (cp - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
  }
  return nullptr;
}

}  // namespace

// On failure, out keeps what was decoded before the break and pos stays where reading stopped.
const char *read_json_string(const std::string &t, size_t &pos, std::string &out, const StringRules &rules) {
  const size_t n = t.size();
  if (pos >= n || t[pos] != '"') return "expected string";
  ++pos;
  while (true) {
    if (pos >= n) return rules.lenient ? nullptr : "unterminated string";
    const char c = t[pos++];
    if (c == '"') return nullptr;
    if (c != '\\') {
      // Raw bytes are copied unchecked, control characters and invalid UTF-8 included.
      out += c;
      continue;
    }
    if (pos >= n) return rules.lenient ? nullptr : "bad escape";
    const char e = t[pos++];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '"':
      case '\\':
      case '/': out += e; break;
      case 'u': {
        uint32_t cp = 0;
        if (const char *why = read_unicode_escape(t, pos, rules, cp)) return why;
        append_utf8(out, cp);
        break;
      }
      default:
        if (rules.strict_escapes) return "bad escape char";
        out += e;
        break;
    }
  }
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void skip_blanks(const std::string &s, size_t &i) {
  while (i < s.size() && is_blank(s[i])) ++i;
}

}  // namespace

// The maps are not cleared first, and members read before a failure stay in them. A key given once
// as a string and once as a number ends up in both maps.
bool parse_flat_object(const std::string &line, std::map<std::string, std::string> &strings,
                       std::map<std::string, double> &numbers) {
  const StringRules rules;
  size_t i = 0;
  skip_blanks(line, i);
  if (i >= line.size() || line[i] != '{') return false;
  ++i;
  while (true) {
    skip_blanks(line, i);
    // Checked at the top of each round, so an empty object and a comma before the closing brace
    // are both accepted.
    if (i < line.size() && line[i] == '}') return true;
    std::string key;
    if (read_json_string(line, i, key, rules)) return false;
    skip_blanks(line, i);
    if (i >= line.size() || line[i] != ':') return false;
    ++i;
    skip_blanks(line, i);
    if (i < line.size() && line[i] == '"') {
      std::string value;
      if (read_json_string(line, i, value, rules)) return false;
      strings[key] = value;
    } else {
      // The scan knows no nesting: for [1,2] the word is "[1", and the "2]" after the comma then
      // fails as a key.
      size_t end = i;
      while (end < line.size() && line[end] != ',' && line[end] != '}') ++end;
      // Blanks before the comma or brace are cut so that "true }" still compares equal to true.
      size_t stop = end;
      while (stop > i && is_blank(line[stop - 1])) --stop;
      const std::string word = line.substr(i, stop - i);
      double v;
      if (word == "true")
        v = 1;
      else if (word == "false" || word == "null")
        v = 0;
      else
        v = std::atof(word.c_str());
      numbers[key] = v;
      i = end;
    }
    skip_blanks(line, i);
    if (i >= line.size()) return false;
    if (line[i] == '}') return true;
    if (line[i] != ',') return false;
    ++i;
  }
}

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0.
size_t valid_sequence(const std::string &t, size_t i) {
  const unsigned char c = static_cast<unsigned char>(t[i]);
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogate halves
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // Must precede the reads below, which would otherwise run past a sequence cut off at the end.
  if (t.size() - i < len) return 0;
  const unsigned char second = static_cast<unsigned char>(t[i + 1]);
  if (second < lo || second > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) return 0;
  return len;
}

}  // namespace

std::string valid_utf8(const std::string &t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    const size_t len = valid_sequence(t, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Advancing a single byte lets reading resume at the next good character: E2 82 41 gives two
      // U+FFFD, then A.
      ++i;
    } else {
      out.append(t, i, len);
      i += len;
    }
  }
  return out;
}

bool read_line(std::FILE *in, std::string &line) {
  line.clear();
  char *buf = nullptr;
  size_t cap = 0;
  const ssize_t n = ::getline(&buf, &cap, in);
  if (n >= 0) line.assign(buf, size_t(n));
  // Freed before the result is tested, because getline may have allocated the buffer even when it
  // fails.
  std::free(buf);
  if (n < 0) return false;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return true;
}

bool write_line(const std::string &raw) {
  const std::string line = valid_utf8(raw) + '\n';
  if (reply_fd < 0) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
  }
  // A write may take only part of the line, so the loop continues from the bytes already accepted.
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(reply_fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool keep_replies_apart() {
  // A second pass would duplicate standard output after it had become standard error, sending
  // replies there.
  if (reply_fd >= 0) return true;
  // Buffered output must leave before the switch, or it would come out on standard error.
  std::fflush(stdout);
  // Above the standard three, and not inherited by programs the worker may start.
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return false;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(fd);
    return false;
  }
  // Set only after both steps succeed, so after a failure write_line still uses stdout.
  reply_fd = fd;
  return true;
}

}  // namespace ovw
