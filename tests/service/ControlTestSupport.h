// Helpers of the service's tests: temporary folders, Unix-socket and loopback TCP clients with deadlines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "Files.h"
#include "Waiting.h"

namespace svctest {

using testsupport::MsLeft;
using testsupport::SteadyClock;

/// Waits until pred() holds, looking every 5 ms (a look may ask the service); false when the deadline
/// passed first.
template <class Pred>
bool Eventually(Pred pred, int timeoutMs = 5000) {
    return testsupport::Eventually(pred, timeoutMs, 5);
}

/// A fresh folder, removed with everything in it at the end.
using TempDir = testsupport::TempFolder;

/// One client socket (Unix or TCP) with deadlines on every wait.
class Client {
public:
    Client() = default;
    explicit Client(int fd) : Fd(fd) {}
    ~Client() { Close(); }
    Client(Client&& other) noexcept : Fd(std::exchange(other.Fd, -1)), In(std::move(other.In)) {}
    Client& operator=(Client&& other) noexcept {
        Close();
        Fd = std::exchange(other.Fd, -1);
        In = std::move(other.In);
        return *this;
    }

    static Client Unix(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return Client();
        }
        return Client(fd);
    }

    static Client Tcp(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return Client();
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return Client(fd);
    }

    bool Valid() const { return Fd >= 0; }
    int Descriptor() const { return Fd; }
    void Close() {
        if (Fd >= 0) ::close(Fd);
        Fd = -1;
    }

    /// Sends all of data; false when the peer is gone or nothing moved for timeoutMs.
    bool Send(const std::string& data, int timeoutMs = 5000) {
        std::size_t done = 0;
        auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
        while (done < data.size()) {
            pollfd p{Fd, POLLOUT, 0};
            if (::poll(&p, 1, MsLeft(deadline)) <= 0) return false;
            ssize_t n = ::send(Fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    /// The next line without its newline; empty with ok = false on a timeout or when the peer closed.
    std::string Line(bool& ok, int timeoutMs = 5000) {
        auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            std::size_t end = In.find('\n');
            if (end != std::string::npos) {
                std::string line = In.substr(0, end);
                In.erase(0, end + 1);
                ok = true;
                return line;
            }
            if (!Fill(deadline)) {
                ok = false;
                return std::string();
            }
        }
    }
    std::string Line(int timeoutMs = 5000) {
        bool ok = false;
        return Line(ok, timeoutMs);
    }

    /// Exactly n bytes; what came when the deadline passed or the peer closed.
    std::string Bytes(std::size_t n, int timeoutMs = 5000) {
        auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
        while (In.size() < n && Fill(deadline)) {
        }
        std::string out = In.substr(0, std::min(n, In.size()));
        In.erase(0, out.size());
        return out;
    }

    /// Whether the peer closed the connection (reads and drops what comes) within timeoutMs.
    bool Closed(int timeoutMs = 5000) {
        auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            pollfd p{Fd, POLLIN, 0};
            if (::poll(&p, 1, MsLeft(deadline)) <= 0) return false;
            char buffer[65536];
            ssize_t n = ::recv(Fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        }
    }

private:
    bool Fill(SteadyClock::time_point deadline) {
        pollfd p{Fd, POLLIN, 0};
        if (::poll(&p, 1, MsLeft(deadline)) <= 0) return false;
        char buffer[65536];
        ssize_t n = ::recv(Fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n <= 0) return false;
        In.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int Fd = -1;
    std::string In;
};

/// An HTTP exchange with a server that ends the connection after its answer: sends request and returns
/// everything received until the close (at most timeoutMs); empty when the client could not send it.
inline std::string HttpAsk(Client& c, const std::string& request, int timeoutMs = 5000) {
    if (!c.Valid() || !c.Send(request, timeoutMs)) return std::string();
    return c.Bytes(std::size_t{1} << 28, timeoutMs);
}
inline std::string HttpAsk(std::uint16_t port, const std::string& request, int timeoutMs = 5000) {
    Client c = Client::Tcp(port);
    return HttpAsk(c, request, timeoutMs);
}
/// An HTTP answer's status line (without its CR LF) and its body.
inline std::string HttpStatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
inline std::string HttpBody(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace svctest
