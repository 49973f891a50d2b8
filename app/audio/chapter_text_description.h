#pragma once
// The sample description of an MPEG-4 chapter text track, set to the QuickTime layout after
// FFmpeg has written the file.
#include <filesystem>

namespace ov {

// Rewrites the chapter track's sample description in place. Leaves a file without a
// chapter track, or of a layout it does not expect, as it is. Throws std::system_error
// when the file cannot be read or written.
void useQuickTimeChapterDescription(const std::filesystem::path& file);

}  // namespace ov
