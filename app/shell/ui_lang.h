#pragma once
// The interface language of the application's own texts (window title, menus, About panel).
#include <string>
#include <string_view>

namespace ov::shell {

std::string uiLang();
void setUiLang(std::string lang);
// The Arabic text for an English one when the language is "ar" and a translation exists,
// else the English text.
std::string uiText(std::string_view english);
// A path, a file name or an address set apart to read left to right inside a text of either
// direction (between the Unicode marks LEFT-TO-RIGHT ISOLATE and POP DIRECTIONAL ISOLATE).
std::string ltrIsolated(std::string_view text);

// The start-up choice: the "lang" preference when it is a text, else "ar" when the first
// preferred language begins with "ar", else "en".
std::string chooseUiLang(const std::string* preferred, const std::string& firstSystemLanguage);
// The user's first preferred language from the locale settings ("" when there is none).
std::string firstSystemLanguage();

}  // namespace ov::shell
