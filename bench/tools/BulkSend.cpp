// Bulk load tool: sends a given number of bytes to a loopback port as fast as the socket takes them.
#include <algorithm>
#include <vector>

#include "LoadNet.h"

using namespace loadnet;

namespace {

const char* const Usage =
    "usage: bench_bulk --port P [--bytes N] [--chunk C] [--max-seconds S] [--hold-seconds H]\n"
    "Connects to 127.0.0.1:P and writes N bytes (default 1 GiB) in writes of C bytes (default\n"
    "1 MiB), stopping after S seconds (default 120). Byte k of the stream is 'A' + k % 26. Prints\n"
    "  sent bytes=N seconds=T mbps=R complete=0|1   (MB = 10^6 bytes)\n"
    "then keeps the connection open for H seconds (default 0) so a relay can drain it.\n";

}  // namespace

int main(int argc, char** argv) {
    const Args args(argc, argv, Usage);
    InstallStopHandlers();
    const int port = static_cast<int>(args.Int("port", 0));
    const long long total = args.Int("bytes", 1LL << 30);
    // Large writes keep the sender's system calls well below a relay's: the tool must outrun every relay.
    const auto chunk = static_cast<std::size_t>(args.Int("chunk", 1024 * 1024));
    if (port <= 0 || total < 0 || chunk == 0) Fail("need --port > 0, --bytes >= 0 and --chunk > 0");
    const auto deadline = After(args.Real("max-seconds", 120));

    Socket socket = ConnectLoopback(port, After(args.Real("connect-seconds", 20)));
    if (!socket.Valid()) Fail("cannot connect to 127.0.0.1:" + std::to_string(port));
    SetNonBlocking(socket);

    // Byte k of the stream is 'A' + k % 26: printable, so a relay that journals characters sees text,
    // and checkable by the sink at any offset. A write starts at the pattern's place for its offset.
    std::vector<unsigned char> block(chunk + 26);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>('A' + i % 26);

    std::vector<pollfd> writable{{socket.Get(), POLLOUT, 0}};
    const auto start = Clock::now();
    long long sent = 0;
    while (sent < total && !StopRequested() && Clock::now() < deadline) {
        const std::size_t size = static_cast<std::size_t>(std::min<long long>(total - sent, static_cast<long long>(chunk)));
        std::size_t put = 0;
        const IoResult r = WriteSome(socket, block.data() + sent % 26, size, put);
        if (r == IoResult::Done) {
            sent += static_cast<long long>(put);
        } else if (r == IoResult::WouldBlock) {
            Wait(writable, MillisLeft(deadline, 200));
        } else {
            break;
        }
    }
    const double seconds = SecondsSince(start);
    Report("sent bytes=%lld seconds=%.6f mbps=%.1f complete=%d", sent, seconds,
           seconds > 0 ? static_cast<double>(sent) / seconds / 1e6 : 0.0, sent == total ? 1 : 0);

    const auto holdUntil = After(args.Real("hold-seconds", 0));
    std::vector<unsigned char> scratch(64 * 1024);
    while (!StopRequested() && Clock::now() < holdUntil) {
        std::vector<pollfd> fds{{socket.Get(), POLLIN, 0}};
        if (Wait(fds, MillisLeft(holdUntil, 200)) <= 0) continue;
        std::size_t got = 0;
        const IoResult r = ReadSome(socket, scratch.data(), scratch.size(), got);
        if (r == IoResult::Closed || r == IoResult::Failed) break;
    }
    return sent == total ? 0 : 1;
}
