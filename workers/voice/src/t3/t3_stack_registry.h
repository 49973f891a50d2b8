#pragma once
// Stacked Q/K/V weights that an accelerator backend builds beside the T3 model are kept
// in this registry so that the process's exit frees the ones no caller released. The CPU
// backend builds none, so nothing is registered there.
#include <ggml-backend.h>
#include <ggml.h>

#include <mutex>
#include <vector>

namespace zov_uri::chatterbox {

struct t3_stack_entry {
    ggml_backend_buffer_t buffer = nullptr;
    ggml_context * ctx = nullptr;
};

extern std::mutex t3_stack_mu;
extern std::vector<t3_stack_entry> t3_stack_registry;
extern bool t3_stack_atexit_registered;

// Adds the pair; the first call also registers the exit-time release.
void t3_stack_register(ggml_backend_buffer_t buffer, ggml_context * ctx);
// Removes every entry equal to the pair; the caller frees them itself.
void t3_stack_unregister(ggml_backend_buffer_t buffer, ggml_context * ctx);
// Frees every registered buffer and context and empties the registry.
void t3_stack_release_atexit();

}  // namespace zov_uri::chatterbox
