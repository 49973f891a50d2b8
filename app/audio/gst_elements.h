#pragma once
// The small part of GStreamer that playback and recording share: starting the library once
// and making the device element a pipeline ends in, which tests and headless machines
// replace (there is no sound card on a build machine).
#include <gst/gst.h>

#include <string>

namespace ov::gst {

// Initialises GStreamer on first call; false when it cannot start.
bool ensureInit();

// A floating bin made from a launch description such as "fakesink sync=true" or a chain of
// elements, its free pads ghosted; nullptr when the description cannot be built.
GstElement* elementFrom(const std::string& description);

// The description to use: `override` when set, else the environment variable `envName`
// when set and non-empty, else `fallback`.
std::string deviceDescription(const std::string& override, const char* envName, const char* fallback);

}  // namespace ov::gst
