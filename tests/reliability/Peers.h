// Test peers on loopback: sockets with deadlines, resets, a listener that never answers, byte streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Sha256.h"
#include "Waiting.h"

namespace rel {

using testsupport::Sha256;

using testsupport::SteadyClock;

/// Milliseconds since start on the steady clock.
double MsSince(SteadyClock::time_point start);
/// The moment ms milliseconds from now.
inline SteadyClock::time_point AfterMs(int ms) { return testsupport::After(ms); }
/// Milliseconds left until deadline, 0 when it has passed.
using testsupport::MsLeft;
/// Sleeps for ms milliseconds.
void SleepMs(int ms);

/// One connected TCP socket of a test peer, non-blocking underneath. Move-only; closed on destruction.
class PeerSocket {
public:
    PeerSocket() = default;
    explicit PeerSocket(int fd) : Fd(fd) {}
    ~PeerSocket();
    PeerSocket(PeerSocket&& other) noexcept;
    PeerSocket& operator=(PeerSocket&& other) noexcept;
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    /// Connects to 127.0.0.1:port, retrying a refused attempt every 10 ms until timeoutMs has passed;
    /// an invalid socket when no attempt succeeded. receiveBuffer > 0 sets SO_RCVBUF before connecting,
    /// so that a slow reader really holds its sender back.
    static PeerSocket Connect(std::uint16_t port, int timeoutMs = 5000, int receiveBuffer = 0);
    /// One connect attempt that gives up after timeoutMs; invalid when refused or unanswered.
    static PeerSocket ConnectOnce(std::uint16_t port, int timeoutMs);

    bool Valid() const { return Fd >= 0; }
    int Descriptor() const { return Fd; }

    /// Sends every byte before the deadline; false on failure or time-out.
    bool SendAll(const void* data, std::size_t n, int timeoutMs = 10000);
    bool SendAll(const std::string& text, int timeoutMs = 10000) { return SendAll(text.data(), text.size(), timeoutMs); }
    /// Sends what the socket takes now: the count, 0 when full, -1 when the connection is broken.
    std::ptrdiff_t SendSome(const void* data, std::size_t n);
    /// Receives what has arrived: the count, 0 at the end of the stream (or a reset), -1 when nothing waits.
    std::ptrdiff_t RecvSome(void* data, std::size_t n);
    /// Reads until n bytes came, the stream ended or the deadline passed; returns what came.
    std::vector<std::uint8_t> Read(std::size_t n, int timeoutMs = 5000);
    /// True when the stream ends (bytes before the end are dropped) before the deadline.
    bool WaitClosed(int timeoutMs = 5000);
    /// Waits until readable (wantRead) or writable (wantWrite) or timeoutMs passes; true when ready.
    bool Wait(bool wantRead, bool wantWrite, int timeoutMs);

    /// Ends the sending direction; the remote side sees the end of the stream.
    void ShutdownWrite();
    /// Closes with SO_LINGER 0, so that the remote side gets a reset instead of an orderly end.
    void Reset();
    void Close();

private:
    int Fd = -1;
};

/// A listening socket on 127.0.0.1 that the test accepts from by hand.
class PeerListener {
public:
    /// receiveBuffer > 0 sets SO_RCVBUF, which the accepted sockets inherit.
    explicit PeerListener(std::uint16_t port = 0, int backlog = 16, int receiveBuffer = 0);
    ~PeerListener();
    PeerListener(const PeerListener&) = delete;
    PeerListener& operator=(const PeerListener&) = delete;

    std::uint16_t Port() const { return PortValue; }
    bool Valid() const { return Fd >= 0; }
    /// The next client, or an invalid socket when none came before the deadline.
    PeerSocket Accept(int timeoutMs = 5000);

private:
    int Fd = -1;
    std::uint16_t PortValue = 0;
};

/// Another program's server on a port: it listens on every local address, IPv4 and IPv6.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool Valid() const { return Fd >= 0; }
    /// Stops listening; the port is free again.
    void Release();

private:
    int Fd = -1;
};

/// What RunConnectCycles did.
struct CycleStats {
    int Connected = 0;  // made and closed (some after sending a few bytes, some with a reset)
    int Refused = 0;    // refused or failed, e.g. while the pair was being rebuilt
    int Unanswered = 0; // not made within 2 s
};

/// Connects to the ports in turn and closes again, total times, concurrency connections at once, on the
/// calling thread alone. Every third connection sends 16 bytes first, every fifth ends with a reset.
CycleStats RunConnectCycles(const std::vector<std::uint16_t>& ports, int total, int concurrency, int timeoutMs);

/// A port on which nothing listened a moment ago, on IPv4 and IPv6 alike.
std::uint16_t FreePort();
/// As many distinct free ports.
std::vector<std::uint16_t> FreePorts(int count);

/// A listener that never accepts and whose accept queue is full, so that a further connect attempt
/// is never answered: its SYN is dropped and it waits in SYN_SENT.
class DeafListener {
public:
    DeafListener();
    ~DeafListener();
    DeafListener(const DeafListener&) = delete;
    DeafListener& operator=(const DeafListener&) = delete;

    std::uint16_t Port() const { return PortValue; }
    /// Whether a probe connect stayed unanswered, as a connect of the relay will.
    bool Deaf() const { return IsDeaf; }

private:
    int Fd = -1;
    std::uint16_t PortValue = 0;
    std::vector<int> Fillers;
    bool IsDeaf = false;
};

/// Fills buffers with a reproducible stream of bytes: the same seed gives the same bytes.
class StreamSource {
public:
    explicit StreamSource(std::uint64_t seed) : Value(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    void Fill(std::uint8_t* data, std::size_t n);

private:
    std::uint64_t Value;
    std::uint64_t Spare = 0;
    int SpareBytes = 0;
};

/// What one peer of a transfer did.
struct TransferResult {
    std::uint64_t Sent = 0;
    std::uint64_t Received = 0;
    std::string SentSha;      // of the bytes sent, when all were sent
    std::string ReceivedSha;  // of the bytes received, when all expected came
    bool EndSeen = false;     // the stream ended (or was reset) while receiving
    bool Matched = false;     // with ExpectSeed: every byte received was the expected one
    double Seconds = 0;
    std::string Error;        // empty on success
};

/// What a transfer peer is to do: send sendBytes of the seed's stream and, at the same time, receive
/// receiveBytes; stop at the deadline or when nothing moved for stallMs.
struct TransferPlan {
    std::uint64_t SendBytes = 0;
    std::uint64_t Seed = 1;
    std::uint64_t ReceiveBytes = 0;
    int TimeoutMs = 120000;
    int StallMs = 30000;
    bool CloseAfterSend = false;  // shut the sending direction once everything is sent
    bool ReadUntilEnd = false;    // after receiveBytes, go on reading until the stream ends
    std::uint64_t BytesPerSecond = 0;  // sending pace; 0: as fast as the socket takes it
    std::size_t WriteSize = 64 * 1024; // bytes handed to one send
    // False: nothing is hashed, so that a timed run measures the relay rather than the hashing; the
    // bytes received are then compared with ExpectSeed's stream as they come (when it is nonzero).
    bool Hash = true;
    std::uint64_t ExpectSeed = 0;
};

/// Runs the plan on the calling thread over socket and hashes both directions.
TransferResult RunTransfer(PeerSocket& socket, const TransferPlan& plan);

/// The SHA-256 of the first n bytes of the seed's stream.
std::string StreamSha(std::uint64_t seed, std::uint64_t n);

}  // namespace rel
