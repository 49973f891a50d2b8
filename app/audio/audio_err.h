#pragma once
// The error type of audio and file work. Its printed form is what a failed export shows
// the user: the case name alone, or for an encoder failure the case name with the message
// in parentheses and double quotes, e.g. encode("aac: no encoder").
#include <stdexcept>
#include <string>

namespace ov {

class AudioErr : public std::exception {
 public:
  enum class Kind { encode, read, write };

  static AudioErr encode(std::string message) { return AudioErr(Kind::encode, std::move(message)); }
  static AudioErr read() { return AudioErr(Kind::read, {}); }
  static AudioErr write() { return AudioErr(Kind::write, {}); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return printed_.c_str(); }

 private:
  AudioErr(Kind kind, std::string message);
  Kind kind_;
  std::string message_;
  std::string printed_;
};

// The printed form of any failure that reaches the user as an "error" text: AudioErr's own
// form, else the exception's message.
std::string printedError(const std::exception& e);

}  // namespace ov
