// The TCP stand-ins on loopback: the server and the client on an I/O loop, the I/O handler and name
// look-up.
#include "TcpServer.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Exception.h"
#include "IoLoop.h"
#include "Loopback.h"
#include "NameLookup.h"
#include "NetSocket.h"
#include "TcpClient.h"
#include "TcpIOHandler.h"

namespace {

using loopback::Eventually;
using loopback::Listener;
using loopback::Socket;
using SteadyClock = std::chrono::steady_clock;

// Whole milliseconds, rounded down: 250.9 ms gives 250. The steady clock keeps a change of the
// system time from upsetting the limits checked with it.
long long MsSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// What the components reported, in order, from the loop's thread.
struct EventLog {
    // Events are added on the loop's thread while the test's thread reads them, so both sides take
    // this lock.
    std::mutex Lock;
    std::vector<std::string> Events;
    void Add(const std::string& e) {
        std::lock_guard<std::mutex> l(Lock);
        Events.push_back(e);
    }
    // Hands out a copy made under the lock, so a test can index and compare it while the loop goes
    // on adding.
    std::vector<std::string> Snapshot() {
        std::lock_guard<std::mutex> l(Lock);
        return Events;
    }
    // Waits for at least n events, not exactly n, so a test that must rule out extra ones compares
    // the size or the whole list as well. The lock is taken afresh for each look, which leaves the
    // loop free to add in between.
    bool WaitCount(std::size_t n, int ms = 5000) {
        return Eventually([&] { return Snapshot().size() >= n; }, ms);
    }
};

// A loop held for the test's length; the components live on it.
class OnLoop : public ::testing::Test {
protected:
    // The hold keeps the loop's thread alive for the whole test; without it a task given to
    // RunAndWait would find no thread to run on. A test's own locals are gone before TearDown
    // releases the loop.
    void SetUp() override { Loop.Hold(); }
    void TearDown() override { Loop.Release(); }
    template <class F>
    void InLoop(F f) {
        // RunAndWait returns only after f has run, so f may capture the test's locals by
        // reference, and what f raises comes out here in the test's thread.
        Loop.RunAndWait(f);
    }
    platform::IoLoop& Loop = platform::IoLoop::For(reinterpret_cast<std::uintptr_t>(this));
};

// Serves the server's client by echoing what it sends; ends the client when it leaves.
class Echo : public platform::IoWatcher {
public:
    explicit Echo(TIdTCPServer& server) : Server(server) {}
    // Called from OnExecute. It only starts the watch and returns; the echoing itself happens in
    // OnReady, whenever bytes arrive.
    void Serve(TIdContext* c) {
        Handler = c->Connection->IOHandler;
        Server.Loop->Watch(Handler->Fd(), this, platform::IoLoop::Readable);
    }
    // May be called twice for one client: once when OnReady sees the end and again from
    // OnDisconnect. The null handler makes the second call do nothing, so the socket is unwatched
    // once.
    void Forget() {
        if (Handler) Server.Loop->Unwatch(Handler->Fd());
        Handler = nullptr;
    }
    void OnReady(unsigned) override {
        std::uint8_t buffer[4096];
        const std::size_t n = Handler->ReadAvailable(buffer, sizeof buffer);
        for (std::size_t done = 0; done < n;) done += Handler->WriteAvailable(buffer + done, n - done);
        // Reading nothing is not yet the end, since a call may simply find no bytes; only a
        // handler that is no longer connected ends the client. The watch goes first, while the
        // handler is still there to give its descriptor.
        if (n == 0 && !Handler->Connected()) {
            Forget();
            Server.EndClient();
        }
    }
    TIdTCPServer& Server;
    // Borrowed from the client's connection, and null while no client is served. It must be
    // forgotten before the connection goes.
    TIdIOHandler* Handler = nullptr;
};

// A server with an echoing client handler and a log of its events. Served is built on Server, so
// Server has to be declared first. The handlers point into this object, so a test turns the server
// off before the setup goes out of scope.
struct ServerSetup {
    TIdTCPServer Server;
    Echo Served{Server};
    EventLog Log;
    explicit ServerSetup(platform::IoLoop& loop) {
        Server.Loop = &loop;
        Server.OnConnect = [this](TIdContext* c) {
            Log.Add("connect " + c->Binding->PeerIP.ToUtf8() + ":" + std::to_string(c->Binding->PeerPort));
        };
        Server.OnExecute = [this](TIdContext* c) { Served.Serve(c); };
        // The watch is dropped before the event is logged, so a test that sees "disconnect" knows
        // the echo has let go. This also covers clients ended by the server itself, whose end
        // OnReady never saw.
        Server.OnDisconnect = [this](TIdContext* c) {
            Served.Forget();
            Log.Add("disconnect " + c->Binding->PeerIP.ToUtf8() + ":" + std::to_string(c->Binding->PeerPort));
        };
        Server.OnTurnAway = [this](const TIdContext*, const std::string& ip, std::uint16_t port) {
            Log.Add("turned away " + ip + ":" + std::to_string(port));
        };
    }
};

using TcpServerTest = OnLoop;
using TcpClientTest = OnLoop;

}  // namespace

TEST_F(TcpServerTest, ServesAnIpv4ClientShownAsPlainIpv4) {
    ServerSetup s(Loop);
    s.Server.SetActive(true);
    ASSERT_TRUE(s.Server.Active());
    ASSERT_NE(s.Server.BoundPort(), 0);

    Socket client = Socket::Connect(s.Server.BoundPort());
    std::string tail = "127.0.0.1:" + std::to_string(client.LocalPort());
    // A connect can succeed as soon as the system has queued it, before the loop has accepted it,
    // so the event has to be waited for.
    ASSERT_TRUE(s.Log.WaitCount(1));
    EXPECT_EQ(s.Log.Snapshot()[0], "connect " + tail);
    ASSERT_TRUE(client.SendAll("ping"));
    EXPECT_EQ(client.ReadText(4), "ping");
    client.Close();
    ASSERT_TRUE(s.Log.WaitCount(2));
    EXPECT_EQ(s.Log.Snapshot()[1], "disconnect " + tail);
    s.Server.SetActive(false);
}

TEST_F(TcpServerTest, ServesAnIpv6ClientOnTheSamePort) {
    ServerSetup s(Loop);
    s.Server.SetActive(true);
    Socket client;
    try {
        client = Socket::Connect(s.Server.BoundPort(), "::1");
    } catch (const Exception&) {
        // A skip leaves the test at once, so the server is turned off here rather than at the end.
        s.Server.SetActive(false);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_TRUE(s.Log.WaitCount(1));
    EXPECT_EQ(s.Log.Snapshot()[0], "connect ::1:" + std::to_string(client.LocalPort()));
    s.Server.SetActive(false);
}

// With room for one client, the second is accepted only to be closed: it logs "turned away" and
// neither a connect nor a disconnect, while the first is still echoed.
TEST_F(TcpServerTest, FurtherClientIsClosedAtOnceAndOnlyToldOf) {
    ServerSetup s(Loop);
    s.Server.MaxConnections = 1;
    s.Server.SetActive(true);
    Socket first = Socket::Connect(s.Server.BoundPort());
    ASSERT_TRUE(s.Log.WaitCount(1));

    Socket second = Socket::Connect(s.Server.BoundPort());
    EXPECT_TRUE(second.WaitClosed());
    ASSERT_TRUE(s.Log.WaitCount(2));
    EXPECT_EQ(s.Log.Snapshot()[1], "turned away 127.0.0.1:" + std::to_string(second.LocalPort()));
    ASSERT_TRUE(first.SendAll("still here"));
    EXPECT_EQ(first.ReadText(10), "still here");

    first.Close();
    // The third client may come only after the first one's disconnect is logged; any sooner, the
    // place could still be taken and it would be turned away.
    ASSERT_TRUE(s.Log.WaitCount(3));
    Socket third = Socket::Connect(s.Server.BoundPort());
    ASSERT_TRUE(s.Log.WaitCount(4));
    EXPECT_EQ(s.Log.Snapshot()[3], "connect 127.0.0.1:" + std::to_string(third.LocalPort()));
    ASSERT_TRUE(third.SendAll("x"));
    EXPECT_EQ(third.ReadText(1), "x");
    s.Server.SetActive(false);
}

// Here OnReplace is set, and the newcomer gets the place. The held client's context must still be
// readable inside OnReplace, and its disconnect must come before the newcomer's connect, which the
// comparison of all four events pins down.
TEST_F(TcpServerTest, NewcomerTakesTheHeldClientsPlaceWhenAsked) {
    ServerSetup s(Loop);
    s.Server.OnReplace = [&](const TIdContext* held, const std::string& ip, std::uint16_t port) {
        s.Log.Add("replace " + std::to_string(held->Binding->PeerPort) + " by " + ip + ":" + std::to_string(port));
    };
    s.Server.SetActive(true);
    Socket first = Socket::Connect(s.Server.BoundPort());
    ASSERT_TRUE(s.Log.WaitCount(1));
    Socket second = Socket::Connect(s.Server.BoundPort());
    ASSERT_TRUE(s.Log.WaitCount(4));
    const std::string p1 = std::to_string(first.LocalPort()), p2 = std::to_string(second.LocalPort());
    EXPECT_EQ(s.Log.Snapshot(), (std::vector<std::string>{"connect 127.0.0.1:" + p1,
                                                           "replace " + p1 + " by 127.0.0.1:" + p2,
                                                           "disconnect 127.0.0.1:" + p1, "connect 127.0.0.1:" + p2}));
    EXPECT_TRUE(first.WaitClosed());
    ASSERT_TRUE(second.SendAll("new"));
    EXPECT_EQ(second.ReadText(3), "new");
    s.Server.SetActive(false);
}

TEST_F(TcpServerTest, DeactivationEndsTheClientBeforeItReturns) {
    ServerSetup s(Loop);
    s.Server.SetActive(true);
    // Noted while the server is active, to be listened on again below.
    std::uint16_t port = s.Server.BoundPort();
    Socket client = Socket::Connect(port);
    ASSERT_TRUE(s.Log.WaitCount(1));

    auto start = SteadyClock::now();
    s.Server.SetActive(false);
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_FALSE(s.Server.Active());
    // The disconnect event has run before SetActive returned.
    ASSERT_EQ(s.Log.Snapshot().size(), 2u);
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(s.Log.Snapshot()[1].rfind("disconnect ", 0), 0u);
    EXPECT_TRUE(client.WaitClosed());

    // The server side closed first, so its end of the old connection lingers; SO_REUSEADDR lets the
    // port be listened on again at once.
    ServerSetup again(Loop);
    again.Server.DefaultPort = port;
    EXPECT_NO_THROW(again.Server.SetActive(true));
    EXPECT_EQ(again.Server.BoundPort(), port);
    again.Server.SetActive(false);
}

// A failed start must raise the system's reason together with the port, and leave the server
// inactive. No handlers are set, as no client ever gets in.
TEST_F(TcpServerTest, TakenPortRaisesAClearMessage) {
    Listener other;
    TIdTCPServer server;
    server.Loop = &Loop;
    server.DefaultPort = other.Port();
    try {
        server.SetActive(true);
        // FAIL returns from the test instead of throwing, so the catch below cannot swallow it.
        FAIL() << "listening on a taken port succeeded";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Could not bind socket to port " + std::to_string(other.Port()) + ": Address already in use");
    }
    EXPECT_FALSE(server.Active());
}

namespace {
// A client component on the test's loop with its events recorded.
struct ClientSetup {
    TIdTCPClient Client;
    EventLog Log;
    explicit ClientSetup(platform::IoLoop& loop) {
        Client.Loop = &loop;
        Client.OnConnected = [this] { Log.Add("connected"); };
        Client.OnDisconnected = [this] { Log.Add("disconnected"); };
        Client.OnFailed = [this](const MString& why) { Log.Add("failed: " + why.ToUtf8()); };
    }
};
}  // namespace

// Covers a numeric IPv4 address, a name that has to be looked up and a numeric IPv6 address, each
// with a fresh listener and client. The client is used only through InLoop, on the loop it belongs
// to.
TEST_F(TcpClientTest, ConnectsByAddressAndByNameAndRaisesEvents) {
    for (const char* host : {"127.0.0.1", "localhost", "::1"}) {
        SCOPED_TRACE(host);
        Listener listener;
        ClientSetup c(Loop);
        InLoop([&] { c.Client.Connect(MString::FromUtf8(host), listener.Port()); });
        Socket accepted = listener.Accept();
        if (std::string(host) == "::1" && !accepted.Valid()) {
            InLoop([&] { c.Client.Abort(); });
            continue;  // a listener on IPv4 alone: no IPv6 loopback here
        }
        ASSERT_TRUE(c.Log.WaitCount(1));
        EXPECT_EQ(c.Log.Snapshot()[0], "connected");
        bool connected = false;
        InLoop([&] {
            connected = c.Client.Connected();
            EXPECT_EQ(c.Client.Host.ToUtf8(), host);
            EXPECT_EQ(c.Client.Port, listener.Port());
            c.Client.Disconnect();
        });
        EXPECT_TRUE(connected);
        // There is no wait here: Disconnect has to raise its event before it returns, and InLoop
        // has waited for that.
        EXPECT_EQ(c.Log.Snapshot().back(), "disconnected");
        EXPECT_TRUE(accepted.WaitClosed());
        InLoop([&] { c.Client.Drop(); });
    }
}

// Bad arguments raise from Connect itself and log nothing, while failures of the network or the
// look-up come later as an event and raise nothing. After a reported failure the client must be
// neither attempting nor connected.
TEST_F(TcpClientTest, FailuresComeWithTheirReason) {
    const std::uint16_t closedPort = loopback::FreePort();
    // Each case sets just one of raised and reported and leaves the other null. The name ends in
    // .invalid, a top-level domain reserved so that it never resolves.
    struct Case {
        const char* host;
        std::uint16_t port;
        const char* raised;    // at once, from Connect
        const char* reported;  // later, through OnFailed (a prefix)
    } cases[] = {{"127.0.0.1", closedPort, nullptr, "failed: Connection refused"},
                 {"no-such-host.invalid", closedPort, nullptr, "failed: Could not resolve host \"no-such-host.invalid\""},
                 {"127.0.0.1", 0, "Port 0 is not a valid port to connect to", nullptr},
                 {"", closedPort, "Host name is empty", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        ClientSetup s(Loop);
        std::string raised;
        InLoop([&] {
            try {
                s.Client.Connect(MString::FromUtf8(c.host), c.port);
            } catch (const Exception& e) {
                raised = e.what();
            }
        });
        if (c.raised) {
            EXPECT_EQ(raised, c.raised);
            EXPECT_TRUE(s.Log.Snapshot().empty());
            continue;
        }
        EXPECT_EQ(raised, "");
        // The limit is far above the usual 5000 ms because a resolver may try for a long time
        // before it gives up on a name.
        ASSERT_TRUE(s.Log.WaitCount(1, 20000));
        EXPECT_EQ(s.Log.Snapshot()[0].rfind(c.reported, 0), 0u) << s.Log.Snapshot()[0];
        // Starts as true, so the check below passes only if the task has really run and found the
        // client idle.
        bool attempting = true;
        InLoop([&] { attempting = s.Client.Attempting() || s.Client.Connected(); });
        EXPECT_FALSE(attempting);
    }
}

// A listener whose accept queue is full drops new SYNs, so a connect attempt gets no answer: its time
// limit ends it, and an attempt given up earlier leaves no event and no socket behind.
TEST_F(TcpClientTest, UnansweredAttemptEndsAtItsLimitOrWhenGivenUp) {
    Listener full(0, 0);
    std::vector<int> fillers;
    // These connects are never accepted, so they use up what room the queue has. The pause
    // afterwards gives their handshakes time to finish before the real attempts start.
    for (int i = 0; i < 3; ++i) {
        platform::NetAddress a = platform::LookupHost("127.0.0.1", full.Port())[0];
        fillers.push_back(platform::StartConnect(a));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    ClientSetup limited(Loop);
    limited.Client.ConnectTimeoutMs = 300;
    ClientSetup abandoned(Loop);
    const auto start = SteadyClock::now();
    InLoop([&] {
        limited.Client.Connect(u"127.0.0.1", full.Port());
        abandoned.Client.Connect(u"127.0.0.1", full.Port());
    });
    ASSERT_TRUE(limited.Log.WaitCount(1));
    // The limit is 300 ms; the 50 ms of slack allows for rounding while still showing that the
    // attempt was not refused at once.
    EXPECT_GE(MsSince(start), 250);
    EXPECT_EQ(limited.Log.Snapshot()[0], "failed: Connection timed out");

    bool attempting = false;
    // State and abort share one task, so nothing can happen to the attempt between them. It is
    // still pending after the other client's 300 ms, which shows that the limit is set per client.
    InLoop([&] {
        attempting = abandoned.Client.Attempting();
        abandoned.Client.Abort();
    });
    EXPECT_TRUE(attempting) << "the connect did not hang";
    // Gives a stray event time to show up before the log is checked for being empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(abandoned.Log.Snapshot().empty());
    for (int fd : fillers) platform::CloseSocket(fd);
}

// The loop goes on serving while a name is looked up elsewhere.
TEST_F(TcpClientTest, NameLookupDoesNotHoldTheLoop) {
    Listener listener;
    ClientSetup named(Loop);
    InLoop([&] { named.Client.Connect(u"localhost", listener.Port()); });
    const auto start = SteadyClock::now();
    // An empty task gets its turn only when the loop is free, so a look-up done on the loop itself
    // would hold it up and show in the time measured.
    InLoop([] {});
    EXPECT_LT(MsSince(start), 1000);
    ASSERT_TRUE(named.Log.WaitCount(1));
    EXPECT_EQ(named.Log.Snapshot()[0], "connected");
    EXPECT_LE(platform::ResolverThreads(), 2u);
    InLoop([&] { named.Client.Drop(); });
}

TEST(NameLookupTest, NumericAddressesAreParsedDirectly) {
    struct Case {
        const char* host;
        const char* text;
    } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"[::1]", "::1"}, {"::ffff:127.0.0.1", "127.0.0.1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        std::vector<platform::NetAddress> a;
        ASSERT_TRUE(platform::NumericHost(c.host, 502, a));
        ASSERT_EQ(a.size(), 1u);
        auto* sa = reinterpret_cast<const sockaddr*>(&a[0].Storage);
        EXPECT_EQ(platform::AddressText(sa, a[0].Length), c.text);
        EXPECT_EQ(platform::AddressPort(sa), 502);
        EXPECT_EQ(platform::LookupHost(c.host, 502).size(), 1u);
    }
    std::vector<platform::NetAddress> none;
    EXPECT_FALSE(platform::NumericHost("localhost", 80, none));
    EXPECT_TRUE(none.empty());
}

// The system may give the IPv4 address, the IPv6 one or both, in either order, so every entry is
// checked but no count is expected.
TEST(NameLookupTest, LocalhostResolvesToLoopback) {
    std::vector<platform::NetAddress> a = platform::LookupHost("localhost", 80);
    ASSERT_FALSE(a.empty());
    for (const platform::NetAddress& x : a) {
        std::string text = platform::AddressText(reinterpret_cast<const sockaddr*>(&x.Storage), x.Length);
        EXPECT_TRUE(text == "127.0.0.1" || text == "::1") << text;
    }
}

namespace {
// A connected pair: a test socket and a handler over the accepted end.
struct HandlerPair {
    Listener L;
    // Connects before anything accepts: the system completes the handshake for a listening socket
    // by itself, and the constructor's body then takes the other end.
    Socket Remote = Socket::Connect(L.Port());
    std::unique_ptr<TIdIOHandler> Handler;
    HandlerPair() {
        Socket accepted = L.Accept();
        // Release gives up the descriptor, so it passes to the handler and does not end with the
        // local socket.
        Handler = std::make_unique<TIdIOHandler>(accepted.Release());
    }
    // Reads what the handler gives until n bytes came or the stream ended.
    std::string ReadAll(std::size_t n) {
        // Stops at n bytes, at the end of the stream or after five seconds, and may return more
        // than n, as each read takes up to 16 bytes. A short result alone does not tell an end
        // from a timeout, so callers check Connected as well.
        std::string got;
        std::uint8_t buffer[16];
        auto deadline = loopback::After(5000);
        while (got.size() < n && Handler->Connected() && loopback::MsLeft(deadline) > 0) {
            // Waits 100 ms at most per round, so the deadline is looked at again even when nothing
            // arrives.
            platform::WaitSocket(Handler->Fd(), true, false, 100);
            std::size_t k = Handler->ReadAvailable(buffer, sizeof buffer);
            got.append(reinterpret_cast<char*>(buffer), k);
            EXPECT_TRUE(k == 0 || Handler->Connected()) << "the end was reported together with bytes";
        }
        return got;
    }
};
}  // namespace

TEST(TcpIOHandlerTest, ByteOperationsOfTheOriginalPump) {
    HandlerPair p;
    TIdIOHandler& h = *p.Handler;
    EXPECT_TRUE(h.InputBufferIsEmpty());
    ASSERT_TRUE(p.Remote.SendAll("AB"));
    h.CheckForDataOnSource(2000);
    ASSERT_FALSE(h.InputBufferIsEmpty());
    std::string got;
    while (!h.InputBufferIsEmpty()) got += static_cast<char>(h.ReadByte());
    // TCP keeps no message boundaries, so "A" and "B" may arrive apart; a second wait collects the
    // rest.
    if (got.size() < 2) {
        h.CheckForDataOnSource(2000);
        while (!h.InputBufferIsEmpty()) got += static_cast<char>(h.ReadByte());
    }
    EXPECT_EQ(got, "AB");
    EXPECT_THROW(h.ReadByte(), Exception);

    h.WriteBufferOpen();
    // Includes 0x00 and 0xFF to show that bytes pass unchanged and a zero ends nothing.
    for (std::uint8_t b : {0x01, 0x00, 0xFF}) h.Write(b);
    EXPECT_TRUE(p.Remote.Quiet(50)) << "collected bytes went out before WriteBufferClose";
    h.WriteBufferClose();
    EXPECT_EQ(p.Remote.Read(3), (std::vector<std::uint8_t>{0x01, 0x00, 0xFF}));

    h.CheckForDisconnect(false, true);
    EXPECT_TRUE(h.Connected());
    p.Remote.Close();
    // The closing is noticed by reading, so the source is checked once more before the handler is
    // asked about it. With false as its first argument CheckForDisconnect only updates the state;
    // with true it raises.
    h.CheckForDataOnSource(2000);
    h.CheckForDisconnect(false, true);
    EXPECT_FALSE(h.Connected());
    EXPECT_THROW(h.CheckForDisconnect(true, true), Exception);
}

// The end of a stream comes in a call of its own, after the bytes before it; a reset is told apart
// from an orderly end.
TEST(TcpIOHandlerTest, EndAndResetComeInACallOfTheirOwn) {
    struct Case {
        const char* name;
        bool reset;
    } cases[] = {{"orderly end", false}, {"reset", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandlerPair p;
        ASSERT_TRUE(p.Remote.SendAll("abc"));
        // The bytes are read before the closing, because a reset may throw away what the receiver
        // has not yet read.
        EXPECT_EQ(p.ReadAll(3), "abc");
        if (c.reset) {
            linger hard{1, 0};  // closing with SO_LINGER 0 sends a reset
            ::setsockopt(p.Remote.Descriptor(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        p.Remote.Close();
        // Asks for one byte that never comes, since with n = 0 the loop would not read at all and
        // the end would go unnoticed.
        EXPECT_EQ(p.ReadAll(1), "");
        EXPECT_FALSE(p.Handler->Connected());
        EXPECT_EQ(p.Handler->Broken(), c.reset);
        if (c.reset) {
            EXPECT_EQ(p.Handler->BrokenText(), "Connection reset by peer");
        }
    }
}
