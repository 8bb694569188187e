// The control requests over the rule registry, in this process: answers, errors and what reaches App.ini.
#include "ServiceEngine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ControlTestSupport.h"
#include "RuleIni.h"
#include "Rules.h"
#include "Settings.h"

using control::Json;

namespace {

// Puts request lines through a ServiceEngine in this process and checks the JSON answers, the rule
// registry and the bytes of App.ini. Ask carries a line through ParseRequest, HandleLine and
// ParseAnswer, and turns a RequestError into an error answer, so refusals and successes are
// checked alike. Rules, SettingsFolder and SettingsFile live outside the fixture, so SetUp and
// TearDown reset the rules and the settings file around each test. Tests add rules by request or
// straight into Rules, then compare both views.
class ServiceEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        Rules.Clear();
        // The trailing slash is needed because the file name is simply appended to the folder.
        SettingsFolder = MString::FromUtf8(Dir.Path.string() + "/");
        SettingsFile = std::make_unique<TMemIniFile>(SettingsFolder + u"App.ini");
    }
    // Runs before the fixture's members are destroyed, so the settings object goes while its
    // folder still exists.
    void TearDown() override {
        Rules.Clear();
        SettingsFile.reset();
    }
    // The id is declared outside the try because ParseRequest fills it by reference: when the
    // request is refused, the handler can still put it into the error answer.
    Json Ask(const std::string& line) {
        Json id;
        try {
            control::Request request = control::ParseRequest(line, id);
            std::string answer = Engine.HandleLine(request);
            // The first newline must also be the last character, so the answer is exactly one
            // line; the newline is cut off before parsing.
            EXPECT_EQ(answer.find('\n'), answer.size() - 1);
            return control::ParseAnswer(answer.substr(0, answer.size() - 1));
        } catch (const control::RequestError& e) {
            return control::ErrorAnswer(id, e.Code, e.what());
        }
    }
    // Reads the disk and not SettingsFile, so a change held only in memory would fail the checks.
    std::string Ini() const {
        std::ifstream in(Dir.Path.string() + "/App.ini", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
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

    // Requests number rules from 1 while At() counts from 0, so rule 2 is At(1). Clearing it
    // leaves the 20 in At(0); a clear without a number then reports both rules.
    Rules.At(1)->RxBytes1 = 10;
    Rules.At(0)->RxBytes2 = 20;
    EXPECT_EQ(Ask(R"({"request":"clear","rule":2})")["cleared"], 1);
    EXPECT_EQ(Rules.At(1)->RxBytes1.load(), 0u);
    EXPECT_EQ(Rules.At(0)->RxBytes2.load(), 20u) << "only the rule named";
    EXPECT_EQ(Ask(R"({"request":"clear"})")["cleared"], 2);
    EXPECT_EQ(Rules.At(0)->RxBytes2.load(), 0u);

    // With two rules present, 3, 0 and -1 are whole numbers naming nothing, hence no-such-rule; a
    // missing or textual number is bad-request.
    struct Bad {
        const char* Line;
        const char* Error;
    } bad[] = {
        {R"({"request":"delete","rule":3})", "no-such-rule"},
        {R"({"request":"delete","rule":0})", "no-such-rule"},
        {R"({"request":"delete"})", "bad-request"},
        {R"({"request":"delete","rule":"1"})", "bad-request"},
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

    // Deleting rule 1 moves the later rule up, so 6001 is now at index 0.
    ASSERT_TRUE(Ask(R"({"request":"delete","rule":1})")["ok"].get<bool>());
    ASSERT_EQ(Rules.Count(), 1);
    EXPECT_EQ(Rules.At(0)->Port1, 6001);
    EXPECT_NE(Ini().find("Count=1\r\n"), std::string::npos);
}

TEST_F(ServiceEngineTest, TheWrittenStatusSaysWhatTheDocumentSays) {
    const char* hosts[] = {"", "10.0.0.5", "a\"b\\c\x01\n\t", "контроллер.invalid"};
    for (int i = 0; i < 4; ++i) {
        RuleData* rule = Rules.Add();
        rule->Port1 = 5000 + i;
        rule->Port2 = 6000 + i;
        rule->Host2 = MString::FromUtf8(hosts[i]);
        rule->AsHex = i % 2 == 1;
        rule->Color = static_cast<TColor>(i * 1000);
        // Values above 2147483647 would turn negative if either form treated the counter as signed
        // 32-bit.
        rule->RxBytes1 = static_cast<std::uint32_t>(4000000000u + static_cast<unsigned>(i));
        rule->LastActivity = i == 0 ? 0.0 : 46000.5;
        rule->ReportSide(1, i == 2 ? SideState::Failing : SideState::Connected, MString(u"x\"y"), 1797261512);
        if (i == 3) {
            std::string error;
            ASSERT_TRUE(SetOptionFromText(rule->Options, u"Allow1", "10.0.0.0/8, ::1", error)) << error;
            rule->Options.Sides[1].KeepAlive = 30;
        }
    }
    for (const char* line : {R"({"request":"status"})", R"({"request":"status","id":"a\"b"})", R"({"request":"status","id":7})"}) {
        SCOPED_TRACE(line);
        Json id;
        control::Request request = control::ParseRequest(line, id);
        Json written = control::ParseAnswer(Engine.HandleLine(request));
        Json document = Engine.Handle(request);
        // The two answers are made at different moments, so their times may differ and are left
        // out of the comparison.
        written.erase("now");
        document.erase("now");
        EXPECT_EQ(written, document) << written.dump() << "\n" << document.dump();
    }
}

TEST_F(ServiceEngineTest, HelloNamesTheServiceAndItsSettings) {
    Engine.Version = "9.9";
    Json h = Ask(R"({"v":1,"id":"h","request":"hello"})");
    EXPECT_EQ(h["service"], "pairlane");
    EXPECT_EQ(h["protocol"], 1);
    EXPECT_EQ(h["version"], "9.9");
    EXPECT_EQ(h["settings"], Dir.Path.string() + "/App.ini");
}

}  // namespace
