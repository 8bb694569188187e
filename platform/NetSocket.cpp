// TCP sockets over POSIX. The only place of the relay's network code that sees errno.
#include "NetSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include "Exception.h"
#include "Thread.h"

namespace platform {

namespace {

// Owns a descriptor while a socket is being set up, so that every early exit (a raised Exception,
// a cancelled wait, the next round of a loop) closes it. Release hands the descriptor to the
// caller and leaves -1, which CloseSocket ignores.
class FdGuard {
public:
    explicit FdGuard(int fd) : Fd(fd) {}
    ~FdGuard() { CloseSocket(Fd); }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int Release() {
        int fd = Fd;
        Fd = -1;
        return fd;
    }

private:
    int Fd;
};

void SetNoDelay(int fd) {
    // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
    // acknowledged. A failure is ignored, since the connection works without the option.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A socket listening on one address given as a literal.
template <class Fail>
int ListenOn(std::uint16_t port, int backlog, const std::string& address, Fail fail) {
    sockaddr_storage a{};
    socklen_t len = 0;
    auto* in4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    // The text is tried as IPv4 first, then as IPv6. Host names match neither and end in EINVAL,
    // as no look-up is done here. The family is set only after a match, because inet_pton fills in
    // nothing but the address bytes.
    if (::inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
    } else {
        // fail must raise and not return: the code after each of its calls relies on the step
        // before having succeeded.
        fail(EINVAL);
    }
    int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(errno);
    FdGuard guard(fd);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A socket bound to an IPv6 literal takes IPv6 clients only, unlike the socket for all
    // interfaces in ListenTcp. The option has to be set before bind.
    if (a.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) fail(errno);
    if (::listen(fd, backlog) != 0) fail(errno);
    return guard.Release();
}

// Errors that mean the connection or the way to the peer is gone. RecvSome reports them as the end
// of the stream and PeekClosed as closed, so callers handle a reset like an orderly end.
bool IsBrokenConnection(int error) {
    return error == ECONNRESET || error == EPIPE || error == ETIMEDOUT || error == ENOTCONN ||
           error == ECONNABORTED || error == EHOSTUNREACH || error == ENETUNREACH || error == ENETDOWN;
}

}  // namespace

std::string ErrorText(int error) {
    // strerror follows the locale; the descriptions of the error numbers do not.
    if (const char* text = ::strerrordesc_np(error)) return text;
    return "Unknown error " + std::to_string(error);
}

std::string NameErrorText(int error) {
    // gai_strerror follows the thread's locale: under the C locale it gives the English text.
    static const locale_t english = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const locale_t previous = ::uselocale(english);
    std::string text = ::gai_strerror(error);
    ::uselocale(previous);
    return text;
}

std::string AddressText(const sockaddr* address, socklen_t length) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        auto* a = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        // A socket that serves both families reports IPv4 clients as mapped IPv6 addresses. Their
        // IPv4 part is the last four of the sixteen bytes, printed alone so that a client has the
        // same text whichever kind of socket took it.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
            ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    }
    // Still empty for another family or for a length too short for the structure.
    return text;
}

std::uint16_t AddressPort(const sockaddr* address) {
    if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return 0;
}

int ListenTcp(std::uint16_t port, int backlog, const std::string& bindAddress) {
    auto fail = [port](int error) {
        throw Exception("Could not bind socket to port " + std::to_string(port) + ": " + ErrorText(error));
    };
    // With no bind address, one socket listens on all interfaces, for IPv6 and IPv4 together where
    // the system has IPv6.
    if (!bindAddress.empty()) return ListenOn(port, backlog, bindAddress, fail);
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool v6 = fd >= 0;
    if (!v6) {
        // Only a system without IPv6 falls back to an IPv4 socket. Other errors, such as running
        // out of descriptors, would hit the second attempt too and are raised at once.
        if (errno != EAFNOSUPPORT) fail(errno);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) fail(errno);
    }
    FdGuard guard(fd);
    int one = 1, zero = 0;
    // SO_REUSEADDR lets a rebuilt pair listen again while old connections linger in TIME_WAIT, yet a
    // port that another program listens on still fails (unlike SO_REUSEPORT, which is never set).
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int r;
    // IPV6_V6ONLY is cleared explicitly because its default is a system setting; left on, IPv4
    // clients could not connect.
    if (v6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0) fail(errno);
    if (::listen(fd, backlog) != 0) fail(errno);
    return guard.Release();
}

// Tells which port the system chose after a bind to port 0. A failure also gives 0, which is no
// valid bound port.
std::uint16_t LocalPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return AddressPort(reinterpret_cast<sockaddr*>(&a));
}

// The process or the system is out of descriptors or memory; the error says nothing against the
// socket it was reported for.
bool IsResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

int AcceptTcp(int listenFd, std::string* peerIp, std::uint16_t* peerPort, int* error) {
    for (;;) {
        // Set up afresh in each round, since accept4 overwrites the length with the size of the
        // peer's address.
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // A client that gave up before we took it (ECONNABORTED) is skipped; EINTR retries.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // This includes EAGAIN, which only means that no client is waiting. On success *error
            // is left untouched.
            if (error) *error = errno;
            return -1;
        }
        SetNoDelay(fd);
        if (peerIp) *peerIp = AddressText(reinterpret_cast<sockaddr*>(&a), len);
        if (peerPort) *peerPort = AddressPort(reinterpret_cast<sockaddr*>(&a));
        return fd;
    }
}

int ConnectTcpNoWait(const NetAddress& address) {
    int fd = ::socket(address.Storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.Storage), address.Length);
    // EINPROGRESS is the usual answer of a non-blocking connect. The returned socket may thus
    // still be connecting: it turns writable when the attempt ends, and SO_ERROR then holds the
    // outcome.
    if (r != 0 && errno != EINPROGRESS) {
        CloseSocket(fd);
        return -1;
    }
    return fd;
}

int ConnectTcp(const std::vector<NetAddress>& addresses, int timeoutMs) {
    // Raised when the list is empty; otherwise the error of the last address tried replaces it.
    int lastError = EADDRNOTAVAIL;
    // One deadline covers all addresses together. With 5000 ms, a first address that fails after
    // 3000 ms leaves 2000 ms for the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    for (const NetAddress& address : addresses) {
        int fd = ::socket(address.Storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        // Lives for one round, so moving on to the next address closes this socket first.
        FdGuard guard(fd);
        int r;
        do {
            r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.Storage), address.Length);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            if (errno != EINPROGRESS) {
                lastError = errno;
                continue;
            }
            // Without a time limit of our own the system's applies. Cancellation ends the wait at once.
            pollfd p{fd, POLLOUT, 0};
            bool timedOut = false;
            for (;;) {
                int wait = -1;
                if (timeoutMs > 0) {
                    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms; rounded down it
                    // would be 0, and the loop would spin until the deadline.
                    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                    if (left.count() <= 0) {
                        timedOut = true;
                        break;
                    }
                    wait = static_cast<int>(left.count());
                }
                if (PollCancellable(&p, 1, wait) != 0) break;
            }
            if (timedOut) {
                lastError = ETIMEDOUT;
                break;  // the time is up for every address
            }
            // A socket turns writable after a failed connect as well, so only SO_ERROR tells the
            // two apart; 0 means connected.
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0) {
                lastError = error;
                continue;
            }
        }
        SetNoDelay(fd);
        return guard.Release();
    }
    throw Exception(ErrorText(lastError));
}

int StartConnect(const NetAddress& address) {
    int fd = ::socket(address.Storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Exception(ErrorText(errno));
    FdGuard guard(fd);
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.Storage), address.Length);
    } while (r != 0 && errno == EINTR);
    if (r != 0 && errno != EINPROGRESS) throw Exception(ErrorText(errno));
    return guard.Release();
}

int ConnectOutcome(int fd) {
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    if (error == 0) {
        // Writable with no error may still be a connection that is not there (a hang-up).
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) return ECONNREFUSED;
        SetNoDelay(fd);
    }
    return error;
}

void SetKeepAlive(int fd, int idleSeconds) {
    if (idleSeconds <= 0) return;
    // With 60 idle seconds, probes follow every 20 s and the third unanswered one ends the
    // connection after about 120 s, so the user timeout is 120000 ms. With 2 idle seconds the
    // interval is 1 s, the least the system takes, and the timeout 5000 ms.
    const int interval = idleSeconds >= 3 ? idleSeconds / 3 : 1;
    const int count = 3;
    const int one = 1;
    // Unacknowledged data is given up after the same time as an unanswered series of probes.
    const unsigned userTimeoutMs = static_cast<unsigned>(idleSeconds + interval * count) * 1000u;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

void ChangeKeepAlive(int fd, int idleSeconds) {
    if (idleSeconds > 0) {
        SetKeepAlive(fd, idleSeconds);
        return;
    }
    const int off = 0;
    const unsigned none = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &none, sizeof none);
}

std::ptrdiff_t RecvSome(int fd, void* buffer, std::size_t n, int* errorOut) {
    for (;;) {
        ssize_t r = ::recv(fd, buffer, n, MSG_DONTWAIT);
        if (r >= 0) return r;
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return RecvWouldBlock;
        if (IsBrokenConnection(error)) {
            if (errorOut) *errorOut = error;
            return RecvBroken;
        }
        throw Exception(ErrorText(error));
    }
}

// The variant that does not raise: 0 means the send buffer is full, -1 that sending failed for
// whatever reason. As in SendSome, fewer than n bytes may be taken, and the caller keeps the rest.
std::ptrdiff_t TrySendSome(int fd, const void* data, std::size_t n) {
    for (;;) {
        ssize_t r = ::send(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

std::size_t SendSome(int fd, const void* data, std::size_t n) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would
        // by default end the process. Unlike in RecvSome, a broken connection is raised here like
        // any other error.
        ssize_t r = ::send(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return static_cast<std::size_t>(r);
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return 0;
        throw Exception(ErrorText(error));
    }
}

bool PeekClosed(int fd) {
    char c;
    for (;;) {
        // MSG_PEEK leaves the byte for the next read. Unread data hides an end behind it, so the
        // answer stays false until that data has been read.
        ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r == 0) return true;
        if (r > 0) return false;
        if (errno == EINTR) continue;
        return IsBrokenConnection(errno);
    }
}

void ShutdownSocket(int fd) {
    // Ends both directions but keeps the descriptor, so its number cannot be reused while another
    // thread still waits on it. CloseSocket is still needed afterwards.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void ShutdownSending(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void CloseSocket(int fd) {
    if (fd >= 0) ::close(fd);
}

short WaitSocket(int fd, bool wantRead, bool wantWrite, int timeoutMs) {
    pollfd p{fd, static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0};
    if (PollCancellable(&p, 1, timeoutMs) <= 0) return 0;
    // May hold POLLERR or POLLHUP although neither was asked for, so a caller must test bits and
    // not compare with the wanted events.
    return p.revents;
}

}  // namespace platform
