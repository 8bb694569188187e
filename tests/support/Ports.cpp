// Ports for the relays that tests start.
#include "Ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>

namespace testsupport {

namespace {

constexpr int CommonFirst = 10000, ApartFirst = 20000;

// The first port the system hands out for outgoing connections (32768 unless the machine says otherwise).
int EphemeralStart() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768, high = 60999;
    if (!(range >> low >> high) || low <= ApartFirst + 1000) low = 32768;
    return low;
}

bool Bindable(int fd, std::uint16_t port) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// One range's cursor: where this process's next search starts.
struct Cursor {
    int First, End, Next;
    Cursor(int first, int end)
        : First(first), End(end), Next(first + static_cast<int>(std::random_device{}() % static_cast<unsigned>(end - first))) {}
};

}  // namespace

std::vector<std::uint16_t> QuietPorts(int count, PortRange range) {
    static std::mutex lock;
    static Cursor common(CommonFirst, ApartFirst);
    static Cursor apart(ApartFirst, EphemeralStart());
    std::lock_guard<std::mutex> guard(lock);
    Cursor& c = range == PortRange::Common ? common : apart;
    std::vector<int> held;
    std::vector<std::uint16_t> ports;
    // One round of the range at most, from where the last call stopped.
    for (int tried = 0; tried < c.End - c.First && static_cast<int>(ports.size()) < count; ++tried) {
        const auto port = static_cast<std::uint16_t>(c.Next);
        c.Next = c.Next + 1 < c.End ? c.Next + 1 : c.First;
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (Bindable(fd, port)) {
            held.push_back(fd);
            ports.push_back(port);
        } else {
            ::close(fd);
        }
    }
    for (int fd : held) ::close(fd);
    return ports;
}

}  // namespace testsupport
