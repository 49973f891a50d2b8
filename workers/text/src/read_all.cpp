/*
 * Copies a file's bytes through a string stream, treating open and read failures alike.
 */
#include "read_all.h"

#include <fstream>
#include <sstream>

namespace ot {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {};
  return buf.str();
}

}  // namespace ot
