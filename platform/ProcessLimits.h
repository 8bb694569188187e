// Limits of the process that the relay depends on.
#pragma once

namespace platform {

/// Raises the soft limit of open descriptors to the hard limit, as servers do: every idle rule holds a
/// few descriptors, and the usual soft limit (1024) would cap the rules at a few hundred. Returns the
/// soft limit in force afterwards (-1 when it cannot be read). Call once at the program's start.
long RaiseDescriptorLimit();
/// The soft limit of open descriptors in force now; -1 when there is none or it cannot be read.
long DescriptorLimit();

}  // namespace platform
