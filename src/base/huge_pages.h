// Large buffers that are about to be written once from start to end (the
// JSON text of a recording, its decoded bytes) ask the kernel for huge pages:
// on fresh memory the 4 KiB page faults otherwise cost more than the work
// itself. Advice only; nothing changes when it is not taken. Any thread.
#pragma once

#include <cstddef>

namespace tavrin {

// For the part of [data, data + size) that covers whole 2 MiB pages.
void advise_huge_pages(void* data, size_t size);

}  // namespace tavrin
