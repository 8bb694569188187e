// Ports for the relays that tests start: free a moment ago, and out of the way of the system's own choice.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

/// count distinct ports that could be listened on (IPv4 and IPv6 together) when chosen, all held until
/// every one is found. They lie below the range the system hands out for outgoing connections, so that
/// the clients of this test and of tests beside it cannot take them before the relay listens; each call
/// goes on from where the last one of this process stopped, from a start of its own for each process.
/// Fewer than count when the range below is used up.
std::vector<std::uint16_t> QuietPorts(int count);

}  // namespace testsupport
