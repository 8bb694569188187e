// The window's Apply on a rule that relays: what leaves its sockets as they are keeps both connections and
// the counters; a disabled rule runs nothing and shows grey; a host the settings file could not keep, or an
// option of the other kind of socket, never reaches a rule.
#include <QCheckBox>
#include <QPushButton>
#include <QLineEdit>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include "AppFixture.h"
#include "ColorSwatch.h"
#include "LabeledEdit.h"
#include "LogView.h"
#include "RuleOptionsDialog.h"
#include "RuleTable.h"
#include "Rules.h"

namespace {

// Bytes from one client reach the other, both ways.
bool Carries(QTcpSocket& a, QTcpSocket& b, const QByteArray& what) {
    // The write only queues the bytes, and no event loop runs here to send them, so the wait is
    // what pushes them out.
    a.write(what);
    a.waitForBytesWritten(5000);
    // Reads exactly as many bytes as were sent. A failure in this direction returns before the
    // other one is tried, so b then sends nothing.
    if (ReadBytes(b, static_cast<int>(what.size()), 5000) != what) return false;
    b.write(what);
    b.waitForBytesWritten(5000);
    return ReadBytes(a, static_cast<int>(what.size()), 5000) == what;
}

// The sockets are members so that they outlive Relaying(): a test can apply an edit and then ask
// whether these same two connections still carry bytes. The ports are kept to recognise journal
// lines and to connect again later.
class LiveApplyTest : public AppTest {
protected:
    // A listen-listen rule with both clients joined through it, counted and journalled.
    TMainForm& Relaying() {
        Port1 = FreePort();
        Port2 = FreePort();
        WriteIni({{Port1, Port2, u"", u"", false, clBlue}});
        TMainForm& form = OpenForm();
        // The first tick starts the pair, so it has to come before the clients connect.
        form.CheckTimerTimer();
        EXPECT_TRUE(ConnectWithin(A, Port1, 5000));
        EXPECT_TRUE(ConnectWithin(B, Port2, 5000));
        // A retry sends "hello" again, so the byte count after this is not certain to be 5. Tests
        // compare it with a value they read themselves.
        EXPECT_TRUE(WaitFor([&] { return Carries(A, B, "hello"); }));
        return form;
    }
    int Port1 = 0, Port2 = 0;
    QTcpSocket A, B;
};

}  // namespace

// The edits run in order on one rule and add up: the colour, the hexadecimal mode and the dialog's
// options are all still in force when the checks after the loop read them. Reordering or dropping
// an entry changes what those checks may expect.
TEST_F(LiveApplyTest, ApplyingWhatLeavesTheSocketsKeepsBothConnectionsAndTheCounters) {
    TMainForm& form = Relaying();
    const struct {
        const char* Name;
        std::function<void(TMainForm&)> Edit;  // then Apply
    } edits[] = {
        {"the rule as it is", [](TMainForm&) {}},
        {"another colour", [](TMainForm& f) { f.ColorEdit->SetColor(clRed); }},
        {"hexadecimal", [](TMainForm& f) { f.SetLogTypeIndex(1); }},
        {"options from the dialog", [](TMainForm& f) {
             // This static hook takes the place of the user: it fills in the dialog's controls and
             // returns true as if it had been accepted. The options then wait in the editor until
             // the loop applies them.
             TMainForm::ExecuteOptionsDialog = [](TRuleOptionsDialog& dialog) {
                 dialog.Name->setText(QStringLiteral("насос 3"));
                 dialog.Sides[0].KeepAlive->setChecked(true);
                 dialog.Sides[0].KeepAliveSeconds->setValue(20);
                 // The range takes in all loopback addresses, so the client already joined on this
                 // side still fits the new list.
                 dialog.Sides[1].Allow->setText(QStringLiteral("127.0.0.0/8"));
                 dialog.Sides[1].Replace->setChecked(true);
                 dialog.HalfClose->setChecked(true);
                 return true;
             };
             ASSERT_TRUE(f.OptionsBitBtnClick());
         }},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.Name);
        // "poll" is 4 bytes from A, so a count of 5 must become 9. A rebuilt pair would start from
        // zero and show 4, which the exact comparison below catches. The comparison waits because
        // a chunk is counted just after it is sent on.
        const std::uint32_t before = Rules.At(0)->RxBytes1.load();
        edit.Edit(form);
        form.ApplyRuleBitBtnClick();
        EXPECT_TRUE(ErrorBoxes.empty());
        form.CheckTimerTimer();  // a pass that would rebuild a released pair
        EXPECT_TRUE(Carries(A, B, "poll")) << "the same two connections carry on";
        EXPECT_TRUE(WaitFor([&] { return Rules.At(0)->RxBytes1.load() == before + 4; })) << "its counters go on";
    }
    const RuleData& rule = *Rules.At(0);
    EXPECT_EQ(rule.Color, clRed);
    EXPECT_TRUE(rule.AsHex);
    EXPECT_EQ(rule.Options.Name.ToUtf8(), "насос 3");
    EXPECT_EQ(rule.Options.Sides[0].KeepAlive, 20);
    EXPECT_EQ(rule.Side(0).Connections, 1u) << "no second connection was ever made";
    // One more tick, so that lines still queued by the relay are in the view before its text is
    // read.
    form.CheckTimerTimer();
    const QString journal = form.LogRE->toPlainText();
    // A pair that was stopped and started again would have journalled its activation a second
    // time.
    EXPECT_EQ(journal.count(QStringLiteral("Активирован прокси")), 1) << journal.toStdString();
    // 70 6F 6C 6C are the bytes of "poll". The earlier passes of the loop journalled the same word
    // as text, so this line can only come from after the switch to hexadecimal.
    EXPECT_TRUE(journal.contains(QStringLiteral("Srv %1->Srv %2: 706F6C6C").arg(Port1).arg(Port2)))
        << "the new presentation reached the next chunk";
    EXPECT_NE(ReadIni().find("Name=насос 3\r\n"), std::string::npos) << ReadIni();
    const QString tip = form.ProxySG->model()->data(form.ProxySG->model()->index(0, 0), Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.startsWith(QStringLiteral("Правило «насос 3»\n"))) << tip.toStdString();

    // Another port is another socket: the pair is rebuilt, the clients are let go.
    form.Port2Edit->setText(QString::number(FreePort()));
    // The counter starts over here, unlike in the loop above, because the rule no longer keeps its
    // old sockets.
    form.ApplyRuleBitBtnClick();
    EXPECT_TRUE(ClosedWithin(A, 5000));
    EXPECT_EQ(Rules.At(0)->RxBytes1.load(), 0u);
}

TEST_F(LiveApplyTest, ADisabledRuleStopsShowsGreyAndStartsAgainWhenEnabled) {
    TMainForm& form = Relaying();
    // Goes through the menu item, which applies the accepted options by itself: no Apply follows,
    // unlike with the editor's options button. The hook captures the flag by value because it is
    // static and outlives this call.
    auto disable = [&](bool off) {
        TMainForm::ExecuteOptionsDialog = [off](TRuleOptionsDialog& dialog) {
            dialog.Disabled->setChecked(off);
            return true;
        };
        form.OptionsItemClick();
    };
    disable(true);
    EXPECT_TRUE(ClosedWithin(A, 5000));
    EXPECT_TRUE(ClosedWithin(B, 5000));
    // A tick starts an enabled rule that has no pair, so a pointer still null after two ticks
    // shows that the disabled rule is passed over.
    form.CheckTimerTimer();
    form.CheckTimerTimer();
    EXPECT_EQ(Rules.At(0)->Proxy, nullptr) << "the pass leaves it alone";
    QAbstractItemModel* model = form.ProxySG->model();
    // The model gives the grey as a foreground brush. Once the rule is enabled again it must give
    // no brush at all, which the last line of the test checks on the same cell.
    EXPECT_EQ(model->data(model->index(0, 2), Qt::ForegroundRole).value<QBrush>().color(), QColor(0x80, 0x80, 0x80));
    EXPECT_EQ(model->data(model->index(0, 0), Qt::ToolTipRole).toString(),
              QStringLiteral("Правило отключено: ничего не запускает"));
    EXPECT_NE(ReadIni().find("Disabled=1\r\n"), std::string::npos);
    EXPECT_EQ(form.ProxySG->RuleCount(), 1) << "it keeps its place";

    disable(false);
    EXPECT_EQ(ReadIni().find("Disabled"), std::string::npos) << "the key goes with the default";
    // Enabling does not have to open the port at once; the tick makes sure the pair is started
    // before a client tries it.
    form.CheckTimerTimer();
    QTcpSocket again;
    EXPECT_TRUE(ConnectWithin(again, Port1, 5000));
    EXPECT_FALSE(model->data(model->index(0, 2), Qt::ForegroundRole).isValid());
}

// The editor refuses what no rule can hold, naming the field; what the dialog keeps, greyed, for a socket of
// the other kind is left out of the rule.
TEST_F(LiveApplyTest, TheEditorRefusesControlCharactersAndLeavesUnfitOptionsOut) {
    WriteIni({{5001, 502, u"", u"plc", false, 0}});
    TMainForm& form = OpenForm();
    const std::string before = ReadIni();
    // The message names the first control character found. In the CR LF case that is 0x0D, though
    // a line feed and more breaks follow; written out as it stands, that host would put a second
    // [Common] section with Count=0 into the settings.
    const struct {
        const char* Name;
        QString Host;
        QString Message;
    } hosts[] = {
        {"ESC", QStringLiteral("p\x1b[31mc"),
         QStringLiteral("Сокет 2, адрес сервера: управляющий символ (код 0x1B) в адресе недопустим")},
        {"CR LF within", QStringLiteral("plc\r\n[Common]\r\nCount=0"),
         QStringLiteral("Сокет 2, адрес сервера: управляющий символ (код 0x0D) в адресе недопустим")},
        {"NUL", QString(QStringLiteral("p%1c")).arg(QChar(0)),
         QStringLiteral("Сокет 2, адрес сервера: управляющий символ (код 0x00) в адресе недопустим")},
        {"a C1 control", QStringLiteral("p\u009bc"),
         QStringLiteral("Сокет 2, адрес сервера: управляющий символ (код 0x9B) в адресе недопустим")},
    };
    // Counts the cases whose text the edit held unchanged. Without the check for 4 after the loop,
    // a case skipped by the continue would pass unnoticed.
    int tried = 0;
    for (const auto& h : hosts) {
        SCOPED_TRACE(h.Name);
        ErrorBoxes.clear();
        form.Host2Edit->setText(h.Host);
        if (form.Host2Edit->text() != h.Host) continue;  // the edit itself would not hold it
        ++tried;
        form.ApplyRuleBitBtn->click();
        // Has to stop the test on failure, since the next line reads the first element.
        ASSERT_EQ(ErrorBoxes.size(), 1u);
        EXPECT_EQ(ErrorBoxes[0], h.Message);
        EXPECT_EQ(ReadIni(), before) << "nothing is saved";
        EXPECT_EQ(Rules.At(0)->Host2.ToUtf8(), "plc");
    }
    EXPECT_EQ(tried, 4) << "every one reached the check";

    // The edit still holds the last refused host, and Apply would refuse it again before looking
    // at the options.
    form.Host2Edit->setText(QStringLiteral("plc"));
    ErrorBoxes.clear();
    // Set directly in the editor's options, past the dialog. A connect timeout fits only a side
    // that connects and replacing a client only a side that listens, so the 5 and the flag fall
    // back to their defaults while the 7 survives.
    form.EditorOptions.Sides[0].ConnectTimeout = 5;  // greyed in the dialog: socket 1 listens
    form.EditorOptions.Sides[1].ConnectTimeout = 7;
    form.EditorOptions.Sides[1].ReplaceClient = true;  // greyed: socket 2 connects
    form.ApplyRuleBitBtn->click();
    EXPECT_TRUE(ErrorBoxes.empty());
    EXPECT_EQ(Rules.At(0)->Options.Sides[0].ConnectTimeout, 0);
    EXPECT_FALSE(Rules.At(0)->Options.Sides[1].ReplaceClient);
    EXPECT_EQ(Rules.At(0)->Options.Sides[1].ConnectTimeout, 7);
    const std::string ini = ReadIni();
    // The file numbers sides from 1, so Sides[0] would be saved as ConnectTimeout1 and Sides[1] as
    // ReplaceClient2. Options at their default are not written, hence no key at all.
    EXPECT_EQ(ini.find("ConnectTimeout1"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("ReplaceClient2"), std::string::npos) << ini;
    EXPECT_NE(ini.find("ConnectTimeout2=7\r\n"), std::string::npos) << ini;
}

TEST_F(LiveApplyTest, TheDialogShowsNameAndDisabledAndKeepsWhatItHasNoControlsFor) {
    RuleOptions options;
    options.Name = u"насос 3";
    options.Disabled = true;
    options.Sides[0].KeepPeer = true;
    options.Sides[1].Alarm = 15;
    options.Log = JournalLevel::Errors;
    TRuleOptionsDialog dialog;
    dialog.SetOptions(options, true, false);
    EXPECT_EQ(dialog.Name->text(), QStringLiteral("насос 3"));
    EXPECT_TRUE(dialog.Disabled->isChecked());
    // Compares the whole structure, so a field that the dialog does not show, such as the alarm of
    // 15, fails the test if it is lost between SetOptions and Options.
    EXPECT_TRUE(dialog.Options() == options);
    // The literal is split because a hexadecimal escape takes every hex digit after it: "\x1bb"
    // would be read as the single code 0x1BB, not as ESC followed by b.
    dialog.Name->setText(QStringLiteral("a\x1b" "b"));
    ErrorBoxes.clear();
    // Called directly, without showing the dialog: the check of the name belongs to accepting it,
    // not to the Apply button.
    dialog.accept();
    ASSERT_EQ(ErrorBoxes.size(), 1u);
    EXPECT_TRUE(ErrorBoxes[0].startsWith(QStringLiteral("Имя правила: "))) << ErrorBoxes[0].toStdString();
}
