// The sockets' alarms under a fake clock: raised at their time and not before, kept through rebuilds,
// ended by the far end's data or by switching the time off, each start and end told to the command.
#include "Alarms.h"

#include <sys/stat.h>

#include <string>

#include "Clock.h"
#include "Files.h"
#include "Proxysrvunit.h"
#include "RulesTestSupport.h"

using namespace rulestest;

namespace {

constexpr std::chrono::seconds Patience{60};

class AlarmTest : public FreshRules {
protected:
    void SetUp() override {
        SetClock(&Clock);
        FreshRules::SetUp();
    }
    void TearDown() override {
        StopAlarmCommands();
        SetAlarmCommandLimit(AlarmCommandLimitMs);
        SetAlarmCommand(MString());
        FreshRules::TearDown();
        SetClock(nullptr);
    }

    // A listen-listen rule on free ports with an alarm time on socket 1.
    RuleData* AlarmedRule(std::int32_t minutes) {
        RuleData* r = AddRule(FreePort(), FreePort());
        r->Options.Sides[0].Alarm = minutes;
        return r;
    }

    // Passes once a second of the fake clock for seconds seconds; returns the alarm lines they journalled
    // and keeps the others in Rest.
    std::vector<JournalLine> PassFor(int seconds) {
        std::vector<JournalLine> lines;
        for (int s = 0; s < seconds; ++s) {
            Clock.Advance(1.0);
            SuperviseRules();
            for (JournalLine& l : TakeJournal())
                (l.Color == AlarmColor || l.Color == AlarmEndColor ? lines : Rest).push_back(std::move(l));
        }
        return lines;
    }
    std::vector<JournalLine> Rest;

    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = Folder / name;
        testsupport::WriteWholeFile(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    FakeClock Clock{1486458303.0, 3 * 3600};
    testsupport::TempFolder Folder{"pairlane-alarm"};
};

}  // namespace

TEST(AlarmTexts, DurationsAndSocketNames) {
    const struct {
        std::int64_t Seconds;
        const char* Text;
    } durations[] = {{0, "0 с"}, {59, "59 с"}, {60, "1 мин"}, {1023, "17 мин 3 с"}, {3600, "1 ч"}, {7500, "2 ч 5 мин"},
                     {90061, "25 ч 1 мин"}};
    for (const auto& d : durations) EXPECT_EQ(DurationText(d.Seconds).ToUtf8(), d.Text) << d.Seconds;
    EXPECT_EQ(SocketName(MString(), 5001).ToUtf8(), "Srv 5001");
    EXPECT_EQ(SocketName(u"10.0.0.7", 502).ToUtf8(), "10.0.0.7:502");
    EXPECT_EQ(SocketName(u"fe80::7", 502).ToUtf8(), "[fe80::7]:502");
}

TEST_F(AlarmTest, RaisedOnceAtItsTimeAndKeptThroughTheRebuildsOfItsPair) {
    RuleData* quiet = AlarmedRule(15);
    RuleData* plain = AddRule(FreePort(), FreePort());
    SuperviseRules();  // the watch begins
    TakeJournal();
    const std::int64_t watched = quiet->AlarmWatched[0];
    EXPECT_EQ(watched, static_cast<std::int64_t>(time32()));

    EXPECT_TRUE(PassFor(15 * 60 - 1).empty()) << "not a second early";
    EXPECT_EQ(quiet->AlarmSince[0], 0);
    const std::vector<JournalLine> raised = PassFor(1);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].Color, AlarmColor);
    EXPECT_EQ(raised[0].Text, "Правило 1, сокет 1 (Srv " + std::to_string(quiet->Port1) + "): нет данных 15 мин");
    EXPECT_TRUE(raised[0].Tag == (TLineTag{quiet->Id, 1, TLineKind::Alarm})) << "an alarm's kind, for the journal's priority";
    EXPECT_EQ(quiet->AlarmSince[0], watched + 15 * 60);
    EXPECT_EQ(quiet->AlarmSince[1], 0) << "socket 2 has no alarm time";
    EXPECT_EQ(plain->AlarmSince[0] + plain->AlarmSince[1], 0);
    EXPECT_EQ(AlarmCount(), 1);

    // The pair is rebuilt every ten minutes without data; the alarm is the rule's and stays as it is.
    const ProxySrv* before = quiet->Proxy.get();
    EXPECT_TRUE(PassFor(11 * 60).empty());
    EXPECT_NE(quiet->Proxy.get(), before) << "rebuilt meanwhile";
    EXPECT_EQ(quiet->AlarmSince[0], watched + 15 * 60);
    EXPECT_EQ(AlarmCount(), 1);
}

TEST_F(AlarmTest, TheFarEndsDataEndsTheAlarmAndTheSilenceCountsFromItAgain) {
    RuleData* r = AlarmedRule(2);
    SuperviseRules();
    const int a = ConnectLoopback(r->Port1);
    const int b = ConnectLoopback(r->Port2);
    ASSERT_TRUE(Eventually([&] { return r->Side(0).State == SideState::Connected && r->Side(1).State == SideState::Connected; }));
    ASSERT_EQ(PassFor(120).size(), 1u) << "connected, but nothing said";

    // Data the other way is not this socket's far end speaking.
    ASSERT_EQ(platform::SendSome(b, "poll", 4), 4u);
    ASSERT_TRUE(Eventually([&] { return r->RxBytes2.load() == 4; }));
    EXPECT_TRUE(PassFor(30).empty());
    // A counter cleared by the operator is no data either.
    r->RxBytes2 = 0;
    r->RxBytes1 = 0;
    EXPECT_TRUE(PassFor(1).empty());

    // The answer comes 31 s into the alarm (the socket is stamped when its far end speaks); the next pass
    // ends the alarm with that length.
    ASSERT_EQ(platform::SendSome(a, "answer", 6), 6u);
    ASSERT_TRUE(Eventually([&] { return r->RxBytes1.load() == 6; }));
    const std::vector<JournalLine> ended = PassFor(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].Color, AlarmEndColor);
    EXPECT_EQ(ended[0].Text, "Правило 1, сокет 1 (Srv " + std::to_string(r->Port1) + "): данные снова идут, тревога длилась 31 с");
    EXPECT_EQ(r->AlarmSince[0], 0);
    EXPECT_EQ(AlarmCount(), 0);

    // Quiet again: the next alarm comes its whole time (120 s) after the last data, one pass before which
    // ended the alarm.
    EXPECT_TRUE(PassFor(118).empty());
    EXPECT_EQ(PassFor(1).size(), 1u);
    platform::CloseSocket(a);
    platform::CloseSocket(b);
}

TEST_F(AlarmTest, SwitchingTheTimeOffEndsTheAlarmWithALineAndANewTimeWatchesAfresh) {
    RuleData* r = AlarmedRule(1);
    SuperviseRules();
    ASSERT_EQ(PassFor(60).size(), 1u);
    EXPECT_TRUE(PassFor(600).empty());

    r->Options.Sides[0].Alarm = 0;
    const std::vector<JournalLine> ended = PassFor(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].Color, AlarmEndColor);
    EXPECT_TRUE(ended[0].Tag == (TLineTag{r->Id, 1, TLineKind::Alarm}));
    EXPECT_EQ(ended[0].Text, "Правило 1, сокет 1 (Srv " + std::to_string(r->Port1) +
                                 "): тревога снята — её время выключено, длилась 10 мин 1 с");
    EXPECT_EQ(AlarmCount(), 0);

    r->Options.Sides[0].Alarm = 2;
    EXPECT_TRUE(PassFor(120).empty()) << "the silence counts from the new time's first pass";
    EXPECT_EQ(PassFor(1).size(), 1u);

    // A disabled rule watches nothing.
    r->Options.Disabled = true;
    const std::vector<JournalLine> disabled = PassFor(1);
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_NE(disabled[0].Text.find(": тревога снята — правило выключено, длилась 1 с"), std::string::npos) << disabled[0].Text;
    EXPECT_TRUE(PassFor(300).empty());
}

TEST_F(AlarmTest, StartAndEndRunTheCommandWithTheRuleInItsEnvironment) {
    const std::string out = Folder / "events";
    SetAlarmCommand(MString::FromUtf8(Script("note.sh", "echo \"$PAIRLANE_EVENT $PAIRLANE_RULE $PAIRLANE_SOCKET "
                                                        "$PAIRLANE_PORT1 $PAIRLANE_DURATION $PAIRLANE_NAME\" >> \"$1\"\n") +
                                      " " + out));
    AddRule(FreePort(), FreePort());
    RuleData* r = AlarmedRule(3);
    r->Options.Name = u"Насос";
    SuperviseRules();
    ASSERT_EQ(PassFor(180).size(), 1u);
    ASSERT_TRUE(Eventually([] { return AlarmCommandsPending() == 0; }, Patience));
    r->Options.Sides[0].Alarm = 0;
    ASSERT_EQ(PassFor(1).size(), 1u);
    ASSERT_TRUE(Eventually([] { return AlarmCommandsPending() == 0; }, Patience));
    const std::string port = std::to_string(r->Port1);
    EXPECT_EQ(testsupport::ReadWholeFile(out), "start 2 1 " + port + " 180 Насос\nend 2 1 " + port + " 1 Насос\n");
    PassFor(1);
    const std::vector<JournalLine> lines = Starting(Rest, "Правило 2, сокет 1: команда тревоги");
    ASSERT_EQ(lines.size(), 2u) << "each run journalled by a pass";
    EXPECT_EQ(lines[0].Text.rfind("Правило 2, сокет 1: команда тревоги (начало) выполнена", 0), 0u) << lines[0].Text;
    EXPECT_EQ(lines[1].Text.rfind("Правило 2, сокет 1: команда тревоги (конец) выполнена", 0), 0u) << lines[1].Text;
    EXPECT_TRUE(lines[1].Tag == (TLineTag{r->Id, 1, TLineKind::Info})) << "the command's line is the rule's";
}

TEST_F(AlarmTest, AHangingCommandIsKilledAndThePassesAndTheRelayGoOn) {
    SetAlarmCommandLimit(1000);
    SetAlarmCommand(MString::FromUtf8(Script("hang.sh", "sleep 300 &\nexec sleep 300\n")));
    RuleData* relaying = AddRule(FreePort(), FreePort());
    AlarmedRule(1);
    SuperviseRules();
    ASSERT_EQ(PassFor(60).size(), 1u);
    ASSERT_EQ(AlarmCommandsPending(), 1u);

    // While the command hangs, the other rule relays.
    const int a = ConnectLoopback(relaying->Port1);
    const int b = ConnectLoopback(relaying->Port2);
    ASSERT_TRUE(Eventually([&] { return relaying->Side(0).State == SideState::Connected && relaying->Side(1).State == SideState::Connected; }));
    ASSERT_EQ(platform::SendSome(a, "x", 1), 1u);
    char got = 0;
    EXPECT_TRUE(Eventually([&] { return platform::RecvSome(b, &got, 1) == 1; }));
    EXPECT_EQ(got, 'x');
    platform::CloseSocket(a);
    platform::CloseSocket(b);

    ASSERT_TRUE(Eventually([] { return AlarmCommandsPending() == 0; }, Patience));
    PassFor(1);
    const std::vector<JournalLine> lines = Starting(Rest, "Правило 2, сокет 1: команда тревоги (начало)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Color, ErrorColor);
    EXPECT_EQ(lines[0].Tag.Kind, TLineKind::Error);
    EXPECT_NE(lines[0].Text.find("не завершилась за 1 с и остановлена"), std::string::npos) << lines[0].Text;
}
