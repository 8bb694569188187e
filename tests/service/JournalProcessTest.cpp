// The service's journal from the outside: every byte of a character-mode rule reaches `ctl journal` and
// standard output shown, never raw; each journaling level keeps its lines; under systemd the lines carry
// their priorities.
#include "ServiceProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "Formats.h"
#include "MString.h"
#include "VisibleText.h"

using control::Json;
using svctest::Client;
using svctest::Eventually;
using svctest::Ms;
using svctest::IniRule;
using svctest::IniText;
using svctest::Join;
using svctest::Joined;
using svctest::ServiceProcess;

namespace {

// The bytes a terminal would act on: C0 (but the line ends), DEL, and C1 as UTF-8 writes them.
std::string RawControls(const std::string& out) {
    std::string found;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto b = static_cast<unsigned char>(out[i]);
        if ((b < 0x20 && b != '\n') || b == 0x7F) found += "byte " + std::to_string(b) + " at " + std::to_string(i) + "; ";
        if (b == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(out[i + 1]) <= 0x9F)
            found += "C1 at " + std::to_string(i) + "; ";
    }
    return found;
}

// The text of the data lines "Srv p1->Srv p2: ..." in out, joined (a chunk may come in pieces).
std::string DataOf(const std::string& out, std::uint16_t from, std::uint16_t to) {
    const std::string head = "Srv " + std::to_string(from) + "->Srv " + std::to_string(to) + ": ";
    std::string data;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (auto at = line.find(head); at != std::string::npos) data += line.substr(at + head.size());
    return data;
}

TEST(ServiceJournal, EveryByteOfACharacterModeRuleIsShownAndNoneReachesTheTerminalRaw) {
    SKIP_IF_UNUSABLE();
    const std::vector<std::uint16_t> ports = svctest::FreePorts(4);
    ServiceProcess service;
    service.WriteIni(IniText({{ports[0], "", ports[1], "", ""}, {ports[2], "", ports[3], "", "Text=utf8\r\n"}}));
    ASSERT_TRUE(service.Start()) << service.Errors();
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);

    // Each byte as a terminal gets it: in Windows-1251 its character, picture or escape (0x98, unassigned,
    // stands for the C1 control U+0098); in UTF-8 the same below 0x80, and above every byte alone is no UTF-8.
    std::u16string cp1251, utf8;
    for (int b = 0; b < 256; ++b) {
        AppendVisible(cp1251, AnsiCharOf(static_cast<std::uint8_t>(b)));
        if (b < 0x80) AppendVisible(utf8, static_cast<char32_t>(b));
        else AppendByteEscape(utf8, static_cast<unsigned char>(b));
    }
    const struct {
        const char* Name;
        std::uint16_t Port1, Port2;
        std::u16string Shown;
    } cases[] = {{"Windows-1251", ports[0], ports[1], cp1251}, {"UTF-8", ports[2], ports[3], utf8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Joined j;
        ASSERT_TRUE(Join(j, c.Port1, c.Port2, "x", false));
        ASSERT_TRUE(j.A.Send(all));
        EXPECT_EQ(j.B.Bytes(all.size(), Ms(5000)), all) << "the relay changes no byte";
        const std::string want = "x" + Utf16ToUtf8(c.Shown);
        std::string journal;
        EXPECT_TRUE(Eventually([&] {
            journal = service.Ctl({"journal", "-n", "1000"}).Out;
            return DataOf(journal, c.Port1, c.Port2) == want;
        }, Ms(10000))) << DataOf(journal, c.Port1, c.Port2);
        EXPECT_EQ(RawControls(journal), "") << "ctl journal";
        std::string out;
        EXPECT_TRUE(Eventually([&] {
            out = service.Output();
            return DataOf(out, c.Port1, c.Port2) == want;
        }, Ms(10000))) << DataOf(out, c.Port1, c.Port2);
        EXPECT_EQ(RawControls(out), "") << "standard output";
    }
}

// Which lines a rule journals at each level, seen by their rule and kind in `ctl journal --json`; the
// service's own limit on standard output; and the priorities journald reads when it holds the stream.
TEST(ServiceJournal, EachLevelKeepsItsLinesAndUnderSystemdTheyCarryTheirPriority) {
    SKIP_IF_UNUSABLE();
    const bool journaldHere = ::access("/run/systemd/journal/socket", F_OK) == 0;
    const std::vector<std::uint16_t> ports = svctest::FreePorts(10);
    const std::uint16_t refused = ports[9];  // nobody listens there
    const char* levels[] = {"chunks", "connections", "errors"};
    std::vector<IniRule> rules;
    for (int i = 0; i < 3; ++i) {
        const std::string option = i == 0 ? std::string() : std::string("Log=") + levels[i] + "\r\n";
        rules.push_back({ports[static_cast<std::size_t>(3 * i)], "", ports[static_cast<std::size_t>(3 * i + 1)], "", option});  // relays
        rules.push_back({ports[static_cast<std::size_t>(3 * i + 2)], "", refused, "127.0.0.1", option});                      // fails
    }
    ServiceProcess service;
    service.WriteIni(IniText(rules));
    // The stream systemd would hand over: the file the service's standard output is.
    { std::ofstream(service.Folder / "out.txt"); }
    struct stat st {};
    ASSERT_EQ(::stat((service.Folder / "out.txt").c_str(), &st), 0);
    service.Env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    ASSERT_TRUE(service.Start({"--journal", "connections"})) << service.Errors();

    for (int i = 0; i < 3; ++i) {
        Joined j;
        ASSERT_TRUE(Join(j, rules[static_cast<std::size_t>(2 * i)].Port1, rules[static_cast<std::size_t>(2 * i)].Port2, "x", false));
    }
    // rule number -> kinds of its lines
    std::map<int, std::set<std::string>> kinds;
    auto look = [&] {
        kinds.clear();
        const auto run = service.Ctl({"--json", "journal", "-n", "1000"});
        const Json answer = control::ParseAnswer(run.Out.substr(0, run.Out.find('\n')));
        if (!answer.is_object() || !answer.contains("lines")) return false;
        for (const Json& line : answer["lines"])
            if (line.contains("rule")) kinds[line["rule"].get<int>()].insert(line["kind"].get<std::string>());
        return kinds[1].count("chunk") && kinds[2].count("error") && kinds[4].count("error") && kinds[6].count("error") &&
               kinds[3].count("connection");
    };
    ASSERT_TRUE(Eventually(look, Ms(10000)));
    const std::map<int, std::set<std::string>> expected{
        {1, {"connection", "chunk"}}, {2, {"connection", "error"}},  // chunks: everything
        {3, {"connection"}},          {4, {"connection", "error"}},  // connections: no chunks
        {6, {"error"}},                                              // errors: rule 5 says nothing at all
    };
    EXPECT_EQ(kinds.count(5), 0u) << "rule 5 relays without fault and keeps errors only";
    EXPECT_EQ(kinds, expected);

    // Standard output is limited as a whole: no chunk of rule 1 there, and every line after its priority.
    if (journaldHere) GTEST_SKIP() << "journald runs here: the lines went to its socket, not to the stream";
    std::string out;
    ASSERT_TRUE(Eventually([&] {
        out = service.Output();
        return out.find("Exception") != std::string::npos;
    }, Ms(5000)));
    EXPECT_EQ(DataOf(out, rules[0].Port1, rules[0].Port2), "") << out;
    std::istringstream lines(out);
    int errors = 0, infos = 0;
    for (std::string line; std::getline(lines, line);) {
        SCOPED_TRACE(line);
        const bool failure = line.find("Exception") != std::string::npos;
        EXPECT_EQ(line.rfind(failure ? "<3>" : "<6>", 0), 0u);
        (failure ? errors : infos)++;
    }
    EXPECT_GE(errors, 3);
    EXPECT_GE(infos, 1);
    EXPECT_EQ(service.Terminate(Ms(5000)), 0);

    // On a pipe or a file not named by JOURNAL_STREAM: plain lines, as before.
    ServiceProcess plain;
    plain.WriteIni(IniText({rules[1]}));
    plain.Env.push_back("JOURNAL_STREAM=1:1");
    ASSERT_TRUE(plain.Start()) << plain.Errors();
    ASSERT_TRUE(Eventually([&] { return plain.Output().find("Exception") != std::string::npos; }, Ms(5000)));
    EXPECT_EQ(plain.Output().find('<'), std::string::npos) << plain.Output();
}

}  // namespace
