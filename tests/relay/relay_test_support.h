// Test support for the relay: reading the journal's queue, a rule fixture and reproducible streams.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Clock.h"
#include "JournalView.h"
#include "Loopback.h"
#include "Proxysrvunit.h"
#include "Richlogclass.h"
#include "Sha256.h"

namespace relaytest {

/// The journal's lines as the tests read them: taken out of ReLog.Queue under ReLog.Lock.
class JournalWatch {
public:
    struct Line {
        TColor Color;
        std::string Text;  // UTF-8
        TLineTag Tag;
    };

    /// Moves every queued line into Lines.
    void Collect() {
        MAutoLock lock(ReLog.Lock);
        for (TLogLine& l : ReLog.Queue) Lines.push_back(Line{l.Color, l.Text.ToUtf8(), l.Tag});
        ReLog.Queue.clear();
    }
    /// Drops whatever is queued and collected so far.
    void Reset() {
        Collect();
        Lines.clear();
    }
    bool Has(const std::string& text) const {
        return std::any_of(Lines.begin(), Lines.end(), [&](const Line& l) { return l.Text == text; });
    }
    /// Waits until the exact line has been queued.
    bool WaitFor(const std::string& text, int timeoutMs = 5000) {
        auto deadline = loopback::After(timeoutMs);
        for (;;) {
            Collect();
            if (Has(text)) return true;
            if (loopback::MsLeft(deadline) == 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    /// Lines that contain part.
    std::size_t CountContaining(const std::string& part) const {
        return static_cast<std::size_t>(std::count_if(
            Lines.begin(), Lines.end(), [&](const Line& l) { return l.Text.find(part) != std::string::npos; }));
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        for (const Line& l : Lines) out.push_back(l.Text);
        return out;
    }

    std::vector<Line> Lines;
};

/// A view that takes the journal's lines and keeps nothing.
class SinkView : public IJournalView {
public:
    std::int32_t GetTextLen() override { return 0; }
    void SetSelStart(std::int32_t) override {}
    void SetSelColor(TColor) override {}
    void SetSelText(const MString&) override {}
    std::int32_t LineCount() override { return 0; }
    void SaveToFile(const MString&) override {}
    void Clear() override {}
};

/// Empties the journal and lets its bound start afresh: tests drain the queue themselves, and only a
/// flush into a view resets what the bound has counted. An empty view is never archived.
inline void ResetJournal() {
    {
        MAutoLock lock(ReLog.Lock);
        ReLog.Queue.clear();
    }
    SinkView sink;
    ReLog.SetView(&sink);
    ReLog.Flush();
    ReLog.SetView(nullptr);
}

using loopback::Eventually;

/// A rule, its pair, a standing clock and the journal read from an empty start.
class RuleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SetClock(&Clock);
        ResetJournal();
        ASSERT_FALSE(ReLog.QueueFull());
        Rule.Color = 0x00336699;
    }
    void TearDown() override {
        Rule.ReleaseProxy();
        SetClock(nullptr);
    }

    /// Builds the rule's pair and starts it, as the supervisor does.
    void Start() {
        Rule.ReleaseProxy();
        Rule.Proxy = std::make_unique<ProxySrv>(&Rule);
        Rule.Proxy->Start();
    }
    cTcpConnection* Endpoint(int i) { return Rule.Proxy ? Rule.Proxy->Connections[i].get() : nullptr; }

    FakeClock Clock;
    RuleData Rule;
    JournalWatch Journal;
};

// One rule socket as the test sees it: a port the pair listens on, or a remote server it connects to.
struct SideSetup {
    bool Listens = true;
    std::uint16_t Port = 0;
    std::unique_ptr<loopback::Listener> Remote;
    loopback::Socket Far;  // the test's end of this socket's connection

    void Configure(std::int32_t& port, MString& host, bool listens) {
        Listens = listens;
        if (listens) {
            Port = loopback::FreePort();
            host = MString();
        } else {
            Remote = std::make_unique<loopback::Listener>();
            Port = Remote->Port();
            host = u"127.0.0.1";
        }
        port = Port;
    }
    std::string Name() const { return Listens ? "Srv " + std::to_string(Port) : "127.0.0.1:" + std::to_string(Port); }
    /// Connects to (or accepts from) the pair and returns the line that must follow.
    std::string Attach() {
        if (Listens) {
            Far = loopback::Socket::Connect(Port);
            return "Удаленный клиент подключился к порту сервера " + std::to_string(Port) + " (127.0.0.1:" +
                   std::to_string(Far.LocalPort()) + ")";
        }
        Far = Remote->Accept();
        return "Подключился к удаленному серверу 127.0.0.1:" + std::to_string(Port);
    }
};

struct Combination {
    const char* Name;
    bool Listens1, Listens2;
};

inline const Combination Combinations[] = {
    {"ListenListen", true, true}, {"ListenConnect", true, false}, {"ConnectConnect", false, false}};

/// SHA-256, fed in pieces (the tests' shared one).
using Sha256 = testsupport::Sha256;

/// A reproducible stream of bytes that is not all alike.
class ByteStream {
public:
    explicit ByteStream(std::uint64_t seed) : State(seed | 1) {}
    void Fill(std::uint8_t* out, std::size_t n) {
        for (std::size_t i = 0; i < n; i += 8) {
            State ^= State << 13;
            State ^= State >> 7;
            State ^= State << 17;
            std::size_t take = std::min<std::size_t>(8, n - i);
            std::memcpy(out + i, &State, take);
        }
    }

private:
    std::uint64_t State;
};

/// A client of 127.0.0.1:port whose own address is source (any of 127.0.0.0/8), connected (blocking).
inline loopback::Socket ConnectFrom(const char* source, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    return loopback::Socket(fd);
}

}  // namespace relaytest
