// TCP sockets over POSIX: listen, accept, connect (cancellable), non-blocking send and receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

#include "MString.h"

namespace platform {

/// One socket address (IPv4 or IPv6).
struct NetAddress {
    sockaddr_storage Storage{};
    socklen_t Length = 0;
};

/// The numeric text of an address; an IPv4 address mapped into IPv6 is shown as plain IPv4.
std::string AddressText(const sockaddr* address, socklen_t length);
/// The port of an address, in host order.
std::uint16_t AddressPort(const sockaddr* address);

/// Opens a socket listening on port on every local address: IPv6 and IPv4 together, IPv4 alone where
/// IPv6 is missing; or, when bindAddress is an IPv4 or IPv6 literal, on that address alone. SO_REUSEADDR,
/// non-blocking. Raises Exception "Could not bind socket to port N: why".
int ListenTcp(std::uint16_t port, int backlog, const std::string& bindAddress = std::string());
/// The local port a socket is bound to.
std::uint16_t LocalPort(int fd);
/// Takes one waiting client off a listening socket: non-blocking, TCP_NODELAY. -1 when none waits.
/// The client's address text and port go to peerIp and peerPort; the failure's error number to error.
int AcceptTcp(int listenFd, std::string* peerIp, std::uint16_t* peerPort, int* error = nullptr);
/// Whether an accept failed for lack of descriptors or memory: the waiting client stays in the queue,
/// so the listening socket stays readable until something is freed.
bool IsResourceShortage(int error);

/// Connects to the first of addresses that accepts, blocking the caller until it is made or has
/// failed (the system's own time-out applies) but cancellable. Returns a non-blocking socket with
/// TCP_NODELAY. Raises Exception with the last failure's text ("Connection refused"). With timeoutMs
/// above 0, all attempts together end after that long ("Connection timed out").
int ConnectTcp(const std::vector<NetAddress>& addresses, int timeoutMs = -1);
/// Starts a connection to address without waiting for it: returns the non-blocking socket, whose
/// becoming writable tells the outcome (ConnectOutcome). Raises Exception with the failure's text when
/// the attempt fails at once (no route, no descriptor).
int StartConnect(const NetAddress& address);
/// The outcome of a started connection once its socket has become writable: 0 when the connection is
/// made (TCP_NODELAY is then set), else the failure's error number.
int ConnectOutcome(int fd);
/// Turns keepalive probes on for a connection: the first after idleSeconds of silence, then two more a
/// third of that apart, and the connection counts as broken (also for data sent and never acknowledged)
/// once they go unanswered. idleSeconds 0 leaves the socket as it is.
void SetKeepAlive(int fd, int idleSeconds);
/// SetKeepAlive for a connection already in use: idleSeconds above 0 sets the probes anew, 0 turns them
/// (and the user time-out that goes with them) off.
void ChangeKeepAlive(int fd, int idleSeconds);
/// Starts a connection without waiting for it (for tests that fill a listen queue). -1 on failure.
int ConnectTcpNoWait(const NetAddress& address);

/// Result of RecvSome when nothing waits on the socket.
constexpr std::ptrdiff_t RecvWouldBlock = -1;
/// Result of RecvSome when the connection is broken rather than ended: reset by the peer, or given up
/// by keepalive or the user time-out. errorOut, when given, receives the error number.
constexpr std::ptrdiff_t RecvBroken = -2;
/// Receives up to n bytes without blocking: their count, 0 at the end of the stream, RecvWouldBlock
/// when nothing waits, RecvBroken when the connection is broken. Raises Exception on other failures.
std::ptrdiff_t RecvSome(int fd, void* buffer, std::size_t n, int* errorOut = nullptr);
/// Sends up to n bytes without blocking; returns how many the socket took (0: none now). Raises
/// Exception when the connection is broken.
std::size_t SendSome(int fd, const void* data, std::size_t n);
/// As SendSome, but a failure gives -1 instead of raising.
std::ptrdiff_t TrySendSome(int fd, const void* data, std::size_t n);
/// True when the remote side has closed the stream and no byte waits before that end.
bool PeekClosed(int fd);
/// Ends both directions of a connection without closing the descriptor.
void ShutdownSocket(int fd);
/// Ends the sending direction only: the far end reads the end of the stream, and may still send.
void ShutdownSending(int fd);
/// Closes a descriptor (ignores a negative one).
void CloseSocket(int fd);
/// Waits until the socket is readable (wantRead) or writable (wantWrite) or timeoutMs passes.
/// Cancellable. Returns poll's revents (0 on time-out).
short WaitSocket(int fd, bool wantRead, bool wantWrite, int timeoutMs);

/// The C library's English text for an error number, whatever the locale: the journal's failure lines, the
/// status of the control socket and ctl keep one language under a Russian locale too.
std::string ErrorText(int error);
/// The same for a getaddrinfo failure (EAI_...).
std::string NameErrorText(int error);

}  // namespace platform
