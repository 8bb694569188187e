// Loopback sockets for tests, over the platform's TCP functions: blocking calls with deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <poll.h>

#include "NameLookup.h"
#include "NetSocket.h"
#include "Ports.h"
#include "Waiting.h"

namespace loopback {

using testsupport::After;
using testsupport::Eventually;
using testsupport::MsLeft;
using testsupport::SteadyClock;

/// A connected test socket (non-blocking underneath; every call has a deadline).
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : Fd(fd) {}
    ~Socket() { Close(); }
    Socket(Socket&& other) noexcept : Fd(std::exchange(other.Fd, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            Close();
            Fd = std::exchange(other.Fd, -1);
        }
        return *this;
    }

    /// Connects to host:port; raises Exception on failure.
    static Socket Connect(std::uint16_t port, const std::string& host = "127.0.0.1") {
        return Socket(platform::ConnectTcp(platform::LookupHost(host, port)));
    }

    bool Valid() const { return Fd >= 0; }
    int Descriptor() const { return Fd; }
    std::uint16_t LocalPort() const { return platform::LocalPort(Fd); }

    /// Sends every byte before the deadline; false on failure or time-out.
    bool SendAll(const void* data, std::size_t n, int timeoutMs = 10000) {
        auto deadline = After(timeoutMs);
        auto* p = static_cast<const std::uint8_t*>(data);
        std::size_t done = 0;
        while (done < n) {
            std::ptrdiff_t r = platform::TrySendSome(Fd, p + done, n - done);
            if (r < 0) return false;
            done += static_cast<std::size_t>(r);
            if (done < n) {
                if (MsLeft(deadline) == 0) return false;
                platform::WaitSocket(Fd, false, true, MsLeft(deadline));
            }
        }
        return true;
    }
    bool SendAll(const std::string& text, int timeoutMs = 10000) { return SendAll(text.data(), text.size(), timeoutMs); }
    bool SendAll(const std::vector<std::uint8_t>& bytes, int timeoutMs = 10000) {
        return SendAll(bytes.data(), bytes.size(), timeoutMs);
    }

    /// Reads until n bytes have come, the stream ends or the deadline passes; returns what came.
    std::vector<std::uint8_t> Read(std::size_t n, int timeoutMs = 5000) {
        auto deadline = After(timeoutMs);
        std::vector<std::uint8_t> out(n);
        std::size_t done = 0;
        while (done < n) {
            std::ptrdiff_t r = platform::RecvSome(Fd, out.data() + done, n - done);
            if (r == 0 || r == platform::RecvBroken) break;
            if (r > 0) {
                done += static_cast<std::size_t>(r);
                continue;
            }
            if (MsLeft(deadline) == 0) break;
            platform::WaitSocket(Fd, true, false, MsLeft(deadline));
        }
        out.resize(done);
        return out;
    }
    std::string ReadText(std::size_t n, int timeoutMs = 5000) {
        std::vector<std::uint8_t> b = Read(n, timeoutMs);
        return std::string(b.begin(), b.end());
    }

    /// True when the stream ends (any bytes before the end are dropped) before the deadline.
    bool WaitClosed(int timeoutMs = 5000) {
        auto deadline = After(timeoutMs);
        std::uint8_t scratch[4096];
        for (;;) {
            std::ptrdiff_t r = platform::RecvSome(Fd, scratch, sizeof scratch);
            if (r == 0 || r == platform::RecvBroken) return true;
            if (r > 0) continue;
            if (MsLeft(deadline) == 0) return false;
            platform::WaitSocket(Fd, true, false, MsLeft(deadline));
        }
    }

    /// True when nothing arrives (and the stream does not end) within ms.
    bool Quiet(int ms) {
        short ev = platform::WaitSocket(Fd, true, false, ms);
        return (ev & (POLLIN | POLLHUP | POLLERR)) == 0;
    }

    /// Gives the descriptor away; the socket is then invalid.
    int Release() { return std::exchange(Fd, -1); }

    void Close() {
        platform::CloseSocket(Fd);
        Fd = -1;
    }

private:
    int Fd = -1;
};

/// A listening test socket on every local address; port 0 lets the system choose.
class Listener {
public:
    explicit Listener(std::uint16_t port = 0, int backlog = 16) : Fd(platform::ListenTcp(port, backlog)) {}
    ~Listener() { platform::CloseSocket(Fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t Port() const { return platform::LocalPort(Fd); }
    int Descriptor() const { return Fd; }

    /// The next client, or an invalid Socket when none came before the deadline.
    Socket Accept(int timeoutMs = 5000) {
        auto deadline = After(timeoutMs);
        for (;;) {
            int fd = platform::AcceptTcp(Fd, nullptr, nullptr);
            if (fd >= 0) return Socket(fd);
            if (MsLeft(deadline) == 0) return Socket();
            platform::WaitSocket(Fd, true, false, MsLeft(deadline));
        }
    }

private:
    int Fd;
};

/// A port that was free a moment ago, out of the way of the ports the system hands out to clients.
inline std::uint16_t FreePort() {
    const std::vector<std::uint16_t> ports = testsupport::QuietPorts(1);
    if (!ports.empty()) return ports.front();
    Listener l;
    return l.Port();
}

}  // namespace loopback
