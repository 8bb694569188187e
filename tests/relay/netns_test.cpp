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
