// Multi-client load tool: one connection to each of M loopback ports, round trips on all at once, then idle.
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

#include "LoadNet.h"

using namespace loadnet;

namespace {

const char* const Usage =
    "usage: bench_multi --port P --connections M [--round-trips K] [--hold-seconds H]\n"
    "                   [--max-seconds S] [--connect-seconds C] [--same-port]\n"
    "Connects once to each of the ports P..P+M-1 on 127.0.0.1 (with --same-port M times to P: the\n"
    "direct path to an echo server; retrying refused attempts for C\n"
    "seconds, default 20), then runs K round trips (default 50) of 12 bytes on every connection\n"
    "at the same time, each connection sending its next request when its answer is back.\n"
    "Prints 'connected connections=M seconds=T', then\n"
    "  roundtrips connections=M each=K seconds=T complete=0|1\n"
    "then 'holding seconds=H' and keeps the connections open and idle for H seconds (default 0).\n"
    "The round trips stop after S seconds (default 60).\n";

constexpr std::size_t RequestSize = 12;

/// One connection's progress through its round trips.
struct Client {
    Socket Sock;
    long long Done = 0;
    // Bytes of the current request sent and of its answer received. Put below RequestSize means
    // the client is still sending; once it is full the client reads until Got is full too.
    std::size_t Put = 0, Got = 0;
    unsigned char Answer[RequestSize]{};
};

}  // namespace

int main(int argc, char** argv) {
    const Args args(argc, argv, Usage);
    InstallStopHandlers();
    const int port = static_cast<int>(args.Int("port", 0));
    const long long count = args.Int("connections", 0);
    const long long trips = args.Int("round-trips", 50);
    const bool samePort = args.Has("same-port");
    if (port <= 0 || count <= 0 || trips < 0) Fail("need --port > 0, --connections > 0 and --round-trips >= 0");

    const auto connectStart = Clock::now();
    const auto connectDeadline = After(args.Real("connect-seconds", 20));
    std::vector<Client> clients(static_cast<std::size_t>(count));
    for (long long i = 0; i < count; ++i) {
        Client& c = clients[static_cast<std::size_t>(i)];
        c.Sock = ConnectLoopback(samePort ? port : port + static_cast<int>(i), connectDeadline);
        if (!c.Sock.Valid()) Fail("cannot connect to 127.0.0.1:" + std::to_string(port + i));
        SetNoDelay(c.Sock);
        SetNonBlocking(c.Sock);
    }
    Report("connected connections=%lld seconds=%.3f", count, SecondsSince(connectStart));

    const unsigned char request[RequestSize] = {'p', 'a', 'i', 'r', 'l', 'a', 'n', 'e', '-', 'r', 't', '\n'};
    // One epoll set over every connection: a wake-up costs what is ready, not what is open, so that the
    // tool outruns a relay with thousands of connections.
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) Fail("cannot make an epoll set");
    auto watch = [&](std::size_t i, int op) {
        epoll_event ev{};
        ev.events = clients[i].Put < RequestSize ? EPOLLOUT : EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(epoll, op, clients[i].Sock.Get(), &ev);
    };
    const auto start = Clock::now();
    const auto deadline = After(args.Real("max-seconds", 60));
    long long finished = trips == 0 ? count : 0;
    if (trips > 0)
        for (std::size_t i = 0; i < clients.size(); ++i) watch(i, EPOLL_CTL_ADD);
    std::vector<epoll_event> ready(1024);
    bool failed = false;
    while (finished < count && !failed && !StopRequested() && Clock::now() < deadline) {
        const int n = ::epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), MillisLeft(deadline, 200));
        for (int k = 0; k < n && !failed; ++k) {
            const std::size_t i = static_cast<std::size_t>(ready[static_cast<std::size_t>(k)].data.u64);
            Client& c = clients[i];
            std::size_t got = 0;
            if (c.Put < RequestSize) {
                const IoResult r = WriteSome(c.Sock, request + c.Put, RequestSize - c.Put, got);
                if (r == IoResult::Done) c.Put += got;
                else if (r != IoResult::WouldBlock) failed = true;
                if (c.Put == RequestSize) watch(i, EPOLL_CTL_MOD);
                continue;
            }
            const IoResult r = ReadSome(c.Sock, c.Answer + c.Got, RequestSize - c.Got, got);
            if (r == IoResult::WouldBlock) continue;
            if (r != IoResult::Done) {
                failed = true;
                continue;
            }
            c.Got += got;
            if (c.Got < RequestSize) continue;
            if (std::memcmp(c.Answer, request, RequestSize) != 0) Fail("an answer differs from its request");
            c.Put = c.Got = 0;
            if (++c.Done == trips) {
                ++finished;
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.Sock.Get(), nullptr);
            } else {
                watch(i, EPOLL_CTL_MOD);
            }
        }
    }
    ::close(epoll);
    Report("roundtrips connections=%lld each=%lld seconds=%.6f complete=%d", count, trips, SecondsSince(start),
           finished == count ? 1 : 0);
    if (failed) Fail("a connection closed during the round trips");

    const double hold = args.Real("hold-seconds", 0);
    Report("holding seconds=%.1f", hold);
    const auto holdUntil = After(hold);
    std::vector<pollfd> none;
    while (!StopRequested() && Clock::now() < holdUntil) Wait(none, MillisLeft(holdUntil, 200));
    return finished == count ? 0 : 1;
}
