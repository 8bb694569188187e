// Latency load tool: 12-byte requests to a loopback echo, one at a time, and the spread of round trips.
#include <algorithm>
#include <cstring>
#include <vector>

#include "LoadNet.h"

using namespace loadnet;

namespace {

// Measures round trips over one non-blocking connection by sending a request, waiting for the full
// answer and timing the pair. Warm-up and measured trips run in the same loop and differ in their
// time limit, in whether the sample is kept and in what a failure does. The samples are sorted at
// the end, since the percentiles, minimum and maximum are all read by position.
const char* const Usage =
    "usage: bench_latency --port P [--count N] [--warmup W] [--max-seconds S] [--connect-seconds C]\n"
    "Connects to 127.0.0.1:P with TCP_NODELAY, makes W unmeasured round trips (default 100),\n"
    "then N measured ones (default 20000): a 12-byte request, then the same 12 bytes back.\n"
    "Stops early after S seconds (default 60). Prints\n"
    "  latency count=N median_us=M p99_us=Q min_us=A max_us=B complete=0|1\n";

constexpr std::size_t RequestSize = 12;

/// The value below which the given share of the sorted samples lies.
double Percentile(const std::vector<double>& sorted, double share) {
    if (sorted.empty()) return 0;
    // Rounds to the nearest position: with 5 samples, share 0.5 gives 2.5, cut to index 2, and
    // share 0.99 gives 4.46, cut to index 4.
    const auto index = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const Args args(argc, argv, Usage);
    InstallStopHandlers();
    const int port = static_cast<int>(args.Int("port", 0));
    const long long count = args.Int("count", 20000);
    const long long warmup = args.Int("warmup", 100);
    if (port <= 0 || count <= 0 || warmup < 0) Fail("need --port > 0, --count > 0 and --warmup >= 0");

    Socket socket = ConnectLoopback(port, After(args.Real("connect-seconds", 20)));
    if (!socket.Valid()) Fail("cannot connect to 127.0.0.1:" + std::to_string(port));
    SetNoDelay(socket);
    SetNonBlocking(socket);

    // The warm-up has its own, longer bound: through a relay it also waits for the far side to come up.
    const auto warmupDeadline = After(args.Real("connect-seconds", 20));
    // This clock also starts before the warm-up, so a slow warm-up leaves less time for the
    // measured trips.
    const auto deadline = After(args.Real("max-seconds", 60));
    std::vector<double> samples;
    // Reserving up front keeps the vector from reallocating between timed trips.
    samples.reserve(static_cast<std::size_t>(count));
    unsigned char request[RequestSize];
    unsigned char answer[RequestSize];
    for (long long i = 0; i < warmup + count; ++i) {
        const bool measured = i >= warmup;
        if (measured && (Clock::now() >= deadline || StopRequested())) break;
        std::memset(request, 0, sizeof request);
        // The trip number makes each request differ from the one before, so a stale or repeated
        // answer fails the comparison below; the bytes after the number stay zero.
        std::memcpy(request, &i, sizeof i);
        const auto limit = measured ? deadline : warmupDeadline;
        const auto start = Clock::now();
        if (!WriteAll(socket, request, sizeof request, limit) || !ReadExact(socket, answer, sizeof answer, limit)) {
            if (!measured) Fail("no answer during the warm-up");
            // A measured trip that fails ends the run but keeps the earlier samples, and the
            // report then shows complete=0.
            break;
        }
        const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (std::memcmp(request, answer, sizeof request) != 0) Fail("the answer differs from the request");
        if (measured) samples.push_back(micros);
    }
    if (samples.empty()) Fail("no round trip was measured");
    std::sort(samples.begin(), samples.end());
    Report("latency count=%zu median_us=%.1f p99_us=%.1f min_us=%.1f max_us=%.1f complete=%d", samples.size(),
           Percentile(samples, 0.5), Percentile(samples, 0.99), samples.front(), samples.back(),
           static_cast<long long>(samples.size()) == count ? 1 : 0);
    return 0;
}
