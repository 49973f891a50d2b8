#include "read_failure.h"

#include <cerrno>
#include <system_error>

namespace ov {

std::string failureReason(const std::exception& e) {
  if (const auto* r = dynamic_cast<const ReadRefusal*>(&e)) return r->reason();
  if (const auto* s = dynamic_cast<const std::system_error*>(&e)) {
    if (s->code().category() == std::generic_category() || s->code().category() == std::system_category()) {
      switch (s->code().value()) {
        case ENOENT:
        case ENOTDIR: return "missing";
        case EINVAL:
        case EISDIR:
        case ENXIO: return "notAFile";
        case EFBIG: return "tooLarge";
        case EACCES:
        case EPERM: return "denied";
        default: break;
      }
    }
  }
  return "unreadable";
}

}  // namespace ov
