#pragma once
// The one rule for naming a temporary written beside a file before it takes the file's name,
// shared by the studio and its workers, and the test the leftover sweep uses to know one:
// ".<name>.tmp-<UUID>", hidden, naming the file it stands for (cut to whole characters so the
// whole stays within a name's limit, even for a temporary of a temporary).
#include <cstddef>
#include <string>
#include <string_view>

namespace ov {

// An upper-case random UUID ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), from getrandom().
std::string newUuid();

// Random bytes from the kernel's cryptographic source.
void secureRandom(void* out, size_t n);

// A fresh temporary's name for a file named name (a name, not a path).
std::string temporaryName(std::string_view name);

// The same beside a file given by its path: the folder's part is kept as it is.
std::string temporaryPath(std::string_view path);

// True for any name temporaryName gives.
bool isTemporaryName(std::string_view name);

// True for a name temporaryName gives for a file named target.
bool isTemporaryOf(std::string_view name, std::string_view target);

}  // namespace ov
