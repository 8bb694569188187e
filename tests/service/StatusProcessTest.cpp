// ctl status of a live service on terminals of several widths and in a pipe; the field sets of its answers
// and events as clients of either version get them; a thousand rules at 80 columns.
#include "ServiceProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "RuleSchema.h"
#include "StatusText.h"

using control::Json;
using svctest::Client;
using svctest::Eventually;
using svctest::Ms;
using svctest::IniRule;
using svctest::IniText;
using svctest::ServiceProcess;

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The text without its colour codes.
std::string Plain(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            i = text.find('m', i);
            if (i == std::string::npos) break;
            continue;
        }
        plain += text[i];
    }
    return plain;
}

std::string RowOf(const std::vector<std::string>& lines, int rule) {
    for (const std::string& line : lines) {
        const std::string plain = Plain(line);
        const std::size_t at = plain.find_first_not_of(' ');
        if (at != std::string::npos && plain.compare(at, std::to_string(rule).size() + 1, std::to_string(rule) + " ") == 0)
            return plain;
    }
    return std::string();
}

const std::string LongHost = "a-very-long-name-of-a-field-controller-behind-a-mobile-network-operator.example.invalid";

TEST(ServiceStatus, CtlStatusFitsTheTerminalItPrintsToAndIsWholeInAPipe) {
    SKIP_IF_UNUSABLE();
    const std::vector<std::uint16_t> p = svctest::FreePorts(7);
    ServiceProcess service;
    service.WriteIni(IniText({
        {p[0], "", p[1], "", "Name=насос 3\r\n"},
        {p[2], "", p[3], "::1", ""},  // nothing listens there: it fails, and never carries data
        {p[4], "", 502, LongHost, "Name=温度センサー北側の制御盤\r\n"},
        {p[5], "", p[6], "", "Name=" + std::string(64, 'n') + "\r\nAllow1=127.0.0.0/8, 10.0.0.0/8, 192.168.0.0/16\r\n"},
    }));
    ASSERT_TRUE(service.Start()) << service.Errors();
    svctest::Joined j;
    ASSERT_TRUE(svctest::Join(j, p[0], p[1], "ping", false));
    ASSERT_TRUE(Eventually([&] {
        const Json s = service.Request({{"v", 2}, {"request", "status"}});
        return s.is_object() && s["rules"][0]["lastData"] != 0 && s["rules"][1]["sides"][1]["failures"] != 0;
    }, Ms(5000)));

    const std::string ipv6 = "[::1]:" + std::to_string(p[3]);
    const struct {
        const char* Name;
        int Columns;  // 0: a pipe
        std::vector<std::string> Env;
        bool Colour;
    } cases[] = {
        {"a terminal of 80 columns", 80, {}, true},
        {"a terminal of 200 columns", 200, {}, true},
        {"80 columns with NO_COLOR", 80, {"NO_COLOR=1"}, false},
        {"COLUMNS over the terminal's own size", 120, {"COLUMNS=100"}, true},
        {"a pipe", 0, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const svctest::Run run = c.Columns == 0 ? service.Ctl({"status"})
                                                : service.CtlOnTerminal({"status"}, static_cast<unsigned short>(c.Columns), c.Env);
        ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
        const std::vector<std::string> lines = Lines(run.Out);
        ASSERT_EQ(lines.size(), 5u) << run.Out;
        const std::size_t width = c.Env.size() == 1 && c.Env[0] == "COLUMNS=100" ? 100 : static_cast<std::size_t>(c.Columns);
        for (const std::string& line : lines) {
            if (width > 0) {
                EXPECT_LE(control::DisplayWidth(Plain(line)), width) << line;
            }
        }
        EXPECT_EQ(run.Out.find('\x1b') != std::string::npos, c.Colour) << "colour on a terminal only, and not with NO_COLOR";
        EXPECT_NE(RowOf(lines, 1).find(" s "), std::string::npos) << "the last data's age\n" << run.Out;
        EXPECT_NE(RowOf(lines, 1).find("насос 3"), std::string::npos) << run.Out;
        EXPECT_NE(RowOf(lines, 2).find("\xE2\x80\x94"), std::string::npos) << "never carried data: —\n" << run.Out;
        EXPECT_NE(RowOf(lines, 2).find(ipv6), std::string::npos) << run.Out;
        EXPECT_NE(RowOf(lines, 2).find("failing"), std::string::npos) << run.Out;
        EXPECT_NE(RowOf(lines, 3).find(":502"), std::string::npos) << "a long host keeps its port\n" << run.Out;
        if (c.Columns == 0) {
            EXPECT_EQ(run.Out.find("\xE2\x80\xA6"), std::string::npos) << "nothing cut in a pipe\n" << run.Out;
            EXPECT_NE(RowOf(lines, 3).find(LongHost + ":502"), std::string::npos);
            EXPECT_NE(RowOf(lines, 4).find("Allow1=127.0.0.0/8, 10.0.0.0/8, 192.168.0.0/16"), std::string::npos);
        } else {
            EXPECT_EQ(RowOf(lines, 3).find(LongHost), std::string::npos) << run.Out;
        }
    }

    // The journal's lines bracket the IPv6 literal wherever its port follows it.
    svctest::Run journal;
    const std::string chunk = "Srv " + std::to_string(p[0]) + "->Srv " + std::to_string(p[1]) + ": ping";
    EXPECT_TRUE(Eventually([&] {
        journal = service.Ctl({"journal", "-n", "100"});
        return journal.Out.find(chunk) != std::string::npos;
    }, Ms(5000))) << journal.Out;
    EXPECT_NE(journal.Out.find("Активирован прокси между Srv " + std::to_string(p[2]) + " и " + ipv6), std::string::npos)
        << journal.Out;
}

// The rule objects of status and the journal lines of an answer and of a follower's events, as a client of
// the current version and one of the first version get them from a live service.
TEST(ServiceStatus, AnswersAndEventsHaveTheFieldSetOfTheVersionAsked) {
    SKIP_IF_UNUSABLE();
    const std::vector<std::uint16_t> p = svctest::FreePorts(4);
    ServiceProcess service;
    service.WriteIni(IniText({{p[0], "", p[1], "", "Name=pump\r\nKeepAlive1=30\r\n"}, {p[2], "127.0.0.1", p[3], "", ""}}));
    ASSERT_TRUE(service.Start()) << service.Errors();
    ASSERT_TRUE(Eventually([&] { return Client::Tcp(p[0]).Valid(); }, Ms(5000)));

    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        Client follower = Client::Unix(service.Socket);
        ASSERT_TRUE(follower.Send(control::ToLine({{"v", version}, {"request", "journal"}, {"lines", 5}, {"follow", true}})));
        bool ok = false;
        const Json answer = control::ParseAnswer(follower.Line(ok, Ms(5000)), control::MaxLineBytes, version);
        ASSERT_TRUE(ok);
        EXPECT_EQ(answer["v"], version);
        ASSERT_FALSE(answer["lines"].empty());
        for (const Json& line : answer["lines"]) svctest::ExpectJournalLine(line, version, false, "lines[]");

        // A chunk through rule 1 makes a line for the follower.
        svctest::Joined j;
        ASSERT_TRUE(svctest::Join(j, p[0], p[1], "x", false));
        Json event;
        ASSERT_TRUE(Eventually([&] {
            const std::string line = follower.Line(ok, 200);
            if (!ok) return false;
            event = control::ParseAnswer(line, control::MaxLineBytes, version);
            return event.value("event", "") == "line" && event.value("kind", "") == "chunk";
        }, Ms(5000)));
        svctest::ExpectJournalLine(event, version, true, "event");
        EXPECT_EQ(event["rule"], 1) << "a chunk's line names its rule as status does";
        EXPECT_EQ(event["name"], "pump");
        EXPECT_EQ(event["ruleId"], service.Request({{"v", version}, {"request", "status"}})["rules"][0]["ruleId"]);
        if (version >= 2) {
            const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
            EXPECT_LE(std::abs(event["time"].get<std::int64_t>() - now), 5) << "the line's own time, in seconds";
        }

        const Json status = service.Request({{"v", version}, {"request", "status"}});
        ASSERT_EQ(status["v"], version);
        ASSERT_EQ(status["rules"].size(), 2u);
        for (std::size_t i = 0; i < 2; ++i)
            svctest::ExpectRuleObject(status["rules"][i], version, "rules[" + std::to_string(i) + "]");
        EXPECT_EQ(status["rules"][0]["name"], "pump");
        EXPECT_GE(status["rules"][0]["rxTotal1"], 1);
        const Json hello = service.Request({{"v", version}, {"request", "hello"}});
        EXPECT_EQ(hello["protocol"], version) << "a client finds the version it speaks";
    }
    // What ctl prints with --json is the same set.
    const svctest::Run json = service.Ctl({"status", "--json"});
    ASSERT_EQ(json.Status, 0) << json.Err;
    const Json status = control::ParseAnswer(json.Out.substr(0, json.Out.find('\n')));
    for (const Json& rule : status["rules"]) svctest::ExpectRuleObject(rule, control::ProtocolVersion);
}

// A thousand rules on a terminal of 80 columns: every line fits, and how long ctl takes is reported.
TEST(ServiceStatus, AThousandRulesAtEightyColumns) {
    SKIP_IF_UNUSABLE();
    constexpr int Count = 1000;
    // Connecting sockets to a loopback port nobody listens on: no port is bound, every socket fails and
    // says why, which makes the longest state texts.
    const std::uint16_t closed = svctest::FreePort();
    std::vector<IniRule> rules;
    for (int i = 0; i < Count; ++i)
        rules.push_back({closed, "127.0.0.1", closed, "127.0.0.1",
                         i % 2 == 0 ? "Name=device " + std::to_string(i) + "\r\n" : std::string()});
    ServiceProcess service;
    service.WriteIni(IniText(rules));
    ASSERT_TRUE(service.Start()) << service.Errors();
    ASSERT_TRUE(Eventually([&] {
        const Json s = service.Request({{"v", 2}, {"request", "status"}}, 10000);
        return s.is_object() && s["rules"].size() == Count && s["rules"][Count - 1]["sides"][1]["failures"] != 0;
    }, Ms(20000)));

    std::vector<double> terminal, pipe;
    for (int round = 0; round < 5; ++round) {
        auto start = std::chrono::steady_clock::now();
        const svctest::Run run = service.CtlOnTerminal({"status"}, 80);
        terminal.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        ASSERT_EQ(run.Status, 0) << run.Err;
        const std::vector<std::string> lines = Lines(run.Out);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(Count + 1));
        std::size_t widest = 0;
        for (const std::string& line : lines) widest = std::max(widest, control::DisplayWidth(Plain(line)));
        EXPECT_LE(widest, 80u);
        start = std::chrono::steady_clock::now();
        const svctest::Run piped = service.Ctl({"status"});
        pipe.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        ASSERT_EQ(piped.Status, 0);
    }
    std::sort(terminal.begin(), terminal.end());
    std::sort(pipe.begin(), pipe.end());
    std::printf("[ figures ] ctl status of %d rules: at 80 columns on a terminal median %.1f ms (%.1f..%.1f), "
                "in a pipe (full width) median %.1f ms\n",
                Count, terminal[2], terminal.front(), terminal.back(), pipe[2]);
}

}  // namespace
