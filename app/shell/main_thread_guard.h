#pragma once
// WebKit and JavaScriptCore may only be touched on the main thread: a JSC value made or
// released on another thread corrupts the engine's heap and crashes the studio seconds later,
// far from the cause. The bridge hands every reply and event to the main loop; the web view
// glue checks again here, at the last step before WebKit.
#include <cstddef>

namespace ov::shell {

// True on the main thread. Elsewhere it says loudly on stderr what was reached from which
// thread, counts it, and aborts in a debug build, so a test run stops at the faulty path.
bool onMainThread(const char* what);
// How many times onMainThread answered false in this process (tests assert none).
std::size_t offMainThreadCalls();

}  // namespace ov::shell
