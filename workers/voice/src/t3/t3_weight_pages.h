#pragma once
// Every T3 step streams the whole weight buffer once. On 4 KiB pages that is one TLB miss
// per page, about a quarter of a million a step for a full-size model; asking the kernel
// for huge pages (where it allows them, "madvise" or "always") removes most of them.
#include <ggml-backend.h>

#include <cstddef>
#include <cstdint>

namespace zov_uri::chatterbox::detail {

inline constexpr std::uintptr_t huge_page_bytes = std::uintptr_t(2) << 20;

// The whole huge pages inside [base, base + size): {first, length}; length 0 when none fits.
struct page_span {
    std::uintptr_t first = 0;
    std::size_t length = 0;
};
page_span whole_huge_pages(std::uintptr_t base, std::size_t size);

// Asks for huge pages under a host buffer's whole huge pages; call it before the buffer
// is written, so the pages come huge from the start. A refusal only costs speed.
void prefer_huge_pages(ggml_backend_buffer_t buffer);

}  // namespace zov_uri::chatterbox::detail
