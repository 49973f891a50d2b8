#pragma once
// The faces of titles and captions: the application's own font files (Latin and Arabic in
// matching weights) registered with fontconfig, the system's faces as fallback.
#include <pango/pango.h>

#include <filesystem>

namespace ov::publishing {

// Registers the font files of folder with the process's fontconfig and makes them the faces
// of every frame drawn afterwards. Call once at start-up, before drawing.
void registerAppFonts(const std::filesystem::path& folder);

// This thread's font map (each drawing thread has its own; Pango's maps are not shared).
PangoFontMap* fontMap();

// A new description of the frame face at size pixels, bold (700) or regular (500); the
// caller frees it.
PangoFontDescription* frameFont(double size, bool bold);

}  // namespace ov::publishing
