#pragma once
// The colour themes of the video backdrops and frames: eight fixed tables of five sRGB
// colours, looked up by name.
#include <string>
#include <string_view>
#include <vector>

namespace ov::publishing {

// An sRGB colour, components 0…1.
struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;
  bool operator==(const Rgba&) const = default;
};

// b: deep base of the background; a: its light or horizon end; c: a second glow colour;
// accent: highlights; ink: the text colour of titles and captions.
struct Theme {
  Rgba a, b, c, ink, accent;
  bool operator==(const Theme&) const = default;
};

inline Rgba rgb(double r, double g, double b, double alpha = 1) { return {r, g, b, alpha}; }
// The colour with its alpha replaced.
inline Rgba with(Rgba c, double alpha) { return {c.r, c.g, c.b, alpha}; }
// Channel-wise blend from p (f = 0) to q (f = 1); the result is opaque.
inline Rgba mix(Rgba p, Rgba q, double f) {
  return {p.r + (q.r - p.r) * f, p.g + (q.g - p.g) * f, p.b + (q.b - p.b) * f, 1};
}

// Theme names in the order the page lists them.
const std::vector<std::string>& themeOrder();
// The theme of that name; nullptr when there is none.
const Theme* findTheme(std::string_view name);
// The theme of that name, "tangerine" when the name is unknown.
const Theme& themeOrDefault(std::string_view name);

}  // namespace ov::publishing
