// A running pair changed where it runs: what does not touch a socket keeps both connections and applies at
// once (keepalive on the live sockets, the allow-list against the held client); what does rebuilds it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Exception.h"
#include "Proxysrvunit.h"
#include "relay_test_support.h"

namespace {

using loopback::Socket;
using relaytest::ConnectFrom;

int IntOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, level, name, &value, &length) != 0) return -2;
    return value;
}

void SetAllow(SideOptions& side, const char* text) {
    std::string error;
    ASSERT_TRUE(ParseAllowList(text, side.AllowList, error)) << error;
    side.Allow = MString::FromUtf8(text);
}

// A poller's client on socket 1 (listening) and a field device behind socket 2 (connecting), relaying.
class LiveChangeTest : public relaytest::RuleFixture {
protected:
    void SetUp() override {
        RuleFixture::SetUp();
        Rule.Port2 = Device.Port();
        Rule.Host2 = u"127.0.0.1";
        // A port free a moment ago may be another test's by now: then another one.
        for (int attempt = 0; attempt < 5 && !Rule.Proxy; ++attempt) {
            Rule.Port1 = loopback::FreePort();
            try {
                Start();
            } catch (const Exception&) {
                Rule.ReleaseProxy();
            }
        }
        ASSERT_TRUE(Rule.Proxy);
        Poller = Socket::Connect(static_cast<std::uint16_t>(Rule.Port1));
        Far = Device.Accept();
        ASSERT_TRUE(Far.Valid());
        ASSERT_TRUE(Carries("hello"));
        Journal.Reset();
    }

    // A request from the poller reaches the device and its answer the poller.
    bool Carries(const std::string& what) {
        if (!Poller.SendAll(what) || Far.ReadText(what.size()) != what) return false;
        return Far.SendAll(what) && Poller.ReadText(what.size()) == what;
    }
    int Served(int side) { return Endpoint(side)->ServedSocket(); }

    loopback::Listener Device;
    Socket Poller, Far;
};

}  // namespace

TEST_F(LiveChangeTest, ChangesThatLeaveTheSocketsKeepBothConnectionsAndApplyAtOnce) {
    struct Case {
        const char* Name;
        std::function<void(RuleRecord&)> Change;
        std::function<void(int poller, int device)> Check;  // the relay's sockets; may be empty
    };
    const Case cases[] = {
        {"colour", [](RuleRecord& r) { r.Color = 0x00FF00; }, nullptr},
        {"hex", [](RuleRecord& r) { r.AsHex = true; }, nullptr},
        {"KeepAlive1", [](RuleRecord& r) { r.Options.Sides[0].KeepAlive = 30; },
         [](int poller, int device) {
             EXPECT_EQ(IntOption(poller, SOL_SOCKET, SO_KEEPALIVE), 1) << "set on the held client's socket";
             EXPECT_EQ(IntOption(poller, IPPROTO_TCP, TCP_KEEPIDLE), 30);
             EXPECT_EQ(IntOption(device, SOL_SOCKET, SO_KEEPALIVE), 0) << "socket 2 has none of its own";
         }},
        {"KeepAlive2", [](RuleRecord& r) { r.Options.Sides[1].KeepAlive = 45; },
         [](int, int device) {
             EXPECT_EQ(IntOption(device, SOL_SOCKET, SO_KEEPALIVE), 1) << "set on the device's connection";
             EXPECT_EQ(IntOption(device, IPPROTO_TCP, TCP_KEEPIDLE), 45);
         }},
        {"KeepAlive1 off", [](RuleRecord& r) { r.Options.Sides[0].KeepAlive = 0; },
         [](int poller, int) {
             EXPECT_EQ(IntOption(poller, SOL_SOCKET, SO_KEEPALIVE), 0);
             EXPECT_EQ(IntOption(poller, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
         }},
        {"ConnectTimeout2", [](RuleRecord& r) { r.Options.Sides[1].ConnectTimeout = 5; }, nullptr},
        {"Allow1 that lets the held client in", [](RuleRecord& r) { SetAllow(r.Options.Sides[0], "127.0.0.0/8"); },
         nullptr},
        {"HalfClose", [](RuleRecord& r) { r.Options.HalfClose = 30; }, nullptr},
        {"Alarm1 and Alarm2", [](RuleRecord& r) { r.Options.Sides[0].Alarm = r.Options.Sides[1].Alarm = 5; }, nullptr},
        {"Log", [](RuleRecord& r) { r.Options.Log = JournalLevel::Connections; }, nullptr},
        {"Text", [](RuleRecord& r) { r.Options.Text = TextEncoding::Utf8; }, nullptr},
        {"Name", [](RuleRecord& r) { r.Options.Name = u"насос 3"; }, nullptr},
        {"KeepPeer1", [](RuleRecord& r) { r.Options.Sides[0].KeepPeer = true; }, nullptr},
        {"ReplaceClient1", [](RuleRecord& r) { r.Options.Sides[0].ReplaceClient = true; }, nullptr},
    };
    const int pollerFd = Served(0), deviceFd = Served(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RuleRecord record = Rule.Record();
        c.Change(record);
        ASSERT_TRUE(Rule.Change(record)) << "the sockets stay";
        EXPECT_TRUE(Rule.Record() == record);
        ASSERT_TRUE(Rule.Proxy);
        EXPECT_TRUE(Carries("poll")) << "bytes still flow both ways";
        EXPECT_EQ(Served(0), pollerFd) << "the same connections";
        EXPECT_EQ(Served(1), deviceFd);
        if (c.Check) c.Check(pollerFd, deviceFd);
    }
    // Counted by the rule, not by the listener: another test may reach a port the system reused.
    EXPECT_EQ(Rule.Side(1).Connections, 1u) << "the device was never called again";
    EXPECT_NE(Rule.LastActivity.load(), 0.0) << "no rebuild was asked for";
    Journal.Collect();
    EXPECT_EQ(Journal.CountContaining("Активирован прокси"), 0u);
    EXPECT_EQ(Journal.CountContaining("отключился"), 0u) << testing::PrintToString(Journal.Texts());
}

TEST_F(LiveChangeTest, ColourAndPresentationReachTheNextChunkLine) {
    RuleRecord record = Rule.Record();
    record.Color = 0x0000FF;
    record.AsHex = true;
    ASSERT_TRUE(Rule.Change(record));
    ASSERT_TRUE(Carries("OK"));
    const std::string line = "Srv " + std::to_string(Rule.Port1) + "->127.0.0.1:" + std::to_string(Rule.Port2) + ": 4F4B";
    ASSERT_TRUE(Journal.WaitFor(line)) << testing::PrintToString(Journal.Texts());
    for (const auto& l : Journal.Lines)
        if (l.Text == line) {
            EXPECT_EQ(l.Color, 0x0000FFu);
        }
}

TEST_F(LiveChangeTest, AllowListRefusingTheHeldClientClosesItWithALineAndServesTheNextAllowed) {
    RuleRecord record = Rule.Record();
    SetAllow(record.Options.Sides[0], "127.0.0.2/32");
    ASSERT_TRUE(Rule.Change(record));
    EXPECT_TRUE(Poller.WaitClosed()) << "the held client is not among the allowed any more";
    const std::string tail = "127.0.0.1:" + std::to_string(Poller.LocalPort());
    EXPECT_TRUE(Journal.WaitFor("Клиент " + tail + " отключён от порта сервера " + std::to_string(Rule.Port1) +
                                ": адреса нет среди разрешённых"))
        << testing::PrintToString(Journal.Texts());
    EXPECT_TRUE(Journal.WaitFor("Удаленный клиент отключился от сервера " + std::to_string(Rule.Port1) + " (" + tail + ")"));
    for (const auto& l : Journal.Lines)
        if (l.Text.find("отключён от порта") != std::string::npos) {
            EXPECT_EQ(l.Color, 255u) << "red, as a refusal";
            EXPECT_TRUE((l.Tag == TLineTag{Rule.Id, 1, TLineKind::Error})) << "the rule's socket 1, an error";
        }
    EXPECT_EQ(Rule.LastActivity.load(), 0.0) << "the pair goes on as after any client leaves";

    // The next client is checked against the new list.
    Socket stranger = ConnectFrom("127.0.0.1", static_cast<std::uint16_t>(Rule.Port1));
    EXPECT_TRUE(stranger.WaitClosed());
    Socket allowed = ConnectFrom("127.0.0.2", static_cast<std::uint16_t>(Rule.Port1));
    ASSERT_TRUE(allowed.SendAll("next"));
    EXPECT_EQ(Far.ReadText(4), "next");
}

TEST_F(LiveChangeTest, ReplaceClientTurnedOnTakesTheNextNewcomer) {
    RuleRecord record = Rule.Record();
    record.Options.Sides[0].ReplaceClient = true;
    ASSERT_TRUE(Rule.Change(record));
    Socket newcomer = Socket::Connect(static_cast<std::uint16_t>(Rule.Port1));
    EXPECT_TRUE(Poller.WaitClosed()) << "the newcomer took the held client's place";
    ASSERT_TRUE(Far.SendAll("ans"));
    EXPECT_EQ(newcomer.ReadText(3), "ans");
    EXPECT_EQ(Rule.Side(1).Connections, 1u) << "the device's connection stayed";
}

TEST_F(LiveChangeTest, AnotherSocketOrADisabledRuleReleasesThePair) {
    struct Case {
        const char* Name;
        std::function<void(RuleRecord&)> Change;
        bool Live;  // Change's answer: the sockets stayed
    };
    const Case cases[] = {
        {"another port", [](RuleRecord& r) { r.Port1 = loopback::FreePort(); }, false},
        {"a bind address", [](RuleRecord& r) { r.Options.Sides[0].Bind = u"127.0.0.1"; }, false},
        {"another kind of socket", [](RuleRecord& r) { r.Host1 = u"127.0.0.1"; }, false},
        {"disabled", [](RuleRecord& r) { r.Options.Disabled = true; }, true},
    };
    const RuleRecord original = Rule.Record();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!Rule.Proxy) {
            Start();
            Poller = Socket::Connect(static_cast<std::uint16_t>(Rule.Port1));
            Far = Device.Accept();
            ASSERT_TRUE(Carries("again"));
        }
        RuleRecord record = Rule.Record();
        c.Change(record);
        EXPECT_EQ(Rule.Change(record), c.Live);
        EXPECT_FALSE(Rule.Proxy) << "released";
        EXPECT_EQ(Rule.LastActivity.load(), 0.0);
        EXPECT_TRUE(Rule.Record() == record);
        EXPECT_TRUE(Poller.WaitClosed());
        Rule.Assign(original);
    }
}

// Changes handed to the loop while it moves bytes: nothing is lost or reordered, and the sanitizers see
// no race between the loop's reading of the rule and the change.
TEST_F(LiveChangeTest, ChangesWhileBytesFlowLoseNothing) {
    constexpr std::size_t Total = 4u << 20;
    std::atomic<bool> sent{false};
    std::jthread sender([&] {
        std::vector<std::uint8_t> chunk(16384);
        relaytest::ByteStream stream(7);
        for (std::size_t done = 0; done < Total; done += chunk.size()) {
            stream.Fill(chunk.data(), chunk.size());
            if (!Poller.SendAll(chunk, 20000)) return;
        }
        sent = true;
    });
    relaytest::Sha256 expected, received;
    {
        relaytest::ByteStream stream(7);
        std::vector<std::uint8_t> chunk(16384);
        for (std::size_t done = 0; done < Total; done += chunk.size()) {
            stream.Fill(chunk.data(), chunk.size());
            expected.Update(chunk.data(), chunk.size());
        }
    }
    std::size_t got = 0;
    int changes = 0;
    while (got < Total) {
        const std::vector<std::uint8_t> part = Far.Read(std::min<std::size_t>(65536, Total - got), 20000);
        if (part.empty()) break;
        received.Update(part.data(), part.size());
        got += part.size();
        RuleRecord record = Rule.Record();
        record.Color = static_cast<TColor>(changes * 977) & 0xFFFFFF;
        record.AsHex = changes % 2 == 0;
        record.Options.Sides[0].KeepAlive = changes % 3 == 0 ? 0 : 20 + changes % 7;
        record.Options.Sides[1].KeepAlive = changes % 4 == 0 ? 0 : 30;
        if (changes % 5 == 0) SetAllow(record.Options.Sides[0], "127.0.0.0/8");
        else record.Options.Sides[0].AllowList.clear(), record.Options.Sides[0].Allow = MString();
        record.Options.Log = changes % 2 ? JournalLevel::Chunks : JournalLevel::Errors;
        ASSERT_TRUE(Rule.Change(record));
        ++changes;
        if (changes % 16 == 0) relaytest::ResetJournal();
    }
    sender.join();
    EXPECT_TRUE(sent.load());
    ASSERT_EQ(got, Total);
    EXPECT_EQ(received.FinalHex(), expected.FinalHex()) << "every byte, in order, across " << changes << " changes";
    EXPECT_GT(changes, 10);
    EXPECT_EQ(Rule.Side(1).Connections, 1u);
}
