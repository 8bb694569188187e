// Running pairs on loopback: every combination of sockets, the journal lines, counters and teardown.
#include "Proxysrvunit.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Exception.h"
#include "cTcpClientConnection.h"
#include "cTcpSrvConnection.h"
#include "relay_test_support.h"

namespace {

using loopback::Listener;
using loopback::Socket;
using relaytest::Combination;
using relaytest::Combinations;
using relaytest::Eventually;
using relaytest::SideSetup;

// S1 and S2 are the test's view of the rule's two sockets. Configure has to run before Start,
// because it writes the ports and hosts from which the pair is built.
class ProxyTest : public relaytest::RuleFixture {
protected:
    void Configure(bool listens1, bool listens2) {
        S1.Configure(Rule.Port1, Rule.Host1, listens1);
        S2.Configure(Rule.Port2, Rule.Host2, listens2);
    }
    /// Starts the pair and attaches both far ends; checks the activation and connection lines.
    void StartAndAttach() {
        // A failed ASSERT in a helper leaves only the helper, and the test body goes on after it.
        Start();
        ASSERT_TRUE(Journal.WaitFor("Активирован прокси между " + S1.Name() + " и " + S2.Name()));
        // Attach returns its line instead of waiting for it, because the text holds the far end's
        // own port, known only once the connection exists.
        std::string line1 = S1.Attach();
        std::string line2 = S2.Attach();
        ASSERT_TRUE(S1.Far.Valid());
        ASSERT_TRUE(S2.Far.Valid());
        ASSERT_TRUE(Journal.WaitFor(line1));
        ASSERT_TRUE(Journal.WaitFor(line2));
    }
    /// Sends bytes in at one end and checks they come out unchanged at the other.
    void Relay(Socket& from, Socket& to, const std::vector<std::uint8_t>& bytes) {
        ASSERT_TRUE(from.SendAll(bytes));
        EXPECT_EQ(to.Read(bytes.size()), bytes);
    }
    // The arrow follows the bytes: from is the side they came in on, whichever side listens.
    std::string DataLine(const SideSetup& from, const SideSetup& to, const std::string& text) {
        return from.Name() + "->" + to.Name() + ": " + text;
    }

    SideSetup S1, S2;
};

class CombinationTest : public ProxyTest, public ::testing::WithParamInterface<Combination> {};

}  // namespace

TEST_P(CombinationTest, RelaysBothWaysWithItsLinesAndCounters) {
    // Hex mode writes two upper-case digits per byte with nothing between them, so six bytes give
    // the twelve characters 01030000000A.
    Rule.AsHex = true;
    Configure(GetParam().Listens1, GetParam().Listens2);
    StartAndAttach();

    Relay(S1.Far, S2.Far, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A});
    ASSERT_TRUE(Journal.WaitFor(DataLine(S1, S2, "01030000000A")));
    Relay(S2.Far, S1.Far, {0x4F, 0x4B});
    ASSERT_TRUE(Journal.WaitFor(DataLine(S2, S1, "4F4B")));

    // Each counter belongs to the side the bytes came in on: six from S1, two from S2.
    EXPECT_EQ(Rule.RxBytes1.load(), 6u);
    EXPECT_EQ(Rule.RxBytes2.load(), 2u);
    // An exact comparison works because the fixture's clock stands still unless a test advances
    // it.
    EXPECT_EQ(Rule.LastActivity.load(), Now());
    for (const auto& line : Journal.Lines) EXPECT_EQ(line.Color, Rule.Color) << line.Text;
    // Five lines are one activation, two connections and two data lines, so a stray or doubled
    // line fails here.
    EXPECT_EQ(Journal.Lines.size(), 5u) << testing::PrintToString(Journal.Texts());
}

INSTANTIATE_TEST_SUITE_P(Relay, CombinationTest, ::testing::ValuesIn(Combinations),
                         [](const ::testing::TestParamInfo<Combination>& p) { return std::string(p.param.Name); });

TEST_F(ProxyTest, CharacterModeLines) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string text;  // the line's text: each byte's character, byte 0 and controls as they are
    } cases[] = {{{0x41, 0x00, 0x42}, std::string("A\0B", 3)}, {{0xC0}, "А"}, {{'O', 'K', '\r', '\n'}, "OK\r\n"}};
    Configure(true, false);
    StartAndAttach();
    std::uint32_t counted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Relay(S1.Far, S2.Far, c.bytes);
        counted += static_cast<std::uint32_t>(c.bytes.size());
        EXPECT_TRUE(Journal.WaitFor(DataLine(S1, S2, c.text)));
        EXPECT_TRUE(Eventually([&] { return Rule.RxBytes1.load() == counted; }));
    }
}

TEST_F(ProxyTest, ClientThatLeavesResetsLastActivityAndTheNextIsServed) {
    Configure(true, true);
    StartAndAttach();
    // A nonzero mark makes the reset visible; a value that was zero already would satisfy the wait
    // below without any reset.
    Rule.LastActivity.store(1.0);
    // Built before Close, while the socket still has the local port that the line must name.
    std::string tail = std::to_string(S1.Port) + " (127.0.0.1:" + std::to_string(S1.Far.LocalPort()) + ")";
    S1.Far.Close();
    EXPECT_TRUE(Eventually([&] { return Rule.LastActivity.load() == 0; }));
    EXPECT_TRUE(Journal.WaitFor("Удаленный клиент отключился от сервера " + tail));

    // The same pair takes the new client: nothing is restarted, and S2 keeps the connection it
    // had.
    std::string line = S1.Attach();
    ASSERT_TRUE(Journal.WaitFor(line));
    Relay(S1.Far, S2.Far, {'h', 'i'});
    EXPECT_TRUE(Journal.WaitFor(DataLine(S1, S2, "hi")));
}

// A client that arrives while the socket holds one is turned away without disturbing the held client. Each
// is counted on its socket; the journal gets a red line naming both clients and the option that lets a
// returning device in, at most one a second for the rule, the next counting those not shown.
TEST_F(ProxyTest, SecondClientOfAServedSocketIsTurnedAwayCountedAndJournalledOnceASecond) {
    Configure(true, true);
    StartAndAttach();
    const std::string held1 = "127.0.0.1:" + std::to_string(S1.Far.LocalPort());
    const std::string held2 = "127.0.0.1:" + std::to_string(S2.Far.LocalPort());
    auto turnAway = [&](std::uint16_t port) {
        Socket newcomer = Socket::Connect(port);
        const std::string address = "127.0.0.1:" + std::to_string(newcomer.LocalPort());
        EXPECT_TRUE(newcomer.WaitClosed());
        return address;
    };
    auto line = [&](const std::string& newcomer, std::uint16_t port, const std::string& held, const std::string& unshown,
                    int side) {
        return "Клиент " + newcomer + " не допущен к порту сервера " + std::to_string(port) + ": порт занят клиентом " +
               held + unshown + ". Чтобы вернувшееся устройство занимало место прежнего, включите в параметрах " +
               "правила «Новый клиент заменяет прежнего» (ReplaceClient" + std::to_string(side) + "=1)";
    };
    const std::string first = turnAway(S1.Port);
    ASSERT_TRUE(Journal.WaitFor(line(first, S1.Port, held1, "", 1)));
    EXPECT_EQ(Journal.Lines.back().Color, 255u) << "red, as the other refusals";
    turnAway(S1.Port);
    turnAway(S1.Port);
    Relay(S1.Far, S2.Far, {'s', 't', 'i', 'l', 'l'});
    ASSERT_TRUE(Journal.WaitFor(DataLine(S1, S2, "still")));
    ASSERT_TRUE(Eventually([&] { return Rule.Side(0).Refused == 3; }));
    EXPECT_EQ(Journal.CountContaining("не допущен"), 1u) << "the clock stands: one line this second";
    EXPECT_EQ(Rule.Side(0).State, SideState::Connected) << "the held client stays";

    Clock.Advance(1);
    const std::string fourth = turnAway(S1.Port);
    ASSERT_TRUE(Journal.WaitFor(line(fourth, S1.Port, held1, " (ещё не показано: 2)", 1)));
    turnAway(S2.Port);  // the same second, the same rule: counted, not shown
    ASSERT_TRUE(Eventually([&] { return Rule.Side(1).Refused == 1; }));
    Clock.Advance(1);
    const std::string sixth = turnAway(S2.Port);
    ASSERT_TRUE(Journal.WaitFor(line(sixth, S2.Port, held2, " (ещё не показано: 1)", 2)))
        << testing::PrintToString(Journal.Texts());
    EXPECT_EQ(Rule.Side(0).Refused, 4u);
    EXPECT_EQ(Rule.Side(1).Refused, 2u);
    Relay(S2.Far, S1.Far, {'o', 'k'});
}

TEST_F(ProxyTest, BytesWaitForTheOtherSocketsFirstClientAndGoOutAsOneChunk) {
    Configure(true, true);
    Start();
    std::string line1 = S1.Attach();
    ASSERT_TRUE(Journal.WaitFor(line1));
    ASSERT_TRUE(S1.Far.SendAll("hello"));
    ASSERT_TRUE(Eventually([&] {
        // The endpoint's buffer is shared with the thread that fills it, so its size is read under
        // BufferLock.
        MAutoLock lock(Endpoint(0)->BufferLock);
        return Endpoint(0)->RxBuffer.Size() == 5;
    }));
    // Sent only after the first five bytes are in the buffer. The two pieces are thus received
    // separately, and a single line of ten characters proves that they were joined while waiting.
    ASSERT_TRUE(S1.Far.SendAll("world"));
    ASSERT_TRUE(Eventually([&] {
        MAutoLock lock(Endpoint(0)->BufferLock);
        return Endpoint(0)->RxBuffer.Size() == 10;
    }));
    // Ten bytes are held, yet none is counted: the counter moves when bytes go on to the other
    // side, not when they arrive.
    EXPECT_EQ(Rule.RxBytes1.load(), 0u);

    S2.Attach();
    EXPECT_EQ(S2.Far.ReadText(10), "helloworld");
    ASSERT_TRUE(Journal.WaitFor(DataLine(S1, S2, "helloworld")));
    // Of the lines expected here only data lines contain the arrow, so one match means one chunk.
    EXPECT_EQ(Journal.CountContaining("->"), 1u);
    EXPECT_EQ(Rule.RxBytes1.load(), 10u);
}

TEST_F(ProxyTest, PortsOutsideTheRangeBuildNothing) {
    struct Case {
        // Each case pairs one bad port with a good one, on either side, to show that a single bad
        // port keeps both endpoints from being built. 65536 is the first value above the range.
        std::int32_t port1, port2;
    } cases[] = {{0, 5001}, {5001, -1}, {70000, 5001}, {5001, 65536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.port1) + "/" + std::to_string(c.port2));
        Rule.Port1 = c.port1;
        Rule.Port2 = c.port2;
        Start();
        // Start has created the pair object by now, so null means that its endpoint slots are
        // empty.
        EXPECT_EQ(Endpoint(0), nullptr);
        EXPECT_EQ(Endpoint(1), nullptr);
    }
    Journal.Collect();
    EXPECT_TRUE(Journal.Lines.empty()) << testing::PrintToString(Journal.Texts());
    // The rule keeps the number, and an endpoint for it is named by it.
    EXPECT_EQ(Rule.Port2, 65536);
    // A number cut to 16 bits would give 4464 here (70000 - 65536).
    EXPECT_EQ(cTcpSrvConnection(70000).GetName().ToUtf8(), "Srv 70000");
}

TEST_F(ProxyTest, TakenPortMakesStartRaiseWithoutActivationLine) {
    // Holds its port until the test ends, so the bind in Start has to fail.
    Listener other;
    Rule.Port1 = other.Port();
    Rule.Port2 = loopback::FreePort();
    try {
        Start();
        FAIL() << "Start succeeded on a taken port";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Could not bind socket to port " + std::to_string(other.Port()) + ": Address already in use");
    }
    // Start in the fixture stores the pair in the rule before starting it, so the endpoints can
    // still be examined after the exception.
    ASSERT_NE(Endpoint(0), nullptr);
    ASSERT_NE(Endpoint(1), nullptr);
    EXPECT_FALSE(Endpoint(0)->IsConnected());
    EXPECT_FALSE(Endpoint(1)->IsConnected()) << "the second endpoint was opened after the first failed";
    EXPECT_EQ(Endpoint(0)->LinkedPeer(), Endpoint(1));
    Journal.Collect();
    EXPECT_EQ(Journal.CountContaining("Активирован"), 0u);
}

TEST_F(ProxyTest, RebuiltPairListensAgainAtOnceAndEndsItsClients) {
    Configure(true, true);
    StartAndAttach();
    Relay(S1.Far, S2.Far, {'x'});
    std::string tail1 = std::to_string(S1.Port) + " (127.0.0.1:" + std::to_string(S1.Far.LocalPort()) + ")";
    Rule.ReleaseProxy();
    // Read without waiting: the reset must be done by the time ReleaseProxy returns.
    EXPECT_EQ(Rule.LastActivity.load(), 0);
    EXPECT_TRUE(S1.Far.WaitClosed());
    EXPECT_TRUE(S2.Far.WaitClosed());
    Journal.Collect();
    EXPECT_TRUE(Journal.Has("Удаленный клиент отключился от сервера " + tail1));

    // The ports are the same as before. The pair closed its connections first, which can leave
    // them in TIME_WAIT on its side, and that must not keep the new listeners from binding.
    ASSERT_NO_THROW(Start());
    S1.Attach();
    S2.Attach();
    Relay(S2.Far, S1.Far, {'y'});
}

TEST_F(ProxyTest, StopWhileBothThreadsPumpLosesNothingBeforeIt) {
    // Configured once for all rounds, so every new pair uses the same ports and the same remote
    // listener.
    Configure(true, false);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        StartAndAttach();
        std::vector<std::uint8_t> block(256 * 1024, static_cast<std::uint8_t>(round));
        // Nobody reads at the far ends, so the blocks are still in the pair or in socket buffers
        // when it is released. A round passes when both sends are taken and ReleaseProxy returns.
        ASSERT_TRUE(S1.Far.SendAll(block));
        ASSERT_TRUE(S2.Far.SendAll(block));
        // Stop with data in flight in both directions.
        Rule.ReleaseProxy();
        S1.Far.Close();
        S2.Far.Close();
        // The activation line is the same in every round. Without the reset, the next round's wait
        // would be satisfied by the old one.
        Journal.Reset();
    }
}

// A connect attempt that blocks (the remote's accept queue is full, so its SYNs are dropped) is ended
// when the endpoint closes.
TEST_F(ProxyTest, WorkerBlockedInConnectEndsWithinTheBoundOfClose) {
    Listener full(0, 0);
    // Keeps the filling connections open for the whole test, since the queue must stay full while
    // the worker connects.
    std::vector<Socket> fillers;
    for (int i = 0; i < 3; ++i) {
        // The connect must not wait, because an attempt that no longer fits in the queue would
        // block the test itself.
        int fd = platform::ConnectTcpNoWait(platform::LookupHost("127.0.0.1", full.Port())[0]);
        fillers.emplace_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Rule.Host1 = u"127.0.0.1";
    Rule.Port1 = full.Port();
    Rule.Port2 = loopback::FreePort();
    Start();
    // Gives the worker real time to get into its connect. The two checks that follow make sure it
    // neither succeeded nor failed, as otherwise Close would have no blocked thread to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Journal.Collect();
    ASSERT_EQ(Journal.CountContaining("Подключился"), 0u) << "the connect did not block";
    ASSERT_EQ(Journal.CountContaining("Exception"), 0u) << testing::PrintToString(Journal.Texts());

    auto* client = dynamic_cast<cTcpClientConnection*>(Endpoint(0));
    ASSERT_NE(client, nullptr);
    auto start = std::chrono::steady_clock::now();
    client->Close();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 200);
    // The worker did not return by itself: it was ended by force, once, and its exit code says so.
    EXPECT_EQ(client->Threads.ForcedEnds, 1u);
    EXPECT_EQ(client->Threads.LastExitCode, ForcedExitCode);
    // Closing one endpoint also clears the link that the other one held to it.
    EXPECT_EQ(Endpoint(1)->LinkedPeer(), nullptr);
}

// Each socket reports what it is doing: the grid's state marks and the control socket read these.
TEST_F(ProxyTest, SidesReportListeningConnectedAndInactive) {
    Configure(true, false);
    EXPECT_EQ(Rule.Side(0).State, SideState::Inactive);
    Start();
    ASSERT_TRUE(Eventually([&] { return Rule.Side(0).State == SideState::Listening; }));
    EXPECT_EQ(Rule.Side(0).Target.ToUtf8(), "port " + std::to_string(S1.Port));
    std::string line1 = S1.Attach();
    ASSERT_TRUE(Eventually([&] { return Rule.Side(0).State == SideState::Connected; }));
    // For a listening side the peer is the client's address with the client's own port; for the
    // connecting side below it is the remote server's address.
    EXPECT_EQ(Rule.Side(0).Peer.ToUtf8(), "127.0.0.1:" + std::to_string(S1.Far.LocalPort()));
    S2.Attach();
    ASSERT_TRUE(Eventually([&] { return Rule.Side(1).State == SideState::Connected; }));
    EXPECT_EQ(Rule.Side(1).Peer.ToUtf8(), S2.Name());
    EXPECT_EQ(Rule.Side(0).Connections, 1u);

    S1.Far.Close();
    // Losing the client brings the side back to listening, not to inactive, because the pair is
    // still running.
    EXPECT_TRUE(Eventually([&] { return Rule.Side(0).State == SideState::Listening; }));
    Rule.ReleaseProxy();
    EXPECT_EQ(Rule.Side(0).State, SideState::Inactive);
    EXPECT_EQ(Rule.Side(1).State, SideState::Inactive);
    EXPECT_EQ(Rule.Side(0).Connections, 1u) << "counts last for the rule, not the pair";
}

// Each socket keeps when data last came from its far end (heard) and went out to it (sent), on the clock
// of the chunk that moved it; bytes that wait for the other socket's client are heard at once and sent
// when that client comes. The rule's last activity stays the time of the last delivery.
TEST_F(ProxyTest, EachSocketKnowsWhenItsFarEndWasLastHeardAndSentTo) {
    Configure(true, true);
    Start();
    ASSERT_TRUE(Journal.WaitFor(S1.Attach()));
    const auto t0 = static_cast<std::int64_t>(Clock.UnixSeconds());
    EXPECT_EQ(Rule.Side(0).Heard, 0) << "nothing heard yet";
    ASSERT_TRUE(S1.Far.SendAll("ab"));
    ASSERT_TRUE(Eventually([&] { return Rule.Side(0).Heard == t0; }));
    EXPECT_EQ(Rule.Side(1).Sent, 0) << "socket 2 has no client: nothing went out";
    EXPECT_EQ(Rule.Side(0).Sent, 0);
    EXPECT_EQ(Rule.Side(1).Heard, 0);

    Clock.Advance(5);
    ASSERT_TRUE(Journal.WaitFor(S2.Attach()));
    EXPECT_EQ(S2.Far.ReadText(2), "ab");
    ASSERT_TRUE(Eventually([&] { return Rule.Side(1).Sent == t0 + 5; }));
    EXPECT_EQ(Rule.Side(0).Heard, t0) << "heard when it arrived, not when it went on";
    EXPECT_EQ(Rule.LastActivity.load(), UnixToDateTime(static_cast<double>(t0 + 5)));

    Clock.Advance(7);
    Relay(S2.Far, S1.Far, {'c'});
    ASSERT_TRUE(Eventually([&] { return Rule.Side(0).Sent == t0 + 12; }));
    EXPECT_EQ(Rule.Side(1).Heard, t0 + 12);
    EXPECT_EQ(Rule.Side(0).Heard, t0);
    EXPECT_EQ(Rule.Side(1).Sent, t0 + 5);

    Rule.ReleaseProxy();
    EXPECT_EQ(Rule.Side(0).Heard, t0) << "the times last for the rule, not the pair";
    EXPECT_EQ(Rule.Side(1).Sent, t0 + 5);
}

TEST_F(ProxyTest, RefusedConnectReportsFailingWithTheNextAttempt) {
    Rule.Host1 = u"127.0.0.1";
    Rule.Port1 = loopback::FreePort();  // nobody listens there
    Rule.Port2 = loopback::FreePort();
    Start();
    ASSERT_TRUE(Eventually([&] { return Rule.Side(0).State == SideState::Failing; }));
    // Copied once, so that the fields checked below come from the same moment.
    SideStatus s = Rule.Side(0);
    EXPECT_EQ(s.Target.ToUtf8(), "127.0.0.1:" + std::to_string(Rule.Port1));
    EXPECT_NE(s.LastError.ToUtf8().find("refused"), std::string::npos) << s.LastError.ToUtf8();
    // The clock has not moved since the attempt, so the next one is due exactly 61 seconds from
    // now. For the same reason no second attempt can raise the failure count.
    EXPECT_EQ(s.NextAttempt, time32() + 61);
    EXPECT_EQ(s.Failures, 1u);
    EXPECT_EQ(Rule.Side(1).State, SideState::Listening);
}

TEST_F(ProxyTest, TakenPortReportsFailingOnThatSide) {
    Listener other;
    Rule.Port1 = loopback::FreePort();
    Rule.Port2 = other.Port();
    EXPECT_THROW(Start(), Exception);
    // No wait is needed, since the failure happened inside Start on this thread.
    EXPECT_EQ(Rule.Side(1).State, SideState::Failing);
    EXPECT_NE(Rule.Side(1).LastError.ToUtf8().find("Address already in use"), std::string::npos);
}
