#pragma once
// The support folder in which the worker launch keeps its runnable copies ("helpers").
#include <filesystem>
#include <optional>

namespace ov::engines {

std::filesystem::path supportFolder();
// Tests point it at a folder of their own; nullopt returns to the library's.
void setSupportFolderForTesting(std::optional<std::filesystem::path> folder);

}  // namespace ov::engines
