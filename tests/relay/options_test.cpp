// Rule options at work in a running pair: one bind address, allowed sources, the connect time limit.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Exception.h"
#include "NameLookup.h"
#include "Proxysrvunit.h"
#include "Sanitizers.h"
#include "relay_test_support.h"

namespace {

using loopback::Socket;
using relaytest::ConnectFrom;
using relaytest::Eventually;

bool Reaches(const char* host, std::uint16_t port) {
    try {
        Socket s = Socket::Connect(port, host);
        // An invalid socket and an exception both count as out of reach.
        return s.Valid();
    } catch (const Exception&) {
        return false;
    }
}

// Index 0 stands for Port1 and index 1 for Port2 throughout, so Sides[0], Side(0) and Port(0)
// concern the same end. The tests fill in Rule first and call Start() after that.
class OptionsTest : public relaytest::RuleFixture {
protected:
    // Leaves both hosts unset, so the relay listens on both ports and the test plays both clients.
    // Each call takes new ports, which lets one test run several rounds.
    void ListenListen() {
        Rule.Port1 = loopback::FreePort();
        Rule.Port2 = loopback::FreePort();
    }
    std::uint16_t Port(int side) const { return static_cast<std::uint16_t>(side == 0 ? Rule.Port1 : Rule.Port2); }
};

}  // namespace

TEST_F(OptionsTest, BindAddressKeepsThePortToThatAddress) {
    ListenListen();
    Rule.Options.Sides[0].Bind = u"127.0.0.1";
    Start();
    EXPECT_FALSE(Reaches("127.0.0.2", Port(0)));
    EXPECT_FALSE(Reaches("::1", Port(0)));
    // Connecting after the two refused attempts also shows that they did not use up the pair.
    Socket a = Socket::Connect(Port(0));
    Socket b = Socket::Connect(Port(1));
    ASSERT_TRUE(a.SendAll("ping"));
    EXPECT_EQ(b.ReadText(4), "ping");
}

TEST_F(OptionsTest, BindAddressTheMachineLacksFailsTheStartClearly) {
    ListenListen();
    Rule.Options.Sides[1].Bind = u"192.0.2.1";  // a documentation address no interface carries
    EXPECT_THROW(Start(), Exception);
    // Read after the throw: the state and the error text have to stay on the side that failed.
    EXPECT_EQ(Rule.Side(1).State, SideState::Failing);
    EXPECT_NE(Rule.Side(1).LastError.ToUtf8().find("Cannot assign requested address"), std::string::npos)
        << Rule.Side(1).LastError.ToUtf8();
}

TEST_F(OptionsTest, RefusedSourceGetsNothingAndIsJournalledOncePerSecond) {
    ListenListen();
    std::string error;
    // The parsed list and its text are separate fields, so the test sets both to the same rule.
    ASSERT_TRUE(ParseAllowList("127.0.0.1/32", Rule.Options.Sides[0].AllowList, error));
    Rule.Options.Sides[0].Allow = u"127.0.0.1/32";
    Start();
    // Connected before the strangers come, so that a byte let through from them would show up
    // here.
    Socket b = Socket::Connect(Port(1));
    // All three refusals fall into the same second of the test's clock, so one gets a line and the
    // other two are only counted.
    for (int i = 0; i < 3; ++i) {
        Socket stranger = ConnectFrom("127.0.0.2", Port(0));
        (void)stranger.SendAll("intruder");
        EXPECT_TRUE(stranger.WaitClosed()) << "closed at once";
        EXPECT_EQ(stranger.Read(1, 200).size(), 0u) << "nothing is sent to it";
    }
    EXPECT_TRUE(b.Quiet(200)) << "nothing of a refused client reaches the other socket";
    Journal.Collect();
    EXPECT_EQ(Journal.CountContaining("не допущен к порту сервера"), 1u) << testing::PrintToString(Journal.Texts());
    EXPECT_EQ(Journal.CountContaining("Клиент 127.0.0.2:"), 1u);
    EXPECT_EQ(Rule.RxBytes1.load(), 0u);

    // Moving the clock on by a second lets the next refusal be written. Its line reports those
    // held back before it: 3 refusals less 1 shown gives 2.
    Clock.Advance(1);
    Socket stranger = ConnectFrom("127.0.0.2", Port(0));
    EXPECT_TRUE(stranger.WaitClosed());
    EXPECT_TRUE(Journal.WaitFor("(ещё не показано: 2)", 2000) ||
                Journal.CountContaining("(ещё не показано: 2)") == 1)
        << testing::PrintToString(Journal.Texts());

    // An allowed client comes last, to show that the refusals left both the port and the
    // connection of b usable.
    Socket friendly = ConnectFrom("127.0.0.1", Port(0));
    ASSERT_TRUE(friendly.SendAll("ok"));
    EXPECT_EQ(b.ReadText(2), "ok");
}

TEST_F(OptionsTest, ConnectTimeLimitEndsABlockedAttemptWithTheUsualLine) {
    // A listener whose accept queue is full drops further SYNs: the connect would wait for the system.
    loopback::Listener full(0, 0);
    std::vector<int> fillers;
    // Several connects that nobody accepts fill the queue; they must not wait, since the later
    // ones would block.
    for (int i = 0; i < 3; ++i)
        fillers.push_back(platform::ConnectTcpNoWait(platform::LookupHost("127.0.0.1", full.Port())[0]));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // With a host set, side 0 connects out instead of listening, which is what the connect limit
    // applies to.
    Rule.Host1 = u"127.0.0.1";
    Rule.Port1 = full.Port();
    Rule.Port2 = loopback::FreePort();
    Rule.Options.Sides[0].ConnectTimeout = 1;
    const auto start = std::chrono::steady_clock::now();
    Start();
    ASSERT_TRUE(Journal.WaitFor("cTcpClientConnection Exception Connection timed out", 5000))
        << testing::PrintToString(Journal.Texts());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The option counts in seconds: 1 s is 1000 ms, less 50 ms of slack. The measurement begins
    // before Start(), so the upper bound also covers the start and the journal.
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 4000);
    EXPECT_EQ(Rule.Side(0).State, SideState::Failing);
    EXPECT_EQ(Rule.Side(0).NextAttempt, time32() + 61) << "the rhythm of attempts stays";
    for (int fd : fillers) platform::CloseSocket(fd);
}

// A field device loses its radio and dials in again while its old connection still looks open; the
// master, on socket 2, polls once a second. With ReplaceClient the newcomer takes the old connection's
// place and the master's connection stays; without it the newcomer is refused as before.
TEST_F(OptionsTest, ReturningDeviceTakesThePlaceOfItsSilentConnectionOnlyWhenAsked) {
    for (const bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "ReplaceClient1=1" : "default");
        ListenListen();
        Rule.Options.Sides[0].ReplaceClient = replace;
        Start();
        Socket master = Socket::Connect(Port(1));
        Socket oldLink = Socket::Connect(Port(0));
        // One exchange each way proves that the pair carries data before the second device
        // connection arrives.
        ASSERT_TRUE(master.SendAll("poll"));
        ASSERT_EQ(oldLink.ReadText(4), "poll");
        ASSERT_TRUE(oldLink.SendAll("ans0"));
        ASSERT_EQ(master.ReadText(4), "ans0");
        // Drops the lines of the first start; otherwise the later check that no proxy was
        // activated again would count that one.
        Journal.Reset();

        Socket newLink = Socket::Connect(Port(0));
        const auto connected = std::chrono::steady_clock::now();
        if (!replace) {
            EXPECT_TRUE(newLink.WaitClosed()) << "refused at once";
            EXPECT_EQ(newLink.Read(1, 200).size(), 0u);
            ASSERT_TRUE(master.SendAll("pol2"));
            EXPECT_EQ(oldLink.ReadText(4), "pol2") << "the held client keeps its place";
            // The continue skips the release at the end of the loop, so this branch has to free
            // the rule itself before the next round starts it again.
            Rule.ReleaseProxy();
            continue;
        }
        // The master polls every second, its first poll a quarter second after the device's return; the
        // device answers the first poll that reaches it.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        bool answered = false;
        // A poll may be lost during the change of connections, so up to five are sent, each with
        // up to 1000 ms for the device to receive it.
        for (int poll = 0; poll < 5 && !answered; ++poll) {
            ASSERT_TRUE(master.SendAll("pol" + std::to_string(poll)));
            const std::string got = newLink.ReadText(4, 1000);
            if (got.empty()) continue;
            // The number in the text ties what arrives to the poll just sent: after a lost pol0
            // the device must get pol1, not a late copy of pol0.
            ASSERT_EQ(got, "pol" + std::to_string(poll));
            ASSERT_TRUE(newLink.SendAll("ans1"));
            EXPECT_EQ(master.ReadText(4), "ans1");
            answered = true;
        }
        ASSERT_TRUE(answered);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connected).count();
        std::printf("figure: first answer through the returning device's connection %lld ms after its connect\n",
                    static_cast<long long>(ms));
        // The time includes the pause of 250 ms. One lost poll adds 1000 ms and still fits, at
        // about 1250 ms; a second one would give about 2250 ms and fail.
        EXPECT_LT(ms, testsupport::Sanitized ? 5000 : 1500);  // a sanitizer slows every step
        EXPECT_TRUE(oldLink.WaitClosed()) << "the silent connection is closed";
        // LastActivity at 0 is the mark that asks for a rebuild, which would also cost the master
        // its connection.
        EXPECT_NE(Rule.LastActivity.load(), 0.0) << "no rebuild of the pair was asked for";
        Journal.Collect();
        // Both client ports are in the line, so it must name the newcomer and the connection it
        // displaced in the right order.
        const std::string line = "Клиент 127.0.0.1:" + std::to_string(newLink.LocalPort()) +
                                 " занимает место клиента 127.0.0.1:" + std::to_string(oldLink.LocalPort()) +
                                 " на порту сервера " + std::to_string(Port(0));
        EXPECT_TRUE(Journal.Has(line)) << testing::PrintToString(Journal.Texts());
        EXPECT_EQ(Journal.CountContaining("Активирован прокси"), 0u);
        // Once more: the device returns again, the newest connection wins again.
        Socket third = Socket::Connect(Port(0));
        // Waiting for this line before the next poll makes sure the change is done, so pol9 cannot
        // still go to newLink.
        ASSERT_TRUE(Journal.WaitFor("Клиент 127.0.0.1:" + std::to_string(third.LocalPort()) +
                                        " занимает место клиента 127.0.0.1:" + std::to_string(newLink.LocalPort()) +
                                        " на порту сервера " + std::to_string(Port(0))));
        ASSERT_TRUE(master.SendAll("pol9"));
        EXPECT_EQ(third.ReadText(4), "pol9");
        Rule.ReleaseProxy();
    }
}

// A master that connects once per poll (on socket 1) and a device that stays connected (on socket 2). With
// KeepPeer1 the master's leaving rebuilds nothing: the device keeps its one connection through every poll,
// and what it sends while no master is there waits for the next one. Without it every poll ends the pair.
TEST_F(OptionsTest, KeptPeerStaysConnectedWhileItsOtherSocketsClientsComeAndGo) {
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "KeepPeer1=1" : "default");
        ListenListen();
        Rule.Options.Sides[0].KeepPeer = keep;
        Start();
        Socket device = Socket::Connect(Port(1));
        ASSERT_TRUE(Eventually([&] { return Rule.Side(1).State == SideState::Connected; }));
        Journal.Reset();
        for (int poll = 0; poll < 3; ++poll) {
            SCOPED_TRACE("poll " + std::to_string(poll));
            Socket master = Socket::Connect(Port(0));
            if (poll == 2 && keep) {
                EXPECT_EQ(master.ReadText(4), "late") << "held for the next master";
            }
            const std::string request = "req" + std::to_string(poll);
            ASSERT_TRUE(master.SendAll(request));
            ASSERT_EQ(device.ReadText(4), request);
            ASSERT_TRUE(device.SendAll("ans" + std::to_string(poll)));
            ASSERT_EQ(master.ReadText(4), "ans" + std::to_string(poll));
            const std::uint32_t served = Rule.Side(0).Connections;
            master.Close();
            ASSERT_TRUE(Eventually([&] { return Rule.Side(0).State == SideState::Listening; }));
            if (!keep) {
                EXPECT_EQ(Rule.LastActivity.load(), 0.0) << "the pair is to be rebuilt";
                break;
            }
            EXPECT_NE(Rule.LastActivity.load(), 0.0) << "no rebuild is asked for";
            EXPECT_EQ(Rule.Side(1).State, SideState::Connected);
            EXPECT_EQ(Rule.Side(0).Connections, served);
            if (poll == 1) {
                ASSERT_TRUE(device.SendAll("late"));
                ASSERT_TRUE(Eventually([&] {
                    MAutoLock lock(Endpoint(1)->BufferLock);
                    return Endpoint(1)->RxBuffer.Size() == 4;
                }));
            }
        }
        if (keep) {
            EXPECT_EQ(Rule.Side(1).Connections, 1u) << "one connection of the device for every poll";
            EXPECT_EQ(Rule.Side(0).Connections, 3u);
            EXPECT_EQ(device.Read(1, 100).size(), 0u) << "nothing closed the device's connection";
            EXPECT_FALSE(device.WaitClosed(50));
            Journal.Collect();
            EXPECT_EQ(Journal.CountContaining("Удаленный клиент отключился от сервера " + std::to_string(Port(1))), 0u);
            EXPECT_EQ(Journal.CountContaining("Удаленный клиент отключился от сервера " + std::to_string(Port(0))), 3u);
        }
        Rule.ReleaseProxy();
    }
}

// A client sends its request and half-closes; the server reads to the end, answers 1 MiB and closes.
// With HalfClose the end reaches the server and the whole answer the client; without it the client's
// half-close ends the pair as before, and no answer comes.
TEST_F(OptionsTest, HalfCloseCarriesTheAnswerAfterTheClientsEnd) {
    constexpr std::size_t AnswerBytes = 1 << 20;
    for (const int halfClose : {60, 0}) {
        SCOPED_TRACE("HalfClose=" + std::to_string(halfClose));
        loopback::Listener server;
        Rule.Port1 = loopback::FreePort();
        Rule.Host2 = u"127.0.0.1";
        Rule.Port2 = server.Port();
        Rule.Options.HalfClose = halfClose;
        Start();
        // The relay connects to the server at its start, before there is a client, so this
        // connection can be accepted first.
        Socket served = server.Accept();
        ASSERT_TRUE(served.Valid());
        Socket client = Socket::Connect(Port(0));
        // The request is sent only once the relay has reported this client, known by its local
        // port.
        ASSERT_TRUE(Journal.WaitFor("Удаленный клиент подключился к порту сервера " + std::to_string(Port(0)) +
                                    " (127.0.0.1:" + std::to_string(client.LocalPort()) + ")"));
        ASSERT_TRUE(client.SendAll("REQUEST"));
        // Ends only the sending direction; a full close would also give up the reading side that
        // the answer needs.
        ASSERT_EQ(::shutdown(client.Descriptor(), SHUT_WR), 0);
        ASSERT_EQ(served.ReadText(7), "REQUEST");
        if (halfClose == 0) {
            EXPECT_TRUE(client.WaitClosed()) << "the client's end ends the pair";
            EXPECT_EQ(Rule.LastActivity.load(), 0.0) << "the pair is rebuilt at the next pass";
            Rule.ReleaseProxy();
            continue;
        }
        EXPECT_TRUE(served.WaitClosed()) << "the client's end reaches the server";

        std::vector<std::uint8_t> answer(AnswerBytes);
        relaytest::ByteStream(7).Fill(answer.data(), answer.size());
        relaytest::Sha256 sent;
        sent.Update(answer.data(), answer.size());
        // A second thread sends because 1 MiB may not fit into the socket buffers: a send on this
        // thread could block while nobody reads. The close after the last byte is the end the
        // client has to see.
        std::thread writer([&] {
            EXPECT_TRUE(served.SendAll(answer));
            served.Close();
        });
        // Asks for one byte more than the answer, so the read goes on to the end of the stream and
        // a surplus byte would show as a size of 1048577 instead of 1048576.
        const std::vector<std::uint8_t> got = client.Read(AnswerBytes + 1, 10000);
        // The thread uses served and answer by reference, so it must be finished before they go
        // out of scope.
        writer.join();
        relaytest::Sha256 received;
        received.Update(got.data(), got.size());
        EXPECT_EQ(got.size(), AnswerBytes);
        // Comparing digests keeps a failure message short, where comparing the buffers could print
        // a megabyte.
        EXPECT_EQ(received.FinalHex(), sent.FinalHex());
        EXPECT_TRUE(client.WaitClosed()) << "the server's end reaches the client";
        // Polled rather than read once, since the relay may set the mark a little after the client
        // has seen the end.
        EXPECT_TRUE(loopback::Eventually([&] { return Rule.LastActivity.load() == 0.0; }, 5000))
            << "both ends seen: the pair is rebuilt at the next pass";
        Rule.ReleaseProxy();
    }
}

TEST_F(OptionsTest, HalfClosedPairIsRebuiltAfterItsTimeLimit) {
    loopback::Listener server;
    Rule.Port1 = loopback::FreePort();
    Rule.Host2 = u"127.0.0.1";
    Rule.Port2 = server.Port();
    Rule.Options.HalfClose = 1;
    Start();
    Socket served = server.Accept();
    Socket client = Socket::Connect(Port(0));
    ASSERT_TRUE(client.SendAll("x"));
    // The byte's arrival proves that the pair carries data, so no journal line has to be awaited
    // before the half-close.
    ASSERT_EQ(served.ReadText(1), "x");
    ASSERT_EQ(::shutdown(client.Descriptor(), SHUT_WR), 0);
    ASSERT_TRUE(served.WaitClosed());
    // The direction from server to client must still work after the client's end has passed
    // through.
    ASSERT_TRUE(served.SendAll("still flowing"));
    EXPECT_EQ(client.ReadText(13), "still flowing");
    // Has to be read before the one second allowed by HalfClose has run out, so no slow step may
    // be put between the half-close and this line.
    EXPECT_NE(Rule.LastActivity.load(), 0.0);
    // The server never ends its side: the option's second bounds the wait.
    EXPECT_TRUE(loopback::Eventually([&] { return Rule.LastActivity.load() == 0.0; }, 4000));
}

// A device that resets its connection (a modem's usual way) has not merely ended its sending: with
// HalfClose as without it, the pair is given up at once, what the device sent before still goes out,
// and the other side sees no end of stream passed on.
TEST_F(OptionsTest, ResetEndsThePairAtOnceWhateverTheHalfClose) {
    for (const int halfClose : {0, 30}) {
        SCOPED_TRACE("HalfClose=" + std::to_string(halfClose));
        ListenListen();
        Rule.Options.HalfClose = halfClose;
        Start();
        Socket device = Socket::Connect(Port(0));
        Socket poller = Socket::Connect(Port(1));
        ASSERT_TRUE(Journal.WaitFor("Удаленный клиент подключился к порту сервера " + std::to_string(Port(1)) +
                                    " (127.0.0.1:" + std::to_string(poller.LocalPort()) + ")"));
        Rule.LastActivity.store(1.0);
        ASSERT_TRUE(device.SendAll("last words"));
        ASSERT_EQ(poller.ReadText(10), "last words");
        linger hard{1, 0};
        ASSERT_EQ(::setsockopt(device.Descriptor(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        device.Close();  // sends a reset
        EXPECT_TRUE(loopback::Eventually([&] { return Rule.LastActivity.load() == 0.0; }, 1000))
            << "the reset was taken for a half-close";
        EXPECT_TRUE(poller.Quiet(100)) << "an end of stream was passed on to the other side";
        Rule.ReleaseProxy();
        EXPECT_TRUE(poller.WaitClosed()) << "the rebuild ends the other side";
    }
}
