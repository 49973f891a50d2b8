#pragma once
// What the studio does when the page's web process ends under it (a crash, or the memory
// limit): the page is loaded again, and once it says "ready" it is told what happened and
// which book was open, so it reopens that book from its stored state and says so.
#include <optional>
#include <string>

#include "platform/json.h"

namespace ov::shell {

class PageRecovery {
 public:
  // A page that dies this many times in a row before it says "ready" is not loaded again:
  // a page that cannot start would otherwise restart for ever.
  static constexpr int kMaxEndsBeforeReady = 3;

  // The page's process ended for reason ("crashed" or "memory") while openBook ("" for
  // none) was open. Answers whether to load the page again. A page that ended before its
  // "ready" reopens no book the next time: that book may be what ends it.
  bool ended(const std::string& reason, const std::string& openBook);
  // The page said "ready": {"reason", "book"} once after a restart, else nothing.
  std::optional<Json> ready();

 private:
  std::optional<Json> pending_;
  int endsBeforeReady_ = 0;
};

}  // namespace ov::shell
