/*
 * Rounds a weight buffer inward to whole 2 MiB pages and advises the kernel to back that range
 * with huge pages. Where the platform lacks the advice flag, the request compiles to nothing.
 */
#include "t3/t3_weight_pages.h"

#include <sys/mman.h>

namespace zov_uri::chatterbox::detail {

page_span whole_huge_pages(std::uintptr_t base, std::size_t size) {
    // Refuses a range whose end would wrap past the highest address; the sum below relies on it.
    if (size > UINTPTR_MAX - base) return {};
    // The start is rounded up and the end down, so no byte outside the buffer is advised. A 6 MiB
    // buffer at 3 MiB ends at 9 MiB and gives 4 to 8 MiB.
    const std::uintptr_t first = (base + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const std::uintptr_t end = (base + size) & ~(huge_page_bytes - 1);
    if (end <= first) return {};
    return {first, std::size_t(end - first)};
}

void prefer_huge_pages(ggml_backend_buffer_t buffer) {
    // madvise works on this process's own addresses, so a device buffer is passed over.
    if (!buffer || !ggml_backend_buffer_is_host(buffer)) return;
    const page_span s = whole_huge_pages(reinterpret_cast<std::uintptr_t>(ggml_backend_buffer_get_base(buffer)),
                                         ggml_backend_buffer_get_size(buffer));
#ifdef MADV_HUGEPAGE
    if (s.length > 0) (void)madvise(reinterpret_cast<void *>(s.first), s.length, MADV_HUGEPAGE);
#endif
}

}  // namespace zov_uri::chatterbox::detail
