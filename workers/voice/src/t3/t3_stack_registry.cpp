/*
 * Tracks buffer and context pairs under one mutex and frees those still listed at process exit.
 */
#include "t3/t3_stack_registry.h"

#include <algorithm>
#include <cstdlib>

namespace zov_uri::chatterbox {

std::mutex t3_stack_mu;
std::vector<t3_stack_entry> t3_stack_registry;
bool t3_stack_atexit_registered = false;

void t3_stack_register(ggml_backend_buffer_t buffer, ggml_context * ctx) {
    std::lock_guard<std::mutex> lock(t3_stack_mu);
    t3_stack_registry.push_back({buffer, ctx});
    if (!t3_stack_atexit_registered) {
        t3_stack_atexit_registered = true;
        // Exit handlers run in reverse order, so one registered after the vector's construction
        // runs before its destruction.
        std::atexit(t3_stack_release_atexit);
    }
}

// Must accompany a caller's own free, or the exit handler would free the pair again.
void t3_stack_unregister(ggml_backend_buffer_t buffer, ggml_context * ctx) {
    std::lock_guard<std::mutex> lock(t3_stack_mu);
    std::erase_if(t3_stack_registry, [&](const t3_stack_entry & e) { return e.buffer == buffer && e.ctx == ctx; });
}

void t3_stack_release_atexit() {
    std::lock_guard<std::mutex> lock(t3_stack_mu);
    for (const t3_stack_entry & e : t3_stack_registry) {
        if (e.buffer) ggml_backend_buffer_free(e.buffer);
        if (e.ctx) ggml_free(e.ctx);
    }
    t3_stack_registry.clear();
}

}  // namespace zov_uri::chatterbox
