// App.ini against the service and the window as child processes: hand edits, a file replaced or removed,
// a mistyped Count, a file cut short, through start, reload and stop; and hand edits racing changes.
#include "ServiceProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "Files.h"
#include "TMemIniFile.h"

using control::Json;
using svctest::Eventually;
using svctest::Ms;
using svctest::ServiceProcess;

namespace fs = std::filesystem;

namespace {

std::string RuleText(std::size_t index, int port1, int port2) {
    return "[Rule" + std::to_string(index) + "]\r\nPort1=" + std::to_string(port1) + "\r\nPort2=" + std::to_string(port2) +
           "\r\nHost1=\r\nHost2=\r\nColor=0\r\nAsHex=0\r\n\r\n";
}

std::string Ini(const std::string& count, const std::vector<std::pair<int, int>>& rules) {
    std::string text = "[Common]\r\nCount=" + count + "\r\n\r\n";
    for (std::size_t i = 0; i < rules.size(); ++i) text += RuleText(i, rules[i].first, rules[i].second);
    return text;
}

enum class Runner { Service, Window };

/// The rules and texts of one case, made from the ports it was given.
struct Files {
    std::string One;          // one rule, as the program writes it
    std::string Two;          // the same rule and a second one
    std::string CountTypo;    // Two with "Count=2O"
    std::string CountComment; // Two with "Count=2 ; two rules"
    std::string Cut;          // Two cut short inside its second rule
    std::string AddPort1, AddPort2;
};

Files MakeFiles(const std::vector<std::uint16_t>& p) {
    Files f;
    const std::vector<std::pair<int, int>> one{{p[0], p[1]}}, two{{p[0], p[1]}, {p[2], p[3]}};
    f.One = Ini("1", one);
    f.Two = Ini("2", two);
    f.CountTypo = Ini("2O", two);
    f.CountComment = Ini("2 ; two rules", two);
    f.Cut = f.Two.substr(0, f.Two.find("Port2=", f.Two.find("[Rule1]")) + 8);
    f.AddPort1 = std::to_string(p[4]);
    f.AddPort2 = std::to_string(p[5]);
    return f;
}

// What is done to App.ini while the program runs.
void InPlace(const ServiceProcess& s, const std::string& text) { s.WriteIni(text); }
void ByRename(const ServiceProcess& s, const std::string& text) {
    testsupport::WriteWholeFile(s.IniPath() + ".new", text);
    fs::rename(s.IniPath() + ".new", s.IniPath());
}

/// What each runner does at its end.
struct AtStop {
    int Status;                        // exit status after SIGTERM
    std::function<std::optional<std::string>(const Files&)> File;  // App.ini after it; nullopt: none
    bool Beside;                       // App.ini.unsaved-* written beside it, with the rules the program held
    const char* Says;                  // on standard error; null: nothing checked
};

struct SettingsCase {
    const char* Name;
    bool WindowToo;  // the window has no SIGHUP
    std::function<std::string(const Files&)> AtStart;
    std::function<void(const ServiceProcess&, const Files&)> Meanwhile;  // may be empty
    std::vector<std::string> Command;  // ctl's arguments ("ADD" for an add of a new rule), {"SIGHUP"}, or none
    int CtlStatus;
    const char* CtlSays;      // in ctl's output or errors
    const char* JournalSays;  // once in the journal after the command; null: nothing checked
    std::size_t Rules;        // rules in force after the command
    AtStop Service, Window;
};

const char* const HandEditedAway = "Настройки не сохранены: App.ini изменён на диске после последнего чтения или записи и "
                                   "оставлен как есть; правила окна записаны в ";

std::optional<std::string> Missing(const Files&) { return std::nullopt; }

const SettingsCase Cases[] = {
    {"hand edit, then stop", true, [](const Files& f) { return f.One; },
     [](const ServiceProcess& s, const Files& f) { InPlace(s, f.Two); }, {}, 0, nullptr, nullptr, 1,
     {0, [](const Files& f) { return f.Two; }, false, nullptr},
     {1, [](const Files& f) { return f.Two; }, true, HandEditedAway}},
    {"file replaced by a rename, then stop", true, [](const Files& f) { return f.One; },
     [](const ServiceProcess& s, const Files& f) { ByRename(s, f.Two); }, {}, 0, nullptr, nullptr, 1,
     {0, [](const Files& f) { return f.Two; }, false, nullptr},
     {1, [](const Files& f) { return f.Two; }, true, HandEditedAway}},
    {"hand edit, then add", true, [](const Files& f) { return f.One; },
     [](const ServiceProcess& s, const Files& f) { InPlace(s, f.Two); }, {"ADD"}, 1,
     "pairlane: file-changed: App.ini changed on disk; reload it first\n", nullptr, 1,
     {0, [](const Files& f) { return f.Two; }, false, nullptr},
     {1, [](const Files& f) { return f.Two; }, true, HandEditedAway}},
    {"hand edit, then reload", true, [](const Files& f) { return f.One; },
     [](const ServiceProcess& s, const Files& f) { InPlace(s, f.Two); }, {"reload"}, 0,
     "Reloaded: 1 kept, 1 started, 0 stopped.\n", "Настройки перечитаны: без изменений 1, запускается 1, остановлено 0", 2,
     {0, [](const Files& f) { return f.Two; }, false, nullptr},
     {0, [](const Files& f) { return f.Two; }, false, nullptr}},
    {"hand edit, then SIGHUP", false, [](const Files& f) { return f.One; },
     [](const ServiceProcess& s, const Files& f) { ByRename(s, f.Two); }, {"SIGHUP"}, 0, nullptr,
     "Настройки перечитаны: без изменений 1, запускается 1, остановлено 0", 2,
     {0, [](const Files& f) { return f.Two; }, false, nullptr}, {}},
    {"a letter in Count at the start", true, [](const Files& f) { return f.CountTypo; }, {}, {"ADD"}, 1,
     "pairlane: file-unreadable: App.ini could not be read to its end (Count=2O in [Common] is not a number, and there "
     "are rule sections); fix it and reload first\n",
     "App.ini прочитан не полностью: Count=2O в разделе [Common] — не число, а разделы правил есть; загружено правил: 0; "
     "файл не будет перезаписан, пока его не исправят и не перечитают",
     0, {0, [](const Files& f) { return f.CountTypo; }, false, nullptr},
     {0, [](const Files& f) { return f.CountTypo; }, false, "pairlane: App.ini не перезаписан: он прочитан не полностью"}},
    {"a comment after Count, then reload", true, [](const Files& f) { return f.Two; },
     [](const ServiceProcess& s, const Files& f) { InPlace(s, f.CountComment); }, {"reload"}, 1,
     "pairlane: reload-failed: Count=2 ; two rules in [Common] is not a number, and there are rule sections; nothing "
     "changed\n",
     "Настройки не перечитаны: Count=2 ; two rules в разделе [Common] — не число, а разделы правил есть; ничего не "
     "изменилось",
     2, {0, [](const Files& f) { return f.CountComment; }, false, nullptr},
     {1, [](const Files& f) { return f.CountComment; }, true, HandEditedAway}},
    {"a letter in Count, then SIGHUP", false, [](const Files& f) { return f.Two; },
     [](const ServiceProcess& s, const Files& f) { ByRename(s, f.CountTypo); }, {"SIGHUP"}, 0, nullptr,
     "Настройки не перечитаны: Count=2O в разделе [Common] — не число, а разделы правил есть; ничего не изменилось", 2,
     {0, [](const Files& f) { return f.CountTypo; }, false, nullptr}, {}},
    {"the file removed, then reload", true, [](const Files& f) { return f.Two; },
     [](const ServiceProcess& s, const Files&) { fs::remove(s.IniPath()); }, {"reload"}, 1,
     "pairlane: reload-failed: there is no file ", "Настройки не перечитаны: нет файла ", 2,
     {0, Missing, false, nullptr}, {1, Missing, true, HandEditedAway}},
    {"cut short at the start", true, [](const Files& f) { return f.Cut; }, {}, {"ADD"}, 1,
     "pairlane: file-unreadable: App.ini could not be read to its end (the file ends inside [Rule1]: its last line "
     "'Port2=",
     "App.ini прочитан не полностью: файл обрывается в разделе [Rule1]: у последней строки «Port2=", 1,
     {0, [](const Files& f) { return f.Cut; }, false, nullptr},
     {0, [](const Files& f) { return f.Cut; }, false, "pairlane: App.ini не перезаписан: он прочитан не полностью"}},
    {"cut short, then reload", true, [](const Files& f) { return f.Two; },
     [](const ServiceProcess& s, const Files& f) { InPlace(s, f.Cut); }, {"reload"}, 1,
     "pairlane: reload-failed: the file ends inside [Rule1]: its last line 'Port2=",
     "Настройки не перечитаны: файл обрывается в разделе [Rule1]", 2,
     {0, [](const Files& f) { return f.Cut; }, false, nullptr},
     {1, [](const Files& f) { return f.Cut; }, true, HandEditedAway}},
};

std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::vector<fs::path> Beside(const ServiceProcess& s) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(fs::path(s.IniPath()).parent_path()))
        if (entry.path().filename().string().rfind("App.ini.unsaved-", 0) == 0) found.push_back(entry.path());
    return found;
}

class SettingsFileCase : public ::testing::TestWithParam<std::tuple<int, Runner>> {};

// Every case with the service, and those that apply to it with the window.
std::vector<std::tuple<int, Runner>> CaseRuns() {
    std::vector<std::tuple<int, Runner>> runs;
    for (int i = 0; i < static_cast<int>(std::size(Cases)); ++i) {
        runs.emplace_back(i, Runner::Service);
        if (Cases[i].WindowToo) runs.emplace_back(i, Runner::Window);
    }
    return runs;
}

TEST_P(SettingsFileCase, StartCommandAndStop) {
    const SettingsCase& c = Cases[std::get<0>(GetParam())];
    const Runner runner = std::get<1>(GetParam());
    const std::string why = runner == Runner::Service ? ServiceProcess::Unusable() : ServiceProcess::WindowUnusable();
    if (!why.empty()) GTEST_SKIP() << why;
    const AtStop& stop = runner == Runner::Service ? c.Service : c.Window;

    ServiceProcess program;
    const Files files = MakeFiles(svctest::FreePorts(6));
    program.WriteIni(c.AtStart(files));
    ASSERT_TRUE(runner == Runner::Service ? program.Start() : program.StartWindow()) << program.Errors();
    // The rules of the start run before anything else happens.
    ASSERT_TRUE(Eventually([&] {
        const Json s = program.Request({{"request", "status"}});
        if (!s.is_object()) return false;
        for (const Json& r : s["rules"])
            if (!r["running"].get<bool>()) return false;
        return true;
    }, Ms(5000)));
    if (c.Meanwhile) c.Meanwhile(program, files);

    if (!c.Command.empty()) {
        if (c.Command[0] == "SIGHUP") {
            program.Signal(SIGHUP);
        } else {
            std::vector<std::string> args = c.Command;
            if (args[0] == "ADD") args = {"add", files.AddPort1, files.AddPort2};
            const svctest::Run run = program.Ctl(args);
            EXPECT_EQ(run.Status, c.CtlStatus) << run.Out << run.Err;
            EXPECT_NE((run.Out + run.Err).find(c.CtlSays), std::string::npos) << run.Out << run.Err;
        }
    }
    if (c.JournalSays) {
        std::string journal;
        EXPECT_TRUE(Eventually([&] {
            journal = program.Ctl({"journal", "-n", "1000"}).Out;
            return journal.find(c.JournalSays) != std::string::npos;
        }, Ms(5000))) << journal;
        EXPECT_EQ(Occurrences(journal, c.JournalSays), 1u) << journal;
    }
    Json status;
    EXPECT_TRUE(Eventually([&] {
        status = program.Request({{"request", "status"}});
        return status.is_object() && status["rules"].size() == c.Rules;
    }, Ms(5000))) << status.dump();

    EXPECT_EQ(program.Terminate(Ms(10000)), stop.Status) << program.Errors();
    const std::optional<std::string> expected = stop.File(files);
    EXPECT_EQ(fs::exists(program.IniPath()), expected.has_value());
    if (expected) {
        EXPECT_EQ(program.ReadIni(), *expected) << "App.ini after the stop";
    }
    const std::vector<fs::path> beside = Beside(program);
    ASSERT_EQ(beside.size(), stop.Beside ? 1u : 0u);
    if (stop.Beside) {
        // The rules the window held, as it would have saved them.
        TMemIniFile unsaved(MString::FromUtf8(beside[0].string()));
        EXPECT_EQ(unsaved.ReadInteger(u"Common", u"Count", -1), static_cast<std::int32_t>(c.Rules));
        EXPECT_NE(program.Errors().find(beside[0].string()), std::string::npos) << "the line names the file";
    }
    if (stop.Says) {
        EXPECT_NE(program.Errors().find(stop.Says), std::string::npos) << program.Errors();
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingsFileCase,
                         ::testing::ValuesIn(CaseRuns()),
                         [](const auto& test) {
                             std::string name = std::get<1>(test.param) == Runner::Service ? "Service_" : "Window_";
                             for (const char* p = Cases[std::get<0>(test.param)].Name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// The operator renames and writes new versions of App.ini and has each reloaded, while changes arrive
// through the socket as fast as they are answered. Before each version the operator looks for his last
// one (or a save of the service made after it had read it): a save over a version the service never
// read would stay there. Every change is answered ok or file-changed, and App.ini is never half written.
TEST(SettingsRace, HandEditsRacingChangesAreNeverWrittenOverNorMerged) {
    std::string why = ServiceProcess::Unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    ServiceProcess service;
    auto version = [](int k) {
        return "[Common]\r\nCount=0\r\n\r\n[Operator]\r\nVersion=" + std::to_string(k) + "\r\nPad=" +
               std::string(static_cast<std::size_t>(k % 5) * 300, 'o') + "\r\n\r\n";
    };
    service.WriteIni(version(0));
    ASSERT_TRUE(service.Start()) << service.Errors();
    const int versions = svctest::TimeSlack > 1.0 ? 40 : 100;
    std::atomic<bool> done{false};
    std::atomic<int> ok{0}, changed{0}, other{0};
    std::string otherAnswer;
    std::thread changes([&] {
        svctest::Client c = svctest::Client::Unix(service.Socket);
        // A disabled rule, so that no port is taken; each add changes its colour, so that each is a change.
        for (int i = 0; !done && i < 100000; ++i) {
            const Json rule{{"port1", 1}, {"port2", 2}, {"color", i % 2}, {"options", {{"Disabled", "1"}}}};
            if (!c.Send(control::ToLine(Json{{"v", control::ProtocolVersion}, {"request", "add"}, {"rule", rule}}))) break;
            const Json answer = control::ParseAnswer(c.Line(Ms(10000)));
            if (answer.value("ok", false)) ++ok;
            else if (answer.value("error", "") == "file-changed") ++changed;
            else if (++other == 1) otherAnswer = answer.dump();
        }
    });
    std::mt19937 random(11);
    int lost = -1;
    for (int k = 1; k <= versions && lost < 0; ++k) {
        // The service's own save may stand for a moment while it checks what it exchanged.
        const bool found = Eventually([&] {
            TMemIniFile now(u"", service.ReadIni());
            return now.ReadInteger(u"Operator", u"Version", -1) == k - 1;
        }, Ms(2000));
        if (!found) lost = k - 1;  // the version the operator wrote last is gone
        if (k % 3 == 0) InPlace(service, version(k));
        else ByRename(service, version(k));
        const Json reload = service.Request({{"request", "reload"}}, Ms(10000));
        EXPECT_TRUE(reload.value("ok", false)) << reload.dump();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    done = true;
    changes.join();
    EXPECT_EQ(lost, -1) << "the operator's version " << lost << " was written over by a save that had not read it";
    EXPECT_EQ(other, 0) << otherAnswer;
    EXPECT_GT(ok, 0);
    EXPECT_GT(changed, 0) << "no change met a hand edit";
    ASSERT_EQ(service.Terminate(Ms(10000)), 0);
    TMemIniFile last(u"", service.ReadIni());
    EXPECT_EQ(last.ReadInteger(u"Operator", u"Version", -1), versions);
    EXPECT_EQ(service.ReadIni().substr(service.ReadIni().size() - 4), "\r\n\r\n") << "whole";
    std::printf("[ figures ] %d hand edits, each reloaded: %d changes saved, %d refused as file-changed\n", versions,
                ok.load(), changed.load());
}

}  // namespace
