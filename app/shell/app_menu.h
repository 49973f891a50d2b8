#pragma once
// The menu bar's texts, in English, as the menus show them before translation.
#include <string>
#include <vector>

namespace ov::shell {

// The menu titles (the application menu under the application's name) and every item.
std::vector<std::string> menuTexts();

}  // namespace ov::shell
