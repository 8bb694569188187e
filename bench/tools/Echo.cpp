// Echo load tool: serves a loopback port, or connects out to ports, and sends back every byte it gets.
#include <cstdio>
#include <memory>
#include <vector>

#include "LoadNet.h"

using namespace loadnet;

namespace {

// Runs a single-threaded poll loop and sends each chunk it reads back on the same connection.
// Connections come either from a listener or from outgoing connects made before the loop starts;
// after that both modes share the loop, which builds the poll set, waits, serves ready sockets
// through Echo and drops finished ones. A connection is polled for reading while Pending is empty
// and for writing while it is not, so a peer that stops reading is no longer read from and its
// backlog stays within one scratch buffer.
const char* const Usage =
    "usage: bench_echo [--port P] [--max-seconds S]\n"
    "       bench_echo --connect P [--count N] [--connect-seconds C] [--max-seconds S]\n"
    "Serve mode listens on 127.0.0.1:P (0 picks a free port, printed as 'listening port=P')\n"
    "and echoes every connection until SIGTERM or S seconds (default 1800).\n"
    "Connect mode connects to ports P..P+N-1 on 127.0.0.1 (retrying refused attempts for C\n"
    "seconds, default 20) and echoes what arrives until every connection has closed.\n";

/// One echoed connection: bytes read but not yet written back wait in Pending.
struct Connection {
    Socket Sock;
    std::vector<unsigned char> Pending;
    // Bytes of Pending already written. The backlog runs from here to the end of Pending, so a
    // partial write moves this offset and erases nothing.
    std::size_t Sent = 0;
};

/// Reads what is there and writes it back; false when the connection is over.
bool Echo(Connection& c, std::vector<unsigned char>& scratch) {
    // After a read of 65536 bytes of which 40000 went out, Pending holds 25536; if this write then
    // takes 20000, Sent becomes 20000 and 5536 bytes wait for the next POLLOUT.
    if (c.Sent < c.Pending.size()) {
        std::size_t put = 0;
        const IoResult r = WriteSome(c.Sock, c.Pending.data() + c.Sent, c.Pending.size() - c.Sent, put);
        if (r == IoResult::Closed || r == IoResult::Failed) return false;
        if (r == IoResult::Done) c.Sent += put;
        // Old bytes must leave before new ones are read: Pending is replaced, not appended to, so
        // reading now could lose its tail or break the order.
        if (c.Sent < c.Pending.size()) return true;
        c.Pending.clear();
        c.Sent = 0;
    }
    std::size_t got = 0;
    const IoResult r = ReadSome(c.Sock, scratch.data(), scratch.size(), got);
    if (r == IoResult::WouldBlock) return true;
    if (r != IoResult::Done) return false;
    std::size_t put = 0;
    const IoResult w = WriteSome(c.Sock, scratch.data(), got, put);
    if (w == IoResult::Closed || w == IoResult::Failed) return false;
    if (w == IoResult::WouldBlock) put = 0;
    // Whatever the socket did not take waits, and the connection stops reading until it has gone.
    if (put < got) c.Pending.assign(scratch.begin() + static_cast<std::ptrdiff_t>(put), scratch.begin() + static_cast<std::ptrdiff_t>(got));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args(argc, argv, Usage);
    InstallStopHandlers();
    const auto deadline = After(args.Real("max-seconds", 1800));
    const bool connectMode = args.Has("connect");

    Socket listener;
    std::vector<std::unique_ptr<Connection>> connections;
    long long total = 0;

    if (connectMode) {
        const int first = static_cast<int>(args.Int("connect", 0));
        const long long count = args.Int("count", 1);
        const auto connectDeadline = After(args.Real("connect-seconds", 20));
        for (long long i = 0; i < count; ++i) {
            auto c = std::make_unique<Connection>();
            c->Sock = ConnectLoopback(first + static_cast<int>(i), connectDeadline);
            if (!c->Sock.Valid()) Fail("cannot connect to 127.0.0.1:" + std::to_string(first + i));
            SetNoDelay(c->Sock);
            SetNonBlocking(c->Sock);
            connections.push_back(std::move(c));
            Report("connected total=%lld", ++total);
        }
    } else {
        listener = ListenLoopback(static_cast<int>(args.Int("port", 0)));
        Report("listening port=%d", LocalPort(listener));
    }

    std::vector<unsigned char> scratch(64 * 1024);
    std::vector<pollfd> fds;
    while (!StopRequested() && Clock::now() < deadline) {
        if (connectMode && connections.empty()) break;
        fds.clear();
        // A listener has to be the first entry, because the code after the wait tests entry 0 for
        // it and starts the connections at 1; in connect mode they start at 0.
        if (listener.Valid()) fds.push_back({listener.Get(), POLLIN, 0});
        for (const auto& c : connections)
            fds.push_back({c->Sock.Get(), static_cast<short>(c->Pending.empty() ? POLLIN : POLLOUT), 0});
        if (Wait(fds, MillisLeft(deadline, 200)) <= 0) continue;

        std::size_t at = 0;
        if (listener.Valid()) {
            if (fds[at++].revents & POLLIN) {
                for (Socket s = AcceptWaiting(listener); s.Valid(); s = AcceptWaiting(listener)) {
                    SetNoDelay(s);
                    auto c = std::make_unique<Connection>();
                    c->Sock = std::move(s);
                    connections.push_back(std::move(c));
                    Report("accepted total=%lld", ++total);
                }
            }
        }
        // Connections accepted just now have no entry in fds; they are polled from the next round on.
        const std::size_t polled = fds.size() - at;
        // Sized after accepting, so connections appended this round count as not over and survive
        // the compaction.
        std::vector<bool> over(connections.size(), false);
        for (std::size_t i = 0; i < polled; ++i) {
            if (fds[at + i].revents == 0) continue;
            over[i] = !Echo(*connections[i], scratch);
        }
        // Compacts in order: if the second of three is over, the third moves into slot 1, which
        // destroys the old Connection there and closes its socket.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < connections.size(); ++i)
            if (!over[i]) connections[kept++] = std::move(connections[i]);
        connections.resize(kept);
    }
    return 0;
}
