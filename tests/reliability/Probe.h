// What a process holds, read from /proc: descriptors, threads, memory, processor time, sockets.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <sys/types.h>

namespace rel {

/// One look at a process (0: this one).
struct ProcessSample {
    int Fds = 0;
    int Threads = 0;
    std::int64_t RssBytes = 0;
    double CpuSeconds = 0;  // user and system time so far
};

ProcessSample SampleProcess(pid_t pid = 0);
/// Memory this process uses, as the memory figures count it: resident memory in a plain build; under a
/// sanitizer, whose quarantine and shadow make resident memory say little, the bytes its allocator has
/// handed out and not yet taken back.
std::int64_t MemoryInUse();
/// What MemoryInUse counts, for the figures.
const char* MemoryMeasure();

/// Whether the process still exists and is no zombie.
bool ProcessAlive(pid_t pid);

/// TCP states as /proc/net/tcp writes them.
constexpr int TcpSynSent = 0x02;
constexpr int TcpListen = 0x0A;

/// The local ports on which the process's own sockets listen (IPv4 and IPv6).
std::set<std::uint16_t> ListeningPorts(pid_t pid = 0);
/// How many of the process's own sockets are in state, toward remotePort.
int SocketsToward(std::uint16_t remotePort, int state, pid_t pid = 0);

/// MiB as a readable number.
inline double MiB(std::int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace rel
