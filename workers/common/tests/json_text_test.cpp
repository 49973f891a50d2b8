// The string reader under each worker's rules, the flat request object and the escaper.
#include "json_text.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

namespace {

const ovw::StringRules kFlat{};
const ovw::StringRules kLenient{.lenient = true};
const ovw::StringRules kTokenizer{.lenient = false, .repair_surrogates = true, .strict_escapes = true};

struct Outcome {
  const char *error;  // nullptr: read
  std::string text;
};

Outcome read(const std::string &literal, const ovw::StringRules &rules, size_t *end = nullptr) {
  size_t pos = 0;
  std::string out;
  const char *why = ovw::read_json_string(literal, pos, out, rules);
  if (end) *end = pos;
  return {why, out};
}

TEST(JsonText, StringRulesDifferOnlyWhereTheReadersDo) {
  struct Case {
    std::string literal;
    Outcome flat, lenient, tokenizer;
  } cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")",
       {nullptr, "a\"b\\c/d\b\f\n\r\t"},
       {nullptr, "a\"b\\c/d\b\f\n\r\t"},
       {nullptr, "a\"b\\c/d\b\f\n\r\t"}},
      {R"("\u00e9\u20ac")",
       {nullptr, "\xC3\xA9\xE2\x82\xAC"},
       {nullptr, "\xC3\xA9\xE2\x82\xAC"},
       {nullptr, "\xC3\xA9\xE2\x82\xAC"}},
      {R"("\ud83d\ude00")",
       {nullptr, "\xF0\x9F\x98\x80"},
       {nullptr, "\xF0\x9F\x98\x80"},
       {nullptr, "\xF0\x9F\x98\x80"}},
      // A lone half: kept as its bit pattern, or repaired.
      {R"("\ud83d")", {nullptr, "\xED\xA0\xBD"}, {nullptr, "\xED\xA0\xBD"}, {nullptr, "\xEF\xBF\xBD"}},
      {R"("\ude00x")", {nullptr, "\xED\xB8\x80x"}, {nullptr, "\xED\xB8\x80x"}, {nullptr, "\xEF\xBF\xBDx"}},
      // A high half before an escape that is no low half.
      {R"("\ud83d\u0041")",
       {nullptr, "\xF0\x91\xA1\x81"},
       {nullptr, "\xF0\x91\xA1\x81"},
       {nullptr,
        "\xEF\xBF\xBD"
        "A"}},
      {R"("\q")", {nullptr, "q"}, {nullptr, "q"}, {"bad escape char", ""}},
      {R"("\u12zz")", {"bad hex", ""}, {nullptr, std::string("\x12", 1)}, {"bad hex", ""}},
      {R"("\u12")", {"short \\u", ""}, {nullptr, std::string("\x12", 1)}, {"short \\u", ""}},
      {R"("\u1)", {"short \\u", ""}, {nullptr, std::string("\x01", 1)}, {"short \\u", ""}},
      {R"("\u00)", {"short \\u", ""}, {nullptr, std::string("\0", 1)}, {"short \\u", ""}},
      {R"("abc)", {"unterminated string", ""}, {nullptr, "abc"}, {"unterminated string", ""}},
      {"\"ab\\", {"bad escape", ""}, {nullptr, "ab"}, {"bad escape", ""}},
      {"abc", {"expected string", ""}, {"expected string", ""}, {"expected string", ""}},
  };
  for (const Case &c : cases) {
    const std::pair<const ovw::StringRules *, const Outcome *> runs[] = {
        {&kFlat, &c.flat}, {&kLenient, &c.lenient}, {&kTokenizer, &c.tokenizer}};
    for (const auto &[rules, want] : runs) {
      const Outcome got = read(c.literal, *rules);
      EXPECT_STREQ(got.error, want->error) << c.literal;
      if (!want->error) {
        EXPECT_EQ(got.text, want->text) << c.literal;
      }
    }
  }
}

TEST(JsonText, ReadingStopsRightAfterTheClosingQuote) {
  size_t end = 0;
  EXPECT_EQ(read(R"("ab" , "cd")", kFlat, &end).text, "ab");
  EXPECT_EQ(end, 4u);
  // A lenient \u escape always steps over four characters, even past the closing quote.
  read(R"("\u4"x)", kLenient, &end);
  EXPECT_EQ(end, 6u);
}

TEST(JsonText, FlatObjectKeepsStringsAndOtherValuesApart) {
  std::map<std::string, std::string> strings;
  std::map<std::string, double> numbers;
  ASSERT_TRUE(ovw::parse_flat_object(R"( {"id":"7","n":2.5 ,"t":true,"f":false,"z":null,"w":12abc,"n":3} rest)",
                                     strings, numbers));
  EXPECT_EQ(strings, (std::map<std::string, std::string>{{"id", "7"}}));
  EXPECT_EQ(numbers, (std::map<std::string, double>{{"n", 3}, {"t", 1}, {"f", 0}, {"z", 0}, {"w", 12}}));
  for (const char *bad :
       {"", "[1]", R"({"a":"b")", R"({"a" 1})", R"({a:1})", R"({"a":"\u12"})", R"({"a":"x" "b":2})"}) {
    strings.clear();
    numbers.clear();
    EXPECT_FALSE(ovw::parse_flat_object(bad, strings, numbers)) << bad;
  }
}

// A request is one flat object: a nested value is read as a word, never descended into, so
// a line nested a hundred thousand levels deep costs no stack.
TEST(JsonText, DeeplyNestedValuesAreReadFlat) {
  for (const char *open : {"[", "{\"a\":"}) {
    std::string line = R"({"id":"7","x":)";
    for (int i = 0; i < 100000; ++i) line += open;
    line += "1";
    line += std::string(100000, open[0] == '[' ? ']' : '}');
    line += "}";
    std::map<std::string, std::string> strings;
    std::map<std::string, double> numbers;
    ovw::parse_flat_object(line, strings, numbers);
    EXPECT_EQ(strings["id"], "7") << open;
  }
}

TEST(JsonText, EscapedTextReadsBackToTheSameBytes) {
  const std::string bytes = std::string("q\"\\n\n\t\x01\x1f") + "\xD8\xB3\xF0\x9F\x98\x80";
  const std::string escaped = ovw::escape_json(bytes);
  EXPECT_EQ(escaped, "q\\\"\\\\n\\n\\u0009\\u0001\\u001f\xD8\xB3\xF0\x9F\x98\x80");
  EXPECT_EQ(read("\"" + escaped + "\"", kTokenizer).text, bytes);
}

// What a worker writes is valid UTF-8 whatever text it was given or a model produced: a
// token piece that ends inside a character, bytes decoded from a lone surrogate escape.
TEST(JsonText, RepliesAreValidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \xD8\xB3\xF0\x9F\x98\x80 \xE2\x82\xAC", "plain \xD8\xB3\xF0\x9F\x98\x80 \xE2\x82\xAC"},
      {"caf\xC3", "caf" + fffd},                        // a piece cut after the first byte of "\u00e9"
      {"\xA9 suite", fffd + " suite"},                  // and the piece that starts with its second
      {"\xE2\x82", fffd + fffd},                        // three-byte character cut short
      {"\xED\xA0\x80", fffd + fffd + fffd},              // encoded surrogate half
      {"\xC0\xAF\xE0\x80\xAF", fffd + fffd + fffd + fffd + fffd},  // overlong forms
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\xFF\xFE", fffd + fffd},
  };
  for (const Case &c : cases) EXPECT_EQ(ovw::valid_utf8(c.in), c.out) << c.in;

  // A lone surrogate escape read from a request comes back out as U+FFFD, never as CESU bytes.
  std::string id;
  size_t pos = 0;
  ASSERT_EQ(ovw::read_json_string("\"a\\ud800b\"", pos, id, ovw::StringRules{}), nullptr);
  EXPECT_EQ(ovw::valid_utf8(ovw::escape_json(id)), "a" + fffd + fffd + fffd + "b");
}

// Lines are read by their length: a NUL byte neither cuts a line nor glues it to the next.
TEST(JsonText, LinesAreReadWholeWithNulBytes) {
  const std::string input = std::string("{\"id\":\"a\0b\"}\n", 13) + std::string(100000, 'x') + "\n\nlast";
  FILE *in = std::tmpfile();
  ASSERT_NE(in, nullptr);
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  std::vector<std::string> lines;
  for (std::string line; ovw::read_line(in, line);) lines.push_back(line);
  std::fclose(in);
  EXPECT_EQ(lines, (std::vector<std::string>{std::string("{\"id\":\"a\0b\"}", 12), std::string(100000, 'x'), "", "last"}));
}

// Everything that comes out of a descriptor until its end.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Once the replies keep a stream of their own, whatever else is printed on standard output
// (through stdio, iostreams or the descriptor itself, as libraries do) goes to standard error,
// and the reader of the worker's standard output gets the replies alone, whole and in order.
TEST(JsonText, RepliesKeepAStreamOfTheirOwn) {
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    if (!ovw::keep_replies_apart()) ::_exit(3);
    std::printf("stdio noise\n");
    std::fflush(stdout);
    ovw::write_line("{\"id\":\"a\",\"ok\":true}");
    std::cout << "iostream noise" << std::endl;
    if (::write(STDOUT_FILENO, "raw noise\n", 10) != 10) ::_exit(4);
    ovw::write_line("{\"id\":\"b\",\"text\":\"caf\xC3\"}");
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  const std::string replies = drain(out[0]);
  const std::string diagnostics = drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(replies, "{\"id\":\"a\",\"ok\":true}\n{\"id\":\"b\",\"text\":\"caf\xEF\xBF\xBD\"}\n");
  EXPECT_EQ(diagnostics, "stdio noise\niostream noise\nraw noise\n");
}

}  // namespace
