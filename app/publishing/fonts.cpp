#include "fonts.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <memory>
#include <mutex>

namespace ov::publishing {

namespace {

std::mutex configMutex;
FcConfig* sharedConfig = nullptr;  // owned; the system faces plus the application's own

FcConfig* frameConfig() {
  std::lock_guard lock(configMutex);
  if (!sharedConfig) sharedConfig = FcInitLoadConfigAndFonts();
  return sharedConfig;
}

struct FontMapRef {
  PangoFontMap* map = nullptr;
  ~FontMapRef() {
    if (map) g_object_unref(map);
  }
};

}  // namespace

void registerAppFonts(const std::filesystem::path& folder) {
  FcConfig* config = frameConfig();
  std::lock_guard lock(configMutex);
  const auto* dir = reinterpret_cast<const FcChar8*>(folder.c_str());
  FcConfigAppFontAddDir(config, dir);
  // The window's own text and anything else in the process sees the same faces.
  FcConfigAppFontAddDir(nullptr, dir);
}

PangoFontMap* fontMap() {
  thread_local FontMapRef ref;
  if (!ref.map) {
    ref.map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (ref.map && PANGO_IS_FC_FONT_MAP(ref.map)) pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(ref.map), frameConfig());
  }
  return ref.map;
}

PangoFontDescription* frameFont(double size, bool bold) {
  PangoFontDescription* desc = pango_font_description_new();
  // Latin first, the Arabic face for what it lacks, then whatever fontconfig offers.
  pango_font_description_set_family(desc, "Noto Sans,Noto Sans Arabic,sans-serif");
  pango_font_description_set_weight(desc, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_MEDIUM);
  pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
  return desc;
}

}  // namespace ov::publishing
