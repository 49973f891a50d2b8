#include "document_outline.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace ov::Manuscript {

namespace {

constexpr size_t kLongestHeading = 119;  // graphemes
constexpr size_t kLongestBoldHeading = 59;
constexpr std::ptrdiff_t kDeepestRank = 9;

bool larger(const OutlineFacts& p, double median) { return median > 0 && p.size >= 1.2 * median; }

}  // namespace

std::vector<int> headingRanks(const std::vector<OutlineFacts>& ps) {
  std::vector<double> sizes;
  for (const auto& p : ps) {
    if (p.chars) sizes.push_back(p.size);
  }
  double median = 0;
  if (!sizes.empty()) {
    std::sort(sizes.begin(), sizes.end());
    median = sizes[sizes.size() / 2];
  }
  const auto shortText = [](const OutlineFacts& p) { return p.chars > 0 && p.chars <= kLongestHeading; };
  // The declared levels, and the sizes of the headings that only their size shows.
  std::map<int, std::vector<double>> declaredSizes;
  std::vector<double> sizeOnly;
  for (const auto& p : ps) {
    if (p.boxed || !shortText(p)) continue;
    if (p.level > 0) {
      declaredSizes[p.level].push_back(p.size);
    } else if (larger(p, median)) {
      sizeOnly.push_back(p.size);
    }
  }
  std::sort(sizeOnly.begin(), sizeOnly.end(), std::greater<>());
  sizeOnly.erase(
      std::unique(sizeOnly.begin(), sizeOnly.end(), [](double a, double b) { return std::fabs(a - b) < 0.5; }),
      sizeOnly.end());
  // Each declared level's median size.
  std::map<int, double> declaredSize;
  double largestDeclared = 0;
  for (auto& [level, list] : declaredSizes) {
    std::sort(list.begin(), list.end());
    declaredSize[level] = list[list.size() / 2];
    largestDeclared = std::max(largestDeclared, declaredSize[level]);
  }
  // A heading that only its size shows takes the level of the declared headings nearest its
  // size (above the highest of them when it is larger than all), or, in a document that
  // declares none, its place among the sizes.
  auto sizeRank = [&](double size) {
    if (declaredSize.empty()) {
      // The first of the sizes (largest first) that this one reaches.
      auto at = std::partition_point(sizeOnly.begin(), sizeOnly.end(), [size](double s) { return s - 0.5 > size; });
      const auto i = std::min<std::ptrdiff_t>(at - sizeOnly.begin(), static_cast<std::ptrdiff_t>(sizeOnly.size()) - 1);
      // Documents have nine outline levels at most; more sizes than that rank with the ninth.
      return static_cast<int>(std::clamp<std::ptrdiff_t>(i, 0, kDeepestRank - 1)) + 1;
    }
    if (size > largestDeclared + 0.5) return std::max(1, declaredSize.begin()->first - 1);
    int best = declaredSize.begin()->first;
    double bestGap = INFINITY;
    for (const auto& [level, middle] : declaredSize) {
      const double gap = std::fabs(middle - size);
      if (gap < bestGap - 0.01) {
        best = level;
        bestGap = gap;
      }
    }
    return best;
  };
  // A document with one heading of its own (its title set large) heads its chapters in bold.
  size_t headings = 0;
  for (const auto& p : ps) headings += !p.boxed && shortText(p) && (p.level > 0 || larger(p, median));
  const bool headed = headings >= 2;
  std::vector<int> ranks(ps.size(), 0);
  for (size_t i = 0; i < ps.size(); ++i) {
    const OutlineFacts& p = ps[i];
    if (p.boxed || !shortText(p)) continue;
    if (p.level > 0) {
      ranks[i] = p.level;
    } else if (larger(p, median)) {
      ranks[i] = sizeRank(p.size);
    } else if (!headed && p.bold && p.chars <= kLongestBoldHeading && !p.endsWithStop) {
      ranks[i] = 1;
    }
  }
  return ranks;
}

// Sections of their own text a level may hold beside a heading over most of the book and still be
// only its front and back matter (a title page, an abstract, an index).
constexpr size_t kMostMatterSections = 3;

int chapterRank(const std::vector<int>& ranks, const std::vector<size_t>& chars) {
  size_t total = 0;
  for (size_t i = 0; i < ranks.size(); ++i) total += ranks[i] ? 0 : chars[i];
  std::map<int, std::vector<size_t>> at;  // rank: where its headings stand
  for (size_t i = 0; i < ranks.size(); ++i) {
    if (ranks[i]) at[ranks[i]].push_back(i);
  }
  // Whether the heading at w leads straight to a lower heading, with no text between.
  auto leadsOn = [&](size_t w) {
    size_t next = w + 1;
    while (next < ranks.size() && !ranks[next] && chars[next] == 0) ++next;
    return next < ranks.size() && ranks[next] > ranks[w];
  };
  for (const auto& [rank, where] : at) {
    if (where.size() < 2) continue;
    // The text from its first heading on: a level that heads only an appendix does not divide
    // the book.
    size_t held = 0, largest = 0, section = 0, heading = where.front(), largestHeading = heading;
    for (size_t i = where.front(); i < ranks.size(); ++i) {
      if (ranks[i] && ranks[i] <= rank) {
        section = 0;
        heading = i;
      }
      section += ranks[i] ? 0 : chars[i];
      held += ranks[i] ? 0 : chars[i];
      if (section > largest) {
        largest = section;
        largestHeading = heading;
      }
    }
    if (held * 2 < total) continue;
    // A part leads straight to its first chapter's heading.
    size_t leading = 0;
    for (size_t w : where) leading += leadsOn(w);
    if (leading * 2 > where.size()) continue;
    // So does a heading over most of the book ("Contents" over the chapters of a one-page
    // manual, between an abstract and an index): front and back matter are few. A level with
    // more sections of its own text divides the book however large one of them is (a manual
    // page's OPTIONS).
    const size_t ownText = where.size() - leading;
    if (largest * 3 > held * 2 && leadsOn(largestHeading) && ownText <= kMostMatterSections) continue;
    return rank;
  }
  return 0;
}

}  // namespace ov::Manuscript
