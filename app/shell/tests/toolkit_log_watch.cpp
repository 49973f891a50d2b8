// Linked into every window test: a GTK or GLib critical, or a warning of theirs, logged while a
// test runs fails that test. They are signs of a widget used wrongly (an event sent to a window
// already destroyed, a signal of a freed object) that would otherwise pass unseen in the log.
#include "toolkit_log_watch.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// The one message a test allows at the moment (tests run one at a time, on the main thread).
std::string allowed;

std::string_view fieldOf(const GLogField* fields, gsize count, std::string_view key) {
  for (gsize i = 0; i < count; ++i) {
    if (key == fields[i].key && fields[i].value)
      return fields[i].length < 0 ? std::string_view(static_cast<const char*>(fields[i].value))
                                  : std::string_view(static_cast<const char*>(fields[i].value), size_t(fields[i].length));
  }
  return {};
}

// The toolkit's own domains: its warnings are mistakes of ours too (a warning of another
// library, a media element's, say, is its own business).
bool toolkitDomain(std::string_view domain) {
  for (std::string_view prefix : {"Gtk", "Gdk", "GLib", "GdkPixbuf", "Pango"})
    if (domain.substr(0, prefix.size()) == prefix) return true;
  return false;
}

GLogWriterOutput watch(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  const std::string_view domain = fieldOf(fields, count, "GLIB_DOMAIN");
  const bool critical = level & G_LOG_LEVEL_CRITICAL;
  const bool warning = (level & G_LOG_LEVEL_WARNING) && toolkitDomain(domain);
  const std::string_view message = fieldOf(fields, count, "MESSAGE");
  const bool expected = !allowed.empty() && message.find(allowed) != std::string_view::npos;
  if ((critical || warning) && !expected && ::testing::UnitTest::GetInstance()->current_test_info())
    ADD_FAILURE() << "logged " << (critical ? "critical" : "warning") << " [" << domain
                  << "]: " << message;
  return g_log_writer_default(level, fields, count, nullptr);
}

// Set before main: the writer must be in place before anything logs.
[[maybe_unused]] const bool installed = [] {
  g_log_set_writer_func(watch, nullptr, nullptr);
  return true;
}();

}  // namespace

ToolkitMessageAllowed::ToolkitMessageAllowed(std::string text) { allowed = std::move(text); }
ToolkitMessageAllowed::~ToolkitMessageAllowed() { allowed.clear(); }
