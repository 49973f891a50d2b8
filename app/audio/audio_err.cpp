#include "audio_err.h"

namespace ov {

namespace {
// Quotes the message the way the error's textual form has always shown it.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}
}  // namespace

AudioErr::AudioErr(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {
  switch (kind_) {
    case Kind::encode: printed_ = "encode(" + quoted(message_) + ")"; break;
    case Kind::read: printed_ = "read"; break;
    case Kind::write: printed_ = "write"; break;
  }
}

std::string printedError(const std::exception& e) { return e.what(); }

}  // namespace ov
