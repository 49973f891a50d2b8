#pragma once
// The studio as a desktop application: one running window per user session. Files named on
// the command line are opened as desktop opens; a second launch hands its file to the window
// that already runs, where a session bus lets the two find each other. Where none does, the
// library's lock (library_lock.h) keeps a second studio off the same books: it says so and
// ends with status 1.
#include "studio_app.h"

namespace ov::shell {

inline constexpr const char* kApplicationId = "org.orvane.AudiobookStudio";

// Runs the window until quit; files are the command line's file arguments.
int runDesktopApp(StudioApp::Options options, const std::vector<std::string>& files);

}  // namespace ov::shell
