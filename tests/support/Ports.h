// Ports for the relays that tests start: free a moment ago, and out of the way of the system's own choice.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

/// Where QuietPorts looks: the ports of most tests, or a range apart for a test that holds thousands (which
/// would otherwise cover much of the common range, so that other tests found its ports free for the moment
/// a rule of it was rebuilt).
enum class PortRange { Common, Apart };

/// count distinct ports that could be listened on (IPv4 and IPv6 together) when chosen, all held until
/// every one is found. They lie below the range the system hands out for outgoing connections (Common
/// 10000..19999, Apart 20000 up to that range), so that the clients of this test and of tests beside it
/// cannot take them before the relay listens; each call goes on from where the last one of this process
/// stopped, from a start of its own for each process. Fewer than count when the range is used up.
std::vector<std::uint16_t> QuietPorts(int count, PortRange range = PortRange::Common);

}  // namespace testsupport
