#pragma once
// What the page shows while the user picks a video look: a cached thumbnail of every
// backdrop design in a theme, and a full-size preview still of the look.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace ov::publishing {

// Changes when the cover picture changes: djb2 over the path's bytes and the decimal
// modification time, modulo 1000000007.
std::uint64_t coverStamp(std::string_view coverPath, long long modifiedSeconds);

// "v2-<theme>-<design>[-<stamp>].jpg"; only the "cover" design carries the stamp.
std::string thumbFileName(std::string_view theme, std::string_view design, std::uint64_t stamp);

// Draws the thumbnails (256 × 144) missing from `folder` and answers {"thumbs": {design: path},
// "designs": [...], "themes": [...]}. A theme that is not one of the known themes counts as
// the default one, so the names stay inside the folder.
Json designThumbs(const std::filesystem::path& folder, const std::string& theme, const std::string& coverPath);

// Removes the earlier "video-still-*" files of `folder`, draws the job's still as
// "video-still-<nowMs mod 100000>.jpg" and answers {"ok": drawn, "path": its path}.
Json previewStill(const std::filesystem::path& folder, const Json& job, long long nowMs);

}  // namespace ov::publishing
