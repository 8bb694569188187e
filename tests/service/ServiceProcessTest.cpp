// The service as a child process: rules changed through ctl and the socket, reload, signals, the folder
// lock, a stale socket, and hostile control clients while it relays.
#include "ServiceProcess.h"

#include "Files.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sys/un.h>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

using control::Json;
using svctest::Client;
using svctest::Eventually;
using svctest::FreePort;
using svctest::Join;
using svctest::Joined;
using svctest::Ms;
using svctest::ServiceProcess;

namespace {

std::string ListenListenIni(const std::vector<std::pair<int, int>>& ports) {
    std::vector<svctest::IniRule> rules;
    for (const auto& [p1, p2] : ports)
        rules.push_back({static_cast<std::uint16_t>(p1), "", static_cast<std::uint16_t>(p2), "", ""});
    return svctest::IniText(rules);
}

// The probe is a real connection, dropped at once, and a rule that listens may take it for its
// client. It is therefore used only on ports without a joined pair.
bool Listens(std::uint16_t port) { return Client::Tcp(port).Valid(); }

TEST(ServiceProgram, AnswersHelpVersionAndRefusesUnknownArguments) {
    SKIP_IF_UNUSABLE();
    auto help = svctest::RunCommand({PAIRLANE_SERVICE_EXE, "--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_NE(help.Out.find("pairlane ctl"), std::string::npos);
    auto version = svctest::RunCommand({PAIRLANE_SERVICE_EXE, "--version"});
    EXPECT_EQ(version.Status, 0);
    EXPECT_TRUE(std::regex_search(version.Out, std::regex("^pairlane [0-9]+\\.[0-9]+")));
    for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
             {PAIRLANE_SERVICE_EXE, "--bogus"},
             {PAIRLANE_SERVICE_EXE, "--service", "--bogus"},
             {PAIRLANE_SERVICE_EXE, "ctl", "frobnicate"},
             {PAIRLANE_SERVICE_EXE, "ctl", "add", "99999", "1"},
             {PAIRLANE_SERVICE_EXE, "ctl", "delete", "1", "2", "3"},
             {PAIRLANE_SERVICE_EXE, "ctl", "set", "1"},
             {PAIRLANE_SERVICE_EXE, "ctl", "set", "1", "KeepAlive1"},
             {PAIRLANE_SERVICE_EXE, "ctl", "show"},
             {PAIRLANE_SERVICE_EXE, "ctl", "status", "--expect", "Port1=1"},
             {PAIRLANE_SERVICE_EXE, "ctl", "add", "0", "5902"},
             {PAIRLANE_SERVICE_EXE, "ctl", "add", "5901", "65536"},
             {PAIRLANE_SERVICE_EXE, "ctl", "delete", "x:0"}}) {
        std::string words;
        for (const std::string& word : bad) words += " " + word;
        SCOPED_TRACE(words);
        auto run = svctest::RunCommand(bad);
        EXPECT_EQ(run.Status, 2);
        EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << run.Err;
    }
    auto nobody = svctest::RunCommand({PAIRLANE_SERVICE_EXE, "ctl", "--socket", "/nonexistent/control", "status"});
    EXPECT_EQ(nobody.Status, 1);
    EXPECT_NE(nobody.Err.find("is it running?"), std::string::npos) << nobody.Err;
}

TEST(ServiceProgram, RulesAddedClearedAndDeletedThroughCtlRunAndAreSaved) {
    SKIP_IF_UNUSABLE();
    ServiceProcess service;
    ASSERT_TRUE(service.Start()) << service.Errors();
    const std::vector<std::uint16_t> ports = svctest::FreePorts(3);
    const std::uint16_t p1 = ports[0], p2 = ports[1], p3 = ports[2];
    auto add = service.Ctl({"add", std::to_string(p1), std::to_string(p2), "--hex", "--color", "ff0000"});
    ASSERT_EQ(add.Status, 0) << add.Err;
    EXPECT_EQ(add.Out, "Rule 1 added.\n");
    EXPECT_NE(service.ReadIni().find("Port1=" + std::to_string(p1)), std::string::npos) << "saved at once";
    EXPECT_NE(service.ReadIni().find("Color=255"), std::string::npos) << "RRGGBB ff0000 is red, 0x0000FF";

    // Both sockets report listening once the pair has started; clients come after that.
    ASSERT_TRUE(Eventually([&] {
        Json s = service.Request({{"request", "status"}});
        return s.is_object() && s["rules"][0]["sides"][0]["state"] == "listening" &&
               s["rules"][0]["sides"][1]["state"] == "listening";
    }, Ms(5000))) << "the rule runs within a pass";
    Joined j;
    ASSERT_TRUE(Join(j, p1, p2));
    ASSERT_TRUE(j.Carries("hello"));
    // A counter grows just after its bytes went out: wait for both.
    Json status;
    EXPECT_TRUE(Eventually([&] {
        status = service.Request({{"v", 1}, {"id", "s"}, {"request", "status"}});
        return status.is_object() && status["rules"][0]["rx1"] == 6 && status["rules"][0]["rx2"] == 6;
    }, Ms(5000))) << status.dump();
    ASSERT_TRUE(status["ok"].get<bool>()) << status.dump();
    EXPECT_EQ(status["id"], "s");
    const Json& rule = status["rules"][0];
    EXPECT_EQ(rule["rule"], 1);
    EXPECT_EQ(rule["rx1"], 6);  // "x" and "hello"
    EXPECT_EQ(rule["rx2"], 6);
    EXPECT_EQ(rule["sides"][0]["state"], "connected");
    EXPECT_TRUE(std::regex_match(rule["sides"][0]["peer"].get<std::string>(), std::regex("127\\.0\\.0\\.1:[0-9]+")));
    EXPECT_TRUE(rule["hex"].get<bool>());
    // When each socket last heard its far end and sent to it, as seconds since 1970 of the answer's clock.
    for (const char* field : {"heard", "sent"})
        for (int side = 0; side < 2; ++side) {
            SCOPED_TRACE(std::string(field) + " " + std::to_string(side + 1));
            ASSERT_TRUE(rule["sides"][side][field].is_number_integer()) << status.dump();
            EXPECT_LE(rule["sides"][side][field].get<std::int64_t>(), status["now"].get<std::int64_t>());
            EXPECT_GE(rule["sides"][side][field].get<std::int64_t>(), status["now"].get<std::int64_t>() - 60);
        }
    EXPECT_EQ(rule["sides"][0]["refused"], 0);

    auto table = service.Ctl({"status"});
    ASSERT_EQ(table.Status, 0);
    EXPECT_NE(table.Out.find("Srv " + std::to_string(p1) + " "), std::string::npos) << table.Out;
    EXPECT_NE(table.Out.find("connected 127.0.0.1:"), std::string::npos) << table.Out;
    EXPECT_NE(table.Out.find("Heard 1"), std::string::npos) << table.Out;
    EXPECT_TRUE(std::regex_search(table.Out, std::regex("  [0-9]+ s  +[0-9]+ s  "))) << "both sockets heard: " << table.Out;

    ASSERT_EQ(service.Ctl({"clear", "1"}).Status, 0);
    EXPECT_EQ(service.Request({{"request", "status"}})["rules"][0]["rx1"], 0) << "nothing moved since";
    EXPECT_TRUE(j.Carries("z")) << "clearing the counters leaves the connection alone";

    // Replacing by a shared socket: same port 1, new port 2.
    auto replace = service.Ctl({"add", std::to_string(p1), std::to_string(p3)});
    EXPECT_EQ(replace.Out, "Rule 1 replaced.\n");
    EXPECT_TRUE(j.A.Closed(Ms(5000))) << "the changed rule's pair is rebuilt";
    EXPECT_TRUE(Eventually([&] { return Listens(p3); }, Ms(5000)));

    // A client naming the rule it means deletes nothing when another rule stands at that number.
    const Json stale = service.Request({{"request", "delete"}, {"rule", 1},
                                        {"expect", {{"port1", p1}, {"host1", ""}, {"port2", p2}, {"host2", ""}}}});
    EXPECT_EQ(stale["error"], "rule-changed") << stale.dump();
    EXPECT_NE(service.ReadIni().find("Count=1"), std::string::npos);
    EXPECT_TRUE(Eventually(
        [&] { return service.Request({{"request", "status"}})["rules"][0]["activity"].get<double>() > 40000.0; },
        Ms(5000)))
        << "a started rule's last activity as a number of days";

    auto bad = service.Ctl({"delete", "7"});
    EXPECT_EQ(bad.Status, 1);
    EXPECT_NE(bad.Err.find("no-such-rule"), std::string::npos) << bad.Err;
    ASSERT_EQ(service.Ctl({"delete", "1"}).Status, 0);
    EXPECT_TRUE(Eventually([&] { return !Listens(p1) && !Listens(p3); }, Ms(5000)));
    EXPECT_NE(service.ReadIni().find("Count=0"), std::string::npos);

    // The journal reached standard output, stamped as the window stamps it, and the ring.
    auto journal = service.Ctl({"journal", "-n", "50"});
    EXPECT_NE(journal.Out.find(std::to_string(p1)), std::string::npos) << journal.Out;
    ASSERT_EQ(service.Terminate(Ms(5000)), 0);
    const std::string out = service.Output();
    EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9]{1,2}:[0-9]{2}:[0-9]{2} > ")))
        << out;
    EXPECT_NE(out.find("68656C6C6F"), std::string::npos) << "the hex data line of \"hello\"";
}

// Options travel with a rule through ctl and the socket, are saved under their keys and shown by status;
// a value the engine cannot read is refused with its reason and changes nothing.
TEST(ServiceProgram, RuleOptionsThroughCtlAreAppliedSavedAndShown) {
    SKIP_IF_UNUSABLE();
    ServiceProcess service;
    ASSERT_TRUE(service.Start()) << service.Errors();
    const std::vector<std::uint16_t> ports = svctest::FreePorts(2);
    const std::string p1 = std::to_string(ports[0]), p2 = std::to_string(ports[1]);
    auto bad = service.Ctl({"add", p1, p2, "--option", "Allow1=10.0.0.0/33"});
    EXPECT_EQ(bad.Status, 1);
    EXPECT_NE(bad.Err.find("option Allow1: '10.0.0.0/33': the prefix length is wrong"), std::string::npos) << bad.Err;
    EXPECT_EQ(service.Request({{"request", "status"}})["rules"].size(), 0u) << "a refused rule is not added";

    // The options as given alone: the field defaults are asked off.
    auto add = service.Ctl({"add", p1, p2, "--option", "Bind1=127.0.0.1", "--option", "KeepAlive2=30", "--no-field-defaults"});
    ASSERT_EQ(add.Status, 0) << add.Err;
    const std::string ini = service.ReadIni();
    EXPECT_NE(ini.find("Bind1=127.0.0.1\r\nKeepAlive2=30\r\n"), std::string::npos) << ini;
    Json status = service.Request({{"request", "status"}});
    EXPECT_EQ(status["rules"][0]["options"], (Json{{"Bind1", "127.0.0.1"}, {"KeepAlive2", "30"}})) << status.dump();
    auto table = service.Ctl({"status"});
    EXPECT_NE(table.Out.find("Bind1=127.0.0.1 KeepAlive2=30"), std::string::npos) << table.Out;
    ASSERT_TRUE(Eventually([&] { return Listens(ports[0]); }, Ms(5000)));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(ports[0]);
    v6.sin6_addr = in6addr_loopback;
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6), 0) << "socket 1 listens on 127.0.0.1 alone";
    ::close(fd);
}

// A socket with an alarm time of one minute and nothing on it, in the service as its unit runs it: the alarm
// comes at its time with its line, its command and its state in the status answer and in ctl status. How
// late it comes is recorded (alarm_late_ms), not asserted.
TEST(ServiceProgram, ASilentSocketRaisesAnAlarmThatRunsTheCommandAndShowsInTheStatus) {
    SKIP_IF_UNUSABLE();
    ServiceProcess service;
    const std::vector<std::uint16_t> ports = svctest::FreePorts(2);
    const std::string script = service.Folder / "alarm.sh";
    const std::string events = service.Folder / "events";
    std::ofstream(script) << "#!/bin/sh\necho \"$PAIRLANE_EVENT $PAIRLANE_RULE $PAIRLANE_SOCKET $PAIRLANE_PORT1 "
                             "$PAIRLANE_DURATION\" >> \"$1\"\necho sent\n";
    ::chmod(script.c_str(), 0755);
    service.WriteIni("[Common]\r\nCount=1\r\nAlarmCommand=" + script + " " + events + "\r\n\r\n[Rule0]\r\nPort1=" +
                     std::to_string(ports[0]) + "\r\nPort2=" + std::to_string(ports[1]) +
                     "\r\nHost1=\r\nHost2=\r\nColor=0\r\nAsHex=0\r\nAlarm1=1\r\n\r\n");
    ASSERT_TRUE(service.Start()) << service.Errors();
    const auto started = std::chrono::steady_clock::now();
    const std::string line = "Правило 1, сокет 1 (Srv " + std::to_string(ports[0]) + "): нет данных 1 мин";
    ASSERT_TRUE(Eventually([&] { return service.Output().find(line) != std::string::npos; }, Ms(120000))) << service.Output();
    const auto late = std::chrono::steady_clock::now() - started - std::chrono::seconds(60);
    ::testing::Test::RecordProperty("alarm_late_ms",
                                    static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(late).count()));
    EXPECT_GE(late, std::chrono::seconds(-1)) << "not before its time (the watch begins at the first pass)";

    const Json status = service.Request({{"request", "status"}});
    EXPECT_GT(status["rules"][0]["sides"][0].value("alarm", std::int64_t{0}), 0) << status.dump();
    EXPECT_EQ(status["rules"][0]["sides"][1]["alarm"], 0) << "no alarm";
    const svctest::Run table = service.Ctl({"status"});
    EXPECT_NE(table.Out.find("ALARM "), std::string::npos) << table.Out;
    EXPECT_TRUE(Eventually([&] { return testsupport::ReadWholeFile(events).find("start 1 1 ") != std::string::npos; },
                           Ms(30000)));
    EXPECT_EQ(testsupport::ReadWholeFile(events).rfind("start 1 1 " + std::to_string(ports[0]) + " 6", 0), 0u)
        << testsupport::ReadWholeFile(events);
    EXPECT_TRUE(Eventually([&] { return service.Output().find("команда тревоги (начало) выполнена") != std::string::npos; },
                           Ms(30000)))
        << service.Output();

    // The device speaks: the alarm ends, and the command hears of it.
    Joined device;
    ASSERT_TRUE(Join(device, ports[0], ports[1]));
    ASSERT_TRUE(device.Carries("hello"));
    const std::string ended = "Правило 1, сокет 1 (Srv " + std::to_string(ports[0]) + "): данные снова идут, тревога длилась ";
    EXPECT_TRUE(Eventually([&] { return service.Output().find(ended) != std::string::npos; }, Ms(10000))) << service.Output();
    EXPECT_TRUE(Eventually([&] { return testsupport::ReadWholeFile(events).find("\nend 1 1 ") != std::string::npos; },
                           Ms(30000)))
        << testsupport::ReadWholeFile(events);
    EXPECT_EQ(service.Request({{"request", "status"}})["rules"][0]["sides"][0]["alarm"], 0) << "the alarm over";
    EXPECT_EQ(service.Terminate(Ms(5000)), 0);
}

// ctl add gives each listening socket what a field link needs, unless the operator says otherwise: an
// option given wins (0 turns it off), --no-field-defaults leaves them all off, a connecting socket gets none.
TEST(ServiceProgram, CtlAddGivesListeningSocketsTheFieldDefaultsUnlessTurnedOff) {
    SKIP_IF_UNUSABLE();
    ServiceProcess service;
    ASSERT_TRUE(service.Start()) << service.Errors();
    const std::vector<std::uint16_t> ports = svctest::FreePorts(8);
    auto port = [&](std::size_t i) { return std::to_string(ports[i]); };
    const struct {
        const char* Name;
        std::vector<std::string> Args;
        Json Options;
    } cases[] = {
        {"listening-listening", {port(0), port(1)},
         {{"ReplaceClient1", "1"}, {"KeepAlive1", "60"}, {"ReplaceClient2", "1"}, {"KeepAlive2", "60"}}},
        {"listening-connecting", {port(2), "127.0.0.1:" + port(3)}, {{"ReplaceClient1", "1"}, {"KeepAlive1", "60"}}},
        {"given options win", {port(4), port(5), "--option", "ReplaceClient1=0", "--option", "KeepAlive2=15"},
         {{"KeepAlive1", "60"}, {"ReplaceClient2", "1"}, {"KeepAlive2", "15"}}},
        {"--no-field-defaults", {port(6), port(7), "--no-field-defaults"}, Json::object()},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].Name);
        std::vector<std::string> args{"add"};
        args.insert(args.end(), cases[i].Args.begin(), cases[i].Args.end());
        const auto add = service.Ctl(args);
        ASSERT_EQ(add.Status, 0) << add.Err;
        const Json status = service.Request({{"request", "status"}});
        const Json& rule = status["rules"][i];
        EXPECT_EQ(rule.value("options", Json::object()), cases[i].Options) << status.dump();
    }
    const std::string ini = service.ReadIni();
    EXPECT_NE(ini.find("AsHex=0\r\nReplaceClient1=1\r\nKeepAlive1=60\r\nReplaceClient2=1\r\nKeepAlive2=60\r\n"),
              std::string::npos)
        << ini;
}

// The parameter chooses how the reload is asked for: false by a request on the socket, true by
// SIGHUP. The effects on the rules must be the same.
class ServiceReload : public ::testing::TestWithParam<bool> {};

TEST_P(ServiceReload, KeepsUnchangedRulesConnectedAndRebuildsChangedOnes) {
    SKIP_IF_UNUSABLE();
    const bool bySignal = GetParam();
    ServiceProcess service;
    const std::vector<std::uint16_t> p = svctest::FreePorts(7);
    const std::uint16_t a1 = p[0], a2 = p[1], b1 = p[2], b2 = p[3], c1 = p[4], c2 = p[5], b3 = p[6];
    service.WriteIni(ListenListenIni({{a1, a2}, {b1, b2}, {c1, c2}}));
    ASSERT_TRUE(service.Start()) << service.Errors();
    Joined kept, changed;
    ASSERT_TRUE(Join(kept, a1, a2));
    ASSERT_TRUE(Join(changed, b1, b2));
    ASSERT_TRUE(Eventually([&] { return Listens(c1); }, Ms(5000)));

    // Rule a unchanged, rule b's second port changed, rule c removed.
    service.WriteIni(ListenListenIni({{a1, a2}, {b1, b3}}));
    if (bySignal) {
        service.Signal(SIGHUP);
    } else {
        Json answer = service.Request({{"v", 1}, {"request", "reload"}});
        ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
        EXPECT_EQ(answer["kept"], 1);
        EXPECT_EQ(answer["started"], 1);
        EXPECT_EQ(answer["stopped"], 2);
    }
    EXPECT_TRUE(changed.A.Closed(Ms(5000))) << "the changed rule's connection is closed";
    EXPECT_TRUE(Eventually([&] { return Listens(b3); }, Ms(5000))) << "and its new port listens";
    EXPECT_TRUE(Eventually([&] { return !Listens(c1) && !Listens(c2); }, Ms(5000))) << "the removed rule stops";
    EXPECT_TRUE(kept.Carries("still here")) << "the unchanged rule's connection lives on";
    Json status;
    EXPECT_TRUE(Eventually([&] {
        status = service.Request({{"request", "status"}});
        return status.is_object() && status["rules"].size() == 2u && status["rules"][0]["rx1"] == 1 + 10;
    }, Ms(5000))) << "its counters live on too: " << status.dump();
    EXPECT_EQ(service.Terminate(Ms(5000)), 0);
    EXPECT_EQ(service.ReadIni(), ListenListenIni({{a1, a2}, {b1, b3}})) << "left as the reload read it";
}

// Names the two runs in the test report after the way of asking instead of by index.
INSTANTIATE_TEST_SUITE_P(ByRequestOrSighup, ServiceReload, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Sighup" : "Request"; });

TEST(ServiceProgram, ASecondServiceOnTheSameSettingsRefusesToStart) {
    SKIP_IF_UNUSABLE();
    ServiceProcess first;
    ASSERT_TRUE(first.Start());
    ServiceProcess second;
    second.Env = first.Env;  // the same settings folder, another socket
    // With a socket of its own the second service cannot fail over the address, so its refusal
    // must come from the settings folder.
    second.Socket = second.Folder / "other/control";
    EXPECT_FALSE(second.Start());
    // Start has already noticed the end through Running, which reaped the process, so there is
    // nothing left to wait for.
    EXPECT_EQ(second.Wait(Ms(5000)), -2) << "it has ended already";
    EXPECT_NE(second.Errors().find("another Pairlane already runs on the settings folder"), std::string::npos)
        << second.Errors();
    const std::string errors = second.Errors();
    // A refusal to start is a single line, with nothing printed before or after it.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_TRUE(first.Running());
}

TEST(ServiceProgram, AKilledServicesSocketFileDoesNotStopTheNextStart) {
    SKIP_IF_UNUSABLE();
    ServiceProcess service;
    ASSERT_TRUE(service.Start());
    service.Kill();
    ASSERT_TRUE(std::filesystem::exists(service.Socket)) << "a killed process leaves its socket file";
    // The stale file refuses connections, so Start can only succeed once the new process has
    // replaced it and listens.
    ASSERT_TRUE(service.Start()) << service.Errors();
    EXPECT_EQ(service.Ctl({"status"}).Status, 0);
    EXPECT_EQ(service.Terminate(Ms(5000)), 0);
    EXPECT_FALSE(std::filesystem::exists(service.Socket)) << "removed at exit";
}

TEST(ServiceProgram, SigtermStopsFiftyLivePairsWithinThreeSecondsAndLeavesTheFile) {
    SKIP_IF_UNUSABLE();
    ServiceProcess service;
    std::vector<std::pair<int, int>> ports;
    const std::vector<std::uint16_t> free = svctest::FreePorts(100);
    for (std::size_t i = 0; i < 50; ++i) ports.emplace_back(free[2 * i], free[2 * i + 1]);
    service.WriteIni(ListenListenIni(ports));
    ASSERT_TRUE(service.Start());
    std::vector<Joined> pairs(50);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(Join(pairs[static_cast<std::size_t>(i)], static_cast<std::uint16_t>(ports[i].first), static_cast<std::uint16_t>(ports[i].second))) << i;
    double ms = 0;
    EXPECT_EQ(service.Terminate(Ms(3000), &ms), 0);
    EXPECT_LE(ms, Ms(3000));
    std::printf("[ figures ] SIGTERM with 50 live pairs: exit after %.0f ms\n", ms);
    EXPECT_EQ(service.ReadIni(), ListenListenIni(ports));
    for (Joined& j : pairs) EXPECT_TRUE(j.A.Closed(1000));
    const std::string out = service.Output();
    EXPECT_NE(out.find("Служба останавливается"), std::string::npos);
}

TEST(ServiceProgram, HostileControlClientsLeaveRelayingAndOtherClientsAlone) {
    SKIP_IF_UNUSABLE();
    ServiceProcess service;
    const std::vector<std::uint16_t> ports = svctest::FreePorts(2);
    const std::uint16_t p1 = ports[0], p2 = ports[1];
    service.WriteIni(ListenListenIni({{p1, p2}}));
    ASSERT_TRUE(service.Start());
    Joined j;
    ASSERT_TRUE(Join(j, p1, p2));
    const long rssBefore = service.RssKiB();

    std::vector<Client> crowd;
    for (int i = 0; i < 1000; ++i) crowd.push_back(Client::Unix(service.Socket));
    // Among them: garbage, half a line, an oversized line, a follower that never reads.
    crowd[0].Send("\x01\x02 not json at all\n");
    crowd[1].Send("{\"request\":\"stat");
    crowd[2].Send(std::string(2 << 20, '{'), 2000);
    crowd[3].Send("{\"request\":\"journal\",\"follow\":true,\"lines\":10000}\n");
    crowd[4].Send("{\"request\":\"frobnicate\",\"id\":4}\n");
    bool ok = false;
    Json e0 = control::ParseAnswer(crowd[0].Line(ok));
    EXPECT_EQ(e0["error"], "bad-json");
    Json e4 = control::ParseAnswer(crowd[4].Line(ok), control::MaxLineBytes, control::OldestProtocolVersion);
    EXPECT_EQ(e4["error"], "unknown-request");
    EXPECT_EQ(e4["id"], 4);

    // Relaying goes on meanwhile, and the journal floods the follower that does not read.
    for (int round = 0; round < 200; ++round) ASSERT_TRUE(j.Carries(std::string(1000, 'a' + round % 26))) << round;
    crowd.clear();
    auto status = service.Ctl({"status"});
    EXPECT_EQ(status.Status, 0) << status.Err;
    const long rssAfter = service.RssKiB();
    std::printf("[ figures ] service RSS before the crowd %ld KiB, after %ld KiB\n", rssBefore, rssAfter);
    EXPECT_LT(rssAfter - rssBefore, 64 * 1024) << "bounded: a few MiB per client at most, and 64 clients";
    EXPECT_TRUE(j.Carries("end"));
}

// How much more resident memory than plain code a sanitizer's build takes for the same allocations (its
// redzones, shadow and, for freed memory, a quarantine kept small for this test).
#if defined(__SANITIZE_THREAD__)
constexpr long MemorySlack = 4;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long MemorySlack = 3;
#else
constexpr long MemorySlack = 1;
#endif

// 63 clients (the 64th place is for the ones that read) ask for the longest answers there are and read
// nothing: the journal's whole ring, the status of 10 000 rules, the journal followed through a flood. Whole,
// each answer is megabytes and the crowd's gigabytes; written as the clients read, the service grows by no
// more than the bound of docs/control.md (32 MiB of unsent output in all), while it relays and answers the
// clients that do read.
TEST(ServiceProgram, ClientsThatAskForLongAnswersAndReadNothingGrowTheServiceByLessThanItsBound) {
    SKIP_IF_UNUSABLE();
    constexpr long BoundKiB = 32 * 1024;
    constexpr int Rules = 10000;
    ServiceProcess service;
    // A quarantine of freed memory as large as the bound would hide it.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) service.Env.push_back(std::string("ASAN_OPTIONS=") + asan + ":quarantine_size_mb=4");
    else service.Env.push_back("ASAN_OPTIONS=quarantine_size_mb=4");
    const std::vector<std::uint16_t> ports = svctest::FreePorts(2);
    const std::uint16_t p1 = ports[0], p2 = ports[1];
    // One relaying rule journaled in hex and rules that run nothing, so that status has 10 000 rules.
    std::string ini = "[Common]\r\nCount=" + std::to_string(Rules) + "\r\n\r\n[Rule0]\r\nPort1=" + std::to_string(p1) +
                      "\r\nPort2=" + std::to_string(p2) + "\r\nHost1=\r\nHost2=\r\nColor=0\r\nAsHex=1\r\n\r\n";
    for (int i = 1; i < Rules; ++i)
        ini += "[Rule" + std::to_string(i) + "]\r\nPort1=0\r\nPort2=0\r\nHost1=\r\nHost2=\r\nColor=0\r\nAsHex=0\r\n\r\n";
    service.WriteIni(ini);
    ASSERT_TRUE(service.Start()) << service.Errors();
    Joined j;
    ASSERT_TRUE(Join(j, p1, p2));
    // 4000 chunks of 1000 bytes: the ring fills with lines of 2000 hexadecimal digits, 8 MB of them.
    const std::string chunk(1000, 'q');
    auto relay = [&](int chunks) {
        for (int i = 0; i < chunks; ++i)
            if (!j.A.Send(chunk) || j.B.Bytes(chunk.size(), 5000) != chunk) return false;
        return true;
    };
    // In batches a second apart: the journal's queue takes a few megabytes a flush and leaves out the rest.
    for (int batch = 0; batch < 5; ++batch) {
        ASSERT_TRUE(relay(800));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    Json ring;
    std::size_t ringBytes = 0;
    ASSERT_TRUE(Eventually([&] {
        ring = service.Request({{"request", "journal"}, {"lines", 100000}}, Ms(10000));
        ringBytes = 0;
        if (ring.is_object())
            for (const Json& line : ring["lines"]) ringBytes += line["text"].get<std::string>().size();
        return ringBytes > (6u << 20);
    }, Ms(10000))) << "the journal holds the hex lines: " << ringBytes << " bytes";
    const std::size_t ringLines = ring["lines"].size();

    struct Crowd {
        const char* Name;
        const char* Request;
        bool Flood;  // relay while the crowd waits: lines for the followers
    } crowds[] = {
        {"status of 10000 rules", R"({"request":"status"})", false},
        {"journal of 100000 lines", R"({"request":"journal","lines":100000})", false},
        {"journal followed through a flood", R"({"request":"journal","lines":0,"follow":true})", true},
    };
    for (const Crowd& c : crowds) {
        SCOPED_TRACE(c.Name);
        const long before = service.RssKiB();
        std::vector<Client> crowd;
        for (int i = 0; i < 63; ++i) {
            crowd.push_back(Client::Unix(service.Socket));
            ASSERT_TRUE(crowd.back().Send(std::string(c.Request) + "\n"));
        }
        long peak = before;
        auto watch = [&](int ms) {
            const auto deadline = svctest::SteadyClock::now() + std::chrono::milliseconds(ms);
            while (svctest::SteadyClock::now() < deadline) {
                peak = std::max(peak, service.RssKiB());
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        };
        // Three seconds of the flood: 16 MB of lines that each follower would take, were they not bounded.
        bool relayed = true;
        for (int second = 0; second < 3; ++second) {
            if (c.Flood) relayed = relayed && relay(800);
            watch(1000);
        }
        // Clients that read are served meanwhile: a status and the whole ring.
        const svctest::Run status = service.Ctl({"status"});
        Json journal = service.Request({{"request", "journal"}, {"lines", 100000}}, Ms(10000));
        watch(200);
        EXPECT_TRUE(relayed);
        EXPECT_TRUE(j.Carries("still relaying"));
        EXPECT_EQ(status.Status, 0) << status.Err;
        EXPECT_EQ(std::count(status.Out.begin(), status.Out.end(), '\n'), Rules + 1) << "a header and every rule";
        ASSERT_TRUE(journal.is_object());
        EXPECT_GE(journal["lines"].size(), ringLines) << "the reader got the whole ring";
        std::printf("[ figures ] %s (ring %zu lines, %zu bytes), 63 clients reading nothing: service RSS %ld KiB "
                    "before, peak %ld KiB (+%ld KiB; bound %ld KiB)\n",
                    c.Name, ringLines, ringBytes, before, peak, peak - before, BoundKiB);
        // Resident memory is more than the bytes held (the allocator's own, the ring's lines turning over):
        // as much again is allowed, a tenth of what answers built whole cost.
        EXPECT_LE(peak - before, 2 * BoundKiB * MemorySlack);
        crowd.clear();
    }
    EXPECT_EQ(service.Terminate(Ms(5000)), 0);
}

// ctl speaks English whatever the locale: its own texts, the system's error texts and the service's
// messages, every failure one line with its exit status (1: the service refused or could not be reached,
// 2: a wrong command line). Run, with the service, under a Russian locale, where the C library words its
// errors in Russian and the rule options' readers speak Russian to the window.
TEST(ServiceProgram, CtlSaysEveryFailureInOneEnglishLineWithItsExitStatusWhateverTheLocale) {
    SKIP_IF_UNUSABLE();
    const std::vector<std::string>& russian = svctest::RussianLocale();
    if (russian.empty()) std::printf("[ note ] no Russian locale can be made here: the texts are checked in the C locale\n");
    ServiceProcess service;
    service.Env.insert(service.Env.end(), russian.begin(), russian.end());
    const std::vector<std::uint16_t> ports = svctest::FreePorts(2);
    // Socket 2 connects to a loopback port nobody listens on: its failure is the system's text.
    service.WriteIni("[Common]\r\nCount=1\r\n\r\n[Rule0]\r\nPort1=" + std::to_string(ports[0]) + "\r\nPort2=" +
                     std::to_string(ports[1]) + "\r\nHost1=\r\nHost2=127.0.0.1\r\nColor=0\r\nAsHex=0\r\n\r\n");
    ASSERT_TRUE(service.Start()) << service.Errors();
    // A socket file nobody answers on, as a killed service leaves it.
    const std::string stale = service.Folder / "stale";
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    const std::string none = service.Folder / "none/control";
    struct Case {
        const char* Name;
        std::vector<std::string> Args;  // after "ctl"; the service's socket unless named
        int Status;
        std::string Text;  // what the line says after "pairlane: "
    } cases[] = {
        {"no service", {"--socket", none, "status"}, 1,
         "cannot reach the service at " + none + ": No such file or directory (is it running?)"},
        {"a socket nobody answers", {"--socket", stale, "status"}, 1,
         "cannot reach the service at " + stale + ": Connection refused (is it running?)"},
        {"no such rule", {"delete", "7"}, 1, "no-such-rule: there is no rule 7; there are 1"},
        {"an option value the service cannot read", {"add", "5901", "5902", "--option", "KeepAlive1=-5"}, 1,
         "bad-rule: option KeepAlive1: '-5' is not a number of seconds 0..32767"},
        {"an allow-list entry that is no address", {"add", "5901", "5902", "--option", "Allow1=10.0.0.0/8,rtu-7"}, 1,
         "bad-rule: option Allow1: 'rtu-7' is not an IPv4 or IPv6 address"},
        {"a field the service cannot read", {"set", "1", "Color=red"}, 1, "bad-rule: Color: 'red' is not a whole number"},
        {"an option value set that the service cannot read", {"set", "1", "KeepAlive1=soon"}, 1,
         "bad-rule: KeepAlive1: 'soon' is not a number of seconds 0..32767"},
        {"an option key there is not", {"add", "5901", "5902", "--option", "Colour=1"}, 1,
         "bad-rule: option Colour: no such option"},
        {"an unknown command", {"frobnicate"}, 2, "unknown command 'frobnicate'; try 'pairlane --help'"},
        {"a port out of range", {"add", "99999", "1"}, 2, "'99999' is not [HOST:]PORT with a port 1..65535; try 'pairlane --help'"},
    };
    auto check = [](const svctest::Run& run, int status, const std::string& text) {
        EXPECT_EQ(run.Status, status);
        EXPECT_EQ(run.Err, "pairlane: " + text + "\n");
        EXPECT_TRUE(std::all_of(run.Err.begin(), run.Err.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
            << "English only: " << run.Err;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> argv{PAIRLANE_SERVICE_EXE, "ctl"};
        if (c.Args[0] != "--socket") argv.insert(argv.end(), {"--socket", service.Socket});
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        check(svctest::RunCommand(argv, service.Env), c.Status, c.Text);
    }
    // The service's own texts that ctl shows: a socket's failure, and App.ini that cannot be read.
    Json status;
    EXPECT_TRUE(Eventually([&] {
        status = service.Request({{"request", "status"}});
        return status.is_object() && status["rules"][0]["sides"][1].value("lastError", "") != "";
    }, Ms(5000))) << status.dump();
    EXPECT_EQ(status["rules"][0]["sides"][1]["lastError"], "Connection refused");
    std::filesystem::remove(service.IniPath());
    std::filesystem::create_directory(service.IniPath());
    check(service.Ctl({"add", "5903", "5904"}), 1, "file-changed: App.ini changed on disk; reload it first");
    check(service.Ctl({"reload"}), 1, "reload-failed: Cannot read file " + service.IniPath() + ": Is a directory; nothing changed");
    EXPECT_EQ(service.Terminate(Ms(5000)), 0);
}

}  // namespace
