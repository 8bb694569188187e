// pairlane ctl against a running service: a rule relaying between a real client and a real device, changed
// key by key while both stay connected; show, enable and disable, delete by socket and with --expect; and
// the values no door takes (ports outside 1..65535, hosts with control characters).
#include "ServiceProcess.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using control::Json;
using svctest::Client;
using svctest::Eventually;
using svctest::Ms;
using svctest::ServiceProcess;

namespace {

// A field device: a loopback listener that the rule's connecting socket reaches, counting its callers.
class Device {
public:
    // Binds to port 0 on loopback, so the system picks a free port, and getsockname then reads
    // back which one. The socket already listens when the constructor ends, so a rule added
    // afterwards finds something to call. Failures are reported with EXPECT because the ASSERT
    // macros return from the function, which a constructor does not allow.
    Device() {
        Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // With a backlog the system completes the rule's call before Accept runs, so the test can
        // take the connection later without losing it.
        EXPECT_EQ(::listen(Fd, 8), 0);
        socklen_t length = sizeof a;
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &length);
        Port = ntohs(a.sin_port);
    }
    ~Device() { ::close(Fd); }
    /// The next caller within timeoutMs, or an invalid client.
    Client Accept(int timeoutMs) {
        // The wait is done by poll because accept4 on this blocking listener has no timeout of its
        // own. A timeout gives Client() with descriptor -1, and a failed accept4 returns -1 as
        // well, so callers need to test nothing but Valid(). The returned Client owns the
        // connection and closes it; the listener stays with Device.
        pollfd p{Fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return Client();
        return Client(::accept4(Fd, nullptr, nullptr, SOCK_CLOEXEC));
    }
    int Fd = -1;
    std::uint16_t Port = 0;
};

// Spells a listening socket as ctl takes it, with an empty host before the colon: 5001 becomes
// ":5001". The tests use it to name a rule by its socket instead of by number or name.
std::string Listening(std::uint16_t port) { return ":" + std::to_string(port); }

// The rule's key=value lines as ctl show prints them for a rule with these values.
std::string ShowText(std::uint16_t port1, std::uint16_t port2, const std::vector<std::string>& options) {
    // The head is fixed to what the first test's rule holds after its edits: socket 1 listens (no
    // host), socket 2 calls loopback, Color is 255 and AsHex is 0. A caller whose rule differs in
    // these needs other text here.
    std::string text = "Port1=" + std::to_string(port1) + "\nPort2=" + std::to_string(port2) +
                       "\nHost1=\nHost2=127.0.0.1\nColor=255\nAsHex=0\n";
    // The order of this list is the order show must print, since the caller compares the whole
    // text. Keys missing from options still appear, as "Key=" with nothing after it.
    for (const char* key : {"ReplaceClient1", "KeepAlive1", "ConnectTimeout1", "Bind1", "Allow1", "ReplaceClient2",
                            "KeepAlive2", "ConnectTimeout2", "Bind2", "Allow2", "HalfClose", "KeepPeer1", "KeepPeer2",
                            "Alarm1", "Alarm2", "Log", "Text", "Name", "Disabled"}) {
        // The '=' is part of the prefix, so a key matches by its full name. With KeepAlive1,
        // "KeepAlive1=" is found at the start of "KeepAlive1=30" and the line becomes that option;
        // for Bind1 nothing matches and "Bind1=" is printed. rfind with position 0 looks at the
        // start alone. Options are expected to give a key once, because line holds the whole
        // option after a match.
        std::string line = std::string(key) + "=";
        for (const std::string& o : options)
            if (o.rfind(line, 0) == 0) line = o;
        text += line + "\n";
    }
    return text;
}

}  // namespace

// Keeps one pair of connections, poller to the rule and far at the device, open through a series
// of edits. The same two descriptors must go on carrying bytes after accepted and refused changes
// alike; the last step moves Port1 and must break them. The steps build on one another, so the
// state of rule 1 at any point is the sum of the rows before it.
TEST(Ctl, EditsThatLeaveTheSocketsKeepTheRelayingConnections) {
    SKIP_IF_UNUSABLE();
    ServiceProcess service;
    ASSERT_TRUE(service.Start()) << service.Errors();
    // Opened before the rule is added, so that the first call of socket 2 finds a listener.
    Device device;
    // The first port is for the rule; the second is held back until the end, where Port1 moves to
    // it.
    const std::vector<std::uint16_t> ports = svctest::FreePorts(2);
    const std::uint16_t p1 = ports[0], moved = ports[1];
    const std::string device2 = "127.0.0.1:" + std::to_string(device.Port);

    // The --hex matters further down: the row setting AsHex=0 counts as a change because the rule
    // starts out with hex on.
    auto add = service.Ctl({"add", std::to_string(p1), device2, "--hex", "--name", "pump3"});
    ASSERT_EQ(add.Status, 0) << add.Err;
    EXPECT_EQ(add.Out, "Rule 1 (pump3) added.\n");
    Client poller;
    // A failed attempt leaves an invalid client that the next assignment replaces. The first
    // success ends the loop, so exactly one connection stays in poller.
    ASSERT_TRUE(Eventually([&] { return (poller = Client::Tcp(p1)).Valid(); }, Ms(5000)));
    Client far = device.Accept(Ms(5000));
    ASSERT_TRUE(far.Valid()) << "the rule's socket 2 called the device";
    // Sends what from poller to far and then back, comparing the bytes at both ends. It works on
    // the two original descriptors, so true also means neither end was dropped and called anew.
    // The || and && stop at the first failure, and a read that ends short at its deadline compares
    // unequal.
    auto carries = [&](const std::string& what) {
        if (!poller.Send(what) || far.Bytes(what.size(), Ms(5000)) != what) return false;
        return far.Send(what) && poller.Bytes(what.size(), Ms(5000)) == what;
    };
    // Both ends being connected does not yet show that they are joined, so bytes are tried until a
    // round trip works. The table then starts from a running relay.
    ASSERT_TRUE(Eventually([&] { return carries("x"); }, Ms(5000)));

    // One row per kind of key; every row answers at once, and afterwards the same two connections carry
    // bytes both ways: nothing was reconnected.
    const struct {
        // The rows depend on their order. The name is "pump3" until the row that sets "pump 4";
        // "keepalive1=30" is unchanged because an earlier row set 30 and key names ignore case.
        // The closing add repeats the values gathered so far in add's form: ff0000 is red first,
        // which is Color=255, and leaving out --hex equals AsHex=0, so it must find nothing to
        // change. A new row that sets another key has to be added to that last row and to the show
        // text below.
        std::vector<std::string> Args;
        const char* Out;
    } edits[] = {
        {{"add", std::to_string(p1), device2, "--hex", "--name", "pump3"}, "Rule 1 (pump3) unchanged.\n"},
        {{"set", "pump3", "Color=255"}, "Rule 1 (pump3) changed; its connections stay.\n"},
        {{"set", "1", "AsHex=0"}, "Rule 1 (pump3) changed; its connections stay.\n"},
        {{"set", "1", "KeepAlive1=30", "KeepAlive2=45"}, "Rule 1 (pump3) changed; its connections stay.\n"},
        {{"set", "1", "ConnectTimeout2=5"}, "Rule 1 (pump3) changed; its connections stay.\n"},
        {{"set", "1", "Allow1=127.0.0.0/8"}, "Rule 1 (pump3) changed; its connections stay.\n"},
        {{"set", "1", "HalfClose=30"}, "Rule 1 (pump3) changed; its connections stay.\n"},
        {{"set", "1", "Alarm1=5", "Alarm2=10"}, "Rule 1 (pump3) changed; its connections stay.\n"},
        {{"set", "1", "Log=connections", "Text=utf8"}, "Rule 1 (pump3) changed; its connections stay.\n"},
        {{"set", "1", "KeepPeer1=1", "ReplaceClient1=1"}, "Rule 1 (pump3) changed; its connections stay.\n"},
        {{"set", Listening(p1), "Name=pump 4"}, "Rule 1 (pump 4) changed; its connections stay.\n"},
        {{"set", "pump 4", "keepalive1=30"}, "Rule 1 (pump 4) unchanged.\n"},
        {{"add", std::to_string(p1), device2, "--color", "ff0000", "--name", "pump 4", "--option", "KeepAlive1=30",
          "--option", "KeepAlive2=45", "--option", "ConnectTimeout2=5", "--option", "Allow1=127.0.0.0/8", "--option",
          "HalfClose=30", "--option", "Alarm1=5", "--option", "Alarm2=10", "--option", "Log=connections", "--option",
          "Text=utf8", "--option", "KeepPeer1=1", "--option", "ReplaceClient1=1"},
         "Rule 1 (pump 4) unchanged.\n"},
    };
    for (const auto& edit : edits) {
        std::string words;
        for (const std::string& w : edit.Args) words += " " + w;
        SCOPED_TRACE(words);
        auto run = service.Ctl(edit.Args);
        EXPECT_EQ(run.Status, 0) << run.Err;
        EXPECT_EQ(run.Out, edit.Out);
        EXPECT_TRUE(carries("poll")) << "the poller and the device still talk";
        // Counted by the service: another test may reach a port the system reused for the device.
        EXPECT_EQ(service.Request({{"request", "status"}})["rules"][0]["sides"][1]["connections"], 1)
            << "the device was not called again";
    }
    Json status = service.Request({{"request", "status"}});
    EXPECT_EQ(status["rules"][0]["sides"][1]["connections"], 1) << status.dump();
    EXPECT_EQ(status["rules"][0]["name"], "pump 4");

    auto show = service.Ctl({"show", "pump 4"});
    ASSERT_EQ(show.Status, 0) << show.Err;
    // Compares the complete text, so a key that is missing, misplaced or left from an earlier
    // value fails. Bind1, for example, was not set and must be printed empty.
    EXPECT_EQ(show.Out, ShowText(p1, device.Port,
                                 {"ReplaceClient1=1", "KeepAlive1=30", "Allow1=127.0.0.0/8", "KeepAlive2=45",
                                  "ConnectTimeout2=5", "HalfClose=30", "KeepPeer1=1", "Alarm1=5", "Alarm2=10",
                                  "Log=connections", "Text=utf8", "Name=pump 4"}));
    // Here the rule is named by its connecting socket, the device's host and port, where the call
    // above used the name.
    auto shown = service.Ctl({"show", device2, "--json"});
    ASSERT_EQ(shown.Status, 0) << shown.Err;
    // The output ends with a newline, which is cut off because ParseAnswer is given an answer
    // without its line end.
    const Json one = control::ParseAnswer(shown.Out.substr(0, shown.Out.size() - 1));
    EXPECT_EQ(one["rule"]["rule"], 1);
    EXPECT_EQ(one["rule"]["sides"][0]["state"], "connected");
    auto table = service.Ctl({"status"});
    EXPECT_NE(table.Out.find("pump 4"), std::string::npos) << table.Out;

    // Refused, naming the key; nothing changes and the connections stay.
    const struct {
        // The first rows break one rule each: an unknown key, a key for the other kind of socket,
        // a port out of range, a control character. The last two fail on naming: no rule is called
        // "pump 5", and the expected name pump3 was replaced by "pump 4" above, so the Color=1
        // beside it must not be applied either.
        std::vector<std::string> Args;
        const char* Err;
    } refused[] = {
        {{"set", "1", "KeepAlive=30"}, "a rule has no key \"KeepAlive\""},
        {{"set", "1", "ConnectTimeout1=5"}, "ConnectTimeout1 does not apply to socket 1, which listens"},
        {{"set", "1", "Bind2=127.0.0.1"}, "Bind2 does not apply to socket 2, which connects"},
        {{"set", "1", "Port1=0"}, "Port1: 0 is not a port (1..65535)"},
        {{"set", "1", "Port2=65536"}, "Port2: 65536 is not a port (1..65535)"},
        {{"set", "1", "Host2=plc\r\n[Common]\r\nCount=0"}, "Host2: a host may hold no control character"},
        {{"set", "1", "Name=a\x1b[2Jb"}, "Name"},
        {{"set", "pump 5", "Color=1"}, "no-such-rule"},
        {{"set", "1", "Color=1", "--expect", "Name=pump3"}, "rule-changed"},
    };
    // Taken after the accepted edits, so any save made by a refused row shows up as a difference
    // after the loop.
    const std::string iniBefore = service.ReadIni();
    for (const auto& r : refused) {
        SCOPED_TRACE(r.Args.back());
        auto run = service.Ctl(r.Args);
        // A refused set ends with status 1 and an empty standard output. The last test has
        // arguments that end with 2 instead, namely ports of add that ctl cannot take.
        EXPECT_EQ(run.Status, 1);
        EXPECT_NE(run.Err.find(r.Err), std::string::npos) << run.Err;
        EXPECT_EQ(run.Err.find('\x1b'), std::string::npos) << "nothing raw reaches the terminal";
        EXPECT_TRUE(run.Out.empty());
    }
    EXPECT_EQ(service.ReadIni(), iniBefore);
    EXPECT_TRUE(carries("still"));

    // Another port is another socket: the pair starts anew.
    auto port = service.Ctl({"set", "1", "Port1=" + std::to_string(moved)});
    EXPECT_EQ(port.Out, "Rule 1 (pump 4) changed; its pair starts anew.\n");
    // Closed reads and drops what still arrives, so it waits for the end of the old connection and
    // is not misled by leftover bytes.
    EXPECT_TRUE(poller.Closed(Ms(5000)));
    EXPECT_TRUE(Eventually([&] { return Client::Tcp(moved).Valid(); }, Ms(5000)));
}

// Walks two rules through disabling, enabling and deletion. Rule 1 has two listening sockets, so
// whether it runs can be seen by connecting to p[0]; rule 2 has a name and a connecting socket,
// which gives the other ways of naming a rule something to work on.
TEST(Ctl, DisabledRulesKeepTheirPlaceAndDeleteNamesItsRule) {
    SKIP_IF_UNUSABLE();
    ServiceProcess service;
    ASSERT_TRUE(service.Start()) << service.Errors();
    const std::vector<std::uint16_t> p = svctest::FreePorts(4);
    ASSERT_EQ(service.Ctl({"add", std::to_string(p[0]), std::to_string(p[1])}).Status, 0);
    ASSERT_EQ(service.Ctl({"add", std::to_string(p[2]), "127.0.0.1:" + std::to_string(p[3]), "--name", "plc"}).Status, 0);
    // Rule 1 must be seen listening first. Otherwise the later check that p[0] refuses connections
    // could pass merely because the rule had not started yet.
    ASSERT_TRUE(Eventually([&] { return Client::Tcp(p[0]).Valid(); }, Ms(5000)));

    const struct {
        std::vector<std::string> Args;
        int Status;
        const char* Out;
        std::string Err;  // a part of what it says on standard error
    } steps[] = {
        {{"disable", "1"}, 0, "Rule 1 disabled.\n", ""},
        {{"disable", Listening(p[1])}, 0, "Rule 1 unchanged (disabled already).\n", ""},
        {{"show", "1"}, 0, nullptr, ""},
        {{"enable", "1"}, 0, "Rule 1 enabled.\n", ""},
        {{"enable", "plc"}, 0, "Rule 2 (plc) unchanged (enabled already).\n", ""},
        {{"disable", "plc"}, 0, "Rule 2 (plc) disabled.\n", ""},
        {{"delete", "2", "--expect", "Port1=" + std::to_string(p[0])}, 1, "", "rule-changed"},
        {{"delete", std::to_string(p[0]), std::to_string(p[2])}, 1, "",
         "no-such-rule: there is no rule with the sockets :" + std::to_string(p[0]) + " and :" + std::to_string(p[2])},
        {{"delete", "p\x1b"}, 1, "", "no-such-rule: there is no rule named \"p\\u001b\""},
        {{"delete", "plc", "--expect", "Disabled=1\nName=plc\nHost2=127.0.0.1"}, 0, "Rule 2 (plc) deleted.\n", ""},
        {{"delete", std::to_string(p[0]), std::to_string(p[1])}, 0, "Rule 1 deleted.\n", ""},
    };
    for (const auto& step : steps) {
        std::string words;
        for (const std::string& w : step.Args) words += " " + w;
        SCOPED_TRACE(words);
        auto run = service.Ctl(step.Args);
        EXPECT_EQ(run.Status, step.Status) << run.Err;
        // The show row has a null Out: its long text is not compared here, and the block for show
        // below looks for one line in it.
        if (step.Out) {
            EXPECT_EQ(run.Out, step.Out);
        }
        if (step.Args[0] == "disable" && step.Args[1] == "1") {
            // Waits for the port to stop answering, so the listener may close a little after ctl
            // has its answer.
            EXPECT_TRUE(Eventually([&] { return !Client::Tcp(p[0]).Valid(); }, Ms(5000))) << "it runs nothing";
            EXPECT_NE(service.ReadIni().find("Disabled=1\r\n"), std::string::npos);
            auto table = service.Ctl({"status"});
            EXPECT_NE(table.Out.find("disabled"), std::string::npos) << table.Out;
        }
        // The newlines on both sides make this match a whole line of the output.
        if (step.Args[0] == "show") {
            EXPECT_NE(run.Out.find("\nDisabled=1\n"), std::string::npos) << run.Out;
        }
        if (step.Args[0] == "enable" && step.Args[1] == "1") {
            EXPECT_TRUE(Eventually([&] { return Client::Tcp(p[0]).Valid(); }, Ms(5000))) << "it runs again";
            // No rule is disabled at this step, so both searches end at npos and are equal. A
            // Disabled= left behind in rule 1 would be found by the second search alone and fail
            // the comparison.
            EXPECT_EQ(service.ReadIni().find("Disabled=1\r\nName=plc"), service.ReadIni().find("Disabled="))
                << "only the disabled rule has the key";
        }
        EXPECT_NE(run.Err.find(step.Err), std::string::npos) << run.Err;
    }
    EXPECT_NE(service.ReadIni().find("Count=0\r\n"), std::string::npos);
}

// A script that keeps a rule's show output deletes that rule only while it still is that rule.
TEST(Ctl, ADeleteWithTheShowOutputAsExpectDeletesNothingOnceTheRuleChanged) {
    SKIP_IF_UNUSABLE();
    ServiceProcess service;
    ASSERT_TRUE(service.Start()) << service.Errors();
    // Four different ports, so the two rules already differ in Port1, the key that the refusal
    // names.
    const std::vector<std::uint16_t> p = svctest::FreePorts(4);
    ASSERT_EQ(service.Ctl({"add", std::to_string(p[0]), std::to_string(p[1])}).Status, 0);
    ASSERT_EQ(service.Ctl({"add", std::to_string(p[2]), std::to_string(p[3])}).Status, 0);
    // The whole output is kept, newlines and empty keys included, just as a script would store it
    // and hand it back to --expect.
    const std::string saved = service.Ctl({"show", "1"}).Out;
    ASSERT_EQ(service.Ctl({"delete", "1"}).Status, 0);  // another script: rule 2 is rule 1 now
    // Number 1 still exists, so without --expect this would delete the wrong rule. The saved text
    // says Port1 is p[0], while the rule now numbered 1 has p[2].
    auto stale = service.Ctl({"delete", "1", "--expect", saved});
    EXPECT_EQ(stale.Status, 1);
    EXPECT_NE(stale.Err.find("rule-changed: rule 1 is no longer the one meant (Port1 differs); nothing was deleted"),
              std::string::npos)
        << stale.Err;
    EXPECT_NE(service.ReadIni().find("Count=1\r\n"), std::string::npos);
    // The inner show runs first and describes the rule as it is now. That the delete succeeds
    // shows that the output of show can be passed back unchanged as an expectation.
    auto right = service.Ctl({"delete", "1", "--expect", service.Ctl({"show", "1"}).Out});
    EXPECT_EQ(right.Status, 0) << right.Err;
}

// Ports outside 1..65535 and hosts with CR, LF, ESC or NUL are refused by ctl and by the socket; a rule
// written so into App.ini by hand is shown without its control characters and does not run.
TEST(Ctl, PortsAndHostsNoRuleCanHoldAreRefusedAtEveryDoor) {
    SKIP_IF_UNUSABLE();
    ServiceProcess service;
    const std::vector<std::uint16_t> p = svctest::FreePorts(2);
    // Written before the service starts, because a rule with such a host can get in through the
    // file alone: add refuses it. The host holds ESC (0x1B) and BEL (0x07), which the checks at
    // the end look for in visible form.
    service.WriteIni("[Common]\r\nCount=1\r\n\r\n[Rule0]\r\nPort1=" + std::to_string(p[0]) +
                     "\r\nPort2=502\r\nHost1=\r\nHost2=plc\x1b]2;owned\x07\r\nColor=0\r\nAsHex=0\r\n\r\n");
    ASSERT_TRUE(service.Start()) << service.Errors();
    const std::string ini = service.ReadIni();
    const struct {
        // Ports that add cannot take end with status 2, while hosts with control characters and a
        // bad Port1 in set end with 1. The reported code is that of the first such character:
        // "plc\r\n..." gives 0x0D and "plc\nx" gives 0x0A.
        std::vector<std::string> Args;
        int Status;
        const char* Err;
    } refused[] = {
        {{"add", "0", "5902"}, 2, "'0' is not [HOST:]PORT with a port 1..65535"},
        {{"add", "5901", "65536"}, 2, "'65536' is not [HOST:]PORT with a port 1..65535"},
        {{"add", "5901", "plc\r\n[Common]\r\nCount=0:502"}, 1, "Host2: a host may hold no control character (it holds 0x0D)"},
        {{"add", "5901", "plc\nx:502"}, 1, "(it holds 0x0A)"},
        {{"add", "5901", "p\x1b[31mc:502"}, 1, "(it holds 0x1B)"},
        {{"set", "1", "Port1=0"}, 1, "Port1: 0 is not a port"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.Err);
        auto run = service.Ctl(r.Args);
        EXPECT_EQ(run.Status, r.Status);
        EXPECT_NE(run.Err.find(r.Err), std::string::npos) << run.Err;
        // LF is left out of the search because ordinary message lines end with it.
        EXPECT_EQ(run.Err.find_first_of("\x1b\r"), std::string::npos) << "shown as pictures, not sent raw";
    }
    // The socket itself: a NUL in a host, and the ports, as any client may send them.
    for (const Json& rule : {Json{{"port1", 5901}, {"port2", 502}, {"host2", std::string("p\0c", 3)}},
                             Json{{"port1", 0}, {"port2", 5902}}, Json{{"port1", 5901}, {"port2", 65536}}}) {
        const Json a = service.Request({{"request", "add"}, {"rule", rule}});
        EXPECT_EQ(a["error"], "bad-rule") << a.dump();
    }
    EXPECT_EQ(service.ReadIni(), ini) << "nothing was added or written";

    auto table = service.Ctl({"status"});
    EXPECT_EQ(table.Out.find('\x1b'), std::string::npos) << table.Out;
    // A control character is shown as the symbol at U+2400 plus its code, so 0x1B becomes U+241B
    // and 0x07 becomes U+2407.
    EXPECT_NE(table.Out.find("plc\u241b]2;owned\u2407:502"), std::string::npos) << table.Out;
    auto show = service.Ctl({"show", "1"});
    EXPECT_NE(show.Out.find("Host2=plc\u241b]2;owned\u2407\n"), std::string::npos) << show.Out;
    // The journal line is waited for because the output is read while the service is still
    // running. Seeing it also shows that the rule has been looked at, which gives the final
    // connection attempt its meaning.
    EXPECT_TRUE(Eventually([&] { return service.Output().find("в адресе сервера управляющий символ (код 1B)") !=
                                        std::string::npos; },
                           Ms(5000)))
        << service.Output();
    EXPECT_EQ(service.Output().find('\x1b'), std::string::npos);
    EXPECT_FALSE(Client::Tcp(p[0]).Valid()) << "the rule does not run";
}
