// The rule grid: cell texts, the fixed header row and refreshes that touch only changed cells.
#include "RuleGrid.h"

#include <QSignalSpy>

#include "AppFixture.h"
#include "Formats.h"
#include "QtText.h"
#include "Rules.h"
#include "RuleTable.h"
#include "RuleTips.h"

#include <QElapsedTimer>
#include <QHeaderView>
#include <QIcon>
#include <cstdio>

#include "Clock.h"

namespace {

// A socket's host and port with the text its cell must show.
struct CellCase {
    const char* Name;
    std::u16string Host;
    std::int32_t Port;
    std::u16string Expected;
};

// An empty host means a listening socket, and its port is shown as it stands, even 0 or a negative
// number. A host containing colons is put in brackets, so that 2001:db8::1 with port 502 cannot be
// read as a longer address.
TEST(SocketCellTextTest, ListeningAndConnectingSockets) {
    const CellCase cases[] = {
        {"listening", u"", 5001, u"Srv port 5001"},
        {"listening on 0", u"", 0, u"Srv port 0"},
        {"listening, negative from the file", u"", -5, u"Srv port -5"},
        {"client", u"10.0.0.7", 502, u"10.0.0.7:502"},
        {"client by name", u"plc.local", 5002, u"plc.local:5002"},
        {"client by IPv6 literal: its port apart", u"2001:db8::1", 502, u"[2001:db8::1]:502"},
        {"IPv6 loopback", u"::1", 5502, u"[::1]:5502"},
    };
    for (const CellCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(SocketCellText(MString(c.Host), c.Port).Str(), c.Expected);
    }
}

// Builds one rule without a window and reads it column by column: two sockets, two byte counters
// and the last activity.
TEST(RuleCellTextTest, EveryColumnOfARow) {
    RuleData rule;
    rule.Port1 = 5001;
    rule.Port2 = 5002;
    rule.Host2 = u"h";
    // The value is 2 to the power of 31. Printed through a signed 32-bit type it would come out
    // negative.
    rule.RxBytes1 = 2147483648u;  // above the signed 32-bit range: still positive
    // The largest value of an unsigned 32-bit counter.
    rule.RxBytes2 = 4294967295u;
    // Gives 9:05:03, with no leading zero on the hour but two digits for minutes and seconds.
    rule.LastActivity = EncodeDateTime(2017, 2, 7, 9, 5, 3);
    EXPECT_EQ(RuleCellText(rule, 0).Str(), u"Srv port 5001");
    EXPECT_EQ(RuleCellText(rule, 1).Str(), u"h:5002");
    EXPECT_EQ(RuleCellText(rule, 2).Str(), u"2147483648");
    EXPECT_EQ(RuleCellText(rule, 3).Str(), u"4294967295");
    EXPECT_EQ(RuleCellText(rule, 4).Str(), u"9:05:03") << "the time of day only, without the date";
    rule.LastActivity = 0;
    EXPECT_EQ(RuleCellText(rule, 4).Str(), u"0:00:00") << "a released pair shows midnight";
}

// The expected list must have as many entries as GridColumnCount, because the loop indexes it up
// to that count.
TEST(GridHeaderTextTest, FiveColumns) {
    const std::u16string expected[] = {u"Сокет 1", u"Сокет 2", u"Байт RX сокет 1", u"Байт RX сокет 2",
                                       u"Была активность"};
    for (int column = 0; column < GridColumnCount; ++column) EXPECT_EQ(GridHeaderText(column).Str(), expected[column]);
    // The first column past the end gives an empty text and not an error.
    EXPECT_TRUE(GridHeaderText(GridColumnCount).IsEmpty());
}

using GridTest = AppTest;

// The captions have to be the same in an empty grid, after a rule is added and after the last one
// is deleted.
TEST_F(GridTest, TheHeaderIsTheViewsOwnWithOrWithoutRules) {
    TMainForm& form = OpenForm();
    TRuleTable& grid = *form.ProxySG;
    EXPECT_EQ(grid.RuleCount(), 0);
    EXPECT_FALSE(grid.horizontalHeader()->isHidden());
    for (int column = 0; column < GridColumnCount; ++column)
        EXPECT_EQ(grid.HeaderText(column), ToQString(GridHeaderText(column)));

    // The editor is untouched, so this applies its default ports and creates the first rule.
    form.ApplyRuleBitBtnClick();
    EXPECT_EQ(grid.RuleCount(), 1);
    // A new rule's listening sockets carry the field defaults, hence the options mark.
    EXPECT_EQ(grid.Cells(0, 0), QStringLiteral("Srv port 5001 \u2699")) << "rule 0 is row 0: the header is no row";
    grid.SetRow(0);
    form.DeleteItemClick();
    EXPECT_EQ(grid.RuleCount(), 0);
    EXPECT_EQ(grid.HeaderText(0), QStringLiteral("Сокет 1"));
}

// The grid row is the index in the registry, with no row set aside for the header.
TEST_F(GridTest, RowsShowTheRulesInRegistryOrder) {
    // The two rules mirror each other, client on socket 2 and then on socket 1, so columns that
    // were swapped would show at once.
    WriteIni({{5001, 5002, u"", u"plc.example", false, 0}, {6001, 6002, u"10.0.0.7", u"", true, 255}});
    TMainForm& form = OpenForm();
    TRuleTable& grid = *form.ProxySG;
    ASSERT_EQ(grid.RuleCount(), 2);
    // There is no options mark here: these rules come from the file, unlike the one added through
    // the editor in the test above.
    EXPECT_EQ(grid.Cells(0, 0), QStringLiteral("Srv port 5001"));
    EXPECT_EQ(grid.Cells(1, 0), QStringLiteral("plc.example:5002"));
    EXPECT_EQ(grid.Cells(0, 1), QStringLiteral("10.0.0.7:6001"));
    EXPECT_EQ(grid.Cells(1, 1), QStringLiteral("Srv port 6002"));
    // Counters that have never moved read "0", and an activity of zero reads as midnight.
    for (int row = 0; row <= 1; ++row) {
        EXPECT_EQ(grid.Cells(2, row), QStringLiteral("0"));
        EXPECT_EQ(grid.Cells(3, row), QStringLiteral("0"));
        EXPECT_EQ(grid.Cells(4, row), QStringLiteral("0:00:00"));
    }

    // Lies between 2147483647 and 4294967295, so the grid must treat it as unsigned.
    Rules.At(1)->RxBytes2 = 3000000000u;
    form.RefreshGrid();
    EXPECT_EQ(grid.Cells(3, 1), QStringLiteral("3000000000"));
    // The same cell read from the model: index takes row 1 then column 3, while Cells takes column
    // 3 then row 1.
    EXPECT_EQ(grid.model()->data(grid.model()->index(1, 3)).toString(), QStringLiteral("3000000000"));
}

// A refresh must announce just the cells whose text differs from the one shown, so that the view
// repaints little and keeps its rows.
TEST_F(GridTest, RefreshTouchesOnlyCellsWhoseTextChanged) {
    std::vector<RuleSpec> many;
    // Socket 1 uses ports 7000 to 7999 and socket 2 uses 9000 to 9999, so no rule shares a socket
    // with another.
    for (int i = 0; i < 1000; ++i) many.push_back({7000 + i, 9000 + i, u"", u"", false, 0});
    WriteIni(many);
    TMainForm& form = OpenForm();
    QAbstractItemModel* model = form.ProxySG->model();
    // The spies are attached after the window is up, so filling the grid at the start is not
    // counted.
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy relaid(model, &QAbstractItemModel::layoutChanged);

    form.RefreshGrid();
    EXPECT_EQ(changed.count(), 0) << "nothing changed, nothing is written";

    // One counter far down the list is changed, so a refresh that reported from the top or by
    // whole rows would be noticed.
    Rules.At(950)->RxBytes1 = 42;
    form.RefreshGrid();
    ASSERT_EQ(changed.count(), 1);
    // The first argument of dataChanged is the top left index of the changed range.
    const QModelIndex cell = changed.at(0).at(0).value<QModelIndex>();
    EXPECT_EQ(cell.row(), 950);
    EXPECT_EQ(cell.column(), 2);
    // Changing a text must neither insert rows nor announce a new layout.
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(relaid.count(), 0);
}

}  // namespace

namespace {

using StateTest = AppTest;

// Builds a socket status from the parts the cases vary. A next of 0 means that the time of the
// next attempt is not known.
SideStatus Status(SideState state, const char16_t* peer, const char16_t* target, const char16_t* error = u"",
                  std::uint32_t next = 0) {
    SideStatus status;
    status.State = state;
    status.Peer = peer;
    status.Target = target;
    status.LastError = error;
    status.NextAttempt = next;
    return status;
}

// Adds the times of the last data in each direction to a status. It takes and returns a copy, so
// the helpers can be nested in the table.
SideStatus Traffic(SideStatus status, std::int64_t heard, std::int64_t sent) {
    status.Heard = heard;
    status.Sent = sent;
    return status;
}

// Adds the number of clients turned away while the port was taken.
SideStatus Refused(SideStatus status, std::uint32_t refused) {
    status.Refused = refused;
    return status;
}

// Each row gives a status and the complete text expected, line breaks included. Ages are cut down
// to the largest whole unit: 965 seconds read as 16 minutes, 10801 as 3 hours and 172800 as 2
// days.
TEST(SideStatusTextTest, EachStateWithItsDetails) {
    // The time is passed in and fixed, so the texts do not depend on when the test runs. An
    // attempt due 5 seconds ago must read as 0 seconds and not as a negative or wrapped number.
    const std::uint32_t now = 1000000;
    const struct {
        const char* Name;
        SideStatus Status;
        // False means that the port is out of range; that text then replaces whatever the state
        // would say.
        bool Runnable;
        std::u16string Text;
    } cases[] = {
        {"inactive", {}, true, u"Не активен"},
        {"listening", Status(SideState::Listening, u"", u"port 5001"), true, u"Ждёт клиента на порту 5001"},
        {"connected, nothing heard or sent yet", Status(SideState::Connected, u"127.0.0.1:40000", u"port 5001"), true,
         u"Соединён с 127.0.0.1:40000\nДанные: не получены, не отправлены"},
        {"connected, with its traffic", Traffic(Status(SideState::Connected, u"127.0.0.1:40000", u"port 5001"), now - 12, now - 3),
         true, u"Соединён с 127.0.0.1:40000\nДанные: получены 12 с назад, отправлены 3 с назад"},
        {"silent", Traffic(Status(SideState::Silent, u"127.0.0.1:40000", u"port 5001"), now - 16 * 60 - 5, now - 2), true,
         u"Молчит: соединён с 127.0.0.1:40000, данных нет уже 16 мин\nДанные: получены 16 мин назад, отправлены 2 с назад"},
        {"listening after a client, with turned away ones",
         Refused(Traffic(Status(SideState::Listening, u"", u"port 5001"), now - 3 * 3600 - 1, now - 2 * 86400), 930), true,
         u"Ждёт клиента на порту 5001\nДанные: получены 3 ч назад, отправлены 2 дн назад\nОтклонено: 930 (порт был занят клиентом)"},
        {"connecting", Status(SideState::Connecting, u"", u"plc:502"), true, u"Подключается к plc:502"},
        {"waiting", Status(SideState::Waiting, u"", u"plc:502", u"", now + 7), true,
         u"Ждёт следующей попытки подключения к plc:502: через 7 с"},
        {"failing, next attempt known", Status(SideState::Failing, u"", u"plc:502", u"Connection refused", now + 3), true,
         u"Ошибка (plc:502): В соединении отказано\nСледующая попытка через 3 с"},
        {"failing, next pass", Status(SideState::Failing, u"", u"", u"Address already in use"), true,
         u"Ошибка: Адрес уже используется\nСледующая попытка при следующей проверке"},
        // The relay's failures in their own words, with the system's text in Russian.
        {"a port already taken", Status(SideState::Failing, u"", u"", u"Could not bind socket to port 5001: Address already in use"),
         true, u"Ошибка: Не удалось занять порт 5001: Адрес уже используется\nСледующая попытка при следующей проверке"},
        {"a name that does not resolve",
         Status(SideState::Failing, u"", u"plc.invalid:502", u"Could not resolve host \"plc.invalid\": Name or service not known", now + 9),
         true, u"Ошибка (plc.invalid:502): Не удалось найти узел \"plc.invalid\": Имя или служба не известны\nСледующая попытка через 9 с"},
        {"a timeout", Status(SideState::Failing, u"", u"plc:502", u"Connection timed out", now + 1), true,
         u"Ошибка (plc:502): Время ожидания соединения истекло\nСледующая попытка через 1 с"},
        {"a text of its own stays", Status(SideState::Failing, u"", u"plc:502", u"Too many clients: later", now + 1), true,
         u"Ошибка (plc:502): Too many clients: later\nСледующая попытка через 1 с"},
        {"an attempt already due", Status(SideState::Waiting, u"", u"plc:502", u"", now - 5), true,
         u"Ждёт следующей попытки подключения к plc:502: через 0 с"},
        {"a port that cannot run", Status(SideState::Listening, u"", u""), false, u"Не работает: порт вне диапазона 1..65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(SideStatusText(c.Status, c.Runnable, now).Str(), c.Text);
    }
    // The last argument is the alarm time in minutes. Nothing was ever heard, so the text names
    // the alarm time and leaves out how long the silence has lasted.
    EXPECT_EQ(SideStatusText(Status(SideState::Silent, u"127.0.0.1:40000", u""), true, now, 15).Str(),
              u"Молчит: соединён с 127.0.0.1:40000 (время тревоги 15 мин)\nДанные: не получены, не отправлены")
        << "the alarm time named, the silence's length unknown";
}

// Follows one socket through six states, checking its mark, the reported change and the tooltip,
// then the totals and a rule that cannot run.
TEST_F(StateTest, MarksFollowTheSocketsAndTooltipsGiveTheDetails) {
    // Port 0 in the second rule is outside 1..65535, so that rule cannot run.
    WriteIni({{5001, 502, u"", u"plc", false, 0}, {6001, 0, u"", u"", false, 0}});
    TMainForm& form = OpenForm();
    TRuleTableModel& model = *form.ProxySG->Model();
    EXPECT_EQ(model.Mark(0, 0), SideState::Inactive);
    EXPECT_EQ(model.Mark(1, 0), SideState::Inactive);

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    RuleData& rule = *Rules.At(0);
    // Each state differs from the one before it, beginning from the inactive mark checked above,
    // so every step must report exactly one change.
    const SideState states[] = {SideState::Listening, SideState::Connected, SideState::Connecting,
                                SideState::Waiting, SideState::Failing, SideState::Inactive};
    for (SideState state : states) {
        SCOPED_TRACE(SideStateName(state));
        changed.clear();
        // The text is the far end's address for a connected socket; the other states get the
        // configured address.
        rule.ReportSide(1, state, state == SideState::Connected ? MString(u"10.0.0.7:502") : MString(u"plc:502"));
        form.RefreshGrid();
        EXPECT_EQ(model.Mark(1, 0), state);
        ASSERT_EQ(changed.count(), 1) << "a changed mark is reported";
        // Side 1 is shown in column 1, so that cell alone may be reported.
        EXPECT_EQ(changed.at(0).at(0).value<QModelIndex>().column(), 1);
        EXPECT_FALSE(model.data(model.index(0, 1), Qt::DecorationRole).value<QIcon>().isNull());
        EXPECT_EQ(model.data(model.index(0, 1), Qt::ToolTipRole).toString(),
                  ToQString(SideStatusText(rule.Side(1), true, time32())));
    }
    EXPECT_EQ(model.Mark(0, 0), SideState::Inactive) << "the other socket is left alone";

    // Two connections on socket 1 make its total 2. Socket 2 connected once and failed once in the
    // loop, so the failure below brings its errors to 2.
    rule.ReportSide(0, SideState::Connected, u"127.0.0.1:1");
    rule.ReportSide(0, SideState::Listening);
    rule.ReportSide(0, SideState::Connected, u"127.0.0.1:2");
    rule.ReportSide(1, SideState::Failing, u"Connection refused");
    // The activity column's tooltip carries the totals of both sockets, read straight from the
    // rule without a refresh in between.
    EXPECT_EQ(model.data(model.index(0, 4), Qt::ToolTipRole).toString(),
              QStringLiteral("Подключений: сокет 1 — 2, сокет 2 — 1\nОшибок: сокет 1 — 0, сокет 2 — 2"));
    EXPECT_EQ(form.ProxySG->HeaderText(0), QStringLiteral("Сокет 1")) << "the captions stay";

    // A rule whose port cannot run is shown inactive and greyed, whatever its sockets report.
    Rules.At(1)->ReportSide(0, SideState::Listening, u"port 6001");
    form.RefreshGrid();
    EXPECT_EQ(model.Mark(0, 1), SideState::Inactive);
    // A valid foreground value is the grey; an invalid one leaves the view's own text colour, as
    // in the working rule.
    EXPECT_TRUE(model.data(model.index(1, 0), Qt::ForegroundRole).isValid());
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::ForegroundRole).isValid());
    // Asked of socket 2, which reported nothing: the notice concerns the whole rule.
    EXPECT_EQ(model.data(model.index(1, 1), Qt::ToolTipRole).toString(),
              QStringLiteral("Не работает: порт вне диапазона 1..65535"));
}

// A held connection whose far end has said nothing for longer than its alarm time is no longer shown as
// connected: its mark and tooltip say it is silent, until it is heard again.
TEST_F(StateTest, ASilentSocketHasAMarkOfItsOwn) {
    WriteIni({{5001, 502, u"", u"plc", false, 0}});
    TMainForm& form = OpenForm();
    TRuleTableModel& model = *form.ProxySG->Model();
    // Starts at the real time, so stamps made before and after the switch of clocks stay
    // comparable.
    FakeClock clock(static_cast<double>(time32()));
    SetClock(&clock);
    // Gives the real clock back when the test ends, even if it is left early. It is declared after
    // the fake clock and so destroyed before it, which means the program never holds a pointer to
    // a dead clock.
    struct Restore {
        ~Restore() { SetClock(nullptr); }
    } restore;
    RuleData& rule = *Rules.At(0);
    // The alarm time is in minutes and belongs to one side of the rule.
    rule.Options.Sides[0].Alarm = 1;
    rule.ReportSide(0, SideState::Connected, u"10.0.0.7:40000");
    form.RefreshGrid();
    EXPECT_EQ(model.Mark(0, 0), SideState::Connected);
    // One second more than the alarm time of 60 seconds.
    clock.Advance(61);
    form.RefreshGrid();
    EXPECT_EQ(model.Mark(0, 0), SideState::Silent);
    // The marks are compared as drawn images, since two states with the same picture could not be
    // told apart by the operator.
    EXPECT_NE(TRuleTableModel::MarkIcon(SideState::Silent).pixmap(10).toImage(),
              TRuleTableModel::MarkIcon(SideState::Connected).pixmap(10).toImage());
    // Only the beginning is compared because the line about the data sent and received follows.
    EXPECT_TRUE(model.data(model.index(0, 0), Qt::ToolTipRole)
                    .toString()
                    .startsWith(QStringLiteral("Молчит: соединён с 10.0.0.7:40000, данных нет уже 1 мин (время тревоги 1 мин)")))
        << model.data(model.index(0, 0), Qt::ToolTipRole).toString().toStdString();
    // New data stamped with the present time ends the silence, and the next refresh must bring the
    // connected mark back.
    rule.StampHeard(0, clock.UnixSeconds());
    form.RefreshGrid();
    EXPECT_EQ(model.Mark(0, 0), SideState::Connected) << "heard again";
}

// Every pixel of a mark that is drawn at all is grey (red, green and blue alike).
bool AllGrey(const QIcon& icon) {
    // Converted to a format with plain, not premultiplied, colour values, so that the three
    // channels can be compared.
    const QImage image = icon.pixmap(10).toImage().convertToFormat(QImage::Format_ARGB32);
    bool drawn = false;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Fully transparent pixels carry no colour that could be seen, so they are left out.
            if (c.alpha() == 0) continue;
            drawn = true;
            // A difference of 2 is allowed for rounding at the half-transparent edges of the mark.
            if (std::abs(c.red() - c.green()) > 2 || std::abs(c.green() - c.blue()) > 2) return false;
        }
    // False for an icon with nothing drawn, so a missing mark does not pass as a grey one.
    return drawn;
}

// Stale figures keep their last states but lose their colours, and each tooltip tells since when
// there has been no contact.
TEST_F(StateTest, StaleFiguresGreyTheirMarksAndSaySinceWhen) {
    WriteIni({{5001, 502, u"", u"plc", false, 0}});
    TMainForm& form = OpenForm();
    TRuleTableModel& model = *form.ProxySG->Model();
    RuleData& rule = *Rules.At(0);
    rule.ReportSide(0, SideState::Connected, u"10.0.0.7:40000");
    // The second socket fails, so greying is checked on two marks of different colours.
    rule.ReportSide(1, SideState::Failing, u"Connection refused");
    form.RefreshGrid();
    const QModelIndex socket1 = model.index(0, 0), socket2 = model.index(0, 1), activity = model.index(0, 4);
    EXPECT_FALSE(AllGrey(model.data(socket1, Qt::DecorationRole).value<QIcon>())) << "a live mark has its colour";

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    const std::time_t since = 1797260000;
    // One range covers the rows, so one signal is expected and not one for each cell.
    model.SetStale(true, since);
    EXPECT_EQ(changed.count(), 1) << "the view repaints the stale rows";
    // The expected time goes through the same conversion as the tooltip's, so the test does not
    // rest on the machine's time zone.
    const QString when = ToQString(DateTimeToStr(UnixToDateTime(static_cast<double>(since))));
    for (const QModelIndex& cell : {socket1, socket2}) {
        EXPECT_TRUE(AllGrey(model.data(cell, Qt::DecorationRole).value<QIcon>()));
        // Mark takes the socket and then the row; the cell's column serves as the socket's number
        // here.
        EXPECT_EQ(model.Mark(cell.column(), 0), cell.column() == 0 ? SideState::Connected : SideState::Failing)
            << "the last state known stays, greyed";
        EXPECT_TRUE(model.data(cell, Qt::ForegroundRole).isValid());
        // The notice comes last, on a line of its own, after the normal status text.
        EXPECT_TRUE(model.data(cell, Qt::ToolTipRole).toString().endsWith(QStringLiteral("\nЗначения устарели: связи нет с ") + when));
    }
    EXPECT_TRUE(model.data(activity, Qt::ToolTipRole).toString().contains(when));
    // A counter cell shows the notice alone, with no line break before it.
    EXPECT_EQ(model.data(model.index(0, 2), Qt::ToolTipRole).toString(), QStringLiteral("Значения устарели: связи нет с ") + when);

    // Fresh figures bring the colours back and take the notice away without a refresh of the grid.
    model.SetStale(false);
    EXPECT_FALSE(AllGrey(model.data(socket1, Qt::DecorationRole).value<QIcon>()));
    EXPECT_FALSE(model.data(socket1, Qt::ToolTipRole).toString().contains(QStringLiteral("устарели")));
}

// Prints how long opening and refreshing take with a thousand rules. No time is asserted, so a
// slow machine cannot fail the test; only the final counter value is checked.
TEST_F(StateTest, ARefreshOfAThousandRulesIsQuick) {
    std::vector<RuleSpec> many;
    for (int i = 0; i < 1000; ++i) many.push_back({7000 + i, 9000 + i, u"", u"h", false, 0});
    WriteIni(many);
    QElapsedTimer up;
    up.start();
    TMainForm& form = OpenForm();
    const qint64 upMs = up.elapsed();
    // Each counter is set to its rule's index, which makes the last one 999 before the measured
    // rounds.
    for (std::int32_t i = 0; i < 1000; ++i) Rules.At(i)->RxBytes1 = static_cast<std::uint32_t>(i);
    form.RefreshGrid();
    // Figures only (the machine is shared): a refresh where every counter moved, and one where none did.
    QElapsedTimer clock;
    clock.start();
    const int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        // Moving every counter makes each row's cell change, which is the costly kind of refresh.
        for (std::int32_t i = 0; i < 1000; ++i) Rules.At(i)->RxBytes1 += 1;
        form.RefreshGrid();
    }
    // Nanoseconds for all the rounds are turned into milliseconds for one.
    const double busyMs = static_cast<double>(clock.nsecsElapsed()) / 1e6 / rounds;
    clock.restart();
    // The counters stand still here, so this measures the comparing of texts without any change to
    // report.
    for (int round = 0; round < rounds; ++round) form.RefreshGrid();
    const double idleMs = static_cast<double>(clock.nsecsElapsed()) / 1e6 / rounds;
    std::printf("[ figure   ] 1000 rules: window up %lld ms, refresh %.2f ms with every counter moved, %.2f ms "
                "with nothing changed\n",
                static_cast<long long>(upMs), busyMs, idleMs);
    // The last rule began at 999 and the 20 busy rounds added one each; the idle rounds added
    // nothing.
    EXPECT_EQ(form.ProxySG->Cells(2, 999), QStringLiteral("1019"));
}

}  // namespace
