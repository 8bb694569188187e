// Test peers on loopback over POSIX sockets: the test side of every relayed connection.
#include "Peers.h"

#include "Ports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "Sha256.h"

namespace rel {

namespace {

// Plays the outside ends of relayed TCP connections on loopback, with mostly non-blocking sockets
// and poll. StartConnect and FinishConnect split a connect into its start and its outcome, and
// PeerSocket owns the resulting descriptor. Its SendSome, RecvSome and Wait are the steps from
// which the timed calls and RunTransfer are made. RunTransfer moves seeded StreamSource bytes both
// ways at once and checks them by hash or by comparison. The remaining types occupy, fill or
// listen on ports, and RunConnectCycles opens and closes connections in bulk. Deadlines come from
// AfterMs and MsLeft.
sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Asks the system which port a socket got, which is how a bind to port 0 learns its number.
// Handles both address families and gives 0 on failure.
std::uint16_t BoundPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// Starts a non-blocking connect; the socket, or -1 when it failed at once.
int StartConnect(std::uint16_t port, int receiveBuffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Must come before connect, because TCP settles its window scaling in the handshake.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a = Loopback(port);
    // EINPROGRESS is the normal answer of a non-blocking connect; FinishConnect collects the
    // result later.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for a started connect: 1 made, 0 refused or failed, -1 still pending at the deadline.
int FinishConnect(int fd, int timeoutMs) {
    // A socket turns writable when its connect succeeds and also when it fails, so SO_ERROR has to
    // tell the two apart.
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return -1;
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    return error == 0 ? 1 : 0;
}

// One step of the SplitMix64 generator: the state moves on by a constant and the result is a mix
// of it. Unsigned arithmetic wraps, so a given state leads to the same sequence everywhere.
std::uint64_t SplitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

double MsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

PeerSocket::~PeerSocket() { Close(); }

// The source is left with -1, so only one of the two objects closes the descriptor.
PeerSocket::PeerSocket(PeerSocket&& other) noexcept : Fd(other.Fd) { other.Fd = -1; }

PeerSocket& PeerSocket::operator=(PeerSocket&& other) noexcept {
    // Without this test a self-move would close the socket it is meant to keep.
    if (this != &other) {
        Close();
        Fd = other.Fd;
        other.Fd = -1;
    }
    return *this;
}

// Tries until a connection is made or the time is up, with a fresh socket for each attempt, so it
// can be called before the other side listens. On failure it returns an empty PeerSocket.
PeerSocket PeerSocket::Connect(std::uint16_t port, int timeoutMs, int receiveBuffer) {
    auto deadline = AfterMs(timeoutMs);
    for (;;) {
        int fd = StartConnect(port, receiveBuffer);
        if (fd >= 0) {
            // At least 1 ms is given, so that even a timeout of 0 makes one real attempt.
            if (FinishConnect(fd, std::max(MsLeft(deadline), 1)) == 1) return PeerSocket(fd);
            ::close(fd);
        }
        if (MsLeft(deadline) == 0) return PeerSocket();
        SleepMs(10);
    }
}

// A single attempt without retries, for callers to whom a refusal is itself an answer. Refusal and
// timeout both give an empty socket.
PeerSocket PeerSocket::ConnectOnce(std::uint16_t port, int timeoutMs) {
    int fd = StartConnect(port, 0);
    if (fd < 0) return PeerSocket();
    if (FinishConnect(fd, timeoutMs) == 1) return PeerSocket(fd);
    ::close(fd);
    return PeerSocket();
}

// Returns the number of bytes taken, 0 when the send buffer is full and -1 when the connection has
// failed. MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
// end the whole test process.
std::ptrdiff_t PeerSocket::SendSome(const void* data, std::size_t n) {
    for (;;) {
        ssize_t r = ::send(Fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// The meaning of 0 and -1 is the reverse of SendSome: 0 is the end of the stream, -1 means nothing
// has arrived yet. n must not be 0, since recv would then return 0 and look like the end.
std::ptrdiff_t PeerSocket::RecvSome(void* data, std::size_t n) {
    for (;;) {
        ssize_t r = ::recv(Fd, data, n, MSG_DONTWAIT);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        return 0;  // a reset ends the stream as well
    }
}

bool PeerSocket::Wait(bool wantRead, bool wantWrite, int timeoutMs) {
    pollfd p{Fd, static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    // poll reports errors and hang-ups even when they were not asked for, so true means only that
    // the next send or receive will learn something.
    return r > 0;
}

// Repeats SendSome from where the last call stopped. False can come after part of the data has
// gone out, so the stream cannot simply be retried from the start.
bool PeerSocket::SendAll(const void* data, std::size_t n, int timeoutMs) {
    auto deadline = AfterMs(timeoutMs);
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < n) {
        std::ptrdiff_t r = SendSome(p + done, n - done);
        if (r < 0) return false;
        done += static_cast<std::size_t>(r);
        if (done < n) {
            if (MsLeft(deadline) == 0) return false;
            Wait(false, true, MsLeft(deadline));
        }
    }
    return true;
}

// Returns early with fewer than n bytes when the stream ends or the time is up; the size of the
// result is the only sign of it.
std::vector<std::uint8_t> PeerSocket::Read(std::size_t n, int timeoutMs) {
    auto deadline = AfterMs(timeoutMs);
    std::vector<std::uint8_t> out(n);
    std::size_t done = 0;
    while (done < n) {
        std::ptrdiff_t r = RecvSome(out.data() + done, n - done);
        if (r == 0) break;
        if (r > 0) {
            done += static_cast<std::size_t>(r);
            continue;
        }
        if (MsLeft(deadline) == 0) break;
        Wait(true, false, MsLeft(deadline));
    }
    out.resize(done);
    return out;
}

// Reads and discards whatever is still queued, because the end of the stream becomes visible only
// behind the data. A reset counts as closed, as in RecvSome.
bool PeerSocket::WaitClosed(int timeoutMs) {
    auto deadline = AfterMs(timeoutMs);
    std::uint8_t scratch[65536];
    for (;;) {
        std::ptrdiff_t r = RecvSome(scratch, sizeof scratch);
        if (r == 0) return true;
        if (r > 0) continue;
        if (MsLeft(deadline) == 0) return false;
        Wait(true, false, MsLeft(deadline));
    }
}

// Ends only the sending direction: the peer reads an end of stream while this side can go on
// receiving.
void PeerSocket::ShutdownWrite() {
    if (Fd >= 0) ::shutdown(Fd, SHUT_WR);
}

void PeerSocket::Reset() {
    if (Fd < 0) return;
    // Lingering for zero seconds makes close send a reset and drop unsent data, instead of the
    // orderly end. It has to be set before Close.
    linger hard{1, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
}

void PeerSocket::Close() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
}

// Port 0 lets the system choose; PortValue then holds the real number. If any step fails, Fd stays
// at -1.
PeerListener::PeerListener(std::uint16_t port, int backlog, int receiveBuffer) {
    Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Fd < 0) return;
    int one = 1;
    ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set on the listener because accepted sockets inherit it, in time for their handshakes.
    if (receiveBuffer > 0) ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a = Loopback(port);
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(Fd, backlog) != 0) {
        ::close(Fd);
        Fd = -1;
        return;
    }
    PortValue = BoundPort(Fd);
}

PeerListener::~PeerListener() {
    if (Fd >= 0) ::close(Fd);
}

PeerSocket PeerListener::Accept(int timeoutMs) {
    auto deadline = AfterMs(timeoutMs);
    for (;;) {
        int fd = ::accept4(Fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return PeerSocket(fd);
        }
        // These errors pass: nobody is waiting yet, a signal came in, or a client left before it
        // was accepted. Anything else ends the wait at once.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) return PeerSocket();
        if (MsLeft(deadline) == 0) return PeerSocket();
        pollfd p{Fd, POLLIN, 0};
        ::poll(&p, 1, MsLeft(deadline));
    }
}

std::vector<std::uint16_t> FreePorts(int count) { return testsupport::QuietPorts(count); }

// at(0) throws if no port could be bound, rather than handing out a made-up number.
std::uint16_t FreePort() { return FreePorts(1).at(0); }

// Listens with the smallest backlog and never accepts, so that later connects hang instead of
// being refused.
DeafListener::DeafListener() {
    Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(Fd, 0) != 0) return;
    PortValue = BoundPort(Fd);
    // Connections are made until one is left unanswered: the accept queue is full from then on.
    for (int i = 0; i < 16 && !IsDeaf; ++i) {
        int fd = StartConnect(PortValue, 0);
        if (fd < 0) break;
        Fillers.push_back(fd);
        // -1 means still pending after 300 ms: the handshake went unanswered. The descriptors stay
        // in Fillers until the destructor closes them.
        IsDeaf = FinishConnect(fd, 300) == -1;
    }
}

DeafListener::~DeafListener() {
    for (int fd : Fillers) ::close(fd);
    if (Fd >= 0) ::close(Fd);
}

// Occupies a port on IPv6 and IPv4 together, as V6ONLY is switched off, so another listener finds
// it taken. If the bind or listen fails, nothing is held.
PortHolder::PortHolder(std::uint16_t port) {
    Fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int zero = 0;
    ::setsockopt(Fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(Fd, 4) != 0) Release();
}

PortHolder::~PortHolder() { Release(); }

void PortHolder::Release() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
}

// Runs total short connections, at most concurrency at a time, each in a Slot that is reused once
// its descriptor is closed. Every finished cycle raises exactly one of Refused, Unanswered and
// Connected.
CycleStats RunConnectCycles(const std::vector<std::uint16_t>& ports, int total, int concurrency, int timeoutMs) {
    struct Slot {
        int Fd = -1;
        int Index = 0;
        SteadyClock::time_point Started;
    };
    CycleStats stats;
    std::vector<Slot> slots(static_cast<std::size_t>(concurrency));
    std::vector<pollfd> polls;
    const auto deadline = AfterMs(timeoutMs);
    int started = 0, finished = 0;
    const std::uint8_t bytes[16] = {'c', 'y', 'c', 'l', 'e'};
    while (finished < total && MsLeft(deadline) > 0) {
        for (Slot& slot : slots) {
            if (slot.Fd >= 0 || started >= total) continue;
            slot.Index = started++;
            slot.Started = SteadyClock::now();
            // Ports are taken in turn: with two ports, cycle 5 goes to the second.
            slot.Fd = StartConnect(ports[static_cast<std::size_t>(slot.Index) % ports.size()], 0);
            if (slot.Fd < 0) {
                ++stats.Refused;
                ++finished;
            }
        }
        polls.clear();
        for (const Slot& slot : slots)
            if (slot.Fd >= 0) polls.push_back(pollfd{slot.Fd, POLLOUT, 0});
        // Every start of this pass failed at once; those are already counted, so the next pass can
        // refill the slots.
        if (polls.empty()) continue;
        ::poll(polls.data(), polls.size(), 100);
        for (Slot& slot : slots) {
            if (slot.Fd < 0) continue;
            // polls skips empty slots, so its positions do not match those in slots. Each socket
            // is therefore asked again, without waiting.
            pollfd p{slot.Fd, POLLOUT, 0};
            const bool ready = ::poll(&p, 1, 0) > 0;
            if (!ready) {
                if (MsSince(slot.Started) > 2000) {
                    ++stats.Unanswered;
                    ::close(slot.Fd);
                    slot.Fd = -1;
                    ++finished;
                }
                continue;
            }
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(slot.Fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0) {
                ++stats.Refused;
            } else {
                ++stats.Connected;
                // The index varies how a connection ends: cycle 1 just closes, 3 sends bytes
                // first, 5 resets, and 15 sends and then resets.
                if (slot.Index % 3 == 0) (void)::send(slot.Fd, bytes, sizeof bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (slot.Index % 5 == 0) {
                    linger hard{1, 0};
                    ::setsockopt(slot.Fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                }
            }
            ::close(slot.Fd);
            slot.Fd = -1;
            ++finished;
        }
    }
    // Cycles still open at the deadline are closed but not counted, so the three figures can add
    // up to less than total.
    for (Slot& slot : slots)
        if (slot.Fd >= 0) ::close(slot.Fd);
    return stats;
}

// Bytes left from a partly used word go out first, so the stream does not depend on how it is cut:
// 3 bytes and then 13 equal 16 at once. The 13 are made of 5 spare bytes and one whole word.
void StreamSource::Fill(std::uint8_t* data, std::size_t n) {
    while (n > 0 && SpareBytes > 0) {
        *data++ = static_cast<std::uint8_t>(Spare);
        Spare >>= 8;
        --SpareBytes;
        --n;
    }
    while (n >= 8) {
        std::uint64_t v = SplitMix(Value);
        // Copying a word whole matches the lowest-byte-first order of the spare bytes on a
        // little-endian machine.
        std::memcpy(data, &v, 8);
        data += 8;
        n -= 8;
    }
    if (n > 0) {
        Spare = SplitMix(Value);
        SpareBytes = 8;
        while (n > 0) {
            *data++ = static_cast<std::uint8_t>(Spare);
            Spare >>= 8;
            --SpareBytes;
            --n;
        }
    }
}

// Gives the hash a receiver should get for the first n bytes of a seed, without a socket. It works
// in 64 KiB pieces: 70000 bytes are hashed as 65536 and 4464.
std::string StreamSha(std::uint64_t seed, std::uint64_t n) {
    StreamSource source(seed);
    Sha256 sha;
    std::vector<std::uint8_t> chunk(1 << 16);
    while (n > 0) {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, chunk.size()));
        source.Fill(chunk.data(), take);
        sha.Update(chunk.data(), take);
        n -= take;
    }
    return sha.FinalHex();
}

// Sends and receives in turn on the calling thread, so neither direction can block the other.
// Success is an empty Error; the first problem found is the one kept.
TransferResult RunTransfer(PeerSocket& socket, const TransferPlan& plan) {
    TransferResult result;
    const auto start = SteadyClock::now();
    const auto deadline = AfterMs(plan.TimeoutMs);
    auto lastProgress = start;
    StreamSource source(plan.Seed);
    StreamSource expected(plan.ExpectSeed);
    std::vector<std::uint8_t> expectedChunk;
    bool mismatch = false;
    const bool hashing = plan.Hash;
    // Comparing needs hashing off and a nonzero ExpectSeed; with a seed of 0 only the byte counts
    // are checked.
    const bool comparing = !plan.Hash && plan.ExpectSeed != 0;
    Sha256 sentSha, receivedSha;
    std::vector<std::uint8_t> out(plan.WriteSize), in(1 << 18);
    std::size_t outAt = 0, outSize = 0;
    bool shut = false;

    for (;;) {
        const bool sending = result.Sent < plan.SendBytes;
        const bool receiving = !result.EndSeen && (result.Received < plan.ReceiveBytes || plan.ReadUntilEnd);
        // Comes before the exit test, so the peer sees the end even when nothing is left to
        // receive. shut keeps it to one call.
        if (!sending && plan.CloseAfterSend && !shut) {
            socket.ShutdownWrite();
            shut = true;
        }
        if (!sending && !receiving) break;
        if (MsLeft(deadline) == 0) {
            result.Error = "deadline passed";
            break;
        }
        if (MsSince(lastProgress) > plan.StallMs) {
            result.Error = "nothing moved for " + std::to_string(plan.StallMs) + " ms";
            break;
        }
        bool moved = false;
        if (receiving) {
            std::ptrdiff_t r = socket.RecvSome(in.data(), in.size());
            if (r == 0) {
                result.EndSeen = true;
            } else if (r > 0) {
                // Bytes past ReceiveBytes are counted but not checked. With 100 wanted, 90
                // received and 30 arriving, 10 are hashed, Received becomes 120 and the end
                // reports 20 too many.
                std::uint64_t wanted = plan.ReceiveBytes > result.Received ? plan.ReceiveBytes - result.Received : 0;
                std::size_t hashed = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(r)));
                if (hashing) {
                    receivedSha.Update(in.data(), hashed);
                } else if (comparing) {
                    expectedChunk.resize(hashed);
                    expected.Fill(expectedChunk.data(), hashed);
                    if (std::memcmp(expectedChunk.data(), in.data(), hashed) != 0) mismatch = true;
                }
                result.Received += static_cast<std::uint64_t>(r);
                moved = true;
            }
        }
        // A paced sender may send what its rate allows by now.
        bool paced = false;
        if (sending && plan.BytesPerSecond > 0) {
            // At 100,000,000 bytes a second, 5,000,000 are allowed after 50 ms. The allowance runs
            // from the start, so a sender that fell behind may catch up.
            const double allowed = static_cast<double>(plan.BytesPerSecond) * MsSince(start) / 1000.0;
            paced = static_cast<double>(result.Sent) >= allowed;
            // Holding back for the rate is not a stall, so the stall clock starts afresh.
            if (paced) lastProgress = SteadyClock::now();
        }
        if (sending && !paced) {
            // A new chunk is made only when the last one has gone completely, since a send may
            // take just part of it. Its hash is taken here, ahead of sending.
            if (outAt == outSize) {
                outSize = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), plan.SendBytes - result.Sent));
                source.Fill(out.data(), outSize);
                if (hashing) sentSha.Update(out.data(), outSize);
                outAt = 0;
            }
            std::ptrdiff_t r = socket.SendSome(out.data() + outAt, outSize - outAt);
            if (r < 0) {
                result.Error = "send failed after " + std::to_string(result.Sent) + " bytes";
                break;
            }
            outAt += static_cast<std::size_t>(r);
            result.Sent += static_cast<std::uint64_t>(r);
            if (r > 0) moved = true;
        }
        if (moved) {
            lastProgress = SteadyClock::now();
            continue;
        }
        // Worked out again because this pass may have seen the end. Polling an ended stream for
        // reading returns at once and would make the loop spin.
        const bool stillReceiving = !result.EndSeen && (result.Received < plan.ReceiveBytes || plan.ReadUntilEnd);
        socket.Wait(stillReceiving, result.Sent < plan.SendBytes && !paced, std::min(MsLeft(deadline), paced ? 2 : 100));
    }
    result.Seconds = MsSince(start) / 1000.0;
    // The hash may include bytes of a chunk that never left, so it is given only when everything
    // was sent.
    if (hashing && result.Sent == plan.SendBytes) result.SentSha = sentSha.FinalHex();
    if (hashing && result.Received >= plan.ReceiveBytes) result.ReceivedSha = receivedSha.FinalHex();
    result.Matched = comparing && !mismatch && result.Received >= plan.ReceiveBytes;
    if (result.Error.empty() && mismatch) result.Error = "the bytes received differ from the bytes sent";
    if (result.Error.empty() && result.Received < plan.ReceiveBytes)
        result.Error = "the stream ended after " + std::to_string(result.Received) + " of " +
                       std::to_string(plan.ReceiveBytes) + " bytes";
    if (result.Error.empty() && result.Received > plan.ReceiveBytes)
        result.Error = std::to_string(result.Received - plan.ReceiveBytes) + " bytes more than sent";
    return result;
}

}  // namespace rel
