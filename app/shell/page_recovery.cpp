/*
 * Counts page ends between ready() calls and keeps one pending report, whose presence marks a page
 * not yet up.
 */
#include "page_recovery.h"

#include <utility>

namespace ov::shell {

bool PageRecovery::ended(const std::string& reason, const std::string& openBook) {
  const bool cameUp = !pending_;
  // Successive ends count 1, 2, 3 and reload; a fourth gives 4 and stops.
  endsBeforeReady_ = cameUp ? 1 : endsBeforeReady_ + 1;
  pending_ = Json{{"reason", reason}, {"book", cameUp ? openBook : std::string()}};
  return endsBeforeReady_ <= kMaxEndsBeforeReady;
}

std::optional<Json> PageRecovery::ready() {
  endsBeforeReady_ = 0;
  return std::exchange(pending_, std::nullopt);
}

}  // namespace ov::shell
