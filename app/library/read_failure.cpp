/*
 * Turns failures of reading into short reason codes: a refusal brings its own, a system error is
 * mapped by its number, and anything else falls to "unreadable".
 */
#include "read_failure.h"

#include <cerrno>
#include <system_error>

#include "platform/regular_file.h"

namespace ov {

std::string failureReason(const std::exception& e) {
  if (const auto* r = dynamic_cast<const ReadRefusal*>(&e)) return r->reason();
  if (const auto* s = dynamic_cast<const std::system_error*>(&e)) {
    // Numbers are compared only in these two categories, since another category may give the same
    // number a different meaning.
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

Json leftOutJson(const std::vector<LeftOut>& parts) {
  // Starts as an array, so an empty list still gives [].
  Json out = Json::array();
  for (const LeftOut& p : parts) out.push_back(Json{{"part", p.part}, {"reason", p.reason}});
  return out;
}

std::string readManuscriptFile(const std::filesystem::path& file) {
  try {
    return readRegularFile(file, kMaxManuscriptBytes);
  } catch (const std::system_error& e) {
    if (e.code().value() != EFBIG) throw;
    // Keeps EFBIG, so failureReason still answers "tooLarge"; only the message changes, the shift
    // turning 256 << 20 bytes back into 256.
    throw std::system_error(EFBIG, std::generic_category(),
                            "a manuscript holds at most " + std::to_string(kMaxManuscriptBytes >> 20) +
                                " MB; this file holds more: " + file.string());
  }
}

}  // namespace ov
