#pragma once
// The interface language of the texts the application itself shows or writes (menus,
// panels, package labels), and their Arabic forms.
#include <string>
#include <vector>

namespace ov::L {

// "en" at start; only exactly "ar" selects Arabic. Safe to read from any thread.
std::string lang();
void setLang(const std::string& lang);

// The Arabic form of an English text when the language is Arabic and the table has it;
// otherwise the text unchanged. Placeholders such as "{0}" are left for the caller.
std::string t(const std::string& text);

// Every English text the table has an Arabic form for.
std::vector<std::string> englishTexts();

}  // namespace ov::L
