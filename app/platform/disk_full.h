#pragma once
// A write that failed for want of room: the disk is full (ENOSPC), the person's quota on it
// is used up (EDQUOT) or the file reached the limit on a file's size (EFBIG, ulimit -f).
// Either way nothing the studio retries will help until space is freed, so it names the cause
// and the folder instead of a bare "cannot write".
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace ov {

bool isDiskFull(int err);
bool isDiskFull(const std::error_code& err);
// The error, or one it nests (std::nested_exception, to any depth).
bool isDiskFull(const std::exception& err);
bool isDiskFull(const std::exception_ptr& err);

// "The disk is full: <folder>", the studio's words for it.
std::string diskFullText(const std::filesystem::path& folder);

// Past a limit on file size, a write fails with EFBIG rather than ending the process with
// SIGXFSZ: the writer keeps the stored file and says why. Called first thing in main().
void ignoreFileSizeSignal();

// The code a worker answers with when a take could not be written for want of room.
inline constexpr const char* kDiskFullCode = "disk full";

}  // namespace ov
