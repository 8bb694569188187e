// Loopback sockets, deadlines, stop signals and argument parsing shared by the load tools.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <poll.h>

namespace loadnet {

using Clock = std::chrono::steady_clock;

/// Seconds from start to now on the steady clock.
double SecondsSince(Clock::time_point start);
/// The moment that lies the given number of seconds from now.
Clock::time_point After(double seconds);
/// Milliseconds left until deadline, clamped to [0, capMs], for a bounded poll.
int MillisLeft(Clock::time_point deadline, int capMs);

/// Prints "error: message" to stderr and ends the tool with exit code 2.
[[noreturn]] void Fail(const std::string& message);

/// A command line of the form --name value; a bare --flag reads as "1".
class Args {
public:
    /// Parses argv; usage is printed and the tool ends when an argument is malformed or --help is given.
    Args(int argc, char** argv, const char* usage);
    /// The integer value of --name, or fallback when absent.
    long long Int(const std::string& name, long long fallback) const;
    /// The real value of --name, or fallback when absent.
    double Real(const std::string& name, double fallback) const;
    /// Whether --name was given.
    bool Has(const std::string& name) const;

private:
    std::map<std::string, std::string> Values;
    const char* Usage;
};

/// One socket descriptor, closed when the object goes away.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : Fd(fd) {}
    Socket(Socket&& other) noexcept : Fd(other.Fd) { other.Fd = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { Reset(); }

    /// The descriptor, -1 when empty.
    int Get() const { return Fd; }
    /// Whether a descriptor is held.
    bool Valid() const { return Fd >= 0; }
    /// Closes the descriptor, if any.
    void Reset();

private:
    int Fd = -1;
};

/// Routes SIGINT and SIGTERM to StopRequested (without restarting calls) and ignores SIGPIPE.
void InstallStopHandlers();
/// Whether SIGINT or SIGTERM has arrived.
bool StopRequested();

/// Listens on 127.0.0.1 at port (0 picks a free one); ends the tool when that fails.
Socket ListenLoopback(int port);
/// The local port a socket is bound to.
int LocalPort(const Socket& socket);
/// Connects to 127.0.0.1:port, retrying refused attempts every 10 ms until deadline; empty on failure.
Socket ConnectLoopback(int port, Clock::time_point deadline);
/// Accepts one waiting connection from a non-blocking listener; empty when none waits.
Socket AcceptWaiting(const Socket& listener);

/// Switches off Nagle's algorithm.
void SetNoDelay(const Socket& socket);
/// Makes reads and writes on the socket return at once.
void SetNonBlocking(const Socket& socket);
/// Half-closes the sending direction.
void ShutdownWrite(const Socket& socket);

/// Outcome of one non-blocking read or write.
enum class IoResult { Done, WouldBlock, Closed, Failed };

/// Reads up to size bytes; on Done, got holds how many (never 0).
IoResult ReadSome(const Socket& socket, void* data, std::size_t size, std::size_t& got);
/// Writes up to size bytes; on Done, put holds how many.
IoResult WriteSome(const Socket& socket, const void* data, std::size_t size, std::size_t& put);

/// Writes all bytes, waiting at most until deadline; false on error, close, timeout or stop.
bool WriteAll(const Socket& socket, const void* data, std::size_t size, Clock::time_point deadline);
/// Reads exactly size bytes, waiting at most until deadline; false on error, close, timeout or stop.
bool ReadExact(const Socket& socket, void* data, std::size_t size, Clock::time_point deadline);

/// Waits for the events in fds for at most timeoutMs; returns how many are ready (0 also after a signal).
int Wait(std::vector<pollfd>& fds, int timeoutMs);

/// Prints one result line and flushes it at once, so a runner reading a pipe sees it.
void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace loadnet
