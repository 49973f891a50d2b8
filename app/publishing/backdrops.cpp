/*
 * Paints one video frame of a named design. The entry point rejects unusable sizes and times,
 * flips the axes, resets the Cairo settings the designs rely on, and calls the Painter method
 * found in a lookup table. Nothing is remembered between frames: each moving thing is placed by a
 * formula in t, and its random traits are drawn again from a fixed seed. This keeps a star or
 * raindrop the same from frame to frame, provided that the draws happen in the same number and
 * order each time.
 */
#include "backdrops.h"

#include <array>
#include <cmath>
#include <functional>
#include <map>

#include "drawing.h"

namespace ov::publishing::Backdrops {

namespace {

const Rgba kBlack = rgb(0, 0, 0);
const Rgba kWhite = rgb(1, 1, 1);

// The values are taken from the generator in index order. N is also how far each item advances the
// generator, so changing it moves every later item of that design.
template <std::size_t N>
std::array<double, N> draws(RNG& g) {
  std::array<double, N> d{};
  for (double& v : d) v = g.next();
  return d;
}

// One call's painting state: the y-up context, the frame size and the theme.
struct Painter {
  cairo_t* cr;
  double w, h, t;
  float level;
  const Theme& th;
  const Picture& cover;
  // L and u are computed from the members above them, so they must stay declared after w and h.
  // Lengths in u scale with the longer side: 1 at 1080 pixels, about 1.78 at 1920.
  double L = std::max(w, h);
  double u = L / 1080;

  // Darkest at the top, tinted towards a at the bottom.
  void sky(double m) const {
    paintLinear(cr, 0, h, 0, 0, {{0, mix(th.b, kBlack, 0.6)}, {0.55, th.b}, {1, mix(th.b, th.a, m)}}, true);
  }
  // Runs from the top left corner to the point f × w along the bottom edge, so a small f is almost
  // vertical.
  void diagonal(Rgba p, Rgba q, double f) const { paintLinear(cr, 0, h, f * w, 0, {{0, p}, {1, q}}, true); }

  // With y pointing up, top is the lowest height a star may have, as a share of h: 0.4 keeps the
  // lower 40% free.
  void stars(int n, std::uint64_t seed, double top) const {
    RNG g(seed);
    for (int i = 0; i < n; ++i) {
      auto d = draws<6>(g);
      double x = d[0] * w, y = (d[1] * (1 - top) + top) * h;
      // The product of two draws favours small values, so most stars stay near 0.8u and few
      // approach 4u. Only those above 2.4u, where the product exceeds 0.5, also get a halo.
      double s = (d[2] * d[3] * 3.2 + 0.8) * u;
      // Twinkling stays between 0.35 and 1, with a speed and phase of the star's own, so that
      // stars do not blink together.
      double k = (std::sin((d[5] * 1.2 + 0.3) * t + d[4] * 6.28) * 0.5 + 0.5) * 0.65 + 0.35;
      fillCircle(cr, x, y, s, rgb(1, 0.98, 0.92, 0.95 * k));
      if (s > 2.4 * u) glow(cr, x, y, 5 * s, rgb(1, 0.95, 0.85), 0.18 * k);
    }
  }

  void aurora() const {
    sky(0.25);
    stars(160, 5, 0);
    for (int k = 0; k < 3; ++k) {
      double y0 = (0.42 + 0.1 * k) * h, H = (0.28 + 0.06 * k) * h;
      // The lower edge of a curtain as a function of x. The upper edge is built on top of it, so
      // both ripple together and cannot cross.
      auto lower = [&](double x) {
        double p = x / w;
        return y0 + 0.07 * h * std::sin(5.2 * p + (0.18 + 0.05 * k) * t + 2.1 * k) +
               0.025 * h * std::sin(13 * p - 0.4 * t + k);
      };
      std::vector<double> xs;
      for (int i = 0;; ++i) {
        double x = -20 + 16.0 * i;
        if (x > w + 20) break;
        xs.push_back(x);
      }
      cairo_new_path(cr);
      // On an empty path the first line_to acts as a move_to. The upper edge is then walked from
      // right to left, so the outline closes without crossing itself.
      for (double x : xs) cairo_line_to(cr, x, lower(x));
      for (auto it = xs.rbegin(); it != xs.rend(); ++it) {
        double p = *it / w;
        cairo_line_to(cr, *it, lower(*it) + (0.8 + 0.2 * std::sin(3 * p + 0.3 * t)) * H);
      }
      cairo_close_path(cr);
      Rgba e = k == 1 ? th.c : mix(th.c, th.accent, 0.5);
      // Clips only ever intersect in Cairo, so the state is saved for each curtain; otherwise the
      // next one could appear only inside this one.
      SavedState s(cr);
      cairo_clip(cr);
      // Extended before its start only; past the end it is transparent anyway.
      paintLinear(cr, 0, y0 - 0.1 * h, 0, y0 + H,
                  {{0, with(e, 0.55 - 0.1 * k)}, {0.35, with(e, 0.18)}, {1, with(e, 0)}}, true);
    }
  }

  void starry() const {
    sky(0.3);
    stars(320, 7, 0);
    glow(cr, 0.72 * w, 0.7 * h, 0.4 * L, th.c, 0.12);
    // A shooting star in the first 0.8 seconds of every 9: at t = 9.4, p is 0.5 and the streak is
    // halfway. Its opacity falls to 0 as p reaches 1, so it fades out before the early return
    // takes over.
    double p = std::fmod(t, 9) / 0.8;
    if (!(p < 1)) return;
    double M = 0.25 * L;
    double hx = 0.25 * w + M * p, hy = 0.85 * h - 0.4 * M * p;
    // The tail trails by 0.35M across and 0.14M up, the same 0.4 slope as the flight, so the
    // streak lies along its own path.
    double tx = hx - 0.35 * M, ty = hy + 0.14 * M;
    // The outline of the segment stroked 2.5u wide with round caps.
    double r = 1.25 * u, dir = std::atan2(hy - ty, hx - tx);
    SavedState s(cr);
    cairo_new_path(cr);
    // The first arc goes round the front of the head and the second round the back of the tail;
    // the path joins them with straight sides.
    cairo_arc_negative(cr, hx, hy, r, dir + M_PI / 2, dir - M_PI / 2);
    cairo_arc_negative(cr, tx, ty, r, dir - M_PI / 2, dir - 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_clip(cr);
    paintLinear(cr, tx, ty, hx, hy, {{0, with(kWhite, 0)}, {1, with(kWhite, 0.8 * (1 - p))}}, false);
  }

  void desert() const {
    sky(0.45);
    stars(180, 53, 0.4);
    double r = 0.065 * L, cx = 0.76 * w, cy = 0.76 * h;
    glow(cr, cx, cy, 5 * r, th.accent, 0.22);
    {
      SavedState s(cr);
      cairo_new_path(cr);
      cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
      cairo_clip(cr);
      // The disc minus a circle of diameter 1.9r shifted up and right: a crescent.
      cairo_new_path(cr);
      cairo_rectangle(cr, cx - r, cy - r, 2 * r, 2 * r);
      cairo_new_sub_path(cr);
      cairo_arc(cr, cx - 0.45 * r + 0.95 * r, cy - 0.85 * r + 0.95 * r, 0.95 * r, 0, 2 * M_PI);
      // Under the even-odd rule the circle cuts a hole in the square. The circle also sticks out
      // of the square on the right, where it would be filled, and the clip to the disc hides that
      // part.
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
      setColour(cr, rgb(1, 0.93, 0.75));
      cairo_fill(cr);
    }
    for (int k = 0; k < 3; ++k) {
      // Later dunes have a lower base, taller waves and a faster drift (4, 10 and 16 u per
      // second), which makes them look nearer. They are painted last to cover those behind.
      double B = (0.3 - 0.09 * k) * h, A = (0.05 + 0.02 * k) * h, D = (4 + 6 * k) * u * t, F = 0.8 + 0.3 * k;
      cairo_new_path(cr);
      cairo_move_to(cr, 0, 0);
      for (int i = 0;; ++i) {
        double x = 10.0 * i;
        if (x > w + 10) break;
        double p = (D + x) / w;
        cairo_line_to(cr, x, B + A * std::sin(6.28 * p * F + 2 * k) + 0.4 * A * std::sin(17 * p + k));
      }
      cairo_line_to(cr, w, 0);
      cairo_close_path(cr);
      Rgba c1 = mix(th.b, kBlack, 0.45 + 0.18 * k);
      Rgba c2 = mix(c1, th.a, 0.25 - 0.07 * k);
      SavedState s(cr);
      cairo_clip(cr);
      // The second sine can lift a crest to B + 1.4A, above the gradient's start at B + A;
      // extending the gradient colours that part too.
      paintLinear(cr, 0, B + A, 0, 0, {{0, c2}, {1, c1}}, true);
    }
  }

  void lanterns() const {
    sky(0.5);
    stars(120, 61, 0.3);
    RNG g(61);
    for (int i = 0; i < 24; ++i) {
      auto d = draws<5>(g);
      double x0 = d[0] * w, v = (26 * d[1] + 16) * u, s = (d[2] * d[3] * 40 + 14) * u;
      double Y = h + 4 * s;
      // The centre rises from -2s to h + 2s and then wraps. The body reaches only 0.6s from its
      // centre, so it is outside the frame when it jumps back. With h = 1080 and s = 20 the centre
      // runs from -40 to 1120.
      double y = std::fmod(v * t + d[4] * Y, Y) - 2 * s;
      double x = x0 + 14 * u * std::sin(0.5 * t + x0);
      double f = 0.85 + 0.15 * std::sin(x0 + 2.3 * t);
      glow(cr, x, y, 3.2 * s, th.accent, 0.28 * f);
      SavedState st(cr);
      cairo_new_path(cr);
      roundedRectPath(cr, x - 0.42 * s, y - 0.6 * s, 0.84 * s, 1.2 * s, 0.32 * s);
      cairo_clip(cr);
      paintLinear(cr, x, y - 0.6 * s, x, y + 0.6 * s,
                  {{0, rgb(1, 0.95, 0.75)}, {0.45, th.accent}, {1, mix(th.accent, th.a, 0.5)}}, false);
    }
  }

  void geometric() const {
    diagonal(th.b, th.a, 0.5);
    double g = L / 6, o = std::fmod(8 * u * t, g);
    setColour(cr, with(th.c, 0.22));
    cairo_set_line_width(cr, 2 * u);
    auto square = [&](double cx, double cy, double angle) {
      SavedState s(cr);
      cairo_translate(cr, cx, cy);
      cairo_rotate(cr, angle);
      cairo_new_path(cr);
      cairo_rectangle(cr, -0.3 * g, -0.3 * g, 0.6 * g, 0.6 * g);
      cairo_stroke(cr);
    };
    // The grid starts one cell before the frame and continues one past it, so that the shift by o
    // leaves no bare edge.
    for (int row = 0;; ++row) {
      double y = -g + g * row;
      if (!(y < h + g)) break;
      for (int col = 0;; ++col) {
        double x = -g + g * col;
        if (!(x < w + g)) break;
        square(x + o, y + o / 2, 0.05 * t);
        // The same square turned by a further eighth of a turn makes an eight-pointed star.
        square(x + o, y + o / 2, 0.05 * t + 0.7853981633974483);
      }
    }
    glow(cr, 0.5 * w, 0.5 * h, 0.6 * L, th.c, 0.18);
  }

  // Cairo has only cubic curves. A quadratic one is matched exactly by placing each control point
  // two thirds of the way from its end to the quadratic control point: for 0, 3, 6 they are 2 and
  // 4. The current point must already be (x0, y0).
  static void quadTo(cairo_t* cr, double x0, double y0, double qx, double qy, double x1, double y1) {
    cairo_curve_to(cr, x0 + 2.0 / 3 * (qx - x0), y0 + 2.0 / 3 * (qy - y0), x1 + 2.0 / 3 * (qx - x1),
                   y1 + 2.0 / 3 * (qy - y1), x1, y1);
  }

  void fireplace() const {
    fillRect(cr, 0, 0, w, h, mix(th.b, rgb(0.06, 0.02, 0.01), 0.7));
    double f = 0.92 + 0.05 * std::sin(1.7 * t) + 0.03 * std::sin(2.9 * t + 1);
    glow(cr, 0.5 * w, 0, 0.6 * L * f, rgb(1, 0.45, 0.12), 0.32);
    glow(cr, 0.5 * w, 0.06 * h, 0.22 * L * f, rgb(1, 0.75, 0.3), 0.4);
    for (int k = 0; k < 7; ++k) {
      double cx = (0.35 + 0.05 * k) * w, W = 0.065 * L;
      double H = (0.26 + 0.16 * std::fabs(std::sin(1.7 * k + 0.6))) * h *
                 (0.88 + 0.12 * std::sin((1.3 + 0.2 * k) * t + k));
      // Sideways sway of the tip. The middle control points move by half of it and the base stays
      // put, so the flame bends instead of sliding.
      double q = 0.5 * W * std::sin((1.1 + 0.15 * k) * t + k);
      cairo_new_path(cr);
      cairo_move_to(cr, cx - W, 0);
      quadTo(cr, cx - W, 0, cx - 0.9 * W + 0.5 * q, 0.55 * H, cx + q, H);
      quadTo(cr, cx + q, H, cx + 0.9 * W + 0.5 * q, 0.55 * H, cx + W, 0);
      cairo_close_path(cr);
      SavedState s(cr);
      cairo_clip(cr);
      paintLinear(cr, 0, 0, 0, H,
                  {{0, rgb(1, 0.92, 0.6, 0.95)}, {0.45, rgb(1, 0.6, 0.15, 0.8)}, {1, rgb(0.85, 0.22, 0.05, 0)}},
                  false);
    }
    RNG g(41);
    for (int i = 0; i < 60; ++i) {
      auto d = draws<5>(g);
      double z = 0.4 * d[0], v = (70 * d[1] + 40) * u;
      // Sparks rise through the lowest three quarters of the frame and wrap there. Their opacity
      // falls to 0 at that height, so none is seen vanishing.
      double y = std::fmod(0.75 * h * d[2] + v * t, 0.75 * h);
      double x = (0.3 + z) * w + 22 * u * std::sin(y / (50 * u) + 1.2 * t);
      double e = (2.5 * d[4] + 2) * u;
      fillCircle(cr, x + e / 2, y + e / 2, e / 2, rgb(1, 0.7 + 0.25 * d[3], 0.3, 0.9 * (1 - y / (0.75 * h))));
    }
  }

  void rain() const {
    sky(0.15);
    glow(cr, 0.3 * w, 0.9 * h, 0.6 * L, th.c, 0.08);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    RNG g(11);
    struct Layer {
      int count;
      double width, lenScale, lenBase, speedScale, alpha;
    };
    for (const Layer& layer : {Layer{140, 1.2, 22, 18, 1.0, 0.18}, Layer{70, 2, 30, 34, 1.4, 0.32}}) {
      cairo_set_line_width(cr, layer.width * u);
      for (int i = 0; i < layer.count; ++i) {
        auto d = draws<5>(g);
        // Drops drift left by 0.12 of their fall, so they start from a span wider than the frame;
        // without it the lower right would stay dry.
        double x0 = d[0] * (w + 0.2 * h);
        double q = (0.5 * d[1] + 0.7) * layer.speedScale;
        double M = (layer.lenScale * d[2] + layer.lenBase) * u;
        // y1 is the upper end of the streak. It moves from h + M to -M, so the whole streak is
        // outside the frame at both ends of the cycle.
        double y1 = h + M - std::fmod(q * 900 * u * t + d[3] * h, h + 2 * M);
        // The drift has the same 0.12 slope as the streak drawn below, so drops travel along their
        // own line.
        double x1 = x0 - 0.12 * (h - y1);
        setColour(cr, rgb(0.85, 0.9, 1, layer.alpha + 0.12 * d[4]));
        cairo_new_path(cr);
        cairo_move_to(cr, x1, y1);
        cairo_line_to(cr, x1 - 0.12 * M, y1 - M);
        cairo_stroke(cr);
      }
    }
    paintLinear(cr, 0, 0, 0, 0.3 * h, {{0, rgb(0.8, 0.85, 0.95, 0.18)}, {1, rgb(0.8, 0.85, 0.95, 0)}}, false);
  }

  void snow() const {
    sky(0.3);
    RNG g(71);
    const int counts[3] = {90, 70, 50};
    for (int j = 0; j < 3; ++j) {
      for (int i = 0; i < counts[j]; ++i) {
        auto d = draws<5>(g);
        double x0 = d[0] * w;
        // Higher j means nearer: flakes fall faster, are larger and more opaque, and those of the
        // last layer also glow. That layer is painted over the others.
        double v = (22 * d[1] + 18) * (1 + 0.6 * j) * u;
        double e = (2 * d[2] + 2 + 2.5 * j) * u;
        double Y = h + 4 * e;
        double y = h + e - std::fmod(v * t + d[3] * Y, Y);
        double x = x0 + (18 + 10 * j) * u * std::sin(0.013 * x0 + (0.5 + 0.2 * j) * t);
        double a = 0.5 + 0.18 * j + 0.2 * d[4];
        if (j == 2) glow(cr, x, y, 2.2 * e, kWhite, 0.35 * a);
        fillCircle(cr, x, y, e / 2, with(kWhite, a));
      }
    }
  }

  void bokeh() const {
    diagonal(th.b, th.a, 0.9);
    RNG g(23);
    for (int i = 0; i < 34; ++i) {
      auto d = draws<6>(g);
      double x0 = d[0] * w, y0 = d[1] * h, R = (110 * d[2] + 30) * u, v = (16 * d[3] + 6) * u;
      Rgba colour = d[4] > 0.5 ? th.c : th.accent;
      // The centre runs from -R to h + R, so a light is entirely out of the frame when it wraps.
      double y = std::fmod(v * t + y0, h + 2 * R) - R;
      double x = x0 + 30 * std::sin(y0 + 0.3 * t);
      glow(cr, x, y, R, colour, 0.2 + 0.15 * d[5]);
    }
  }

  void fireflies() const {
    sky(0.2);
    stars(60, 84, 0.55);
    RNG g(83);
    // Two rows of triangular trees, the taller and lighter one first so that the darker one stands
    // in front.
    for (auto [colour, factor] : {std::pair{mix(th.b, kBlack, 0.75), 1.2}, std::pair{mix(th.b, kBlack, 0.9), 0.8}}) {
      setColour(cr, colour);
      double x = -40;
      while (x < w + 40) {
        auto d = draws<3>(g);
        double W = (60 * d[0] + 40) * u, H = (0.22 * d[1] + 0.18) * h * factor;
        cairo_new_path(cr);
        cairo_move_to(cr, x, 0);
        cairo_line_to(cr, x + 0.5 * W, H);
        cairo_line_to(cr, x + W, 0);
        cairo_close_path(cr);
        cairo_fill(cr);
        // The step is 0.5 to 0.9 of a tree's width, so neighbours overlap. The number of trees
        // depends on w, and the fireflies continue with the same generator, so their places differ
        // between frame widths but not over time.
        x += (0.4 * d[2] + 0.5) * W;
      }
    }
    for (int i = 0; i < 40; ++i) {
      auto d = draws<3>(g);
      double phi = 6.28 * d[2];
      double x = d[0] * w + 60 * u * std::sin(0.3 * t + phi);
      double y = (0.6 * d[1] + 0.1) * h + 40 * u * std::cos(0.23 * t + 1.3 * phi);
      double beta = (std::sin(phi + 2 * t) * 0.5 + 0.5) * 0.6 + 0.4;
      glow(cr, x, y, 16 * u, th.accent, 0.7 * beta);
      fillCircle(cr, x, y, 2 * u, rgb(1, 1, 0.85, beta));
    }
  }

  void skyline() const {
    diagonal(th.b, th.a, 0.1);
    RNG g(97);
    for (int j = 0; j < 2; ++j) {
      double D = std::fmod((3 + 5 * j) * u * t, w), P = 0.35 - 0.12 * j;
      Rgba colour = rgb(0.02, 0.02, 0.04, 0.7 + 0.25 * j);
      double x = -w;
      while (x < 2 * w) {
        // Drawn even for buildings outside the frame: skipping the draws would reshuffle the rest
        // as the row scrolls. The row spans -w to 2w and D stays below w for times from 0 on, so
        // the frame is covered.
        auto d = draws<2>(g);
        double W = (90 * d[0] + 40) * u, H = (P * d[1] + 0.15) * h, bx = x - D;
        if (bx + W > 0 && bx < w) {
          fillRect(cr, bx, 0, W, H, colour);
          if (j == 1) windows(bx, W, H);
        }
        x += W + 4;
      }
    }
  }

  void windows(double bx, double W, double H) const {
    for (int row = 0;; ++row) {
      double y = 0.1 * H + 18 * u * row;
      if (!(y < H - 12)) break;
      for (int col = 0;; ++col) {
        double cx = 0.15 * W + 14 * u * col;
        if (!(cx < W - 8)) break;
        double wx = bx + cx;
        // A window is lit for about 39% of the sine's cycle. The phase includes the position on
        // screen as well as time, so lights change as the building moves.
        if (std::sin(0.7 * wx + 1.3 * y + 0.15 * t) > 0.35) fillRect(cr, wx, y, 5 * u, 7 * u, with(th.accent, 0.55));
      }
    }
  }

  void sunset() const {
    diagonal(th.c, th.a, 0.02);
    double Z = 0.38 * h;
    glow(cr, 0.5 * w, Z + 0.06 * L, 0.5 * L, th.accent, 0.55);
    fillCircle(cr, 0.5 * w, Z + 0.06 * L, 0.09 * L, with(th.accent, 0.95));
    // The sea comes after the sun, whose lowest 0.03L lies below the horizon, and so hides that
    // part.
    fillRect(cr, 0, 0, w, Z, th.b);
    RNG g(101);
    for (int i = 0; i < 40; ++i) {
      auto d = draws<2>(g);
      double q = 0.02 + 0.12 * d[0], k = d[1] + 0.6;
      double V = (1 - i / 50.0) * q * L;
      double cx = 0.5 * w + 0.05 * L * std::sin(k * t + i);
      // Reflections go from the horizon at i = 0 almost to the bottom, becoming fainter on the
      // way, while the width limit shrinks as well.
      double y = Z * (1 - i / 40.0);
      fillRect(cr, cx - 0.5 * V, y, V, 2 * u, with(th.accent, 0.5 * (1 - i / 40.0)));
    }
  }

  void waves() const {
    diagonal(th.b, th.a, 0.2);
    for (int k = 0; k < 5; ++k) {
      cairo_new_path(cr);
      cairo_move_to(cr, 0, 0);
      for (int i = 0;; ++i) {
        double x = 8.0 * i;
        if (x > w + 8) break;
        double y = (0.18 + 0.13 * k) * h +
                   (1 + 0.3 * k) * 0.035 * h * std::sin(6.28 * (x / w) * (1.2 + 0.2 * k) + (0.5 + 0.15 * k) * t + k);
        cairo_line_to(cr, x, y);
      }
      cairo_line_to(cr, w, 0);
      cairo_close_path(cr);
      // Each wave fills down to the bottom edge and is translucent, so the lower part of the frame
      // builds up from all five layers.
      setColour(cr, with(k % 2 == 0 ? th.c : th.a, 0.1 + 0.04 * k));
      cairo_fill(cr);
    }
  }

  void dust() const {
    diagonal(th.b, th.a, 0.7);
    for (int k = 0; k < 4; ++k) {
      double theta = -0.62 + 0.03 * std::sin(0.15 * t) + 0.07 * k;
      double V = (0.06 + 0.03 * std::sin(2.3 * k)) * L, M = 1.6 * L;
      SavedState s(cr);
      // From here the origin is a point just above the frame. The beam hangs from it, and at 1.6L
      // it is longer than the frame's diagonal, which is at most about 1.41L.
      cairo_translate(cr, (0.05 + 0.12 * k) * w, 1.05 * h);
      cairo_rotate(cr, theta);
      cairo_new_path(cr);
      cairo_rectangle(cr, -V, -M, 2 * V, M);
      cairo_clip(cr);
      paintLinear(cr, -V, 0, V, 0,
                  {{0, with(th.accent, 0)},
                   {0.5, with(th.accent, 0.26 + 0.06 * std::sin(k + 0.4 * t))},
                   {1, with(th.accent, 0)}},
                  false);
    }
    // Dims the lower part of the beams. The motes are painted afterwards and keep their full
    // brightness.
    paintLinear(cr, 0, 0, 0, 0.6 * h, {{0, with(th.b, 0.55)}, {1, with(th.b, 0)}}, false);
    RNG g(113);
    for (int i = 0; i < 140; ++i) {
      auto d = draws<4>(g);
      double phi = 6.28 * d[2], e = (2.5 * d[3] + 1.2) * u;
      double x = d[0] * w + 30 * u * std::sin(0.15 * t + phi);
      double y = d[1] * h + 30 * u * std::cos(0.12 * t + phi);
      fillCircle(cr, x + e / 2, y + e / 2, e / 2,
                 with(th.accent, (std::sin(phi + 0.4 * t) * 0.5 + 0.5) * 0.45 + 0.25));
    }
  }

  void paper() const {
    fillRect(cr, 0, 0, w, h, rgb(0.97, 0.94, 0.87));
    glow(cr, (0.5 + 0.2 * std::sin(0.07 * t)) * w, 0.6 * h, 0.7 * L, rgb(1, 0.99, 0.94), 0.6);
    RNG g(31);
    // The specks do not depend on t, so the grain stays still like real paper.
    for (int i = 0; i < 900; ++i) {
      auto d = draws<3>(g);
      fillRect(cr, d[1] * w, d[2] * h, 1.5 * u, 1.5 * u, rgb(0.45, 0.35, 0.25, 0.03 + 0.05 * d[0]));
    }
    paintRadial(cr, 0.5 * w, 0.5 * h, 0.75 * L, {{0.55, rgb(0.4, 0.3, 0.2, 0)}, {1, rgb(0.4, 0.3, 0.2, 0.16)}},
                true);
    cairo_new_path(cr);
    cairo_rectangle(cr, 0.035 * w, 0.035 * h, 0.93 * w, 0.93 * h);
    setColour(cr, with(th.a, 0.55));
    cairo_set_line_width(cr, 3 * u);
    cairo_stroke(cr);
  }

  void pulse() const {
    diagonal(th.b, th.a, 0.9);
    double slot = w / 48, W = 0.55 * slot;
    for (int i = 0; i < 48; ++i) {
      double p = i / 48.0;
      // Bars shrink towards the sides: the last factor is 1 in the middle and 0.3 at the left
      // edge. With level 0 all bars rest at 0.04 of the height; the tallest possible at level 1 is
      // 0.34.
      double A = 0.04 + 0.3 * level * (std::sin(9 * p + 6 * t) * 0.5 + 0.5) * (1 - 1.4 * std::fabs(p - 0.5));
      double H = A * h;
      cairo_new_path(cr);
      roundedRectPath(cr, p * w + (slot - W) / 2, h / 2 - H / 2, W, std::max(H, 4.0), 0.5 * W);
      setColour(cr, with(i % 2 == 0 ? th.accent : th.c, 0.75));
      cairo_fill(cr);
    }
  }

  void coverDesign() const {
    diagonal(th.b, th.a, 0.9);
    if (!cover) return;
    double iw = cover.width(), ih = cover.height();
    // The larger ratio makes the picture fill the frame both ways: 1000 × 1500 on 1920 × 1080
    // takes 1.92, not 0.72. The slow zoom runs from 1.10 to 1.20, so it never uncovers an edge.
    double scale = std::max(w / iw, h / ih) * (1.15 + 0.05 * std::sin(0.05 * t));
    double sw = iw * scale, sh = ih * scale;
    drawPicture(cr, cover, (w - sw) / 2, (h - sh) / 2, sw, sh, 0.35);
    fillRect(cr, 0, 0, w, h, with(kBlack, 0.35));
    double Q = 0.42 * std::min(w, h);
    double x = (w - Q) / 2, y = h <= w ? 0.4 * h : 0.52 * h;
    // The card's shadow falls inside its own clip, under the picture, so it never shows.
    SavedState s(cr);
    cairo_new_path(cr);
    roundedRectPath(cr, x, y, Q, Q, 0.04 * Q);
    cairo_clip(cr);
    drawPicture(cr, cover, x, y, Q, Q);
  }

  void minimal() const { diagonal(th.a, th.b, 0.6 + 0.2 * std::sin(0.05 * t)); }
};

using Design = void (Painter::*)() const;

// The transparent comparator lets draw look up a string_view without building a string. Names here
// and in designs() must agree: one listed only there is painted as "minimal", one found only here
// is never listed.
const std::map<std::string, Design, std::less<>>& designTable() {
  static const std::map<std::string, Design, std::less<>> table = {
      {"aurora", &Painter::aurora},     {"starry", &Painter::starry},       {"desert", &Painter::desert},
      {"lanterns", &Painter::lanterns}, {"geometric", &Painter::geometric}, {"fireplace", &Painter::fireplace},
      {"rain", &Painter::rain},         {"snow", &Painter::snow},           {"bokeh", &Painter::bokeh},
      {"fireflies", &Painter::fireflies}, {"skyline", &Painter::skyline},   {"sunset", &Painter::sunset},
      {"waves", &Painter::waves},       {"dust", &Painter::dust},           {"paper", &Painter::paper},
      {"pulse", &Painter::pulse},       {"cover", &Painter::coverDesign},   {"minimal", &Painter::minimal},
  };
  return table;
}

}  // namespace

const std::vector<std::string>& designs() {
  static const std::vector<std::string> names = {"aurora",    "starry",  "desert", "lanterns", "geometric", "fireplace",
                                                 "rain",      "snow",    "bokeh",  "fireflies", "skyline",  "sunset",
                                                 "waves",     "dust",    "paper",  "pulse",    "cover",     "minimal"};
  return names;
}

void draw(std::string_view design, const Theme& theme, cairo_t* cr, double w, double h, double t, float level,
          const Picture& cover) {
  // An empty frame has nothing to paint, and the grid and skyline loops step by sizes
  // that would be zero.
  if (!(w >= 1) || !(h >= 1) || !std::isfinite(w) || !std::isfinite(h) || !std::isfinite(t)) return;
  YUp flipped(cr, h);
  // The caller's context may carry other settings. Designs set only what they change, and the many
  // plain fills count on the winding rule.
  cairo_set_line_width(cr, 1);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  Painter painter{cr, w, h, t, level, theme, cover};
  const auto& table = designTable();
  auto it = table.find(design);
  (painter.*(it == table.end() ? &Painter::minimal : it->second))();
}

}  // namespace ov::publishing::Backdrops
