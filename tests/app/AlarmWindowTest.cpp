// The window and the alarms: the grid's mark and tooltip, the caption's count, one desktop notification
// for the alarms begun since the last tick.
#include <QIcon>

#include "AppFixture.h"
#include "Clock.h"
#include "Formats.h"
#include "QtText.h"
#include "Rules.h"
#include "RuleTable.h"
#include "RuleTips.h"

namespace {

// Sets alarms by hand in the shared Rules list, ticks the window and compares what it shows with
// what it tells the user. Raise writes an alarm's limit and start time, CheckTimerTimer makes the
// window notice them, and the tests then read the title, the grid's model and the captured
// notifications. The title counts the alarms standing now, while a notification covers those begun
// since the tick before. The static hook TMainForm::Notify is replaced for each test, so the texts
// land in Notices, not on the desktop.
struct Notice {
    QString Title;
    QString Body;
};

class AlarmWindowTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Notify is static and outlives the test, while the lambda below holds this fixture:
        // unless TearDown puts the old hook back, a later window would call into a destroyed
        // object.
        Saved = TMainForm::Notify;
        TMainForm::Notify = [this](const QString& title, const QString& body) { Notices.push_back({title, body}); };
    }
    void TearDown() override {
        TMainForm::Notify = Saved;
        AppTest::TearDown();
    }
    // An alarm as the pass leaves it, begun at since.
    static void Raise(int rule, int side, std::int32_t minutes, std::int64_t since) {
        // Rule and side count from 0 here and from 1 in the texts: Raise(0, 1, 5, ...) is told as
        // "Правило 1, сокет 2 ... 5 мин". An AlarmSince of 0 stands for no alarm.
        RuleData* r = Rules.At(rule);
        r->Options.Sides[side].Alarm = minutes;
        r->AlarmSince[side] = since;
    }

    std::function<void(const QString&, const QString&)> Saved;
    std::vector<Notice> Notices;
};

}  // namespace

TEST_F(AlarmWindowTest, MarksTooltipsCaptionAndOneNotificationForEachNewAlarm) {
    WriteIni({{5001, 502, u"", u"10.0.0.7", false, 0}, {6001, 6002, u"", u"", false, 0}});
    TMainForm& form = OpenForm();
    form.SupervisePass = [] {};  // the alarms are set by hand below
    TRuleTableModel& model = *form.ProxySG->Model();
    const std::int64_t since = 1797260000;

    Raise(0, 0, 15, since);
    form.CheckTimerTimer();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Pairlane — тревог: 1"));
    EXPECT_TRUE(model.Alarmed(0, 0));
    EXPECT_FALSE(model.Alarmed(1, 0));
    EXPECT_EQ(model.data(model.index(0, 0), Qt::DecorationRole).value<QIcon>().cacheKey(),
              TRuleTableModel::AlarmIcon().cacheKey());
    EXPECT_NE(model.data(model.index(0, 1), Qt::DecorationRole).value<QIcon>().cacheKey(),
              TRuleTableModel::AlarmIcon().cacheKey());
    const QString tip = model.data(model.index(0, 0), Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.startsWith(QStringLiteral("Тревога с ") + ToQString(DateTimeToStr(UnixToDateTime(static_cast<double>(since)))) +
                               QStringLiteral(": нет данных дольше 15 мин\n")))
        << tip.toStdString();
    ASSERT_EQ(Notices.size(), 1u);
    EXPECT_EQ(Notices[0].Title, QStringLiteral("Pairlane: тревога"));
    EXPECT_EQ(Notices[0].Body, QStringLiteral("Правило 1, сокет 1 (Srv 5001): нет данных 15 мин"));

    form.CheckTimerTimer();
    EXPECT_EQ(Notices.size(), 1u) << "an alarm is told of once";

    // One alarm still stands from before, so the title goes to 3 while the new notification speaks
    // of 2.
    Raise(0, 1, 5, since + 60);
    Raise(1, 1, 1, since + 60);
    form.CheckTimerTimer();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Pairlane — тревог: 3"));
    ASSERT_EQ(Notices.size(), 2u) << "the alarms of one tick in one notification";
    EXPECT_EQ(Notices[1].Title, QStringLiteral("Pairlane: тревог 2"));
    EXPECT_EQ(Notices[1].Body, QStringLiteral("Правило 1, сокет 2 (10.0.0.7:502): нет данных 5 мин\n"
                                              "Правило 2, сокет 2 (Srv 6002): нет данных 1 мин"));

    // Ended, then raised again: a new alarm, told of again.
    Rules.At(0)->AlarmSince[0] = 0;
    Rules.At(0)->AlarmSince[1] = 0;
    Rules.At(1)->AlarmSince[1] = 0;
    form.CheckTimerTimer();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Pairlane"));
    EXPECT_FALSE(model.Alarmed(0, 0));
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::ToolTipRole).toString().contains(QStringLiteral("Тревога")));
    Raise(0, 0, 15, since + 3600);
    form.CheckTimerTimer();
    EXPECT_EQ(Notices.size(), 3u);

    // A hidden window still counts in its caption, but shows no notification.
    form.hide();
    // Rule 1's first side still stands in alarm, so this one makes the title's count 2.
    Raise(1, 0, 2, since + 3700);
    form.CheckTimerTimer();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Pairlane — тревог: 2"));
    EXPECT_EQ(Notices.size(), 3u);
}

TEST_F(AlarmWindowTest, AnOutageIsOneNotificationWithItsFirstLines) {
    std::vector<RuleSpec> rules;
    for (int i = 0; i < 8; ++i) rules.push_back({7001 + i, 8001 + i, u"", u"", false, 0});
    WriteIni(rules);
    TMainForm& form = OpenForm();
    form.SupervisePass = [] {};
    for (int i = 0; i < 8; ++i) Raise(i, 0, 10, 1797260000);
    form.CheckTimerTimer();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Pairlane — тревог: 8"));
    ASSERT_EQ(Notices.size(), 1u);
    EXPECT_EQ(Notices[0].Title, QStringLiteral("Pairlane: тревог 8"));
    // Eight alarms give five lines of their own and a sixth for the other 8 - 5 = 3, hence five
    // line breaks.
    EXPECT_EQ(Notices[0].Body.count(QLatin1Char('\n')), 5);
    EXPECT_TRUE(Notices[0].Body.endsWith(QStringLiteral("\nи ещё 3"))) << Notices[0].Body.toStdString();
}
