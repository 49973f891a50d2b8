// Helpers shared by the fast worker's tests: the tiny packs, stdout capture, running the
// staged program on a script of request lines.
#pragma once

#include "platform/files.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fasttest {

namespace fs = std::filesystem;

inline const fs::path kPacks = OV_FAST_PACKS;

inline std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const fs::path &p, const std::string &data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Copies a generated pack into a folder of the test's own, so caches written beside it
// never touch the shared one.
inline fs::path copy_pack(const std::string &name, const fs::path &root) {
  const fs::path from = kPacks / name, to = root / name;
  fs::create_directories(to);
  for (const char *f : {"model.int8.onnx", "voices.bin", "tokens.txt", "lexicon-us-en.txt"})
    fs::copy_file(from / f, to / f);
  fs::create_directory_symlink(fs::read_symlink(from / "espeak-ng-data"), to / "espeak-ng-data");
  return to;
}

// Copies a generated pack folder whole (files and links as they are).
inline void copy_folder(const fs::path &from, const fs::path &to) {
  fs::create_directories(to);
  for (const auto &e : fs::directory_iterator(from)) fs::copy(e.path(), to / e.path().filename());
}

// Runs fn with standard output sent to a file and returns what was written there.
template <class Fn>
std::string capture_stdout(Fn fn) {
  char path[] = "/tmp/ovfast-stdout-XXXXXX";
  int fd = mkstemp(path);
  std::fflush(stdout);
  int saved = dup(1);
  dup2(fd, 1);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);
  std::string text = slurp(path);
  unlink(path);
  return text;
}

struct run_result {
  int status = -1;
  std::vector<std::string> lines;  // standard output, one entry per line
  std::string err;
};

inline std::string shell_quote(const std::string &s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the staged ovfast with the arguments, feeding input on standard input; a nonzero
// address_space_kb sets that limit on the worker's memory (setrlimit in the child shell).
inline run_result run_ovfast(const std::vector<std::string> &args, const std::string &input,
                             const fs::path &scratch, long address_space_kb = 0) {
  const fs::path in = scratch / "stdin.txt", out = scratch / "stdout.txt", err = scratch / "stderr.txt";
  spit(in, input);
  std::string cmd = address_space_kb > 0 ? "ulimit -v " + std::to_string(address_space_kb) + " && exec " : "";
  cmd += shell_quote(std::string(OV_STAGE_DIR) + "/libexec/orvane-studio/ovfast");
  for (const std::string &a : args) cmd += " " + shell_quote(a);
  cmd += " < " + shell_quote(in) + " > " + shell_quote(out) + " 2> " + shell_quote(err);
  run_result r;
  const int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream o(out);
  for (std::string line; std::getline(o, line);) r.lines.push_back(line);
  r.err = slurp(err);
  return r;
}

// A 16-bit mono WAV header field.
inline uint32_t u32_at(const std::string &b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

}  // namespace fasttest
