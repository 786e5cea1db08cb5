#include "kestavion_base/memory.hpp"

#include <malloc.h>

namespace kestavion_base::memory {

void keep_large_buffers_apart() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom)); }

void hand_back_free_memory() { malloc_trim(0); }

}  // namespace kestavion_base::memory
