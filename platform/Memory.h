// The process's heap as the system sees it.
#pragma once

#include <cstddef>

namespace platform {

/// Hands the pages of freed heap memory back to the system, so that a burst that has passed (a
/// journal flood, a cleared page) no longer counts as the process's memory. Any thread; takes a
/// while on a large heap, so callers keep it for after such bursts.
void ReturnFreeMemory();

}  // namespace platform
