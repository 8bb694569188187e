// The TCP stand-ins on loopback: server, client, I/O handler and name look-up.
#include "TcpServer.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Exception.h"
#include "Loopback.h"
#include "NameLookup.h"
#include "NetSocket.h"
#include "TcpClient.h"
#include "TcpIOHandler.h"
#include "Thread.h"

namespace {

using loopback::Listener;
using loopback::Socket;
using SteadyClock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time can't upset the limits; fractions of a
// millisecond are dropped.
long long MsSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// Records the server's events; OnExecute echoes what arrives.
struct EventLog {
    // Guards Events, which the server's handlers append to while the test reads it.
    std::mutex Lock;
    std::vector<std::string> Events;
    void Add(const std::string& e) {
        std::lock_guard<std::mutex> l(Lock);
        Events.push_back(e);
    }
    // Returns a copy, so a test can index into it without holding the lock.
    std::vector<std::string> Snapshot() {
        std::lock_guard<std::mutex> l(Lock);
        return Events;
    }
    // Polls every 2 ms until at least n events are there, and gives false once the time is up.
    // Tests call it before they read Snapshot()[n - 1], which would otherwise run past the end.
    bool WaitCount(std::size_t n, int ms = 5000) {
        auto deadline = loopback::After(ms);
        while (Snapshot().size() < n) {
            if (loopback::MsLeft(deadline) == 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

// The handlers keep a reference to log, so log must outlive the server. The tests declare it
// first, which makes it the last to be destroyed.
void AttachEcho(TIdTCPServer& server, EventLog& log) {
    server.OnConnect = [&log](TIdContext* c) {
        log.Add("connect " + c->Binding->PeerIP.ToUtf8() + ":" + std::to_string(c->Binding->PeerPort));
    };
    server.OnDisconnect = [&log](TIdContext* c) {
        log.Add("disconnect " + c->Binding->PeerIP.ToUtf8() + ":" + std::to_string(c->Binding->PeerPort));
    };
    // One call does one step, either echoing a single read or waiting up to 100 ms for input, and
    // relies on being called again for the next.
    server.OnExecute = [](TIdContext* c) {
        TIdIOHandler* h = c->Connection->IOHandler;
        std::uint8_t buffer[4096];
        std::size_t n = h->ReadAvailable(buffer, sizeof buffer);
        if (n > 0) {
            std::size_t done = 0;
            while (done < n) {
                // A write may take only part of the bytes. If 1000 of 4096 go out, done becomes
                // 1000, the handler waits for room, and the next round offers the remaining 3096.
                done += h->WriteAvailable(buffer + done, n - done);
                if (done < n) h->WaitFor(false, true, nullptr, 100);
            }
        } else if (h->Connected()) {
            // Keeps an idle connection from spinning. A closed one skips the wait and returns at
            // once.
            h->WaitFor(true, false, nullptr, 100);
        }
    };
}

}  // namespace

TEST(TcpServerTest, ServesAnIpv4ClientShownAsPlainIpv4) {
    EventLog log;
    TIdTCPServer server;
    AttachEcho(server, log);
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    ASSERT_NE(server.BoundPort(), 0);

    Socket client = Socket::Connect(server.BoundPort());
    // The client's local port is the peer port the server sees, so the whole event text can be
    // foretold.
    std::string tail = "127.0.0.1:" + std::to_string(client.LocalPort());
    ASSERT_TRUE(log.WaitCount(1));
    EXPECT_EQ(log.Snapshot()[0], "connect " + tail);
    ASSERT_TRUE(client.SendAll("ping"));
    EXPECT_EQ(client.ReadText(4), "ping");
    client.Close();
    ASSERT_TRUE(log.WaitCount(2));
    EXPECT_EQ(log.Snapshot()[1], "disconnect " + tail);
}

TEST(TcpServerTest, ServesAnIpv6ClientOnTheSamePort) {
    EventLog log;
    TIdTCPServer server;
    AttachEcho(server, log);
    server.SetActive(true);
    Socket client;
    // A machine without IPv6 loopback fails here, and the test is skipped instead of failing.
    try {
        client = Socket::Connect(server.BoundPort(), "::1");
    } catch (const Exception&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_TRUE(log.WaitCount(1));
    // AttachEcho joins address and port with a plain colon, so an IPv6 address appears without
    // brackets.
    EXPECT_EQ(log.Snapshot()[0], "connect ::1:" + std::to_string(client.LocalPort()));
}

TEST(TcpServerTest, FurtherClientIsClosedAtOnceWithoutEvents) {
    EventLog log;
    TIdTCPServer server;
    AttachEcho(server, log);
    server.MaxConnections = 1;
    server.SetActive(true);
    Socket first = Socket::Connect(server.BoundPort());
    // The first client must hold the only place before the second one comes, or the second might
    // get it.
    ASSERT_TRUE(log.WaitCount(1));

    // The connect itself succeeds, because the system completes the handshake before the server
    // decides. The refusal shows only as a close.
    Socket second = Socket::Connect(server.BoundPort());
    EXPECT_TRUE(second.WaitClosed());
    ASSERT_TRUE(first.SendAll("still here"));
    EXPECT_EQ(first.ReadText(10), "still here");
    EXPECT_EQ(log.Snapshot().size(), 1u);

    first.Close();
    // Waits for the first client's disconnect event, since a client arriving while the only place
    // is taken would be turned away.
    ASSERT_TRUE(log.WaitCount(2));
    Socket third = Socket::Connect(server.BoundPort());
    ASSERT_TRUE(log.WaitCount(3));
    EXPECT_EQ(log.Snapshot()[2], "connect 127.0.0.1:" + std::to_string(third.LocalPort()));
    ASSERT_TRUE(third.SendAll("x"));
    EXPECT_EQ(third.ReadText(1), "x");
}

TEST(TcpServerTest, DeactivationEndsTheClientAndWaitsForItsThread) {
    EventLog log;
    TIdTCPServer server;
    AttachEcho(server, log);
    server.SetActive(true);
    // Kept for the second server below, which must listen on the very same port.
    std::uint16_t port = server.BoundPort();
    Socket client = Socket::Connect(port);
    ASSERT_TRUE(log.WaitCount(1));

    auto start = SteadyClock::now();
    // The echo handler is most likely idle in a wait of up to 100 ms at this point, so the limit
    // of one second leaves ample room.
    server.SetActive(false);
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_FALSE(server.Active());
    // The disconnect event has run before SetActive returned.
    ASSERT_EQ(log.Snapshot().size(), 2u);
    // rfind with position 0 tests for a prefix; the address after it doesn't matter here.
    EXPECT_EQ(log.Snapshot()[1].rfind("disconnect ", 0), 0u);
    EXPECT_TRUE(client.WaitClosed());

    // The server side closed first, so its end of the old connection lingers; SO_REUSEADDR lets the
    // port be listened on again at once.
    TIdTCPServer again;
    AttachEcho(again, log);
    again.DefaultPort = port;
    EXPECT_NO_THROW(again.SetActive(true));
    EXPECT_EQ(again.BoundPort(), port);
}

TEST(TcpServerTest, TakenPortRaisesAClearMessage) {
    // Holds its port for the whole test, so the server's bind must fail.
    Listener other;
    TIdTCPServer server;
    server.DefaultPort = other.Port();
    try {
        server.SetActive(true);
        FAIL() << "listening on a taken port succeeded";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Could not bind socket to port " + std::to_string(other.Port()) + ": Address already in use");
    }
    EXPECT_FALSE(server.Active());
}

TEST(TcpClientTest, ConnectsByAddressAndByNameAndRaisesEvents) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Listener listener;
        TIdTCPClient client;
        int connected = 0, disconnected = 0;
        client.OnConnected = [&] { ++connected; };
        client.OnDisconnected = [&] { ++disconnected; };
        client.Connect(MString::FromUtf8(host), listener.Port());
        // The counters are plain ints read straight after the call, so the test expects the event
        // to have run by the time Connect returns.
        EXPECT_EQ(connected, 1);
        EXPECT_TRUE(client.Connected());
        EXPECT_EQ(client.Host.ToUtf8(), host);
        EXPECT_EQ(client.Port, listener.Port());
        // Accepting only now works because the system completes the handshake and queues the
        // connection, so Connect doesn't depend on the accept.
        Socket accepted = listener.Accept();
        ASSERT_TRUE(accepted.Valid());
        client.Disconnect();
        EXPECT_EQ(disconnected, 1);
        EXPECT_FALSE(client.Connected());
        EXPECT_TRUE(accepted.WaitClosed());
    }
}

TEST(TcpClientTest, FailuresRaiseExceptionsWithTheirReason) {
    // A port nobody listens on, so loopback answers a connect with a refusal instead of leaving it
    // to time out.
    std::uint16_t closedPort = loopback::FreePort();
    struct Case {
        const char* host;
        std::uint16_t port;
        const char* message;
    } cases[] = {{"127.0.0.1", closedPort, "Connection refused"},
                 {"127.0.0.1", 0, "Port 0 is not a valid port to connect to"},
                 {"", closedPort, "Host name is empty"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TIdTCPClient client;
        int connected = 0;
        client.OnConnected = [&] { ++connected; };
        try {
            client.Connect(MString::FromUtf8(c.host), c.port);
            // Records the failure and goes on, so the remaining cases still run.
            ADD_FAILURE() << "connected";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(connected, 0);
        EXPECT_FALSE(client.Connected());
    }
}

namespace {
struct BlockedConnect {
    std::uint16_t Port;
    std::atomic<bool> Started{false};
    // A plain bool, read by the test only after Terminate has returned; the thread must have left
    // its catch block by then.
    bool Cancelled = false;
};
int ConnectAndRecord(void* arg) {
    auto* b = static_cast<BlockedConnect*>(arg);
    TIdTCPClient client;
    b->Started.store(true);
    try {
        client.Connect(u"127.0.0.1", b->Port);
    } catch (const platform::ThreadCancelled&) {
        // Noted and thrown on, so that the cancellation ends the thread. Swallowing it would fall
        // through to the return of 1, where the test expects 222.
        b->Cancelled = true;
        throw;
    }
    return 1;
}
}  // namespace

// A listener whose accept queue is full drops new SYNs, so a connect attempt blocks; a forced end of
// its thread must still end it at once.
TEST(TcpClientTest, BlockedConnectEndsWhenItsThreadIsEndedByForce) {
    Listener full(0, 0);
    std::vector<int> fillers;
    // Nobody accepts from this listener, so these connects, started without waiting for them, use
    // up its queue.
    for (int i = 0; i < 3; ++i) {
        platform::NetAddress a = platform::LookupHost("127.0.0.1", full.Port())[0];
        fillers.push_back(platform::ConnectTcpNoWait(a));
    }
    // Gives the fillers time to settle in the queue before the connect under test begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    BlockedConnect b;
    b.Port = full.Port();
    // The thread works on b through a bare pointer. b is declared before t, so it is destroyed
    // after it.
    std::unique_ptr<platform::OsThread> t(platform::OsThread::Start(&ConnectAndRecord, &b, false));
    ASSERT_TRUE(t);
    // False means that the thread was still running after 300 ms. Without this check, a connect
    // that had already finished would leave nothing to interrupt.
    EXPECT_FALSE(t->WaitFor(300)) << "the connect did not block";
    auto start = SteadyClock::now();
    t->Terminate(222);
    EXPECT_LT(MsSince(start), 200);
    EXPECT_EQ(t->ExitCode(), 222);
    EXPECT_TRUE(b.Cancelled);
    // These are bare descriptors without an owning object, so the test closes them itself.
    for (int fd : fillers) platform::CloseSocket(fd);
}

TEST(NameLookupTest, NumericAddressesAreParsedDirectly) {
    struct Case {
        const char* host;
        // Brackets around an IPv6 address are dropped, and an IPv4 address mapped into IPv6 comes
        // back in its plain IPv4 form.
        const char* text;
    } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"[::1]", "::1"}, {"::ffff:127.0.0.1", "127.0.0.1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        std::vector<platform::NetAddress> a = platform::LookupHost(c.host, 502);
        ASSERT_EQ(a.size(), 1u);
        auto* sa = reinterpret_cast<const sockaddr*>(&a[0].Storage);
        EXPECT_EQ(platform::AddressText(sa, a[0].Length), c.text);
        EXPECT_EQ(platform::AddressPort(sa), 502);
    }
}

TEST(NameLookupTest, LocalhostResolvesToLoopback) {
    std::vector<platform::NetAddress> a = platform::LookupHost("localhost", 80);
    // With an empty list the loop below would check nothing and the test would pass.
    ASSERT_FALSE(a.empty());
    for (const platform::NetAddress& x : a) {
        std::string text = platform::AddressText(reinterpret_cast<const sockaddr*>(&x.Storage), x.Length);
        // The system may give the IPv4 address, the IPv6 one or both, in either order, so each
        // result may be either of them.
        EXPECT_TRUE(text == "127.0.0.1" || text == "::1") << text;
    }
    EXPECT_EQ(platform::AbandonedLookups(), 0u);
}

namespace {
// A connected pair: a test socket and a handler over the accepted end.
struct HandlerPair {
    // Members are initialised in the order they are declared: the listener must come before
    // Remote, which connects to its port.
    Listener L;
    Socket Remote = Socket::Connect(L.Port());
    std::unique_ptr<TIdIOHandler> Handler;
    HandlerPair() {
        Socket accepted = L.Accept();
        // Release hands the descriptor over to the handler, which goes on using it after accepted
        // is gone at the end of the constructor.
        Handler = std::make_unique<TIdIOHandler>(accepted.Release());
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
    // TCP keeps the order of bytes but not their grouping, so "AB" may arrive as "A" and then "B".
    // A second wait fetches the rest.
    if (got.size() < 2) {
        h.CheckForDataOnSource(2000);
        while (!h.InputBufferIsEmpty()) got += static_cast<char>(h.ReadByte());
    }
    EXPECT_EQ(got, "AB");
    // An empty buffer makes ReadByte raise, which is why the loops above ask InputBufferIsEmpty
    // before each byte.
    EXPECT_THROW(h.ReadByte(), Exception);

    h.WriteBufferOpen();
    for (std::uint8_t b : {0x01, 0x00, 0xFF}) h.Write(b);
    EXPECT_TRUE(p.Remote.Quiet(50)) << "collected bytes went out before WriteBufferClose";
    h.WriteBufferClose();
    EXPECT_EQ(p.Remote.Read(3), (std::vector<std::uint8_t>{0x01, 0x00, 0xFF}));

    h.CheckForDisconnect(false, true);
    EXPECT_TRUE(h.Connected());
    p.Remote.Close();
    // Reading from the source is what lets the handler notice that the far end has closed.
    h.CheckForDataOnSource(2000);
    // With false as the first argument a lost connection is only noted; with true, as in the last
    // line, it raises.
    h.CheckForDisconnect(false, true);
    EXPECT_FALSE(h.Connected());
    EXPECT_THROW(h.CheckForDisconnect(true, true), Exception);
}

TEST(TcpIOHandlerTest, EndOfStreamComesInACallOfItsOwn) {
    HandlerPair p;
    TIdIOHandler& h = *p.Handler;
    ASSERT_TRUE(p.Remote.SendAll("abc"));
    // Closing straight after sending lets the bytes and the end of the stream wait at the handler
    // together, which is the case under test.
    p.Remote.Close();
    std::uint8_t buffer[16];
    std::string got;
    auto deadline = loopback::After(5000);
    while (got.size() < 3 && loopback::MsLeft(deadline) > 0) {
        h.WaitFor(true, false, nullptr, 100);
        std::size_t n = h.ReadAvailable(buffer, sizeof buffer);
        got.append(reinterpret_cast<char*>(buffer), n);
        // A caller may stop reading as soon as Connected turns false. If that came along with the
        // last bytes, it could lose them.
        EXPECT_TRUE(h.Connected()) << "the end was reported together with bytes";
    }
    EXPECT_EQ(got, "abc");
    // Only this further read, which finds no bytes, brings the end of the stream and turns
    // Connected false.
    EXPECT_EQ(h.ReadAvailable(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(h.Connected());
}

TEST(TcpIOHandlerTest, WaitForSeesWakeAndRoom) {
    HandlerPair p;
    TIdIOHandler& h = *p.Handler;
    platform::WakeEvent wake;
    // Nothing has been sent and no wake is pending, so the wait runs out its 20 ms and returns 0.
    EXPECT_EQ(h.WaitFor(true, false, &wake, 20), 0u);
    wake.Signal();
    EXPECT_EQ(h.WaitFor(true, false, &wake, 1000), TIdIOHandler::Woken);
    EXPECT_EQ(h.WaitFor(true, false, &wake, 20), 0u) << "the wake was not drained";
    // A new connection has room in its send buffer, so this returns without waiting out the
    // second.
    EXPECT_EQ(h.WaitFor(false, true, &wake, 1000), TIdIOHandler::Writable);
    // Asked for nothing, a closed connection does not wake the waiter.
    p.Remote.Close();
    EXPECT_EQ(h.WaitFor(false, false, &wake, 50), 0u);
}
