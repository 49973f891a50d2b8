#pragma once
// Every operation the page may name, with the area that answers it. An op outside this table
// can never be registered, so a typo in a registration fails at start rather than leaving the
// page with "unknown op".
#include <string_view>
#include <vector>

namespace ov::shell {

enum class OpArea { App, Desktop, Test, Engines, Audio, Publishing, Library, Import, Voices };

struct OpInfo {
  std::string_view name;
  OpArea area;
  bool repliesLater;  // keeps the reply for a completion (a panel, work on another thread)
};

const std::vector<OpInfo>& opTable();
const OpInfo* findOp(std::string_view name);
// Ops that exist only while the environment holds OV_TEST.
bool isTestOp(std::string_view name);

}  // namespace ov::shell
