/*
 * Keeps a fixed set of named colour themes in one table, built on first use and not changed
 * afterwards. The lookups search that table and hand out pointers or references into it rather
 * than copies. The listing order is a separate vector, because the map sorts its keys and would
 * put forest first.
 */
#include "theme.h"

#include <map>
#include <utility>

namespace ov::publishing {

namespace {

// The transparent comparator std::less<> lets find take a string_view without building a string.
// Each entry is filled by position: a, b, c, ink, accent.
const std::map<std::string, Theme, std::less<>>& themeTable() {
  static const std::map<std::string, Theme, std::less<>> table = [] {
    const Rgba white = rgb(1, 1, 1);
    std::map<std::string, Theme, std::less<>> t;
    t["tangerine"] = {rgb(0.93, 0.40, 0.09), rgb(0.45, 0.10, 0.20), rgb(1.00, 0.75, 0.35), white,
                      rgb(1.00, 0.80, 0.45)};
    t["midnight"] = {rgb(0.10, 0.12, 0.32), rgb(0.02, 0.03, 0.10), rgb(0.45, 0.55, 1.00), white,
                     rgb(1.00, 0.82, 0.45)};
    t["forest"] = {rgb(0.08, 0.35, 0.25), rgb(0.02, 0.10, 0.08), rgb(0.55, 0.85, 0.55), white,
                   rgb(0.95, 0.90, 0.55)};
    t["rose"] = {rgb(0.75, 0.25, 0.45), rgb(0.20, 0.05, 0.18), rgb(1.00, 0.65, 0.75), white,
                 rgb(1.00, 0.85, 0.65)};
    t["ocean"] = {rgb(0.05, 0.45, 0.60), rgb(0.01, 0.10, 0.20), rgb(0.40, 0.85, 0.95), white,
                  rgb(1.00, 0.85, 0.50)};
    t["gold"] = {rgb(0.62, 0.45, 0.12), rgb(0.12, 0.08, 0.02), rgb(1.00, 0.85, 0.45), white,
                 rgb(1.00, 0.90, 0.60)};
    t["plum"] = {rgb(0.42, 0.18, 0.55), rgb(0.08, 0.03, 0.12), rgb(0.80, 0.55, 0.95), white,
                 rgb(1.00, 0.78, 0.50)};
    t["mono"] = {rgb(0.30, 0.31, 0.34), rgb(0.05, 0.05, 0.06), rgb(0.80, 0.80, 0.82), white,
                 rgb(0.98, 0.62, 0.30)};
    return t;
  }();
  return table;
}

}  // namespace

// A theme added to the table must be named here too, or it is not listed.
const std::vector<std::string>& themeOrder() {
  static const std::vector<std::string> order = {"tangerine", "midnight", "forest", "rose",
                                                 "ocean",     "gold",     "plum",   "mono"};
  return order;
}

const Theme* findTheme(std::string_view name) {
  const auto& table = themeTable();
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

const Theme& themeOrDefault(std::string_view name) {
  if (const Theme* t = findTheme(name)) return *t;
  // This dereference needs the tangerine entry to stay in the table.
  return *findTheme("tangerine");
}

}  // namespace ov::publishing
