// Faults around scarce descriptors and stops that wait: a listening socket whose waiting client cannot
// be taken, ends of streams that a slow receiver has not read yet, and many connects stopped at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "EngineHarness.h"
#include "Peers.h"
#include "Probe.h"
#include "Rules.h"
#include "Formats.h"
#include "Scale.h"
#include "IoLoop.h"
#include "Sha256.h"

namespace rel {
namespace {

/// Lowers the soft descriptor limit to the lowest free number, so that no new descriptor can be made;
/// restores it on Lift or destruction.
class DescriptorDrought {
public:
    DescriptorDrought() {
        ::getrlimit(RLIMIT_NOFILE, &Saved);
        int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        rlimit dry = Saved;
        dry.rlim_cur = static_cast<rlim_t>(lowest);
        Active = lowest >= 0 && ::setrlimit(RLIMIT_NOFILE, &dry) == 0;
    }
    ~DescriptorDrought() { Lift(); }
    DescriptorDrought(const DescriptorDrought&) = delete;
    DescriptorDrought& operator=(const DescriptorDrought&) = delete;
    void Lift() {
        if (Active) ::setrlimit(RLIMIT_NOFILE, &Saved);
        Active = false;
    }
    bool Active = false;

private:
    rlimit Saved{};
};

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// ---------------------------------------------------------------------------------------------------
// Out of descriptors, a listening socket with a waiting client is readable all the time: the server
// pauses between its tries instead of spinning, says so once, and takes the client once it can.

TEST_F(EngineCase, ListenersOutOfDescriptorsWaitQuietlyAndRecover) {
#if defined(__SANITIZE_ADDRESS__)
    // The address build also checks every virtual call's type, and that check reads the object
    // through a pipe of its own: with no descriptor left, each call fails it.
    GTEST_SKIP() << "the sanitizer's type check needs descriptors that this case takes away";
#endif
    constexpr int RuleCount = 50;
    std::vector<std::uint16_t> ports = FreePorts(2 * RuleCount);
    std::vector<std::uint16_t> first;
    for (int i = 0; i < RuleCount; ++i) {
        AddRule(ports[static_cast<std::size_t>(2 * i)], ports[static_cast<std::size_t>(2 * i + 1)]);
        first.push_back(ports[static_cast<std::size_t>(2 * i)]);
    }
    ASSERT_TRUE(WaitListening(ports, 10000));
    const int shortage = Sink.Watch(u"Не удалось принять клиента на порту сервера ");
    const int taken = Sink.Watch(u"Удаленный клиент подключился к порту сервера ");

    // The clients' sockets are made while descriptors remain; they connect once none is left.
    std::vector<int> clients;
    for (int i = 0; i < RuleCount; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    DescriptorDrought drought;
    ASSERT_TRUE(drought.Active);
    for (int i = 0; i < RuleCount; ++i) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(first[static_cast<std::size_t>(i)]);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(clients[static_cast<std::size_t>(i)], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    SleepMs(500);  // every listener has met the shortage by now
    // /proc cannot be opened now: the process's time comes from getrusage.
    const double before = CpuSeconds();
    SleepMs(2000);
    const double share = (CpuSeconds() - before) / 2.0;
    drought.Lift();

    EXPECT_LE(share, 0.02 * TimeSlack) << "the listeners spin while their clients wait";
    ASSERT_TRUE(FlushUntil([&] { return Sink.Seen(shortage) >= RuleCount; }, 5000));
    // Every listener takes its client by itself once descriptors are free again.
    EXPECT_TRUE(FlushUntil([&] { return Sink.Seen(taken) == RuleCount; }, 10000)) << Sink.Seen(taken);
    EXPECT_EQ(Sink.Seen(shortage), RuleCount) << "the shortage is journalled once per listener";
    Figure("shortage", "%d listeners out of descriptors with a client waiting: %.3f of a core (limit %.3f)",
           RuleCount, share, 0.02 * TimeSlack);
    for (int fd : clients) ::close(fd);
}

// ---------------------------------------------------------------------------------------------------
// Connects that are never answered: stopping many of them at once costs one wait, not one each, both
// in a supervisor pass that rebuilds them (other rules are not held up) and when the rules are cleared.

TEST_F(EngineCase, ManyUnansweredConnectsStopTogether) {
    constexpr int Stuck = 50;
    DeafListener deaf;
    if (!deaf.Deaf()) GTEST_SKIP() << "this system answers connects beyond a full accept queue";
    const int waitingBefore = SocketsToward(deaf.Port(), TcpSynSent);
    std::vector<RuleData*> stuck;
    for (std::uint16_t port : FreePorts(Stuck)) stuck.push_back(AddRule(port, deaf.Port(), u"", u"127.0.0.1"));
    const std::vector<std::uint16_t> otherPorts = FreePorts(2);
    RuleData* other = AddRule(otherPorts[0], otherPorts[1]);
    const int activated = Sink.Watch(u"Активирован прокси между Srv " + std::u16string(IntToStr(otherPorts[0]).c_str()));
    Tick();
    ASSERT_TRUE(TickUntil([&] { return SocketsToward(deaf.Port(), TcpSynSent) >= waitingBefore + Stuck; }, 10000))
        << "the connect attempts never started";

    // A pass that rebuilds every rule: the stuck ones and the other one after them.
    for (RuleData* rule : stuck) rule->LastActivity.store(0);
    other->LastActivity.store(0);
    auto began = SteadyClock::now();
    Tick();
    const double passMs = MsSince(began);
    EXPECT_LE(passMs, TimeLimitMs(1000)) << "the pass waited for each stuck connect in turn";
    EXPECT_GT(other->LastActivity.load(), 0.0) << "the other rule was not rebuilt in the pass";
    EXPECT_TRUE(FlushUntil([&] { return Sink.Seen(activated) == 2; }, 2000));

    ASSERT_TRUE(TickUntil([&] { return SocketsToward(deaf.Port(), TcpSynSent) >= waitingBefore + Stuck; }, 10000));
    began = SteadyClock::now();
    Rules.Clear();  // as the window does when it closes
    const double clearMs = MsSince(began);
    EXPECT_LE(clearMs, TimeLimitMs(1000)) << "clearing waited for each stuck connect in turn";
    EXPECT_EQ(SocketsToward(deaf.Port(), TcpSynSent), waitingBefore);
    Figure("stuck", "%d connects never answered: a pass rebuilding them took %.0f ms, clearing them %.0f ms (limit %.0f)",
           Stuck, passMs, clearMs, TimeLimitMs(1000));
}

// ---------------------------------------------------------------------------------------------------
// A sender that closes at once while a slow receiver has not taken its stream yet: the pair delivers
// everything it accepted before it is rebuilt.

struct SlowReceiver {
    PeerSocket Socket;
    int PauseMs;  // after every 4 KiB; 8 ms is about 0.5 MB/s
    std::uint64_t StopAfter = ~std::uint64_t{0};  // reading stops (the socket stays open) past this count
    std::atomic<bool> Done{false};
    std::uint64_t Got = 0;
    std::string Sha;
    std::jthread Thread;

    // Small segments keep the relay's send buffer toward this receiver small too, so that the relay
    // itself holds bytes back when the sender's end reaches it.
    SlowReceiver(std::uint16_t port, int pauseMs) : Socket(SmallWindowConnect(port)), PauseMs(pauseMs) {}

    static PeerSocket SmallWindowConnect(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int window = 4096, segment = 536;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return PeerSocket();
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return PeerSocket(fd);
    }
    void Start(int timeoutMs) {
        Thread = std::jthread([this, timeoutMs] {
            Sha256 sha;
            std::uint8_t chunk[4096];
            const auto deadline = AfterMs(timeoutMs);
            while (MsLeft(deadline) > 0 && Got < StopAfter) {
                std::ptrdiff_t r = Socket.RecvSome(chunk, sizeof chunk);
                if (r == 0) break;
                if (r < 0) {
                    Socket.Wait(true, false, 50);
                    continue;
                }
                sha.Update(chunk, static_cast<std::size_t>(r));
                Got += static_cast<std::uint64_t>(r);
                SleepMs(PauseMs);
            }
            Sha = sha.FinalHex();
            Done.store(true);
        });
    }
};

// The bytes the relay holds when it reads the sender's end depend on how full its send buffer toward
// the receiver is at that moment, so the case runs streams of several lengths; ticks come every 20 ms,
// so that a rebuild would fall while the tail is still on its way.
TEST_F(EngineCase, TailOfAClosedStreamReachesASlowReceiverWhole) {
    const int rounds = Scaled(4, 2);
    const std::vector<std::uint16_t> ports = FreePorts(2);
    AddRule(ports[0], ports[1]);
    ASSERT_TRUE(WaitListening(ports));
    int whole = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t size = (std::size_t{2} << 20) + static_cast<std::size_t>(round) * 61000;
        SlowReceiver receiver(ports[1], 2);
        ASSERT_TRUE(receiver.Socket.Valid());
        std::vector<std::uint8_t> data(size);
        StreamSource(77u + static_cast<unsigned>(round)).Fill(data.data(), size);
        Sha256 sentSha;
        sentSha.Update(data.data(), size);
        const std::string expected = sentSha.FinalHex();
        receiver.Start(60000);
        std::atomic<bool> sent{false};
        std::jthread sender([&] {
            PeerSocket client = PeerSocket::Connect(ports[0]);
            sent.store(client.SendAll(data.data(), size, 60000));
        });  // closed as soon as the last byte is handed over
        TickUntil([&] { return receiver.Done.load(); }, 60000, 20);
        receiver.Thread.join();
        sender.join();
        EXPECT_TRUE(sent.load());
        EXPECT_EQ(receiver.Got, size);
        EXPECT_EQ(receiver.Sha, expected);
        if (receiver.Got == size && receiver.Sha == expected) ++whole;
        // The pair is rebuilt once the tail is out; the next round's peers connect to the new one.
        TickUntil([&] { return false; }, 300, 20);
    }
    Figure("tail", "%d of %d streams of 2 MiB and more, sent and closed at once, arrived whole through a 4 KiB window "
           "read at about 2 MB/s", whole, rounds);
}

// ---------------------------------------------------------------------------------------------------
// More rules than the descriptor limit can serve: the pass starts only those whose clients the limit can
// still take, so the rules that listen also relay; the others wait with one red line a pass, and start
// once the limit is raised.

TEST_F(EngineCase, RulesBeyondTheDescriptorLimitWaitAndTheRunningOnesRelay) {
    constexpr int RuleCount = 300;
    constexpr rlim_t Limit = 1024;
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 4096) GTEST_SKIP() << "no room above 1024 to restore";
    const std::vector<std::uint16_t> ports = FreePorts(2 * RuleCount);
    std::vector<RuleData*> rules;
    for (int i = 0; i < RuleCount; ++i)
        rules.push_back(AddRule(ports[static_cast<std::size_t>(2 * i)], ports[static_cast<std::size_t>(2 * i + 1)]));
    const int waiting = Sink.Watch(u"Не запущено правил: ");
    rlimit tight = saved;
    tight.rlim_cur = Limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    struct Restore {
        rlimit Saved;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &Saved); }
    } restore{saved};
    Tick();
    Tick();
    const int running = static_cast<int>(std::count_if(rules.begin(), rules.end(), [](RuleData* r) { return r->Proxy != nullptr; }));
    EXPECT_GT(running, 150);
    EXPECT_LE(running, static_cast<int>((Limit - static_cast<rlim_t>(DescriptorReserve)) / 4));
    EXPECT_EQ(Sink.Seen(waiting), 2) << "one line a pass";
    EXPECT_NE(Sink.LastWith(u"Не запущено правил: " + std::u16string(IntToStr(RuleCount - running).c_str())), u"")
        << "the line names how many rules wait";
    // The first rules and the last running one relay: their clients find descriptors.
    int relayed = 0;
    for (int i : {0, 1, 2, running - 1}) {
        PeerSocket x = PeerSocket::Connect(ports[static_cast<std::size_t>(2 * i)], 2000);
        PeerSocket y = PeerSocket::Connect(ports[static_cast<std::size_t>(2 * i + 1)], 2000);
        const std::string there = "to " + std::to_string(i);
        if (!x.Valid() || !y.Valid() || !x.SendAll(there)) continue;
        const std::vector<std::uint8_t> got = y.Read(there.size(), 3000);
        if (std::string(got.begin(), got.end()) == there) ++relayed;
    }
    EXPECT_EQ(relayed, 4);

    ::setrlimit(RLIMIT_NOFILE, &saved);
    Tick();
    EXPECT_TRUE(std::all_of(rules.begin(), rules.end(), [](RuleData* r) { return r->Proxy != nullptr; }))
        << "the waiting rules start once the limit is raised";
    Figure("reserve", "%d listening-listening rules under a limit of %d: %d started and relay, %d wait", RuleCount,
           static_cast<int>(Limit), running, RuleCount - running);
}

// ---------------------------------------------------------------------------------------------------
// An idle listening-listening rule holds its two listening sockets and nothing else: no thread and no
// wake-up descriptor of its own, so that many rules fit under a descriptor limit. The I/O loops hold
// three each (their epoll set, their wake-up and their thread's), whatever the number of rules.

TEST_F(EngineCase, IdleRulesHoldTheirListeningSocketsAlone) {
    constexpr int RuleCount = 100;
    const std::vector<std::uint16_t> ports = FreePorts(2 * RuleCount);
    const ProcessSample before = SampleProcess();
    for (int i = 0; i < RuleCount; ++i)
        AddRule(ports[static_cast<std::size_t>(2 * i)], ports[static_cast<std::size_t>(2 * i + 1)]);
    ASSERT_TRUE(WaitListening(ports, 10000));
    const ProcessSample after = SampleProcess();
    const int loops = static_cast<int>(platform::IoLoop::Count());
    EXPECT_LE(after.Fds - before.Fds, 2 * RuleCount + 3 * loops) << "2 listening sockets a rule, 3 a loop";
    EXPECT_LE(after.Threads - before.Threads, loops) << "a thread beside the loops' for idle rules";
    Figure("descriptors", "%d idle listening-listening rules hold %d descriptors and %d threads more than none",
           RuleCount, after.Fds - before.Fds, after.Threads - before.Threads);
}

}  // namespace
}  // namespace rel
