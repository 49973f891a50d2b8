#pragma once
// Chapter previews ("listen-*.wav" in the support folder) left by earlier runs.
#include <filesystem>

namespace ov::shell {

// Removes every "listen-*.wav" (extension exactly "wav") in folder last modified before
// launch; returns how many went. Every failure is skipped.
int removeStalePreviews(const std::filesystem::path& folder, std::filesystem::file_time_type launch);

}  // namespace ov::shell
