// The control requests over the rule registry, in this process: answers, errors and what reaches App.ini.
#include "ServiceEngine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "Alarms.h"
#include "Clock.h"
#include "ControlTestSupport.h"
#include "Folders.h"
#include "NetSocket.h"
#include "Ports.h"
#include "Loopback.h"
#include "RemoteSession.h"
#include "Richlogclass.h"
#include "RuleSchema.h"
#include "RuleIni.h"
#include "Rules.h"
#include "Settings.h"

using control::Json;

namespace {

// Runs the control engine inside the test process on the program's global state: the registry
// Rules, SettingsFile and the journal queue ReLog. SetUp puts these in a known state over a
// private folder, so tests do not see one another's rules, files or journal lines. No service
// process or control socket is involved; requests go in as text through Ask.
class ServiceEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        Rules.Clear();
        // The slash at the end is needed, since file names are appended directly to
        // SettingsFolder.
        SettingsFolder = MString::FromUtf8(Dir.Path.string() + "/");
        AdoptSettingsFile(std::make_unique<TMemIniFile>(SettingsFolder + u"App.ini"));
        // Called for its side effect: it empties the queue, so lines left by an earlier test or by
        // this setup are not counted by the test that follows.
        Journal();
    }
    // Runs before the members are destroyed, so the rules and the settings object are gone by the
    // time Dir removes the folder.
    void TearDown() override {
        Rules.Clear();
        SettingsFile.reset();
    }
    // Takes a request line the whole way a client's line goes: parsed, handled as text, then read
    // back as JSON. A RequestError from either the parser or the engine is turned into an error
    // answer, so tests check refusals in the same form as successes.
    Json Ask(const std::string& line) {
        // Declared outside the try because the parser fills it by reference and the error answer
        // below has to carry it after the exception.
        Json id;
        try {
            control::Request request = control::ParseRequest(line, id);
            std::string answer = Engine.HandleLine(request);
            // The first newline must be the last character: an answer is one line, and a newline
            // inside it would split it for a client.
            EXPECT_EQ(answer.find('\n'), answer.size() - 1);
            // The oldest version is passed as the lower bound because tests ask in version 1 as
            // well as in version 2.
            return control::ParseAnswer(answer.substr(0, answer.size() - 1), control::MaxLineBytes,
                                         control::OldestProtocolVersion);
        } catch (const control::RequestError& e) {
            return control::ErrorAnswer(id, e.Code, e.what());
        }
    }
    // Reads the file itself and not the settings object, in binary so that the CR LF line ends can
    // be checked. A file that does not exist gives an empty string, which the rule limit test
    // relies on.
    std::string Ini() const {
        std::ifstream in(Dir.Path.string() + "/App.ini", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Writes past the settings object, as a hand edit would. The stream is a temporary, so the
    // file is closed and complete when the statement ends.
    void WriteIni(const std::string& text) const {
        std::ofstream(Dir.Path.string() + "/App.ini", std::ios::binary | std::ios::trunc) << text;
    }
    /// The texts of the journal lines queued since the last look.
    static std::vector<std::string> Journal() {
        // The queue is swapped out under the lock and converted after it is released, so the lock
        // is held for the swap alone. Whatever was queued is gone afterwards, and a second call
        // returns just what came later.
        std::vector<TLogLine> lines;
        {
            MAutoLock lock(ReLog.Lock);
            lines.swap(ReLog.Queue);
        }
        std::vector<std::string> out;
        for (const TLogLine& l : lines) out.push_back(l.Text.ToUtf8());
        return out;
    }
    svctest::TempDir Dir;
    control::ServiceEngine Engine;
};

TEST_F(ServiceEngineTest, AddReplacesBySharedSocketDeleteAndClearWorkByNumberAndAllIsSaved) {
    Json a = Ask(R"({"id":1,"request":"add","rule":{"port1":5001,"port2":502,"host2":" 10.0.0.5 ","hex":true,"color":255}})");
    ASSERT_TRUE(a["ok"].get<bool>()) << a.dump();
    EXPECT_EQ(a["rule"], 1);
    EXPECT_FALSE(a["replaced"].get<bool>());
    EXPECT_NE(Ini().find("Host2=10.0.0.5\r\n"), std::string::npos) << "hosts are trimmed, as the editor trims them";
    ASSERT_TRUE(Ask(R"({"request":"add","rule":{"port1":6001,"port2":6002}})")["ok"].get<bool>());
    Json r = Ask(R"({"request":"add","rule":{"port1":7001,"port2":502,"host2":"10.0.0.5"}})");
    EXPECT_TRUE(r["replaced"].get<bool>());
    EXPECT_EQ(r["rule"], 1) << "the rule sharing socket 2 is replaced in its place";
    ASSERT_EQ(Rules.Count(), 2);
    EXPECT_EQ(Rules.At(0)->Port1, 7001);

    // Counters are set directly, with different amounts in the two rules, so that clearing one can
    // be told from clearing both. RxBytes1 is what clear resets; RxTotal1 must outlast it.
    Rules.At(1)->RxBytes1 = 10;
    Rules.At(0)->RxBytes2 = 20;
    Rules.At(1)->RxTotal1 = 10;
    EXPECT_EQ(Ask(R"({"request":"clear","rule":2})")["cleared"], 1);
    EXPECT_EQ(Rules.At(1)->RxBytes1.load(), 0u);
    EXPECT_EQ(Rules.At(1)->RxTotal1.load(), 10u) << "the totals for monitoring only grow";
    EXPECT_EQ(Rules.At(0)->RxBytes2.load(), 20u) << "only the rule named";
    // Without a rule the request covers the whole registry, and the answer says how many rules
    // that was.
    EXPECT_EQ(Ask(R"({"request":"clear"})")["cleared"], 2);
    EXPECT_EQ(Rules.At(0)->RxBytes2.load(), 0u);

    struct Bad {
        // The kind of value decides the error. A whole number outside the list, such as 3, 0 or
        // -1, is no-such-rule; 1.5 is no rule number at all and is bad-request. The text "1" is
        // looked up as a name, not as a number, so it finds nothing even though rule 1 exists.
        const char* Line;
        const char* Error;
    } bad[] = {
        {R"({"request":"delete","rule":3})", "no-such-rule"},
        {R"({"request":"delete","rule":0})", "no-such-rule"},
        {R"({"request":"delete"})", "bad-request"},
        {R"({"request":"delete","rule":"1"})", "no-such-rule"},
        {R"({"request":"delete","rule":""})", "bad-request"},
        {R"({"request":"delete","rule":1.5})", "bad-request"},
        {R"({"request":"clear","rule":-1})", "no-such-rule"},
        {R"({"request":"add"})", "bad-rule"},
        {R"({"request":"add","rule":{"port1":1}})", "bad-rule"},
        {R"({"request":"launch"})", "unknown-request"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.Line);
        Json e = Ask(b.Line);
        EXPECT_FALSE(e["ok"].get<bool>());
        EXPECT_EQ(e["error"], b.Error);
    }
    EXPECT_EQ(Rules.Count(), 2) << "nothing changed by the refused requests";

    // Numbers are positions: once rule 1 is deleted, the former rule 2 is at index 0 and answers
    // to number 1.
    ASSERT_TRUE(Ask(R"({"request":"delete","rule":1})")["ok"].get<bool>());
    ASSERT_EQ(Rules.Count(), 1);
    EXPECT_EQ(Rules.At(0)->Port1, 6001);
    EXPECT_NE(Ini().find("Count=1\r\n"), std::string::npos);
}

TEST_F(ServiceEngineTest, AlarmTimesAreCheckedWhereARuleIsAdded) {
    const struct {
        // 525600 and 525601 stand on either side of the upper limit, and 0 is just below the lower
        // one. The value travels as text, which is why a word can be tried too.
        const char* Value;
        const char* Error;  // empty: taken
    } cases[] = {
        {"15", ""},
        {"525600", ""},
        {"0", "option Alarm1: '0' is not a number of minutes 1..525600"},
        {"-5", "option Alarm1: '-5' is not a number of minutes 1..525600"},
        {"525601", "option Alarm1: '525601' is not a number of minutes 1..525600"},
        {"quarter", "option Alarm1: 'quarter' is not a number of minutes 1..525600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        // The rows use the same two ports, so a rule left from the row before would turn the next
        // add into a replacement, and the count of 0 after a refusal would not hold.
        Rules.Clear();
        Json a = Ask(std::string(R"({"request":"add","rule":{"port1":5001,"port2":5002,"options":{"Alarm1":")") + c.Value +
                     R"("}}})");
        if (*c.Error == '\0') {
            ASSERT_TRUE(a["ok"].get<bool>()) << a.dump();
            ASSERT_EQ(Rules.Count(), 1);
            // Alarm1 belongs to socket 1, which is index 0 in Sides; the other per-socket options
            // are numbered the same way.
            EXPECT_EQ(Rules.At(0)->Options.Sides[0].Alarm, std::stoi(c.Value));
            EXPECT_NE(Ini().find(std::string("Alarm1=") + c.Value + "\r\n"), std::string::npos) << Ini();
            // The status must list this key and no other, since options at their defaults are left
            // out.
            EXPECT_EQ(Ask(R"({"request":"status"})")["rules"][0]["options"], (Json{{"Alarm1", c.Value}}));
        } else {
            EXPECT_EQ(a["error"], "bad-rule") << a.dump();
            EXPECT_EQ(a["message"], c.Error) << a.dump();
            EXPECT_EQ(Rules.Count(), 0);
        }
    }
}

TEST_F(ServiceEngineTest, EachSocketsAlarmTravelsInTheStatusToAMirroringWindow) {
    // The rules are put straight into the registry, so no pair runs and nothing but the test sets
    // the alarm times.
    for (int i = 0; i < 2; ++i) {
        RuleData* rule = Rules.Add();
        rule->Port1 = 5001 + i;
        rule->Port2 = 6001 + i;
        rule->Options.Sides[1].Alarm = 15;
    }
    // Index 1 is socket 2. The value is when the alarm began, in seconds since 1970, and 0 means
    // there is none, so one of the four sockets is in alarm here.
    Rules.At(1)->AlarmSince[1] = 1797260000;
    const Json status = Ask(R"({"v":2,"request":"status"})");  // as a window asks for it
    ASSERT_TRUE(status["ok"].get<bool>()) << status.dump();
    EXPECT_EQ(status["rules"][0]["sides"][1]["alarm"], 0) << "no alarm";
    EXPECT_EQ(status["rules"][1]["sides"][0]["alarm"], 0);
    EXPECT_EQ(status["rules"][1]["sides"][1]["alarm"], 1797260000);

    // The registry is emptied and then rebuilt from the answer alone, so what is checked next must
    // have travelled in the status and cannot be left over from above.
    Rules.Clear();
    control::MirrorStatus(status);
    ASSERT_EQ(Rules.Count(), 2);
    EXPECT_EQ(Rules.At(1)->AlarmSince[1], 1797260000);
    // The other three sockets are checked in one sum, which is 0 when none of them was given the
    // alarm.
    EXPECT_EQ(Rules.At(1)->AlarmSince[0] + Rules.At(0)->AlarmSince[0] + Rules.At(0)->AlarmSince[1], 0);
    EXPECT_EQ(Rules.At(1)->Options.Sides[1].Alarm, 15);

    Json wrong = status;
    wrong["rules"][1]["sides"][1]["alarm"] = "soon";
    EXPECT_THROW(control::MirrorStatus(wrong), std::exception) << "a mistyped alarm is a bad answer";
}

TEST_F(ServiceEngineTest, AnAlarmSurvivesAReloadOfItsUnchangedRule) {
    // The alarm is measured with this clock, so minutes pass at once and to the exact second. It
    // is installed globally by address and has to be taken out again before this local object goes
    // away.
    FakeClock clock(1797260000.0);
    SetClock(&clock);
    std::vector<std::int32_t> p;
    for (int i = 0; i < 4; ++i) {
        // Listening on port 0 gets a free port from the system. The socket is closed right after
        // its number is read, which frees the port for the rule.
        const int fd = platform::ListenTcp(0, 1);
        p.push_back(platform::LocalPort(fd));
        platform::CloseSocket(fd);
    }
    // Rule 1 is written the same way on each call, with an alarm after one minute. The colour of
    // rule 2 is the one thing that varies, so a reload has one changed and one unchanged rule to
    // tell apart.
    auto ini = [&](const char* otherColor) {
        std::ofstream(Dir.Path.string() + "/App.ini", std::ios::binary)
            << "[Common]\r\nCount=2\r\n\r\n"
            << "[Rule0]\r\nPort1=" << p[0] << "\r\nPort2=" << p[1] << "\r\nHost1=\r\nHost2=\r\nColor=0\r\nAsHex=0\r\n"
            << "Alarm1=1\r\n\r\n"
            << "[Rule1]\r\nPort1=" << p[2] << "\r\nPort2=" << p[3] << "\r\nHost1=\r\nHost2=\r\nColor=" << otherColor
            << "\r\nAsHex=0\r\n\r\n";
    };
    // Moves time on one second per supervising pass and counts the alarm lines that appear. The
    // queue is emptied in each pass, so a line is counted once, and lines of other colours are
    // ignored.
    auto passes = [&](int seconds) {
        int lines = 0;
        for (int s = 0; s < seconds; ++s) {
            clock.Advance(1.0);
            SuperviseRules();
            std::vector<TLogLine> queued;
            {
                MAutoLock lock(ReLog.Lock);
                queued.swap(ReLog.Queue);
            }
            for (const TLogLine& l : queued) lines += l.Color == AlarmColor;
        }
        return lines;
    };
    ini("0");
    control::ReloadSettings();
    // The watch begins in the pass at second 1, and Alarm1=1 means 60 seconds of silence, so the
    // alarm comes at second 61, the last pass here. With 60 passes it would not have been raised
    // yet.
    ASSERT_EQ(passes(61), 1);  // the first pass begins the watch
    // The address is kept to show later that the reload left the same object in place, not an
    // equal copy.
    RuleData* alarmed = Rules.At(0);
    const std::int64_t since = alarmed->AlarmSince[0];
    ASSERT_NE(since, 0);

    const control::ReloadResult same = control::ReloadSettings();
    EXPECT_EQ(same.Kept, 2);
    ini("255");  // the other rule changes (its colour, in place), this one does not
    const control::ReloadResult other = control::ReloadSettings();
    EXPECT_EQ(other.Kept, 1);
    EXPECT_EQ(other.Changed, 1);
    EXPECT_EQ(other.Started, 0);
    // This is twice the alarm's minute. A rule built anew by the reload would begin its watch
    // again and raise a second alarm within these passes.
    EXPECT_EQ(passes(120), 0) << "not raised again";
    EXPECT_EQ(Rules.At(0), alarmed);
    EXPECT_EQ(Rules.At(0)->AlarmSince[0], since);
    EXPECT_EQ(Ask(R"({"request":"status"})")["rules"][0]["sides"][0]["alarm"], since);
    // The rules go first and the clock last, so that nothing can ask the test's clock once it is
    // out of use.
    Rules.Clear();
    SetClock(nullptr);
}

// A reload that changes a rule but not its sockets changes it in place: its pair, connections and counters
// go on, as after `set`; a changed socket rebuilds it. A table of changes over one relaying rule.
TEST_F(ServiceEngineTest, AReloadChangesARuleInPlaceUnlessItsSocketsChange) {
    // Two ports for the rule and a third for the move of socket 2 at the end.
    const std::vector<std::uint16_t> p = testsupport::QuietPorts(3);
    ASSERT_EQ(p.size(), 3u);
    // Both hosts are empty, so both sockets listen and the test connects to either end itself. The
    // caller supplies the rest of the section, which lets one row change presentation and options
    // without touching the sockets.
    auto ini = [&](std::uint16_t port2, const std::string& rest) {
        std::ofstream(Dir.Path.string() + "/App.ini", std::ios::binary)
            << "[Common]\r\nCount=1\r\n\r\n[Rule0]\r\nPort1=" << p[0] << "\r\nPort2=" << port2
            << "\r\nHost1=\r\nHost2=\r\n" << rest << "\r\n";
    };
    ini(p[1], "Color=0\r\nAsHex=0\r\n");
    control::ReloadSettings();
    // The rule read from the file gets a supervising pass before the clients connect to its ports.
    SuperviseRules();
    RuleData* rule = Rules.At(0);
    ASSERT_NE(rule, nullptr);
    loopback::Socket a = loopback::Socket::Connect(p[0]), b = loopback::Socket::Connect(p[1]);
    ASSERT_TRUE(a.SendAll("ping"));
    ASSERT_EQ(b.ReadText(4), "ping");
    // Kept for comparison by address alone: the same pointer after a reload means that the pair
    // was not replaced.
    const ProxySrv* pair = rule->Proxy.get();

    const struct {
        // The rows add up. Colour 255 stays once set, then hex is switched on, then the options
        // follow, so each reload meets a real difference from the rule as the previous row left
        // it.
        const char* Name;
        std::string Rest;
    } inPlace[] = {
        {"colour", "Color=255\r\nAsHex=0\r\n"},
        {"hex", "Color=255\r\nAsHex=1\r\n"},
        {"options", "Color=255\r\nAsHex=1\r\nKeepAlive1=30\r\nLog=errors\r\nName=pump\r\nAlarm2=5\r\n"},
    };
    for (const auto& c : inPlace) {
        SCOPED_TRACE(c.Name);
        ini(p[1], c.Rest);
        const control::ReloadResult r = control::ReloadSettings();
        EXPECT_EQ(r.Changed, 1);
        // One sum for the three other outcomes: a rule changed in place may not also be counted as
        // started, stopped or kept.
        EXPECT_EQ(r.Started + r.Stopped + r.Kept, 0);
        ASSERT_EQ(Rules.At(0), rule);
        EXPECT_EQ(rule->Proxy.get(), pair) << "the pair goes on";
        EXPECT_TRUE(a.SendAll("more") && b.ReadText(4) == "more") << "the connections go on";
        EXPECT_TRUE(b.SendAll("back") && a.ReadText(4) == "back");
    }
    EXPECT_EQ(rule->Color, 255u);
    EXPECT_TRUE(rule->AsHex);
    EXPECT_EQ(rule->Options.Name, MString(u"pump"));
    // Socket 1 received "ping" once and "more" in each of the three rows, 4 + 3 * 4 = 16 bytes.
    // The "back" texts enter at socket 2 and do not count here. A counter reset by any of the
    // reloads would give less.
    EXPECT_EQ(rule->RxBytes1.load(), 16u) << "the counters go on";

    ini(p[2], "Color=255\r\nAsHex=1\r\n");  // socket 2 moves: a new rule in its place
    const control::ReloadResult moved = control::ReloadSettings();
    EXPECT_EQ(moved.Changed, 0);
    // A move counts as one rule stopped and one started, not as a change, because Port2 is part of
    // what makes up the socket.
    EXPECT_EQ(moved.Started, 1);
    EXPECT_EQ(moved.Stopped, 1);
    EXPECT_EQ(Rules.At(0)->Port2, p[2]);
    Rules.Clear();
}

TEST_F(ServiceEngineTest, StatusGivesEveryRuleInTheFieldSetOfTheVersionAsked) {
    // Local time three hours ahead of UTC: the day numbers of the first version and the seconds of the
    // second must both come out of it right.
    FakeClock clock(1797260100.0, 3 * 3600);
    SetClock(&clock);
    // Chosen for what JSON must escape: a quote, a backslash, control characters, and text outside
    // ASCII. They are set directly in the registry because add refuses a host with control
    // characters inside it.
    const char* hosts[] = {"", "10.0.0.5", "a\"b\\c\x01\n\t", "контроллер.invalid"};
    // The values depend on i, so a field taken from the wrong rule is noticed. 4000000000 is too
    // large for a signed 32-bit number, and 2^40 too large for any 32-bit one, so a narrowed
    // counter would come out wrong.
    for (int i = 0; i < 4; ++i) {
        RuleData* rule = Rules.Add();
        rule->Port1 = 5000 + i;
        rule->Port2 = 6000 + i;
        rule->Host2 = MString::FromUtf8(hosts[i]);
        rule->AsHex = i % 2 == 1;
        rule->Color = static_cast<TColor>(i * 1000);
        rule->RxBytes1 = static_cast<std::uint32_t>(4000000000u + static_cast<unsigned>(i));
        rule->RxTotal1 = (std::uint64_t{1} << 40) + static_cast<std::uint64_t>(i);
        // A day number in local time, where the half is noon. Rule 0 keeps 0.0, which stands for
        // no activity so far.
        rule->LastActivity = i == 0 ? 0.0 : 46000.5;
        if (i == 1) rule->StampSent(1, 1797259000.5);
        // One text serves two purposes: for a connected side it is the peer, for a failing side
        // the last error. Rule 3 (i == 2) is the failing one, and the checks below expect its text
        // in lastError and its peer empty.
        rule->ReportSide(1, i == 2 ? SideState::Failing : SideState::Connected, MString(u"x\"y"), 1797261512);
        if (i == 1) rule->AlarmSince[0] = 1797260000;
        if (i >= 2) {
            rule->StampHeard(1, 1797261500.75);
            rule->StampSent(0, 1797261400.0);
        }
        if (i == 3) {
            std::string error;
            ASSERT_TRUE(SetOptionFromText(rule->Options, u"Allow1", "10.0.0.0/8, ::1", error)) << error;
            rule->Options.Sides[1].KeepAlive = 30;
            rule->Options.Name = u"насос \"3\"";
        }
        if (i == 2) rule->Options.Disabled = true;
    }
    // 25569 is the day number of 1970-01-01, so 20431 whole days remain, or 1765238400 seconds.
    // Adding 12 hours gives noon, and taking off the 3 hours by which local time is ahead gives
    // 1765270800 in UTC.
    const std::int64_t noon = (46000 - 25569) * 86400 + 12 * 3600 - 3 * 3600;  // 46000.5 in local time
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        // The id contains a quote, so it has to be escaped again when the answer is written.
        const std::string line = R"({"request":"status","id":"a\"b","v":)" + std::to_string(version) + "}";
        Json id;
        control::Request request = control::ParseRequest(line, id);
        const std::string written = Engine.HandleLine(request);
        Json status = control::ParseAnswer(written.substr(0, written.size() - 1), control::MaxLineBytes, version);
        EXPECT_EQ(status["v"], version);
        EXPECT_EQ(status["id"], "a\"b");
        EXPECT_EQ(status["now"], 1797260100);
        // HandleLine writes the answer as text and Handle gives it as a document. They must agree,
        // or a client would be told different things depending on the way its request is answered.
        EXPECT_EQ(status, Engine.Handle(request)) << "the document is the same text read back";
        ASSERT_EQ(status["rules"].size(), 4u);
        for (int i = 0; i < 4; ++i) {
            const Json& r = status["rules"][static_cast<std::size_t>(i)];
            svctest::ExpectRuleObject(r, version, "rules[" + std::to_string(i) + "]");
            EXPECT_EQ(r["rule"], i + 1);
            EXPECT_EQ(r["host2"], hosts[i]) << "texts come back as they were, escapes and all";
            EXPECT_EQ(r["rx1"], 4000000000u + static_cast<unsigned>(i));
            EXPECT_EQ(r["rxTotal1"], (std::uint64_t{1} << 40) + static_cast<std::uint64_t>(i)) << "64 bits, whole";
            // Rule 2 (i == 1) sent on socket 2 alone, at 1797259000.5, and the fraction is
            // dropped. Rules 3 and 4 sent on socket 1 at 1797261400. Their socket 2 heard data
            // later than that, but receiving does not count here.
            EXPECT_EQ(r["lastData"], i == 1 ? 1797259000 : i >= 2 ? 1797261400 : 0) << "the later of the sockets' sent";
            EXPECT_EQ(r["sides"][1]["peer"], i == 2 ? "" : "x\"y");
            EXPECT_EQ(r["sides"][1]["lastError"], i == 2 ? "x\"y" : "");
            EXPECT_EQ(r["sides"][0]["alarm"], i == 1 ? 1797260000 : 0) << "when the alarm began; 0: none";
            EXPECT_EQ(r["sides"][1]["heard"], i >= 2 ? 1797261500 : 0) << "whole seconds since 1970; 0: never";
            EXPECT_EQ(r["sides"][0]["sent"], i >= 2 ? 1797261400 : 0);
            EXPECT_EQ(r["sides"][1]["refused"], 0);
            // The versions give the same moment in different fields. Version 2 has lastActivity in
            // seconds with the text beside it; in version 1 lastActivity is the text and activity
            // is the day number.
            if (version >= 2) {
                EXPECT_EQ(r["lastActivity"], i == 0 ? 0 : noon);
                EXPECT_EQ(r["lastActivityText"], i == 0 ? "" : "09.12.2025 12:00:00");
            } else {
                EXPECT_EQ(r["lastActivity"], i == 0 ? "" : "09.12.2025 12:00:00");
                EXPECT_EQ(r["activity"], i == 0 ? 0.0 : 46000.5);
            }
        }
        EXPECT_EQ(status["rules"][3]["name"], "насос \"3\"");
        // Options come back as texts under their App.ini names, even where the rule holds a
        // number: the KeepAlive of 30 set above reads "30".
        EXPECT_EQ(status["rules"][3]["options"],
                  Json::parse(R"({"Allow1":"10.0.0.0/8, ::1","KeepAlive2":"30","Name":"насос \"3\""})"));
        EXPECT_EQ(status["rules"][0]["options"], Json::object());
        // show gives one rule in the same field set.
        const std::string showLine = R"({"request":"show","rule":4,"v":)" + std::to_string(version) + "}";
        const control::Request showRequest = control::ParseRequest(showLine, id);
        const std::string shown = Engine.HandleLine(showRequest);
        const Json show = control::ParseAnswer(shown.substr(0, shown.size() - 1), control::MaxLineBytes, version);
        svctest::ExpectRuleObject(show["rule"], version, "show.rule");
        // Rule numbers start at 1, so the rule shown as 4 is element 3 of the status.
        EXPECT_EQ(show["rule"], status["rules"][3]) << "show gives the rule as status does";
        EXPECT_EQ(show, Engine.Handle(showRequest));
    }
    SetClock(nullptr);
}

namespace {

// A rule put straight into the registry (add would replace a rule sharing a socket).
RuleData* Put(std::int32_t port1, std::int32_t port2, const char16_t* host2, const char16_t* name = u"") {
    // The registry owns the rule; the pointer returned is for setting further fields.
    RuleData* rule = Rules.Add();
    rule->Port1 = port1;
    rule->Port2 = port2;
    rule->Host2 = host2;
    rule->Options.Name = name;
    // A starting count other than zero lets later steps tell a counter that was kept (100) from
    // one that was reset (0).
    rule->RxBytes1 = 100;
    return rule;
}

}  // namespace

// One script of requests over three rules; each step says what it answers and what it leaves behind.
TEST_F(ServiceEngineTest, RulesAreNamedShownSetSwitchedAndDeletedByNumberNameOrSocket) {
    Put(5001, 502, u"10.0.0.5", u"pump 3");
    Put(6001, 6002, u"");
    Put(7001, 502, u"10.0.0.5");  // shares its socket 2 with rule 1
    struct Step {
        // One JSON line in protocol version 1 or as the parser takes it without "v"; Ask handles
        // it like any client's line.
        const char* Line;
        const char* Error;      // empty: ok
        const char* Answer;     // fields the answer must hold, as JSON; empty: none checked
        const char* Message;    // a part of the error's message; empty: none checked
        // Runs after the answer was checked and looks at the registry, where the answer alone
        // would not prove what happened. A null function means that there is nothing more to look
        // at.
        std::function<void()> Check;
    };
    // The order matters, since the rules keep the state of earlier steps. Rule 1 moves to port
    // 5011, so expecting Port1 5001 then fails. Its ConnectTimeout2 is what makes an empty Host2 a
    // refusal later on, because a listening socket cannot have that option. Insert a step only
    // after checking which values the following ones count on.
    const Step steps[] = {
        {R"({"request":"show","rule":1})", "", R"({"rule":{"rule":1,"name":"pump 3","port2":502}})", "", nullptr},
        {R"({"request":"show","rule":"pump 3"})", "", R"({"rule":{"rule":1}})", "", nullptr},
        {R"({"request":"show","socket":{"port":6002}})", "", R"({"rule":{"rule":2}})", "", nullptr},
        {R"({"request":"show","socket":[{"host":"","port":7001},{"host":"10.0.0.5","port":502}]})", "",
         R"({"rule":{"rule":3}})", "", nullptr},
        {R"({"request":"show","socket":{"host":"10.0.0.5","port":502}})", "ambiguous-rule", "", "(1, 3)", nullptr},
        {R"({"request":"show","rule":"pump 4"})", "no-such-rule", "", "named \"pump 4\"", nullptr},
        {R"({"request":"show","rule":9})", "no-such-rule", "", "", nullptr},
        {R"({"request":"show","rule":1,"socket":{"port":6002}})", "bad-request", "", "", nullptr},
        {R"({"request":"show","socket":{"host":5}})", "bad-request", "", "", nullptr},

        {R"({"request":"set","rule":"pump 3","set":{"KeepAlive1":"30","color":255,"hex":true}})", "",
         R"({"rule":1,"name":"pump 3","restarted":false,"unchanged":false})", "",
         [] {
             // The step gave KeepAlive1 as text and color and hex as JSON values under their
             // protocol names, and all three must arrive in the one rule.
             const RuleData* r = Rules.At(0);
             EXPECT_EQ(r->Options.Sides[0].KeepAlive, 30);
             EXPECT_EQ(r->Color, 255u);
             EXPECT_TRUE(r->AsHex);
             EXPECT_EQ(r->RxBytes1.load(), 100u) << "counters kept: the sockets stay";
         }},
        {R"({"request":"set","rule":1,"set":{"keepalive1":30}})", "", R"({"unchanged":true})", "", nullptr},
        {R"({"request":"set","rule":1,"set":{"options":{"ConnectTimeout2":"5","Alarm1":"10"},"Log":"errors"}})", "",
         R"({"unchanged":false})", "", nullptr},
        {R"({"request":"set","rule":1,"set":{"Port1":"0x1393"}})", "", R"({"restarted":true})", "",
         [] {
             // The port was given as "0x1393", which is 4096 + 768 + 144 + 3 = 5011.
             EXPECT_EQ(Rules.At(0)->Port1, 5011);
             EXPECT_EQ(Rules.At(0)->RxBytes1.load(), 0u) << "another socket: counters from zero";
         }},
        {R"({"request":"set","rule":1,"set":{"Keepalive":"30"}})", "bad-rule", "", "no key \"Keepalive\"", nullptr},
        {R"({"request":"set","rule":1,"set":{"ConnectTimeout1":"5"}})", "bad-rule", "",
         "ConnectTimeout1 does not apply to socket 1, which listens", nullptr},
        {R"({"request":"set","rule":1,"set":{"ReplaceClient2":"1"}})", "bad-rule", "", "ReplaceClient2", nullptr},
        {R"({"request":"set","rule":1,"set":{"Host2":""}})", "bad-rule", "",
         "ConnectTimeout2 does not apply to socket 2, which listens", nullptr},
        {R"({"request":"set","rule":1,"set":{"Port1":"0"}})", "bad-rule", "", "Port1: 0 is not a port (1..65535)", nullptr},
        {R"({"request":"set","rule":1,"set":{"Port2":65536}})", "bad-rule", "", "Port2: 65536", nullptr},
        {R"({"request":"set","rule":1,"set":{"Host2":"plc\r\n[Common]\r\nCount=0"}})", "bad-rule", "", "Host2", nullptr},
        {R"({"request":"set","rule":1,"set":{"Host2":"p\u001bc"}})", "bad-rule", "", "0x1B", nullptr},
        {R"({"request":"set","rule":1,"set":{"Host2":"p\u0000c"}})", "bad-rule", "", "0x00", nullptr},
        {R"({"request":"set","rule":1,"set":{"Name":"a\u001b[2Jb"}})", "bad-rule", "", "Name", nullptr},
        {R"({"request":"set","rule":1,"set":{}})", "bad-request", "", "", nullptr},
        {R"({"request":"set","rule":1,"set":{"Color":[1]}})", "bad-rule", "", "", nullptr},
        {R"({"request":"set","rule":1,"expect":{"Port1":"5001"},"set":{"Color":"1"}})", "rule-changed", "",
         "Port1 differs", [] { EXPECT_EQ(Rules.At(0)->Color, 255u) << "nothing was changed"; }},

        {R"({"request":"disable","rule":2})", "", R"({"rule":2,"unchanged":false})", "",
         [] { EXPECT_TRUE(Rules.At(1)->Options.Disabled); }},
        {R"({"request":"disable","rule":2})", "", R"({"unchanged":true})", "", nullptr},
        {R"({"request":"status"})", "", R"({"rules":[{},{"disabled":true,"options":{"Disabled":"1"}}]})", "", nullptr},
        {R"({"request":"enable","socket":{"port":6001}})", "", R"({"rule":2,"unchanged":false})", "",
         [] { EXPECT_FALSE(Rules.At(1)->Options.Disabled); }},

        {R"({"request":"clear","rule":"pump 3"})", "", R"({"cleared":1,"rule":1,"name":"pump 3"})", "",
         [] { EXPECT_EQ(Rules.At(2)->RxBytes1.load(), 100u) << "only the rule named"; }},
        {R"({"request":"delete","socket":{"host":"10.0.0.5","port":502}})", "ambiguous-rule", "", "", nullptr},
        {R"({"request":"delete","rule":3,"expect":{"port1":7001,"host2":"10.0.0.6"}})", "rule-changed", "",
         "nothing was deleted", [] { EXPECT_EQ(Rules.Count(), 3); }},
        {R"({"request":"delete","rule":3,"expect":{"Port1":"7001","Host2":"10.0.0.5","Color":"0","AsHex":"0","options":{"KeepAlive1":""}}})",
         "", R"({"rule":3})", "", [] { EXPECT_EQ(Rules.Count(), 2); }},
        {R"({"request":"delete","rule":"pump 3","expect":{"Nmae":"x"}})", "bad-rule", "", "Nmae", nullptr},
        {R"({"request":"delete","socket":{"host":"10.0.0.5","port":502}})", "", R"({"rule":1,"name":"pump 3"})", "",
         [] {
             // Rule 3 went two steps earlier and rule 1 now, so the former rule 2 is the one
             // remaining and stands first.
             ASSERT_EQ(Rules.Count(), 1);
             EXPECT_EQ(Rules.At(0)->Port1, 6001);
         }},
        {R"({"request":"clear","rule":"nobody"})", "no-such-rule", "", "", nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.Line);
        const Json a = Ask(step.Line);
        if (step.Error[0] == 0) {
            ASSERT_TRUE(a["ok"].get<bool>()) << a.dump();
        } else {
            ASSERT_FALSE(a["ok"].get<bool>()) << a.dump();
            EXPECT_EQ(a["error"], step.Error) << a.dump();
            EXPECT_NE(a["message"].get<std::string>().find(step.Message), std::string::npos) << a.dump();
        }
        if (step.Answer[0] != 0) {
            // Every field given must be in the answer with that value; objects and arrays are matched within.
            std::function<void(const Json&, const Json&, const std::string&)> holds = [&](const Json& want, const Json& got,
                                                                                        const std::string& at) {
                // Compares in one direction: what is wanted must be in the answer, while further
                // fields in the answer are allowed. It calls itself for nested values, with at
                // growing into a path such as ".rules[1].disabled" for the failure text. An ASSERT
                // in here leaves this call of the lambda and not the test.
                if (want.is_object()) {
                    for (const auto& [key, value] : want.items()) {
                        // The key is confirmed before got[key] is read: got is const, so a missing
                        // key could not be created there.
                        ASSERT_TRUE(got.is_object() && got.contains(key)) << at << "." << key << " in " << a.dump();
                        holds(value, got[key], at + "." + key);
                    }
                } else if (want.is_array()) {
                    // An array may be longer than the wanted one, and its elements are matched by
                    // position. In the status step an empty object stands for rule 1, which asks
                    // nothing of it, so that rule 2 can be checked.
                    ASSERT_TRUE(got.is_array() && got.size() >= want.size()) << at;
                    for (std::size_t i = 0; i < want.size(); ++i) holds(want[i], got[i], at + "[" + std::to_string(i) + "]");
                } else {
                    EXPECT_EQ(got, want) << at;
                }
            };
            holds(Json::parse(step.Answer), a, "");
        }
        if (step.Check) step.Check();
    }
    const std::string ini = Ini();
    EXPECT_NE(ini.find("Count=1\r\n"), std::string::npos) << ini;
    // The two searches agree when the key occurs once or not at all, so what this rules out is a
    // second one.
    EXPECT_EQ(ini.find("Disabled="), ini.rfind("Disabled=")) << "one old section may still say it";
}

// An add that finds its rule as it already is changes nothing and writes nothing; App.ini gets a key only for
// what differs from the default.
TEST_F(ServiceEngineTest, AnAddOfARuleAsItIsIsUnchangedAndSavesNothing) {
    const char* add = R"({"request":"add","rule":{"port1":5001,"port2":502,"host2":"10.0.0.5","hex":true,"name":"pump 3",)"
                      R"("options":{"KeepAlive2":"30"}}})";
    Json first = Ask(add);
    ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
    EXPECT_EQ(first["unchanged"], false);
    EXPECT_EQ(first["name"], "pump 3");
    // The complete file, byte for byte. The ports, hosts, Color and AsHex are written even when
    // they are empty or 0, while options appear only if set: KeepAlive2 and Name are here and the
    // others are not.
    EXPECT_EQ(Ini(), "[Common]\r\nCount=1\r\n\r\n[Rule0]\r\nPort1=5001\r\nPort2=502\r\nHost1=\r\nHost2=10.0.0.5\r\n"
                     "Color=0\r\nAsHex=1\r\nKeepAlive2=30\r\nName=pump 3\r\n\r\n");
    // Identifies the file on disk and not its content. A save of the same text would leave the
    // content equal, so comparing contents could not show that nothing was written.
    const auto inode = [&] {
        struct stat st {};
        ::stat((Dir.Path / "App.ini").c_str(), &st);
        return st.st_ino;
    };
    const auto before = inode();
    Json again = Ask(add);
    ASSERT_TRUE(again["ok"].get<bool>()) << again.dump();
    EXPECT_EQ(again["unchanged"], true);
    EXPECT_EQ(again["replaced"], false);
    EXPECT_EQ(again["restarted"], false);
    EXPECT_EQ(again["rule"], 1);
    EXPECT_EQ(inode(), before) << "nothing was saved: a save replaces the file";

    // Without --hex the rule takes the add's fields: a change of presentation, the pair keeps running.
    Json plain = Ask(R"({"request":"add","rule":{"port1":5001,"port2":502,"host2":"10.0.0.5","name":"pump 3","options":{"KeepAlive2":"30"}}})");
    // "replaced" says the rule took on new fields, and "restarted" whether its pair had to begin
    // again. Dropping hex is the first without the second.
    EXPECT_EQ(plain["replaced"], true);
    EXPECT_EQ(plain["restarted"], false);
    EXPECT_FALSE(Rules.At(0)->AsHex);
}

// Every door of the protocol refuses what a rule cannot hold: ports outside 1..65535, hosts with control
// characters, options that do not fit their socket's kind. Nothing is added then.
TEST_F(ServiceEngineTest, AddRefusesPortsHostsAndOptionsARuleCannotHold) {
    const struct {
        // The rows get the same treatment from the protocol as from ctl, but the ports are caught
        // under their JSON names "port1" and "port2", while hosts and options are reported under
        // their App.ini names.
        const char* Rule;
        const char* Part;  // of the message
    } cases[] = {
        {R"({"port1":0,"port2":5902})", "\"port1\" is not a valid port (1..65535)"},
        {R"({"port1":5901,"port2":65536})", "\"port2\" is not a valid port (1..65535)"},
        {R"({"port1":5901,"port2":502,"host2":"plc\r\n[Common]\r\nCount=0"})", "Host2: a host may hold no control character"},
        {R"({"port1":5901,"port2":502,"host2":"plc\n"})", ""},  // trimmed: accepted below
        {R"({"port1":5901,"port2":502,"host2":"p\u001b[31mc"})", "(it holds 0x1B)"},
        {R"({"port1":5901,"port2":502,"host2":"p\u0000c"})", "(it holds 0x00)"},
        {R"({"port1":5901,"port2":502,"host1":"a\u007fb"})", "Host1"},
        {R"({"port1":5901,"port2":502,"host2":"plc","options":{"ReplaceClient2":"1"}})", "ReplaceClient2 does not apply"},
        {R"({"port1":5901,"port2":502,"host2":"plc","options":{"ConnectTimeout1":"3"}})", "ConnectTimeout1 does not apply"},
        {R"({"port1":5901,"port2":502,"options":{"Name":"a\u001bb"}})", "Name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Rule);
        const Json a = Ask(std::string(R"({"request":"add","rule":)") + c.Rule + "}");
        // The one row that is accepted. It clears the registry again, since the later rows expect
        // a count of 0 after their refusal.
        if (c.Part[0] == 0) {
            EXPECT_TRUE(a["ok"].get<bool>()) << a.dump();
            EXPECT_EQ(Rules.At(0)->Host2.ToUtf8(), "plc") << "a line end around a host is trimmed, as the editor trims";
            Rules.Clear();
            continue;
        }
        EXPECT_EQ(a["error"], "bad-rule") << a.dump();
        EXPECT_NE(a.value("message", "").find(c.Part), std::string::npos) << a.dump();
        EXPECT_EQ(Rules.Count(), 0);
    }
    // Clearing the registry directly does not save, so the file still has the Count=1 of the
    // accepted row. A Count=0 under [Common] could come from the text hidden in the refused host.
    EXPECT_EQ(Ini().find("[Common]\r\nCount=0"), std::string::npos);
}

TEST_F(ServiceEngineTest, TheRequestTableNamesWhatChangesState) {
    // FindRequest gives a pointer to the entry for a name, or null for a name it does not hold, as
    // the last two checks show. For the names in these loops it is dereferenced without a test, so
    // they must be in the table.
    for (const char* name : {"add", "set", "enable", "disable", "delete"})
        EXPECT_TRUE(control::ServiceEngine::FindRequest(name)->ChangesState) << name;
    // Clear resets counters and reload reads the file, yet neither is marked as a change of state,
    // unlike the five requests that edit rules.
    for (const char* name : {"hello", "status", "show", "clear", "reload"})
        EXPECT_FALSE(control::ServiceEngine::FindRequest(name)->ChangesState) << name;
    EXPECT_EQ(control::ServiceEngine::FindRequest("journal"), nullptr) << "the server's own";
    EXPECT_EQ(control::ServiceEngine::FindRequest("launch"), nullptr);
}

// The answer is produced in pieces, and the registry is changed between the first piece and the
// rest. The stream must neither touch a rule that is gone nor give a number that no longer holds.
TEST_F(ServiceEngineTest, AStatusWrittenWhileTheRulesChangeHoldsOnlyRulesThatExistWithTheirPresentNumbers) {
    struct Case {
        const char* Name;
        std::function<void()> Change;  // between the answer's first rule and the rest
        // What is expected follows the rules as they stood when the answer began, each with its
        // position at the time it is written. After the reversal 5001 was already written as 1,
        // then 5002 is found at place 4 and 5005 at place 1, so two entries carry the number 1.
        // The rule added with port 5999 does not appear, because it came after the start.
        std::vector<std::pair<int, int>> Rules;  // (port1, rule) as the answer gives them
    } cases[] = {
        {"nothing changes", [] {}, {{5001, 1}, {5002, 2}, {5003, 3}, {5004, 4}, {5005, 5}}},
        {"rule 3 deleted, a rule added", [] {
             // Removes by index, so 2 is rule 3; the two rules after it move up to the numbers 3
             // and 4.
             Rules.RemoveAt(2);
             Rules.Add()->Port1 = 5999;
         }, {{5001, 1}, {5002, 2}, {5004, 3}, {5005, 4}}},
        {"rule 4 edited in place", [] { Rules.At(3)->Port1 = 5444; }, {{5001, 1}, {5002, 2}, {5003, 3}, {5444, 4}, {5005, 5}}},
        {"the order reversed, as a reload may", [] {
             // The first Exchange takes all rules out and leaves the registry empty; the second
             // puts the same objects back in reverse order. They keep their addresses, so a stream
             // that remembers a rule can still find it at its new place.
             std::vector<std::unique_ptr<RuleData>> all;
             Rules.Exchange(all);
             std::reverse(all.begin(), all.end());
             Rules.Exchange(all);
         }, {{5001, 1}, {5002, 4}, {5003, 3}, {5004, 2}, {5005, 1}}},
        {"every rule gone", [] { Rules.Clear(); }, {{5001, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Rules.Clear();
        for (int i = 1; i <= 5; ++i) {
            RuleData* rule = Rules.Add();
            rule->Port1 = 5000 + i;
            rule->Port2 = 6000 + i;
        }
        // The first rule is written before the change, as it stood then.
        Json id;
        std::unique_ptr<control::AnswerStream> stream = Engine.StreamAnswer(control::ParseRequest(R"({"v":2,"request":"status","id":3})", id));
        ASSERT_TRUE(stream);
        std::string out;
        // A limit of one byte makes a piece end as soon as it holds a rule. Next adds to out and
        // returns true while there is more to write.
        ASSERT_TRUE(stream->Next(out, 1)) << "a piece of one rule, and more to come";
        c.Change();
        // The body is empty because the pieces collect in out. The call that returns false has
        // completed the text, which is then parsed as a whole.
        while (stream->Next(out, 1)) {
        }
        ASSERT_EQ(out.find('\n'), out.size() - 1);
        Json answer = control::ParseAnswer(out.substr(0, out.size() - 1));
        EXPECT_EQ(answer["id"], 3);
        std::vector<std::pair<int, int>> got;
        for (const Json& r : answer["rules"]) got.emplace_back(r["port1"].get<int>(), r["rule"].get<int>());
        EXPECT_EQ(got, c.Rules);
    }
    // A null stream tells the caller to take the ordinary way for this request.
    EXPECT_TRUE(Engine.StreamAnswer(control::Request{"hello", nullptr, Json::object()}) == nullptr)
        << "short answers are not streamed";
}

TEST_F(ServiceEngineTest, HelloNamesTheServiceAndItsSettings) {
    Engine.Version = "9.9";
    Json h = Ask(R"({"v":1,"id":"h","request":"hello"})");
    EXPECT_EQ(h["service"], "pairlane");
    EXPECT_EQ(h["protocol"], 1) << "a client of the first version finds its own";
    EXPECT_EQ(h["protocols"], Json::parse("[1,2]"));
    EXPECT_EQ(Ask(R"({"v":2,"request":"hello"})")["protocol"], 2);
    EXPECT_EQ(h["version"], "9.9");
    EXPECT_EQ(h["settings"], Dir.Path.string() + "/App.ini");
}

// Writes a section in the form the service saves. Sections count from 0, while requests and
// journal lines count rules from 1, so index 0 is rule 1. The extra lines go before the blank line
// and therefore still belong to this section.
std::string RuleText(int index, int port1, int port2, const std::string& extra = "") {
    return "[Rule" + std::to_string(index) + "]\r\nPort1=" + std::to_string(port1) + "\r\nPort2=" +
           std::to_string(port2) + "\r\nHost1=\r\nHost2=\r\nColor=0\r\nAsHex=0\r\n" + extra + "\r\n";
}

std::string TwoRules() { return "[Common]\r\nCount=2\r\n\r\n" + RuleText(0, 7001, 7002) + RuleText(1, 7011, 7012); }

// A reload of a file it cannot read whole changes nothing, answers reload-failed with the reason and
// journals one red line; a reload that reads it journals its counts.
TEST_F(ServiceEngineTest, AReloadOfAFileThatCannotBeReadWholeChangesNothing) {
    WriteIni(TwoRules());
    // Makes the two rules whose survival is checked below. Reading the journal afterwards also
    // empties it, so the loop can expect exactly one line per failed reload.
    Json first = Ask(R"({"request":"reload"})");
    ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
    EXPECT_EQ(Journal(), std::vector<std::string>{"Настройки перечитаны: без изменений 0, запускается 2, остановлено 0"});
    // Addresses, not values: a failed reload that rebuilt equal rules would have cut their
    // connections and must not pass.
    const RuleData* before0 = Rules.At(0);
    const RuleData* before1 = Rules.At(1);
    const std::string path = Dir.Path.string() + "/App.ini";
    const struct {
        const char* Name;
        // The "cut short" row takes the good file up to and including the "Color=" of [Rule1]; the
        // 6 is the length of that key with its '='. The file then ends inside a line, as after an
        // interrupted write. In another row the last character of "2O" is the letter O, not a
        // zero.
        std::optional<std::string> File;  // nullopt: no file
        const char* Reason;               // in the answer, before "; nothing changed"
        const char* Line;                 // the red line's text between "Настройки не перечитаны: " and "; ничего не изменилось"
    } cases[] = {
        {"no file", std::nullopt, "there is no file ", "нет файла "},
        {"a letter in Count", "[Common]\r\nCount=2O\r\n\r\n" + RuleText(0, 7001, 7002),
         "Count=2O in [Common] is not a number, and there are rule sections",
         "Count=2O в разделе [Common] — не число, а разделы правил есть"},
        {"a comment after Count", "[Common]\r\nCount=2 ; two rules\r\n\r\n" + RuleText(0, 7001, 7002),
         "Count=2 ; two rules in [Common] is not a number, and there are rule sections",
         "Count=2 ; two rules в разделе [Common] — не число, а разделы правил есть"},
        {"cut short", TwoRules().substr(0, TwoRules().find("Color=", TwoRules().find("[Rule1]")) + 6), "the file ends inside [Rule1]: its last line 'Color=' has no line end",
         "файл обрывается в разделе [Rule1]: у последней строки «Color=» нет конца строки"},
        {"more rules than the limit", "[Common]\r\nCount=10001\r\n", "Count=10001 is above the limit of 10000 rules",
         "Count=10001 больше предела в 10000 правил"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Removed first, so the row without a file really meets none, whatever the row before has
        // written.
        std::filesystem::remove(path);
        if (c.File) WriteIni(*c.File);
        Json answer = Ask(R"({"id":3,"request":"reload"})");
        EXPECT_FALSE(answer["ok"].get<bool>());
        EXPECT_EQ(answer["error"], "reload-failed");
        EXPECT_EQ(answer["id"], 3);
        const std::string message = answer["message"];
        // Position 0 means that the message begins with the reason; the same test is used for the
        // journal line below.
        EXPECT_EQ(message.find(c.Reason), 0u) << message;
        // 17 is the length of "; nothing changed".
        EXPECT_EQ(message.substr(message.size() - 17), "; nothing changed") << message;
        const std::vector<std::string> lines = Journal();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].find(std::string("Настройки не перечитаны: ") + c.Line), 0u) << lines[0];
        ASSERT_EQ(Rules.Count(), 2) << "the rules run on";
        EXPECT_EQ(Rules.At(0), before0);
        EXPECT_EQ(Rules.At(1), before1);
        // A failed reload may not create the file either: where there was none, there must still
        // be none.
        EXPECT_EQ(std::filesystem::exists(path), c.File.has_value());
        if (c.File) {
            EXPECT_EQ(Ini(), *c.File) << "the file stays as it is";
        }
    }
    // A folder in the file's place cannot be read at all.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    Json folder = Ask(R"({"request":"reload"})");
    EXPECT_EQ(folder["error"], "reload-failed");
    EXPECT_NE(folder["message"].get<std::string>().find("Is a directory"), std::string::npos) << folder.dump();
    EXPECT_EQ(Journal().size(), 1u);
    // The folder has to go before the mended file can be written under the same name.
    std::filesystem::remove(path);

    // Mended, the file reloads; the rules that did not change keep running.
    WriteIni("[Common]\r\nCount=3\r\n\r\n" + RuleText(0, 7001, 7002) + RuleText(1, 7011, 7012) + RuleText(2, 7021, 7022));
    Json mended = Ask(R"({"request":"reload"})");
    ASSERT_TRUE(mended["ok"].get<bool>()) << mended.dump();
    // The comparison is with the rules still running, not with the last file that failed, so the
    // first two count as kept and rule 3 is the one started.
    EXPECT_EQ(mended["kept"], 2);
    EXPECT_EQ(mended["started"], 1);
    EXPECT_EQ(Journal(), std::vector<std::string>{"Настройки перечитаны: без изменений 2, запускается 1, остановлено 0"});
    EXPECT_EQ(Rules.At(0), before0);
}

// The start and a reload read the file through one reader: the same values that cannot be read, and the
// same rules that cannot run, give the same red lines.
TEST_F(ServiceEngineTest, StartAndReloadJournalTheSameBadValues) {
    // The start looks for its settings in the user's configuration folder, so the test redirects
    // that folder through the environment. The old value is saved because the variable belongs to
    // the whole process and later tests share it.
    const char* names[] = {"XDG_CONFIG_HOME"};
    std::optional<std::string> old;
    if (const char* v = std::getenv(names[0])) old = v;
    ::setenv(names[0], Dir.Path.string().c_str(), 1);
    const MString oldRoot = CommonAppDataRoot();
    // Points the shared folder at a path that this test does not create, which leaves the file
    // under XDG_CONFIG_HOME as the one to load.
    SetCommonAppDataRoot(MString::FromUtf8(Dir.Path.string() + "/no-shared-folder"));
    std::filesystem::create_directories(Dir.Path / "Pairlane");
    std::ofstream(Dir.Path / "Pairlane/App.ini", std::ios::binary)
        << "[Common]\r\nCount=2\r\n\r\n" + RuleText(0, 7001, 7002, "Bind1=somewhere.invalid\r\nKeepAlive2=abc\r\n") +
               RuleText(1, 0, 7012);
    Rules.Clear();
    LoadSettings();
    // The journal is emptied between the start and the reload, so the lines of one cannot be taken
    // for those of the other.
    const std::vector<std::string> atStart = Journal();
    Json answer = Ask(R"({"request":"reload"})");
    const std::vector<std::string> atReload = Journal();
    // Restored before the first ASSERT below, since a failing ASSERT leaves the test at once and
    // would leave the redirected folders to the tests after it.
    SetCommonAppDataRoot(oldRoot);
    if (old) {
        ::setenv(names[0], old->c_str(), 1);
    } else {
        ::unsetenv(names[0]);
    }

    ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    // Rule 1 has two values that cannot be read and falls back to the defaults for them. Rule 2
    // has a port that reads well but is out of range, so the line says that the rule does not run.
    const std::vector<std::string> bad = {
        "Правило 1: значение Bind1=somewhere.invalid не прочитано, взято значение по умолчанию",
        "Правило 1: значение KeepAlive2=abc не прочитано, взято значение по умолчанию",
        "Правило 2, сокет 1: порт 0 вне диапазона 1..65535, правило не работает",
    };
    EXPECT_EQ(atStart, bad);
    std::vector<std::string> expected = bad;
    // The reload adds its counts after the same lines. Both rules are unchanged, including the one
    // that cannot run, so neither is started or stopped.
    expected.push_back("Настройки перечитаны: без изменений 2, запускается 0, остановлено 0");
    EXPECT_EQ(atReload, expected);
}

// A change through the socket while App.ini changed on disk is refused and changes nothing, until a reload
// has read the file; counters may still be cleared (nothing is saved for them).
TEST_F(ServiceEngineTest, ChangesWhileTheFileChangedOnDiskAreRefusedUntilItIsReloaded) {
    // This add saves App.ini, so the service knows the file's state before the hand edit replaces
    // it.
    ASSERT_TRUE(Ask(R"({"request":"add","rule":{"port1":7001,"port2":7002}})")["ok"].get<bool>());
    const std::string handEdit = TwoRules() + "[Note]\r\nBy=hand\r\n\r\n";
    WriteIni(handEdit);
    // One request that would add a section and one that would remove one. Saving either would
    // overwrite the edit made by hand.
    for (const char* line : {R"({"request":"add","rule":{"port1":8001,"port2":8002}})", R"({"request":"delete","rule":1})"}) {
        SCOPED_TRACE(line);
        Json e = Ask(line);
        EXPECT_EQ(e["error"], "file-changed");
        EXPECT_EQ(e["message"], "App.ini changed on disk; reload it first");
        EXPECT_EQ(Rules.Count(), 1) << "nothing changed";
        EXPECT_EQ(Ini(), handEdit) << "nothing written";
    }
    EXPECT_TRUE(Ask(R"({"request":"clear"})")["ok"].get<bool>());
    ASSERT_TRUE(Ask(R"({"request":"reload"})")["ok"].get<bool>());
    EXPECT_EQ(Rules.Count(), 2);
    ASSERT_TRUE(Ask(R"({"request":"add","rule":{"port1":8001,"port2":8002}})")["ok"].get<bool>());
    // The section [Note] means nothing to the service, but it was read with the reload and must be
    // written back by the next save.
    EXPECT_NE(Ini().find("[Note]\r\nBy=hand\r\n"), std::string::npos) << "what it read is kept";
    // Two rules from the edited file and the one just added.
    EXPECT_NE(Ini().find("Count=3\r\n"), std::string::npos);

    // A file read in part refuses changes as well, naming the place.
    WriteIni("[Common]\r\nCount=x\r\n\r\n" + RuleText(0, 7001, 7002));
    ASSERT_EQ(Ask(R"({"request":"reload"})")["error"], "reload-failed");
    // The failed reload does not count as having read the file, so the refusal stays in force
    // until a reload succeeds.
    EXPECT_EQ(Ask(R"({"request":"add","rule":{"port1":9001,"port2":9002}})")["error"], "file-changed");
}

// Socket keys are host and port apart: rules whose joined texts would be equal are two rules.
TEST_F(ServiceEngineTest, AddKeepsRulesWhoseHostsAndPortsOnlyJoinAlike) {
    const struct {
        const char* First;
        const char* Second;
    } pairs[] = {
        {R"({"port1":5001,"port2":1502,"host2":"127.0.0.1"})", R"({"port1":5003,"port2":502,"host2":"127.0.0.11"})"},
        {R"({"port1":25020,"port2":5002,"host1":"127.0.0.1"})", R"({"port1":5020,"port2":5004,"host1":"127.0.0.12"})"},
        {R"({"port1":5005,"port2":502,"host2":"127.0.0.1"})", R"({"port1":5006,"port2":502,"host2":"::1"})"},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.Second);
        Rules.Clear();
        ASSERT_TRUE(Ask(std::string(R"({"request":"add","rule":)") + p.First + "}")["ok"].get<bool>());
        Json second = Ask(std::string(R"({"request":"add","rule":)") + p.Second + "}");
        ASSERT_TRUE(second["ok"].get<bool>()) << second.dump();
        EXPECT_FALSE(second["replaced"].get<bool>());
        EXPECT_EQ(second["rule"], 2);
        EXPECT_EQ(Rules.Count(), 2);
    }
}

TEST_F(ServiceEngineTest, AddPastTheRuleLimitIsRefused) {
    // Fills the registry directly up to the limit. Port1 runs from 0 to 9999 and Port2 from 20000
    // to 29999, so the rules share no socket and the ports 65001 and 65002 below are new to all of
    // them.
    for (std::int32_t i = 0; i < MaxStoredRules; ++i) {
        RuleData* rule = Rules.Add();
        rule->Port1 = i;  // none is started here
        rule->Port2 = 20000 + i;
    }
    Json refused = Ask(R"({"request":"add","rule":{"port1":65001,"port2":65002}})");
    EXPECT_EQ(refused["error"], "too-many-rules");
    EXPECT_EQ(refused["message"], "there are 10000 rules already, the most App.ini keeps; nothing was added");
    EXPECT_EQ(Rules.Count(), MaxStoredRules);
    // The rules were never saved by the loop, so the file would exist only if the refused add had
    // written it.
    EXPECT_EQ(Ini(), "") << "nothing saved";
    // Port 7 is the first socket of the rule at index 7. This add takes that rule's place and the
    // number of rules does not grow, so it is allowed even at the limit.
    Json replaced = Ask(R"({"request":"add","rule":{"port1":7,"port2":65002}})");
    ASSERT_TRUE(replaced["ok"].get<bool>()) << replaced.dump();
    EXPECT_TRUE(replaced["replaced"].get<bool>());
    EXPECT_EQ(Rules.Count(), MaxStoredRules);
}

}  // namespace
