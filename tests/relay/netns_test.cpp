// Peers that vanish without a FIN or a reset, as a device whose radio link is lost, and an address that
// drops connects: packets are dropped with nftables in this test program's own network namespace.
// Keepalive finds the silent device; without keepalive the pair waits for it. A connect time limit
// ends an attempt whose SYN is dropped.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Proxysrvunit.h"
#include "Sanitizers.h"
#include "relay_test_support.h"

namespace {

using loopback::Socket;
using SteadyClock = std::chrono::steady_clock;

bool InOwnNamespace() { return std::getenv("PAIRLANE_NETNS") != nullptr; }

// Drops every packet to and from a local port: its socket hears nothing and says nothing.
bool Vanish(std::uint16_t port) {
    const std::string rules = "nft -f - <<'RULES'\n"
                              "table inet pairlane_test {\n"
                              "  chain input { type filter hook input priority 0; policy accept;\n"
                              "    tcp sport " + std::to_string(port) + " drop\n"
                              "    tcp dport " + std::to_string(port) + " drop\n"
                              "  }\n"
                              "}\n"
                              "RULES\n";
    return std::system(rules.c_str()) == 0;
}

// Drops the connects (SYNs) to a local port: a connect to it waits for the system's retries.
bool DropConnects(std::uint16_t port) {
    const std::string rules = "nft -f - <<'RULES'\n"
                              "table inet pairlane_test {\n"
                              "  chain input { type filter hook input priority 0; policy accept;\n"
                              "    tcp dport " + std::to_string(port) + " tcp flags & (syn | ack) == syn drop\n"
                              "  }\n"
                              "}\n"
                              "RULES\n";
    return std::system(rules.c_str()) == 0;
}

void Restore() {
    // The table may be gone already: its absence is no failure.
    [[maybe_unused]] const int status = std::system("nft delete table inet pairlane_test 2>/dev/null");
}

struct Case {
    const char* Name;
    int KeepAlive;
};

class VanishedPeerTest : public relaytest::RuleFixture, public ::testing::WithParamInterface<Case> {
protected:
    void TearDown() override {
        Restore();
        relaytest::RuleFixture::TearDown();
    }
};

}  // namespace

TEST_P(VanishedPeerTest, KeepaliveFindsTheSilentDeviceWithinItsTime) {
    if (!InOwnNamespace()) GTEST_SKIP() << "needs root, unshare and nft (tests/relay/in_netns.sh runs it so)";
    const Case c = GetParam();
    Rule.Port1 = loopback::FreePort();
    Rule.Port2 = loopback::FreePort();
    Rule.Options.Sides[0].KeepAlive = c.KeepAlive;
    Start();
    Socket device = Socket::Connect(static_cast<std::uint16_t>(Rule.Port1));
    Socket master = Socket::Connect(static_cast<std::uint16_t>(Rule.Port2));
    ASSERT_TRUE(device.SendAll("\x01\x03"));
    ASSERT_EQ(master.ReadText(2), "\x01\x03");
    const std::string gone = "Удаленный клиент отключился от сервера " + std::to_string(Rule.Port1) + " (127.0.0.1:" +
                             std::to_string(device.LocalPort()) + ")";

    ASSERT_TRUE(Vanish(device.LocalPort()));
    const auto start = SteadyClock::now();
    const int waitMs = 25000;
    const bool found = Journal.WaitFor(gone, waitMs);
    const double s = std::chrono::duration<double>(SteadyClock::now() - start).count();
    std::printf("FIGURE keepalive %d s: silent device %s after %.1f s\n", c.KeepAlive,
                found ? "found" : "not found", s);
    if (c.KeepAlive > 0) {
        EXPECT_TRUE(found) << "not found within 25 s";
        EXPECT_EQ(Rule.LastActivity.load(), 0) << "the pair is rebuilt at the next pass";
    } else {
        EXPECT_FALSE(found) << "without keepalive the pair waits for the idle limit";
        EXPECT_NE(Rule.LastActivity.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Netns, VanishedPeerTest, ::testing::Values(Case{"KeepAlive10", 10}, Case{"Off", 0}),
                         [](const auto& p) { return std::string(p.param.Name); });

class LostPacketsTest : public relaytest::RuleFixture {
protected:
    void TearDown() override {
        Restore();
        relaytest::RuleFixture::TearDown();
    }
};

TEST_F(LostPacketsTest, ConnectTimeLimitEndsAnAttemptWhoseSynIsDropped) {
    if (!InOwnNamespace()) GTEST_SKIP() << "needs root, unshare and nft (tests/relay/in_netns.sh runs it so)";
    loopback::Listener target;  // would answer, but its SYNs never arrive
    ASSERT_TRUE(DropConnects(target.Port()));
    Rule.Host1 = u"127.0.0.1";
    Rule.Port1 = target.Port();
    Rule.Port2 = loopback::FreePort();
    Rule.Options.Sides[0].ConnectTimeout = 3;
    const auto start = SteadyClock::now();
    Start();
    const bool ended = Journal.WaitFor("cTcpClientConnection Exception Connection timed out", 10000);
    const double s = std::chrono::duration<double>(SteadyClock::now() - start).count();
    std::printf("FIGURE connect time limit 3 s against a dropped SYN: attempt %s after %.2f s\n",
                ended ? "ended" : "still waiting", s);
    ASSERT_TRUE(ended) << testing::PrintToString(Journal.Texts());
    EXPECT_GE(s, 2.5);
    EXPECT_LE(s, testsupport::Sanitized ? 5.0 : 3.5);
    EXPECT_EQ(Rule.Side(0).State, SideState::Failing);
    EXPECT_EQ(Rule.Side(0).NextAttempt, time32() + 61) << "the next attempt 61 s after this one began";
}

// The radio link drops for good (the old connection's packets vanish) and the device dials in again; the
// master polls every second on socket 2. With ReplaceClient the newcomer gets the next poll.
TEST_F(LostPacketsTest, DeviceWhoseLinkVanishedIsReplacedByItsReturn) {
    if (!InOwnNamespace()) GTEST_SKIP() << "needs root, unshare and nft (tests/relay/in_netns.sh runs it so)";
    Rule.Port1 = loopback::FreePort();
    Rule.Port2 = loopback::FreePort();
    Rule.Options.Sides[0].ReplaceClient = true;
    Start();
    Socket master = Socket::Connect(static_cast<std::uint16_t>(Rule.Port2));
    Socket oldLink = Socket::Connect(static_cast<std::uint16_t>(Rule.Port1));
    ASSERT_TRUE(master.SendAll("poll"));
    ASSERT_EQ(oldLink.ReadText(4), "poll");
    ASSERT_TRUE(Vanish(oldLink.LocalPort()));

    Socket device = Socket::Connect(static_cast<std::uint16_t>(Rule.Port1));
    const auto connected = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    bool answered = false;
    for (int poll = 0; poll < 5 && !answered; ++poll) {
        ASSERT_TRUE(master.SendAll("pol" + std::to_string(poll)));
        if (device.ReadText(4, 1000).empty()) continue;
        ASSERT_TRUE(device.SendAll("ans!"));
        EXPECT_EQ(master.ReadText(4), "ans!");
        answered = true;
    }
    const double s = std::chrono::duration<double>(SteadyClock::now() - connected).count();
    std::printf("FIGURE replace client: first answer through the returning device %.2f s after its connect\n", s);
    ASSERT_TRUE(answered);
    EXPECT_LT(s, testsupport::Sanitized ? 5.0 : 1.5);  // a sanitizer slows every step
    EXPECT_NE(Rule.LastActivity.load(), 0) << "the master's connection stayed";
}

// A device whose radio link vanishes (its packets dropped: no FIN, no reset) dials in again from new ports
// while the master polls on socket 2. With the field defaults a new rule gets, the first redial takes the
// dead connection's place and answers within moments. With the options off every redial is turned away,
// counted and journalled with both addresses; the dead connection still looks connected (the master's
// polls still go into it), and once nothing has come from it for longer than its alarm time the socket
// shows silent.
struct RedialCase {
    const char* Name;
    bool FieldDefaults;
};

class RedialTest : public relaytest::RuleFixture, public ::testing::WithParamInterface<RedialCase> {
protected:
    void TearDown() override {
        Restore();
        relaytest::RuleFixture::TearDown();
    }
};

TEST_P(RedialTest, DeviceWhoseLinkVanishedDialsInAgain) {
    if (!InOwnNamespace()) GTEST_SKIP() << "needs root, unshare and nft (tests/relay/in_netns.sh runs it so)";
    const RedialCase c = GetParam();
    Rule.Port1 = loopback::FreePort();
    Rule.Port2 = loopback::FreePort();
    if (c.FieldDefaults) Rule.Options = WithFieldDefaults(RuleOptions{}, true, true);
    Rule.Options.Sides[0].Alarm = 1;
    const auto port1 = static_cast<std::uint16_t>(Rule.Port1);
    Start();
    Socket master = Socket::Connect(static_cast<std::uint16_t>(Rule.Port2));
    Socket oldLink = Socket::Connect(port1);
    ASSERT_TRUE(master.SendAll("pol0"));
    ASSERT_EQ(oldLink.ReadText(4), "pol0");
    ASSERT_TRUE(oldLink.SendAll("ans0"));
    ASSERT_EQ(master.ReadText(4), "ans0");
    const std::string oldAddress = "127.0.0.1:" + std::to_string(oldLink.LocalPort());
    ASSERT_TRUE(Vanish(oldLink.LocalPort()));

    if (c.FieldDefaults) {
        Socket device = Socket::Connect(port1);
        const auto redialed = SteadyClock::now();
        // The master polls every 200 ms; a poll sent before the newcomer took the place is lost in the dead
        // connection, as it would be in the field.
        std::string got;
        for (int poll = 1; poll <= 50 && got.empty(); ++poll) {
            ASSERT_TRUE(master.SendAll("pol" + std::to_string(poll % 10)));
            got = device.ReadText(4, 200);
        }
        ASSERT_FALSE(got.empty()) << "no poll reached the returning device";
        ASSERT_TRUE(device.SendAll("ans!"));
        EXPECT_EQ(master.ReadText(4), "ans!");
        const double s = std::chrono::duration<double>(SteadyClock::now() - redialed).count();
        std::printf("FIGURE field defaults: a device redialing after its link vanished answers %.1f ms after its "
                    "connect\n", s * 1000.0);
        EXPECT_LT(s, testsupport::Sanitized ? 5.0 : 1.5);
        EXPECT_EQ(Rule.Side(0).Refused, 0u);
        EXPECT_EQ(Rule.Side(0).Peer.ToUtf8(), "127.0.0.1:" + std::to_string(device.LocalPort()));
        Journal.Collect();
        EXPECT_EQ(Journal.CountContaining("занимает место клиента " + oldAddress), 1u);
        return;
    }

    const int redials = 5;
    std::string first;
    for (int i = 0; i < redials; ++i) {
        Socket device = Socket::Connect(port1);
        if (i == 0) first = "127.0.0.1:" + std::to_string(device.LocalPort());
        EXPECT_TRUE(device.WaitClosed()) << "turned away, redial " << i;
    }
    ASSERT_TRUE(relaytest::Eventually([&] { return Rule.Side(0).Refused == static_cast<std::uint32_t>(redials); }));
    ASSERT_TRUE(Journal.WaitFor("Клиент " + first + " не допущен к порту сервера " + std::to_string(port1) +
                                ": порт занят клиентом " + oldAddress + ". Чтобы вернувшееся устройство занимало "
                                "место прежнего, включите в параметрах правила «Новый клиент заменяет прежнего» "
                                "(ReplaceClient1=1)"));
    EXPECT_EQ(Journal.CountContaining("не допущен"), 1u) << "one line a second (the test's clock stands)";
    // The dead connection still looks held, and the master's polls still go into it.
    const std::int64_t heard = Rule.Side(0).Heard;
    Clock.Advance(30);
    ASSERT_TRUE(master.SendAll("pol1"));
    ASSERT_TRUE(relaytest::Eventually([&] { return Rule.Side(0).Sent == heard + 30; }));
    EXPECT_EQ(Rule.Side(0).State, SideState::Connected);
    EXPECT_EQ(Rule.Side(0).Peer.ToUtf8(), oldAddress);
    EXPECT_EQ(Rule.Side(0).Heard, heard) << "nothing came from it";
    Clock.Advance(30);
    EXPECT_EQ(Rule.Side(0).State, SideState::Connected) << "quiet for exactly its alarm time";
    Clock.Advance(1);
    EXPECT_EQ(Rule.Side(0).State, SideState::Silent) << "quiet for longer than its alarm time";
    EXPECT_EQ(Rule.Side(1).State, SideState::Connected) << "the master is heard";

    Socket again = Socket::Connect(port1);
    EXPECT_TRUE(again.WaitClosed());
    ASSERT_TRUE(Journal.WaitFor("Клиент 127.0.0.1:" + std::to_string(again.LocalPort()) + " не допущен к порту сервера " +
                                std::to_string(port1) + ": порт занят клиентом " + oldAddress + " (ещё не показано: " +
                                std::to_string(redials - 1) + "). Чтобы вернувшееся устройство занимало место прежнего, "
                                "включите в параметрах правила «Новый клиент заменяет прежнего» (ReplaceClient1=1)"));
    std::printf("FIGURE options off: %d redials turned away and counted, the side silent after %d s of its 60 s "
                "alarm time (test clock)\n", redials + 1, 61);
}

INSTANTIATE_TEST_SUITE_P(Netns, RedialTest,
                         ::testing::Values(RedialCase{"FieldDefaults", true}, RedialCase{"OptionsOff", false}),
                         [](const auto& p) { return std::string(p.param.Name); });
