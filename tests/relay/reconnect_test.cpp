// The connecting endpoint's rhythm of attempts, driven by a clock that moves only when told.
#include "cTcpClientConnection.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "relay_test_support.h"

namespace {

using loopback::Listener;
using loopback::Socket;

// The worker waits by the fixture's clock but runs in real time. A test therefore advances the
// clock and then gives the worker real time to act on it.
class ReconnectTest : public relaytest::RuleFixture {
protected:
    /// Socket 1 connects to port; socket 2 listens (and is never used).
    void StartConnectingTo(std::uint16_t port) {
        Rule.Host1 = u"127.0.0.1";
        Rule.Port1 = port;
        Rule.Port2 = loopback::FreePort();
        Start();
    }
    // Counts all failures since the test began, as collected lines are kept.
    std::size_t Failures() {
        Journal.Collect();
        return Journal.CountContaining("cTcpClientConnection Exception Connection refused");
    }
    // Shows that no further attempt came: it gives the worker ms of real time to make one, then
    // counts.
    bool FailuresStay(std::size_t n, int ms = 300) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return Failures() == n;
    }
};

}  // namespace

TEST_F(ReconnectTest, FailedAttemptIsRepeated61SecondsAfterItBegan) {
    StartConnectingTo(loopback::FreePort());
    ASSERT_TRUE(relaytest::Eventually([&] { return Failures() == 1; })) << "no attempt at once";
    Clock.Advance(59);
    EXPECT_TRUE(FailuresStay(1));
    Clock.Advance(1);  // 60 s: not yet
    EXPECT_TRUE(FailuresStay(1));
    Clock.Advance(1);  // 61 s
    EXPECT_TRUE(relaytest::Eventually([&] { return Failures() == 2; }));
    EXPECT_TRUE(FailuresStay(2));
}

TEST_F(ReconnectTest, ShortConnectionIsTriedAgainElevenSecondsAfterItsAttempt) {
    Listener remote;
    StartConnectingTo(remote.Port());
    Socket first = remote.Accept();
    ASSERT_TRUE(first.Valid()) << "no attempt at once";
    ASSERT_TRUE(Journal.WaitFor("Подключился к удаленному серверу 127.0.0.1:" + std::to_string(remote.Port())));

    Clock.Advance(3);
    // The mark turns to zero once the loss has been noticed. Waiting for that keeps the clock from
    // moving on before the worker has seen the connection end.
    Rule.LastActivity.store(1.0);
    first.Close();
    ASSERT_TRUE(relaytest::Eventually([&] { return Rule.LastActivity.load() == 0; }));
    // 3 + 7 = 10 seconds after the attempt. The delay runs from the attempt, as a delay of 11
    // seconds from the loss would end only at t + 14.
    Clock.Advance(7);  // t + 10
    EXPECT_FALSE(remote.Accept(300).Valid());
    Clock.Advance(1);  // t + 11
    EXPECT_TRUE(remote.Accept().Valid());
}

TEST_F(ReconnectTest, ConnectionLostAfterAMinuteIsTriedAgainAtOnce) {
    Listener remote;
    StartConnectingTo(remote.Port());
    Socket first = remote.Accept();
    ASSERT_TRUE(first.Valid());
    Clock.Advance(70);
    first.Close();
    // The clock stands still after the close, so this attempt owes nothing to a further wait.
    EXPECT_TRUE(remote.Accept().Valid());
    Journal.Collect();
    EXPECT_EQ(Journal.CountContaining("прервал соединение"), 0u);
}

TEST_F(ReconnectTest, WorkerEntryWithoutOwnerReturnsFive) {
    EXPECT_EQ(cTcpClientConnection::WorkerEntry(nullptr), 5);
}
