/*
 * Decides whether an error means that no more can be stored, reducing error codes and exceptions
 * to one test of the errno value.
 */
#include "disk_full.h"

#include <cerrno>
#include <csignal>

namespace ov {

bool isDiskFull(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

// With the signal ignored, a write past the file size limit fails with EFBIG instead of ending the
// process.
void ignoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

bool isDiskFull(const std::error_code& err) {
  // Other categories number their errors differently, so an equal value there proves nothing.
  return err && (err.category() == std::generic_category() || err.category() == std::system_category()) &&
         isDiskFull(err.value());
}

bool isDiskFull(const std::exception& err) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&err); system && isDiskFull(system->code()))
    return true;
  try {
    // Throws the wrapped exception, if any, and the recursion follows the chain inwards.
    std::rethrow_if_nested(err);
  } catch (const std::exception& inner) {
    return isDiskFull(inner);
  } catch (...) {
  }
  return false;
}

bool isDiskFull(const std::exception_ptr& err) {
  if (!err) return false;
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return isDiskFull(e);
  } catch (...) {
    return false;
  }
}

std::string diskFullText(const std::filesystem::path& folder) { return "The disk is full: " + folder.string(); }

}  // namespace ov
