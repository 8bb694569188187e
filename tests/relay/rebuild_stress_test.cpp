// A thousand rebuilds of one pair while clients keep sending through it and a server echoes: every
// thread's hands stay off the others' state (run under ThreadSanitizer in CI), nothing hangs, and the
// pair relays afterwards. The rebuilds take turns with the options that change how connections end.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "Exception.h"
#include "Proxysrvunit.h"
#include "relay_test_support.h"

namespace {

using loopback::Listener;
using loopback::Socket;
using SteadyClock = std::chrono::steady_clock;

constexpr int Rebuilds = 1000;
constexpr auto TimeBound = std::chrono::seconds(400);

// Echoes every connection it accepts, one at a time, until stop.
void EchoServer(Listener& listener, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        pollfd p{listener.Descriptor(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        Socket c = listener.Accept(100);
        if (!c.Valid()) continue;
        std::uint8_t buffer[4096];
        while (!stop.load()) {
            const std::ptrdiff_t r = platform::RecvSome(c.Descriptor(), buffer, sizeof buffer);
            if (r == 0 || r == platform::RecvBroken) break;
            if (r < 0) {
                if (c.Quiet(20)) continue;
                continue;
            }
            if (!c.SendAll(buffer, static_cast<std::size_t>(r), 200)) break;
        }
    }
}

// Connects again and again, sends a little, reads what comes back, sometimes ends its sending first.
void Client(std::uint16_t port, int seed, const std::atomic<bool>& stop, std::atomic<long>& echoed) {
    std::string block(512, static_cast<char>('a' + seed));
    for (int round = 0; !stop.load(); ++round) {
        Socket s;
        try {
            s = Socket::Connect(port);
        } catch (const Exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        for (int i = 0; i < 4 && !stop.load(); ++i) {
            if (!s.SendAll(block, 200)) break;
            if ((round + i + seed) % 7 == 0) (void)::shutdown(s.Descriptor(), SHUT_WR);
            echoed += static_cast<long>(s.Read(block.size(), 20).size());
        }
    }
}

class RebuildStressTest : public relaytest::RuleFixture {};

}  // namespace

TEST_F(RebuildStressTest, ThousandRebuildsUnderTrafficStayCleanAndTheLastPairRelays) {
    Listener echo;
    Rule.Port1 = loopback::FreePort();
    Rule.Host2 = u"127.0.0.1";
    Rule.Port2 = echo.Port();
    std::atomic<bool> stop{false};
    std::atomic<long> echoed{0};
    std::thread server(EchoServer, std::ref(echo), std::cref(stop));
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i)
        clients.emplace_back(Client, static_cast<std::uint16_t>(Rule.Port1), i, std::cref(stop), std::ref(echoed));

    const auto began = SteadyClock::now();
    int done = 0;
    for (; done < Rebuilds && SteadyClock::now() - began < TimeBound; ++done) {
        // The options change only while no pair runs, as the editor and the settings do.
        Rule.ReleaseProxy();
        Rule.Options = RuleOptions{};
        if (done % 3 == 1) Rule.Options.HalfClose = 1;
        if (done % 3 == 2) Rule.Options.Sides[0].ReplaceClient = true;
        try {
            Start();
        } catch (const Exception&) {
            // The port may still be held by a client's closing connection for a moment: the next pass.
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (done % 5)));
        if (done % 50 == 0) Journal.Reset();  // the journal's queue stays bounded as the window's flush keeps it
    }
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - began).count();
    stop.store(true);
    for (std::thread& t : clients) t.join();
    server.join();
    Rule.ReleaseProxy();
    std::printf("figure: %d rebuilds under traffic in %.1f s, %ld bytes echoed through the pairs\n", done, seconds,
                echoed.load());
    EXPECT_EQ(done, Rebuilds) << "the time bound cut the run short";
    EXPECT_GT(echoed.load(), 0);

    // The pair still relays.
    Rule.Options = RuleOptions{};
    std::atomic<bool> stopLast{false};
    std::thread last(EchoServer, std::ref(echo), std::cref(stopLast));
    ASSERT_NO_THROW(Start());
    Socket c = Socket::Connect(static_cast<std::uint16_t>(Rule.Port1));
    ASSERT_TRUE(c.SendAll("ping"));
    EXPECT_EQ(c.ReadText(4), "ping");
    stopLast.store(true);
    last.join();
}
