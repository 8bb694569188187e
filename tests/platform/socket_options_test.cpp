// The socket-level pieces of the rule options: one bind address, a connect time limit and keepalive.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "Exception.h"
#include "Loopback.h"
#include "NameLookup.h"
#include "NetSocket.h"

namespace {

// Whether a client from (or to) address reaches port: connect, and see it accepted or refused.
bool Reaches(const char* address, std::uint16_t port) {
    try {
        // The limit of 2000 ms turns a connect that would hang into an exception, so a silent
        // address counts as out of reach just as a refusing one does.
        int fd = platform::ConnectTcp(platform::LookupHost(address, port), 2000);
        platform::CloseSocket(fd);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

int IntOption(int fd, int level, int name) {
    // Stays -1 if getsockopt fails, and no test here expects -1, so a failed query cannot pass for
    // a real option value.
    int value = -1;
    socklen_t len = sizeof value;
    ::getsockopt(fd, level, name, &value, &len);
    return value;
}

}  // namespace

TEST(SocketOptionsTest, BindAddressLimitsWhoCanReachTheListener) {
    struct Case {
        const char* Bind;
        bool From127_0_0_1, From127_0_0_2, FromV6Loopback;
    } cases[] = {
        {"", true, true, true},
        {"127.0.0.1", true, false, false},
        {"::1", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Bind);
        // Port 0 lets the system choose a free port, so the real number has to be read back with
        // LocalPort before a client can be pointed at it.
        int fd = platform::ListenTcp(0, 5, c.Bind);
        const std::uint16_t port = platform::LocalPort(fd);
        EXPECT_EQ(Reaches("127.0.0.1", port), c.From127_0_0_1);
        EXPECT_EQ(Reaches("127.0.0.2", port), c.From127_0_0_2);
        EXPECT_EQ(Reaches("::1", port), c.FromV6Loopback);
        platform::CloseSocket(fd);
    }
}

TEST(SocketOptionsTest, BindAddressTheMachineLacksIsAClearError) {
    // The port is fixed beforehand because the expected message names it.
    const std::uint16_t port = loopback::FreePort();
    // 192.0.2.1 is a documentation address no interface here carries; binding to it sends nothing.
    for (const char* address : {"192.0.2.1", "not-an-address"}) {
        try {
            platform::CloseSocket(platform::ListenTcp(port, 5, address));
            FAIL() << address << " was bound";
        } catch (const Exception& e) {
            // rfind with position 0 tests only the start of the text: it gives 0 when the message
            // begins with the prefix and npos otherwise. The reason after the colon may differ
            // between the two addresses.
            EXPECT_EQ(std::string(e.what()).rfind("Could not bind socket to port " + std::to_string(port) + ": ", 0), 0u)
                << e.what();
        }
    }
}

TEST(SocketOptionsTest, ConnectTimeLimitEndsABlockedConnect) {
    // A listener whose accept queue is full drops further SYNs: the connect blocks.
    loopback::Listener full(0, 0);
    std::vector<int> fillers;
    // On Linux a queue made with backlog 0 still takes one connection, so more than one filler is
    // needed. They are started without waiting, since the later ones would block themselves.
    for (int i = 0; i < 3; ++i)
        fillers.push_back(platform::ConnectTcpNoWait(platform::LookupHost("127.0.0.1", full.Port())[0]));
    // Gives the fillers time to occupy the queue before the measured connect starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    try {
        platform::CloseSocket(platform::ConnectTcp(platform::LookupHost("127.0.0.1", full.Port()), 400));
        ADD_FAILURE() << "the connect was not blocked";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Connection timed out");
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // 10 ms below the limit of 400 allows for rounding. The upper bound is far below the time the
    // system's own SYN retries take, so the end must come from the limit.
    EXPECT_GE(ms, 390);
    EXPECT_LT(ms, 3000);
    for (int fd : fillers) platform::CloseSocket(fd);
}

TEST(SocketOptionsTest, KeepAliveSetsProbesAndTheUserTimeout) {
    loopback::Listener listener;
    int fd = platform::ConnectTcp(platform::LookupHost("127.0.0.1", listener.Port()));
    // The call with 0 comes first, while keepalive is still off by default on the new socket;
    // after the call with 10 it would prove nothing.
    platform::SetKeepAlive(fd, 0);
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0) << "0 leaves the socket as it is";
    platform::SetKeepAlive(fd, 10);
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 3);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    // In milliseconds: 10 s of idle time plus 3 probes 3 s apart, (10 + 3 * 3) * 1000 = 19000.
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 19000);
    platform::CloseSocket(fd);
}
