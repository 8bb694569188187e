// The once-a-second tick: its order, its guard against re-entry and its recovery from failures.
#include <stdexcept>

#include <QMetaObject>
#include <QTcpServer>
#include <QPlainTextEdit>
#include <QTimer>

#include "AppFixture.h"
#include "Exception.h"
#include "Richlogclass.h"
#include "Rules.h"
#include "LogView.h"
#include "RuleTable.h"

namespace {

using TickTest = AppTest;

// Replaces the supervising pass with one that leaves a trace for each later step of the tick: a
// counter for the grid, a line for the journal and a queued message.
TEST_F(TickTest, RunsPassThenGridThenJournalThenWaitingMessages) {
    WriteIni({{5001, 5002, u"", u"", false, 0}});
    TMainForm& form = OpenForm();
    bool passRan = false;
    bool messageRanInsideTick = false;
    form.SupervisePass = [&] {
        passRan = true;
        Rules.At(0)->RxBytes1 = 77;
        ReLog.AddLine(clRed, MString(u"строка прохода"));
        // A queued call runs only when events are dispatched. It records TickBusy at that moment,
        // so true proves that the dispatch happened inside the tick.
        QMetaObject::invokeMethod(&form, [&] { messageRanInsideTick = TickBusy; }, Qt::QueuedConnection);
    };

    // The tick is called directly, so no timer or waiting is involved.
    form.CheckTimerTimer();

    EXPECT_TRUE(passRan);
    EXPECT_EQ(form.ProxySG->Cells(2, 0), QStringLiteral("77")) << "the grid shows what the pass left";
    EXPECT_TRUE(form.LogRE->toPlainText().contains(QStringLiteral(" > строка прохода")))
        << "the journal is flushed in the same tick";
    EXPECT_TRUE(messageRanInsideTick) << "messages waiting are dispatched before the tick ends";
    EXPECT_FALSE(TickBusy);
}

TEST_F(TickTest, TickBeginningWhileOneRunsReturnsAtOnce) {
    TMainForm& form = OpenForm();
    int passes = 0;
    form.SupervisePass = [&] {
        ++passes;
        EXPECT_TRUE(TickBusy);
        // The inner call must return before it reaches the pass; otherwise the pass would call the
        // tick again without end.
        form.CheckTimerTimer();  // as a timer message dispatched inside the tick would
        EXPECT_TRUE(TickBusy) << "the inner tick must not end the running one";
    };
    form.CheckTimerTimer();
    EXPECT_EQ(passes, 1);
    EXPECT_FALSE(TickBusy);
}

TEST_F(TickTest, FailureLeavingTheTickIsShownAndLaterTicksRun) {
    TMainForm& form = OpenForm();
    int passes = 0;
    // Stays -1 if the hook is never called, so the check for 1 also proves that the box was shown.
    int passesWhileBoxOpen = -1;
    form.SupervisePass = [&] {
        if (++passes == 1) throw std::runtime_error("supervisor broke");
    };
    // The hook records the message itself, because the checks below count the entries of
    // ErrorBoxes.
    ErrorBoxHook = [&](const QString& message) {
        ErrorBoxes.push_back(message);
        // The box is modal: ticks that arrive meanwhile return at once.
        form.CheckTimerTimer();
        passesWhileBoxOpen = passes;
    };

    form.CheckTimerTimer();
    ASSERT_EQ(ErrorBoxes.size(), 1u);
    EXPECT_EQ(ErrorBoxes[0], QStringLiteral("supervisor broke"));
    // Still 1: the guard is held while the box is open, so the nested tick made no pass. It is
    // released once the box returns.
    EXPECT_EQ(passesWhileBoxOpen, 1);
    EXPECT_FALSE(TickBusy);

    form.CheckTimerTimer();
    EXPECT_EQ(passes, 2) << "the tick after the failure runs";
    EXPECT_EQ(ErrorBoxes.size(), 1u);
}

TEST_F(TickTest, ATimerTickArrivesThroughTheEventLoop) {
    TMainForm& form = OpenForm();
    int passes = 0;
    form.SupervisePass = [&] { ++passes; };
    EXPECT_EQ(form.CheckTimer->interval(), 1000);
    form.CheckTimer->start();
    // The interval is one second, so a limit of five leaves room for a loaded machine.
    EXPECT_TRUE(WaitFor([&] { return passes >= 1; }, 5000));
    form.CheckTimer->stop();
}

// Leaves SupervisePass alone, so the real pass runs and has to get beyond the first rule's failure
// to reach the second.
TEST_F(TickTest, RuleOnABusyPortIsJournalledAndTheRulesBehindItStillStart) {
    QTcpServer squatter;  // holds the port the first rule wants
    // Port 0 lets the system pick a free port, which is then read back for the rule, so no fixed
    // number can clash.
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, 0));
    const int busyPort = squatter.serverPort();
    // The rule behind it has port 0, which builds no endpoint: once the pass reaches it, it has a pair
    // object and a fresh LastActivity, without binding anything.
    WriteIni({{busyPort, busyPort, u"", u"", false, 0}, {5001, 0, u"", u"", false, 0}});
    TMainForm& form = OpenForm();
    // Set after loading, so the 9 can reach the cell only through this tick's refresh.
    Rules.At(1)->RxBytes2 = 9;

    form.CheckTimerTimer();

    EXPECT_TRUE(ErrorBoxes.empty());
    EXPECT_EQ(form.ProxySG->Cells(3, 1), QStringLiteral("9")) << "the grid is refreshed in the same tick";
    const QString journal = form.LogRE->toPlainText();
    EXPECT_EQ(journal.count(QStringLiteral(" > Exception: ")), 1) << journal.toStdString();
    // A LastActivity of 0 shows that the failed start left no activity behind.
    EXPECT_EQ(Rules.At(0)->LastActivity.load(), 0.0) << "the failing rule is tried again next tick";
    EXPECT_NE(Rules.At(1)->Proxy, nullptr) << "the rules behind it are supervised as usual";
    EXPECT_NE(Rules.At(1)->LastActivity.load(), 0.0);
    EXPECT_EQ(form.ProxySG->Model()->Mark(0, 1), SideState::Inactive) << "port 0 cannot run";
    EXPECT_EQ(form.ProxySG->Model()->Mark(1, 1), SideState::Inactive);
    EXPECT_EQ(journal.count(QStringLiteral("Правило 2, сокет 2: порт 0 вне диапазона 1..65535, правило не работает")),
              1)
        << "the rule that cannot run is journalled once, when it is loaded";

    // The port is still held, so the second pass fails in the same way and brings the total from 1
    // to 2.
    form.CheckTimerTimer();
    EXPECT_EQ(form.LogRE->toPlainText().count(QStringLiteral(" > Exception: ")), 2) << "one line a pass";
}

}  // namespace
