// Host name look-up for outgoing connections: numeric addresses at once, names on a small pool of
// resolver threads, so that no I/O loop ever waits for a name server.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "NetSocket.h"

namespace platform {

/// When host is a numeric IPv4 or IPv6 address (IPv6 also in brackets), its address with port goes to
/// out and the result is true; a name gives false and leaves out alone. Never waits.
bool NumericHost(const std::string& host, std::uint16_t port, std::vector<NetAddress>& out);

/// The addresses of host (a name or a numeric address) with port, in the resolver's order, waiting for
/// the name server as long as it takes. Raises Exception when the host is not found. For callers that
/// may wait (not an I/O loop).
std::vector<NetAddress> LookupHost(const std::string& host, std::uint16_t port);

/// What an asynchronous look-up found: the addresses, or the failure's text (Addresses empty).
struct LookupResult {
    std::vector<NetAddress> Addresses;
    std::string Error;
};

/// Looks host up on one of the resolver's threads and calls done there with what it found. The
/// resolver has a fixed few threads, started at first use; look-ups beyond them wait their turn. done
/// must not wait either: it hands the result on (an I/O loop's QueueInLoop). Any thread.
void LookupHostAsync(std::string host, std::uint16_t port, std::function<void(LookupResult)> done);

/// The resolver's threads started so far (0 until the first name is looked up in the background).
std::size_t ResolverThreads();

}  // namespace platform
