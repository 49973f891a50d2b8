#include "gst_elements.h"

#include <cstdlib>
#include <mutex>

namespace ov::gst {

bool ensureInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    GError* err = nullptr;
    ok = gst_init_check(nullptr, nullptr, &err);
    if (err) g_error_free(err);
  });
  return ok;
}

GstElement* elementFrom(const std::string& description) {
  GError* err = nullptr;
  // A bin with its free pads ghosted, so a chain ("audioconvert ! wavenc ! filesink ...")
  // serves as well as one element. Strict: a missing element or property is a failure.
  GstElement* el = gst_parse_bin_from_description_full(description.c_str(), TRUE, nullptr,
                                                       GST_PARSE_FLAG_FATAL_ERRORS, &err);
  if (err) {
    g_error_free(err);
    if (el) gst_object_unref(gst_object_ref_sink(el));
    return nullptr;
  }
  return el;
}

std::string deviceDescription(const std::string& override, const char* envName, const char* fallback) {
  if (!override.empty()) return override;
  const char* env = std::getenv(envName);
  if (env && *env) return env;
  return fallback;
}

}  // namespace ov::gst
