#pragma once
// Every operation the page may name, with the area that answers it and the arguments it reads.
// An op outside this table can never be registered, so a typo in a registration fails at start
// rather than leaving the page with "unknown op"; a request whose arguments do not match the
// op's entry is refused by the bridge before the op runs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace ov::shell {

enum class OpArea { App, Desktop, Test, Engines, Audio, Publishing, Library, Import, Voices };

// The kind of value an argument must hold. No argument takes null.
enum class ArgType {
  Text,
  Number,   // finite
  Flag,     // true or false
  List,     // an array of anything
  Texts,    // an array of texts
  Objects,  // an array of objects
  Object,
};

struct ArgSpec {
  std::string_view name;
  ArgType type;
  bool required;
};

// How an op is run.
enum class OpRun {
  Main,       // on the window's thread, replying at once
  Later,      // on the window's thread, keeping the reply for a completion (a panel, a worker)
  Documents,  // a book's document: its arguments are read, checked and the op run off the
              // window's thread, in the order asked, one at a time
};

struct OpInfo {
  std::string_view name;
  OpArea area;
  OpRun run;
  std::vector<ArgSpec> args;

  bool repliesLater() const { return run != OpRun::Main; }
};

const std::vector<OpInfo>& opTable();
const OpInfo* findOp(std::string_view name);
// Ops that exist only while the environment holds OV_TEST.
bool isTestOp(std::string_view name);

// Why args do not fit the op's entry: the first argument missing or of another kind.
struct ArgFault {
  std::string field;
  std::string error;  // a sentence for the log
};
std::optional<ArgFault> checkArgs(const OpInfo& op, const Json& args);

}  // namespace ov::shell
