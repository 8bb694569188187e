// Host name look-up for outgoing connections; numeric addresses directly, names cancellably.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NetSocket.h"

namespace platform {

/// The addresses of host (a name, an IPv4 or IPv6 address, IPv6 also in brackets) with port, in the
/// resolver's order. A name is looked up in the background while the caller waits in short slices,
/// so that a cancelled thread leaves at once (raising ThreadCancelled). Raises Exception when the
/// host is not found.
std::vector<NetAddress> LookupHost(const std::string& host, std::uint16_t port);

/// Number of abandoned look-ups still in progress (kept until they complete, then freed).
std::size_t AbandonedLookups();

}  // namespace platform
