// Sink load tool: accepts loopback connections, counts every byte and reports each connection's rate.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "LoadNet.h"

using namespace loadnet;

namespace {

// Reads from many connections in one poll loop, checks the bytes against a repeating 26-letter
// pattern and measures the time from first to last byte. Each ready connection gets one read per
// round into a shared buffer, so a fast sender cannot keep the others waiting. A connection leaves
// the list on close, on error or after being idle, and its result is printed then if it carried
// bytes. Those still open when the loop ends are reported last.
const char* const Usage =
    "usage: bench_sink [--port P] [--idle-seconds I] [--max-seconds S]\n"
    "Listens on 127.0.0.1:P (0 picks a free port, printed as 'listening port=P'), reads and\n"
    "discards everything, checking that byte k of each stream is 'A' + k % 26 (as bench_bulk sends):\n"
    "the first 4 KiB of every read, and every 64th read whole, so that checking never slows the sink.\n"
    "A connection that carried bytes is reported when it closes, or when no byte has come for I\n"
    "seconds (default 3) after its first one:\n"
    "  received bytes=N seconds=T mbps=R intact=0|1\n"
    "(T from the first to the last byte; MB = 10^6 bytes; intact=0 when a byte differed).\n"
    "Runs until SIGTERM or S seconds (default 1800).\n";

/// One counted connection.
struct Counted {
    Socket Sock;
    long long Bytes = 0;
    long long Reads = 0;
    bool Intact = true;
    // Meaningful once Bytes is above zero; the idle test and the report both check that first.
    Clock::time_point First{}, Last{};
};

void ReportConnection(const Counted& c) {
    const double seconds = c.Bytes > 0 ? std::chrono::duration<double>(c.Last - c.First).count() : 0.0;
    // For example, 250000000 bytes in 0.5 seconds print as 500.0; a zero duration prints 0.0
    // instead of dividing by it.
    const double mbps = seconds > 0 ? static_cast<double>(c.Bytes) / seconds / 1e6 : 0.0;
    Report("received bytes=%lld seconds=%.6f mbps=%.1f intact=%d", c.Bytes, seconds, mbps, c.Intact ? 1 : 0);
}

/// Whether got bytes, the stream's bytes from offset at on, follow the pattern.
bool FollowsPattern(const std::vector<unsigned char>& pattern, const unsigned char* data, std::size_t got, long long at) {
    // Starts the comparison at the letter due at this offset: at 4096 the remainder is 14, so the
    // data must begin with 'O'.
    return std::memcmp(data, pattern.data() + at % 26, got) == 0;
}

/// How much of a read is checked: a sample at its start, and the whole of every 64th read (a relay that
/// drops, repeats or reorders bytes shifts the pattern of every later sample).
constexpr std::size_t SampleBytes = 4096;
constexpr long long WholeEvery = 64;

}  // namespace

int main(int argc, char** argv) {
    const Args args(argc, argv, Usage);
    InstallStopHandlers();
    const auto deadline = After(args.Real("max-seconds", 1800));
    const auto idle = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(args.Real("idle-seconds", 3)));

    Socket listener = ListenLoopback(static_cast<int>(args.Int("port", 0)));
    Report("listening port=%d", LocalPort(listener));

    std::vector<std::unique_ptr<Counted>> connections;
    std::vector<unsigned char> scratch(1024 * 1024);
    // The 26 extra bytes leave room for a start offset of up to 25 plus a full buffer, so the
    // comparison stays inside the pattern.
    std::vector<unsigned char> pattern(scratch.size() + 26);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<unsigned char>('A' + i % 26);
    std::vector<pollfd> fds;
    long long total = 0;
    while (!StopRequested() && Clock::now() < deadline) {
        fds.clear();
        fds.push_back({listener.Get(), POLLIN, 0});
        for (const auto& c : connections) fds.push_back({c->Sock.Get(), POLLIN, 0});
        // The result is not needed: after a timeout revents is zero throughout, and the pass below
        // must still run to find idle connections. The 100 ms cap bounds how late they are
        // noticed.
        Wait(fds, MillisLeft(deadline, 100));

        if (fds[0].revents & POLLIN) {
            for (Socket s = AcceptWaiting(listener); s.Valid(); s = AcceptWaiting(listener)) {
                auto c = std::make_unique<Counted>();
                c->Sock = std::move(s);
                connections.push_back(std::move(c));
                Report("accepted total=%lld", ++total);
            }
        }
        const auto now = Clock::now();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Counted& c = *connections[i];
            bool over = false;
            // Connection i sits at entry i + 1, behind the listener. Those accepted in this round
            // lie past the end of fds and are read from the next round on.
            if (i + 1 < fds.size() && fds[i + 1].revents != 0) {
                std::size_t got = 0;
                const IoResult r = ReadSome(c.Sock, scratch.data(), scratch.size(), got);
                if (r == IoResult::Done) {
                    // Uses the time taken before the read, so a connection whose data came in a
                    // single read still has a duration above zero.
                    if (c.Bytes == 0) c.First = now;
                    // Reads 64, 128 and so on are checked whole; a read of 100000 bytes in between
                    // has its first 4096 checked.
                    const std::size_t checked = ++c.Reads % WholeEvery == 0 ? got : std::min(got, SampleBytes);
                    // Needs Bytes as it was before this read, since that is the stream offset of
                    // the first byte in scratch; adding got earlier would shift the pattern.
                    if (c.Intact && !FollowsPattern(pattern, scratch.data(), checked, c.Bytes)) c.Intact = false;
                    c.Bytes += static_cast<long long>(got);
                    c.Last = Clock::now();
                } else if (r != IoResult::WouldBlock) {
                    over = true;
                }
            }
            // Last may be later than now after a read in this pass; the difference is then
            // negative and does not count as idle.
            if (!over && c.Bytes > 0 && now - c.Last > idle) over = true;
            if (over) {
                // A relay that reconnects on its own leaves connections that never carried a byte.
                if (c.Bytes > 0) ReportConnection(c);
                // Not moved to a kept slot, so the connection is destroyed and its socket closed
                // when the slot is overwritten or cut off by resize. This also applies to idle
                // connections whose peer is still there.
                continue;
            }
            connections[kept++] = std::move(connections[i]);
        }
        connections.resize(kept);
    }
    for (const auto& c : connections)
        if (c->Bytes > 0) ReportConnection(*c);
    return 0;
}
