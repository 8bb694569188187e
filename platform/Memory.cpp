// The process's heap as the system sees it, over the C library's allocator.
#include "Memory.h"

#include <malloc.h>

namespace platform {

void ReturnFreeMemory() { ::malloc_trim(0); }

}  // namespace platform
