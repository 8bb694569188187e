// What a process holds, read from /proc.
#include "Probe.h"

#include <cstddef>
#include <cstdio>
#include <dirent.h>
#include <iterator>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator statistics (their header does not come with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define RELIABILITY_ALLOCATOR_STATS 1
#endif

namespace rel {

namespace {

// Reads the state of a process from /proc, where pid 0 stands for the calling process.
// SampleProcess takes one look at descriptors, threads, memory and processor time. The queries
// about ports and sockets join two sources: the tables under net list sockets of the whole network
// namespace, so SocketInodes gathers the inodes behind the process's own descriptors, and just the
// TcpRows entries with such an inode are counted. Nothing is kept between calls, so a result is a
// snapshot that may already be out of date when it is used.
std::string ProcPath(pid_t pid, const std::string& rest) {
    return (pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid)) + "/" + rest;
}

// Returns -1 when the folder cannot be opened, for example because the process has gone, which
// keeps that apart from an empty folder's 0.
int CountEntries(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return -1;
    int count = 0;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

// The inodes of the process's sockets, from the links in its fd folder.
std::set<unsigned long> SocketInodes(pid_t pid) {
    std::set<unsigned long> inodes;
    const std::string folder = ProcPath(pid, "fd");
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return inodes;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char target[128];
        // readlink writes no terminating zero, so one byte of the buffer is held back for the one
        // set below.
        ssize_t n = ::readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
        // A descriptor closed after readdir named it makes readlink fail; it is passed over.
        if (n <= 0) continue;
        target[n] = 0;
        unsigned long inode = 0;
        // A socket's link reads like socket:[48213], which gives inode 48213. Links to files or
        // pipes do not match.
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    ::closedir(dir);
    return inodes;
}

struct TcpRow {
    std::uint16_t LocalPort;
    std::uint16_t RemotePort;
    int State;
    unsigned long Inode;
};

std::vector<TcpRow> TcpRows(pid_t pid) {
    std::vector<TcpRow> rows;
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        std::ifstream in(ProcPath(pid, table));
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // An address looks like 0100007F:1F90. The part after the colon is the port in
            // hexadecimal, here 8080.
            auto port = [](const std::string& address) {
                return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
            };
            // Must come before port() is called: without a colon, find gives npos, npos + 1 wraps
            // to 0 and the whole text would be parsed as a port.
            if (local.find(':') == std::string::npos || remote.find(':') == std::string::npos) continue;
            rows.push_back(TcpRow{port(local), port(remote), std::stoi(state, nullptr, 16), inode});
        }
    }
    return rows;
}

}  // namespace

ProcessSample SampleProcess(pid_t pid) {
    ProcessSample s;
    s.Fds = CountEntries(ProcPath(pid, "fd"));
    if (pid == 0) --s.Fds;  // the folder listing itself holds one
    s.Threads = CountEntries(ProcPath(pid, "task"));
    {
        std::ifstream in(ProcPath(pid, "statm"));
        long size = 0, resident = 0;
        in >> size >> resident;
        // statm counts pages: 2560 resident pages of 4096 bytes are 10485760 bytes. An unreadable
        // file leaves 0.
        s.RssBytes = static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
    }
    {
        std::ifstream in(ProcPath(pid, "stat"));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name may hold blanks; the fields after it are counted from its closing parenthesis.
        std::size_t close = text.rfind(')');
        if (close != std::string::npos) {
            std::istringstream fields(text.substr(close + 2));
            std::string field;
            unsigned long long utime = 0, stime = 0;
            // The first field after the name is number 3, the state letter, so counting starts
            // there; 14 and 15 are user and system time.
            for (int i = 3; i <= 15 && fields >> field; ++i) {
                if (i == 14) utime = std::stoull(field);
                if (i == 15) stime = std::stoull(field);
            }
            // Both times are in clock ticks: 150 + 50 ticks at 100 per second give 2.0 s.
            s.CpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
    }
    return s;
}

std::int64_t MemoryInUse() {
#ifdef RELIABILITY_ALLOCATOR_STATS
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    return SampleProcess().RssBytes;
#endif
}

const char* MemoryMeasure() {
#ifdef RELIABILITY_ALLOCATOR_STATS
    return "heap in use";
#else
    return "resident";
#endif
}

// Signal 0 delivers nothing and just checks that the process can be signalled. A zombie passes
// that check, so the state letter, two characters past the closing parenthesis, decides.
bool ProcessAlive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream in(ProcPath(pid, "stat"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::set<std::uint16_t> ListeningPorts(pid_t pid) {
    const std::set<unsigned long> own = SocketInodes(pid);
    std::set<std::uint16_t> ports;
    for (const TcpRow& row : TcpRows(pid))
        if (row.State == TcpListen && own.count(row.Inode)) ports.insert(row.LocalPort);
    return ports;
}

int SocketsToward(std::uint16_t remotePort, int state, pid_t pid) {
    const std::set<unsigned long> own = SocketInodes(pid);
    int count = 0;
    for (const TcpRow& row : TcpRows(pid))
        if (row.State == state && row.RemotePort == remotePort && own.count(row.Inode)) ++count;
    return count;
}

}  // namespace rel
