#pragma once
// Memory the process freed, handed back to the system. The allocator keeps what a big job
// freed (a long book's chapters, decoded takes, an encoder's buffers) in the arenas of the
// threads that used it, and the studio's resident size stays near its peak until the pages are
// asked back; after such a job it is.

namespace ov {

// Keeps the allocator to few arenas. By default every thread that allocates while the others
// hold theirs gets an arena of its own, up to eight a core; the top of each is kept when its
// memory is freed and is not given back by returnFreedMemory(), so an export's short-lived
// threads left about 90 MiB held after it. Call first thing in main(), before any thread.
void useFewArenas();

// Gives back the free pages of every arena; never throws. Takes a few milliseconds after a
// big job: call it off the main thread.
void returnFreedMemory();

}  // namespace ov
