// What the rule tests share: the captured journal, free loopback ports, client sockets and a fresh registry.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ports.h"

#include "Waiting.h"
#include "NetSocket.h"
#include "Richlogclass.h"
#include "Rules.h"

namespace rulestest {

struct JournalLine {
    TColor Color;
    std::string Text;
    TLineTag Tag;
};

/// Takes every line queued in the journal so far.
inline std::vector<JournalLine> TakeJournal() {
    std::vector<TLogLine> lines;
    {
        MAutoLock lock(ReLog.Lock);
        lines.swap(ReLog.Queue);
    }
    std::vector<JournalLine> out;
    for (const TLogLine& l : lines) out.push_back({l.Color, l.Text.ToUtf8(), l.Tag});
    return out;
}

/// Lines of the journal that start with prefix.
inline std::vector<JournalLine> Starting(const std::vector<JournalLine>& lines, const std::string& prefix) {
    std::vector<JournalLine> out;
    for (const JournalLine& l : lines)
        if (l.Text.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

/// A port that was free a moment ago, out of the way of the ports the system hands out to clients.
inline std::int32_t FreePort() {
    const std::vector<std::uint16_t> ports = testsupport::QuietPorts(1);
    if (!ports.empty()) return ports.front();
    int fd = platform::ListenTcp(0, 1);
    std::int32_t port = platform::LocalPort(fd);
    platform::CloseSocket(fd);
    return port;
}

/// A connected client socket to 127.0.0.1:port (non-blocking).
inline int ConnectLoopback(std::int32_t port) {
    platform::NetAddress a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.Storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.Length = sizeof(sockaddr_in);
    return platform::ConnectTcp({a});
}

/// Polls until condition holds or the deadline passes.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return testsupport::Eventually(condition, static_cast<int>(limit.count()), 5);
}

/// Starts and ends every test with an empty registry and an empty journal queue.
class FreshRules : public ::testing::Test {
protected:
    void SetUp() override {
        Rules.Clear();
        TakeJournal();
    }
    void TearDown() override {
        Rules.Clear();
        TakeJournal();
    }
    /// Appends a rule with the given ports and hosts.
    static RuleData* AddRule(std::int32_t port1, std::int32_t port2, const char16_t* host1 = u"",
                             const char16_t* host2 = u"", TColor color = 0x00A000) {
        RuleData* r = Rules.Add();
        r->Port1 = port1;
        r->Port2 = port2;
        r->Host1 = host1;
        r->Host2 = host2;
        r->Color = color;
        return r;
    }
};

}  // namespace rulestest
