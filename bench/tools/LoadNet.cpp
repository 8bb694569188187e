// Loopback sockets, deadlines, stop signals and argument parsing shared by the load tools.
#include "LoadNet.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loadnet {

namespace {

// Wraps the POSIX socket, poll and signal calls so that the tools can run bounded loops without
// handling errno themselves. Reads and writes turn errno into an IoResult; WriteAll and ReadExact
// build on them and wait through WaitFor and Wait when the socket would block. A stop signal sets
// the one shared flag, which the waiting loops test between short polls. Setup errors and
// malformed arguments end the process instead of being returned.
volatile std::sig_atomic_t StopFlag = 0;

// Does nothing but set the flag, as little else may be done in a signal handler; loops notice it
// through StopRequested.
void OnStopSignal(int) { StopFlag = 1; }

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Has to be called before another library call can overwrite errno.
std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Clock::time_point After(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int MillisLeft(Clock::time_point deadline, int capMs) {
    // Rounds down to whole milliseconds. With a cap of 200, 1500 ms left gives 200, 37 ms gives
    // 37, and 0.6 ms gives 0, which makes poll return at once.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > capMs ? capMs : static_cast<int>(left);
}

void Fail(const std::string& message) {
    std::fprintf(stderr, "error: %s\n", message.c_str());
    // exit does not unwind the stack, so local Socket objects are not destroyed here; the system
    // closes their descriptors when the process ends.
    std::exit(2);
}

Args::Args(int argc, char** argv, const char* usage) : Usage(usage) {
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(Usage, stdout);
            std::exit(0);
        }
        // Rejects anything without the two dashes, and also a lone "--", which would leave an
        // empty name.
        if (name.size() < 3 || name.compare(0, 2, "--") != 0) {
            std::fprintf(stderr, "unexpected argument: %s\n%s", argv[i], Usage);
            std::exit(2);
        }
        name.erase(0, 2);
        // The next argument is the value unless it starts with two dashes, so "--port -5" stores
        // "-5" while "--a --b" stores "1" for a. A name given twice keeps its last value.
        if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
            Values[name] = argv[++i];
        else
            Values[name] = "1";
    }
}

long long Args::Int(const std::string& name, long long fallback) const {
    const auto it = Values.find(name);
    if (it == Values.end()) return fallback;
    char* end = nullptr;
    // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8.
    const long long value = std::strtoll(it->second.c_str(), &end, 0);
    // The first test catches text with no digits at all, the second catches trailing characters as
    // in "12x".
    if (end == it->second.c_str() || *end != '\0') Fail("--" + name + " wants an integer, got " + it->second);
    return value;
}

double Args::Real(const std::string& name, double fallback) const {
    const auto it = Values.find(name);
    if (it == Values.end()) return fallback;
    char* end = nullptr;
    const double value = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || *end != '\0') Fail("--" + name + " wants a number, got " + it->second);
    return value;
}

bool Args::Has(const std::string& name) const { return Values.count(name) != 0; }

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this test, a self-move would close the descriptor and then lose it.
    if (this != &other) {
        Reset();
        Fd = other.Fd;
        other.Fd = -1;
    }
    return *this;
}

void Socket::Reset() {
    if (Fd >= 0) ::close(Fd);
    // Marks the object empty, so a second Reset or the destructor does not close a number the
    // system may have given to another socket.
    Fd = -1;
}

void InstallStopHandlers() {
    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked poll must return and see the flag
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return StopFlag != 0; }

Socket ListenLoopback(int port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) Fail("socket: " + ErrnoText());
    const int on = 1;
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = LoopbackAddress(port);
    if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        Fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ErrnoText());
    if (::listen(socket.Get(), 1024) != 0) Fail("listen: " + ErrnoText());
    // AcceptWaiting is called in a loop until nothing waits, so the listener must not block on the
    // last call.
    SetNonBlocking(socket);
    return socket;
}

int LocalPort(const Socket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        Fail("getsockname: " + ErrnoText());
    return ntohs(address.sin_port);
}

Socket ConnectLoopback(int port, Clock::time_point deadline) {
    const sockaddr_in address = LoopbackAddress(port);
    while (!StopRequested()) {
        // A fresh socket for each attempt; the failed one is closed at the end of the loop body.
        Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket.Valid()) Fail("socket: " + ErrnoText());
        if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return socket;
        // Refused means the relay has not opened its port yet; anything else will not get better.
        if (errno != ECONNREFUSED && errno != EINTR) break;
        // Tested after the attempt, so at least one connect is tried even when the deadline has
        // already passed, unless a stop was requested.
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Socket();
}

Socket AcceptWaiting(const Socket& listener) {
    for (;;) {
        // The accepted socket is made non-blocking here, because that mode is not inherited from
        // the listener on Linux.
        const int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return Socket(fd);
        if (errno == EINTR) continue;
        // A connection aborted before it was accepted also ends the caller's loop; others still
        // waiting make the next poll report the listener again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return Socket();
        Fail("accept: " + ErrnoText());
    }
}

void SetNoDelay(const Socket& socket) {
    const int on = 1;
    ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void SetNonBlocking(const Socket& socket) {
    // Reads the current flags first so that adding O_NONBLOCK does not clear the others.
    const int flags = ::fcntl(socket.Get(), F_GETFL, 0);
    ::fcntl(socket.Get(), F_SETFL, flags | O_NONBLOCK);
}

void ShutdownWrite(const Socket& socket) { ::shutdown(socket.Get(), SHUT_WR); }

IoResult ReadSome(const Socket& socket, void* data, std::size_t size, std::size_t& got) {
    for (;;) {
        const ssize_t n = ::recv(socket.Get(), data, size, 0);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return IoResult::Done;
        }
        // Zero means the peer has finished sending. A size of 0 would look the same, so callers
        // must pass room for at least one byte.
        if (n == 0) return IoResult::Closed;
        // An interrupted call is repeated, except after a stop signal: then it counts as
        // WouldBlock, which takes the caller back to where it tests the flag.
        if (errno == EINTR && !StopRequested()) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return IoResult::WouldBlock;
        return errno == ECONNRESET ? IoResult::Closed : IoResult::Failed;
    }
}

IoResult WriteSome(const Socket& socket, const void* data, std::size_t size, std::size_t& put) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, reported as Closed,
        // instead of a signal.
        const ssize_t n = ::send(socket.Get(), data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            put = static_cast<std::size_t>(n);
            return IoResult::Done;
        }
        if (errno == EINTR && !StopRequested()) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return IoResult::WouldBlock;
        return (errno == EPIPE || errno == ECONNRESET) ? IoResult::Closed : IoResult::Failed;
    }
}

namespace {

bool WaitFor(const Socket& socket, short events, Clock::time_point deadline) {
    std::vector<pollfd> fds{{socket.Get(), events, 0}};
    while (!StopRequested() && Clock::now() < deadline) {
        // Errors and hang-ups count as ready too; the caller's next read or write then finds out
        // what happened.
        if (Wait(fds, MillisLeft(deadline, 200)) > 0) return true;
    }
    return false;
}

}  // namespace

bool WriteAll(const Socket& socket, const void* data, std::size_t size, Clock::time_point deadline) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The deadline matters only when the socket would block, so data the socket takes at once
    // succeeds even after it. On false, part of the data may already have been sent.
    while (size > 0) {
        std::size_t put = 0;
        switch (WriteSome(socket, bytes, size, put)) {
        case IoResult::Done:
            bytes += put;
            size -= put;
            break;
        case IoResult::WouldBlock:
            if (!WaitFor(socket, POLLOUT, deadline)) return false;
            break;
        default:
            return false;
        }
    }
    return true;
}

bool ReadExact(const Socket& socket, void* data, std::size_t size, Clock::time_point deadline) {
    auto* bytes = static_cast<unsigned char*>(data);
    // Asks for no more than is still missing, so bytes of a following message stay in the socket.
    // On false, the start of the buffer may already be filled.
    while (size > 0) {
        std::size_t got = 0;
        switch (ReadSome(socket, bytes, size, got)) {
        case IoResult::Done:
            bytes += got;
            size -= got;
            break;
        case IoResult::WouldBlock:
            if (!WaitFor(socket, POLLIN, deadline)) return false;
            break;
        default:
            return false;
        }
    }
    return true;
}

int Wait(std::vector<pollfd>& fds, int timeoutMs) {
    // Clears old results, since poll leaves revents unset when it fails and callers test these
    // fields after a return of 0.
    for (auto& fd : fds) fd.revents = 0;
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0) {
        if (errno == EINTR) return 0;
        Fail("poll: " + ErrnoText());
    }
    return ready;
}

void Report(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::putchar('\n');
    std::fflush(stdout);
}

}  // namespace loadnet
