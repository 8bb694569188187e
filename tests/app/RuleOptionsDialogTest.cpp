// The rule options dialog: what it shows, what it reads back, and the fields it refuses by name.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QSpinBox>

#include "AppFixture.h"
#include "LabeledEdit.h"
#include "RuleOptionsDialog.h"
#include "RuleTable.h"
#include "Rules.h"

namespace {

// Drives TRuleOptionsDialog without an operator: SetOptions fills the controls, the tests change
// widgets directly, and Options() or accept() gives the outcome. The later tests go through
// TMainForm, where a function put into ExecuteOptionsDialog plays the operator and the result is
// followed into Rules, App.ini and the grid. EveryOption supplies values for a rule whose socket 1
// listens and socket 2 connects, so the bind address sits in Sides[0] and the connect timeout in
// Sides[1]. Sides counts from 0, while messages and App.ini keys count sockets from 1.
RuleOptions EveryOption() {
    RuleOptions o;
    o.Sides[0].ReplaceClient = true;
    o.Sides[0].KeepPeer = true;
    o.Sides[0].Bind = u"127.0.0.1";
    o.Sides[0].Allow = u"127.0.0.1/32, ::1";
    std::string error;
    // The same string goes into Allow as text and into AllowList parsed, so the two agree; change
    // them together. EXPECT rather than ASSERT, because a fatal assertion cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(ParseAllowList("127.0.0.1/32, ::1", o.Sides[0].AllowList, error));
    o.Sides[0].KeepAlive = 10;
    o.Sides[1].ConnectTimeout = 3;
    o.Sides[1].KeepAlive = 30;
    o.Sides[0].Alarm = 15;
    o.Sides[1].Alarm = MaxAlarm;
    o.HalfClose = 60;
    o.Log = JournalLevel::Connections;
    o.Text = TextEncoding::Utf8;
    return o;
}

}  // namespace

using RuleOptionsDialogTest = AppTest;

TEST_F(RuleOptionsDialogTest, ShowsAndReadsBackEveryOption) {
    TRuleOptionsDialog dialog;
    const RuleOptions options = EveryOption();
    // The two flags say whether socket 1 and socket 2 listen. They have to fit the fixture: here
    // socket 1 listens and socket 2 connects.
    dialog.SetOptions(options, true, false);
    EXPECT_TRUE(dialog.Options() == options);
    EXPECT_TRUE(dialog.Sides[0].Bind->isEnabled());
    EXPECT_FALSE(dialog.Sides[1].Bind->isEnabled()) << "a connecting socket has no bind address";
    EXPECT_FALSE(dialog.Sides[0].ConnectTimeout->isEnabled()) << "a listening socket has no connect time";
    // Enabled for two reasons: socket 2 connects, and its timeout of 3 leaves the check box on.
    EXPECT_TRUE(dialog.Sides[1].ConnectSeconds->isEnabled());

    EXPECT_FALSE(dialog.Sides[1].KeepPeer->isEnabled()) << "a connecting socket has no client to leave";

    // The same dialog is filled again while it still holds the full set, so a control that
    // SetOptions failed to reset would show up in the comparison.
    dialog.SetOptions(RuleOptions{}, true, true);
    EXPECT_TRUE(dialog.Options() == RuleOptions{});
    EXPECT_FALSE(dialog.Sides[0].KeepAliveSeconds->isEnabled()) << "the seconds follow their check box";
}

TEST_F(RuleOptionsDialogTest, JournalLevelAndTextEncodingAreOfferedAndOtherOptionsKept) {
    TRuleOptionsDialog dialog;
    RuleOptions options;
    options.Name = u"насос";  // no control of this dialog: it stays as it was
    options.Sides[0].Alarm = 5;
    dialog.SetOptions(options, true, true);
    // Fatal, because the table below selects entries by index: 0 to 2 for the journal level, 0 to
    // 1 for the encoding.
    ASSERT_EQ(dialog.Log->count(), 3);
    ASSERT_EQ(dialog.Text->count(), 2);
    const struct {
        int Log, Text;
        JournalLevel Level;
        TextEncoding Encoding;
    } cases[] = {{0, 0, JournalLevel::Chunks, TextEncoding::Cp1251},
                 {1, 1, JournalLevel::Connections, TextEncoding::Utf8},
                 {2, 0, JournalLevel::Errors, TextEncoding::Cp1251}};
    // One dialog serves the three cases, so the last one also proves that the encoding goes back
    // from UTF-8 to CP1251.
    for (const auto& c : cases) {
        dialog.Log->setCurrentIndex(c.Log);
        dialog.Text->setCurrentIndex(c.Text);
        const RuleOptions read = dialog.Options();
        EXPECT_EQ(read.Log, c.Level);
        EXPECT_EQ(read.Text, c.Encoding);
        EXPECT_EQ(read.Name, options.Name);
        EXPECT_EQ(read.Sides[0].Alarm, 5);
    }
}

TEST_F(RuleOptionsDialogTest, KeepsWhatItDoesNotShow) {
    RuleOptions options;
    options.Name = u"Насос 2";
    options.Disabled = true;
    options.Log = JournalLevel::Errors;
    options.Sides[0].KeepPeer = true;
    // Kept holds a key with its raw text; "soon" is not a number of minutes, so it cannot stand in
    // Sides[1].Alarm.
    options.Kept[u"Alarm2"] = u"soon";
    TRuleOptionsDialog dialog;
    dialog.SetOptions(options, true, true);
    // The blanks around the number are part of the test: " 30 " has to read as 30. Only socket 1's
    // field is edited, yet Alarm2 leaves Kept too, since Options() answers for both alarm fields.
    dialog.Sides[0].AlarmMinutes->setText(QStringLiteral(" 30 "));
    RuleOptions expected = options;
    expected.Kept.clear();  // the alarm field says what Alarm2 is now
    expected.Sides[0].Alarm = 30;
    EXPECT_TRUE(dialog.Options() == expected);
    dialog.Sides[0].AlarmMinutes->clear();
    // No alarm is stored as 0, but only an empty field gives it; a typed "0" is refused, as the
    // next test shows.
    expected.Sides[0].Alarm = 0;
    EXPECT_TRUE(dialog.Options() == expected) << "an empty alarm field is no alarm";
}

TEST_F(RuleOptionsDialogTest, RefusesUnreadableFieldsNamingSocketAndField) {
    using Controls = TRuleOptionsDialog::SideControls;
    struct Case {
        int Side;
        // A pointer to a member of SideControls, so that one table can name any line edit and the
        // loop joins it with the side: Side 1 with &Controls::Allow is the address list of socket
        // 2.
        QLineEdit* Controls::*Field;
        const char* Text;
        const char* Message;
    } cases[] = {
        {1, &Controls::Allow, "10.0.0.0/33", "Сокет 2, разрешённые адреса: '10.0.0.0/33': неверная длина префикса"},
        {0, &Controls::Bind, "localhost", "Сокет 1, адрес прослушивания: 'localhost' не адрес IPv4 или IPv6"},
        {0, &Controls::AlarmMinutes, "0", "Сокет 1, тревога: '0' не число минут от 1 до 525600"},
        {1, &Controls::AlarmMinutes, "-5", "Сокет 2, тревога: '-5' не число минут от 1 до 525600"},
        {0, &Controls::AlarmMinutes, "525601", "Сокет 1, тревога: '525601' не число минут от 1 до 525600"},
        {0, &Controls::AlarmMinutes, "15 мин", "Сокет 1, тревога: '15 мин' не число минут от 1 до 525600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        // A fresh dialog for each case keeps the previous bad text out, so exactly one field can
        // be at fault.
        TRuleOptionsDialog dialog;
        dialog.SetOptions(RuleOptions{}, true, true);
        (dialog.Sides[c.Side].*c.Field)->setText(QString::fromUtf8(c.Text));
        ErrorBoxes.clear();
        dialog.accept();
        // A QDialog starts with the result Rejected, and a completed accept() would make it
        // Accepted; the unchanged value shows that the refusal stopped it.
        EXPECT_EQ(dialog.result(), QDialog::Rejected) << "the dialog stays open";
        ASSERT_EQ(ErrorBoxes.size(), 1u);
        EXPECT_EQ(ErrorBoxes[0].toStdString(), c.Message);
    }
}

TEST_F(RuleOptionsDialogTest, GridMarkAndSummaryOnlyForSocketsWithOptions) {
    const RuleOptions options = EveryOption();
    EXPECT_EQ(OptionsMark(RuleOptions{}, 0), QString());
    EXPECT_EQ(OptionsMark(options, 0), QStringLiteral("\u2699"));
    // The summary for socket 1 joins its own options (10 s, 15 min) with those of the whole rule
    // (half-close 60 s, journal, encoding). Socket 2's connect timeout of 3 s must not appear.
    EXPECT_EQ(OptionsSummary(options, 0).toStdString(),
              "новый клиент заменяет прежнего; соединение другого сокета остаётся при уходе клиента; только адрес "
              "127.0.0.1; разрешены 127.0.0.1/32, ::1; проверка связи через 10 с; тревога после 15 мин тишины; "
              "полузакрытие до 60 с; журнал: подключения и ошибки; текст UTF-8");
}

// The editor's options button and the grid menu's item: the options reach the rule, App.ini and the grid.
TEST_F(RuleOptionsDialogTest, EditorAndGridMenuApplyOptionsToTheRule) {
    WriteIni({{5001, 5002, u"", u"", false, 0}, {6001, 502, u"", u"10.0.0.7", true, 0xFF0000}});
    TMainForm& form = OpenForm();
    EXPECT_EQ(form.ProxySG->Cells(0, 0), QStringLiteral("Srv port 5001")) << "no mark without options";
    bool listens[2] = {false, false};
    // Stands in for showing the dialog: it gets the dialog already filled, may change controls,
    // and returns true for OK or false for Cancel.
    TMainForm::ExecuteOptionsDialog = [&](TRuleOptionsDialog& dialog) {
        listens[0] = dialog.Sides[0].Bind->isEnabled();
        listens[1] = dialog.Sides[1].Bind->isEnabled();
        dialog.Sides[0].KeepAlive->setChecked(true);
        dialog.Sides[0].KeepAliveSeconds->setValue(15);
        return true;
    };
    ASSERT_TRUE(form.OptionsBitBtnClick());
    EXPECT_TRUE(listens[0] && listens[1]);
    EXPECT_EQ(Rules.At(0)->Options.Sides[0].KeepAlive, 0) << "nothing changes before Apply";
    form.ApplyRuleBitBtnClick();
    EXPECT_EQ(Rules.Count(), 2);
    EXPECT_EQ(Rules.At(0)->Options.Sides[0].KeepAlive, 15);
    // Searching for the neighbouring lines together pins the key's place right after AsHex and
    // shows that no other option was written before it.
    EXPECT_NE(ReadIni().find("AsHex=0\r\nKeepAlive1=15\r\n"), std::string::npos) << ReadIni();
    EXPECT_EQ(form.ProxySG->Cells(0, 0), QStringLiteral("Srv port 5001 \u2699"));

    // The grid's menu on the second rule: its own options in the dialog, applied on OK, the first untouched.
    form.ProxySG->setCurrentIndex(form.ProxySG->model()->index(1, 0));
    TMainForm::ExecuteOptionsDialog = [&](TRuleOptionsDialog& dialog) {
        // Here listens[1] records the opposite of its name: an enabled connect timeout means that
        // socket 2 connects.
        listens[1] = dialog.Sides[1].ConnectTimeout->isEnabled();
        EXPECT_FALSE(dialog.Sides[0].KeepAlive->isChecked()) << "the second rule's options are shown";
        dialog.Sides[1].ConnectTimeout->setChecked(true);
        dialog.Sides[1].ConnectSeconds->setValue(3);
        return true;
    };
    // Unlike the editor's button, the menu item needs no Apply: the rule and App.ini are checked
    // straight after it.
    form.OptionsItemClick();
    EXPECT_TRUE(listens[1]) << "socket 2 of the second rule connects";
    EXPECT_EQ(Rules.At(1)->Options.Sides[1].ConnectTimeout, 3);
    EXPECT_EQ(Rules.At(0)->Options.Sides[0].KeepAlive, 15);
    EXPECT_NE(ReadIni().find("ConnectTimeout2=3"), std::string::npos);

    // A cancelled dialog changes nothing.
    TMainForm::ExecuteOptionsDialog = [](TRuleOptionsDialog& dialog) {
        dialog.Sides[1].ConnectTimeout->setChecked(false);
        return false;
    };
    form.OptionsItemClick();
    EXPECT_EQ(Rules.At(1)->Options.Sides[1].ConnectTimeout, 3);
    EXPECT_TRUE(ErrorBoxes.empty());
}

// A rule the operator creates in the editor gets what a field link needs on each listening socket: a
// returning client takes the held one's place, and keepalive after 60 s. The dialog shows them checked, and
// turning them off there gives the plain relay. A rule from the file keeps exactly what it has.
TEST_F(RuleOptionsDialogTest, ANewRuleGetsTheFieldDefaultsUnlessTurnedOff) {
    const struct {
        const char* Name;
        bool Client2;          // socket 2 connects to a host
        bool TurnOff;          // the dialog's checks are cleared
        // A closing blank line marks the end of the section, so it also proves absence: in the
        // second case no ReplaceClient2 follows KeepAlive1=60, and in the third AsHex is the last
        // key.
        const char* IniKeys;   // what follows "AsHex=0\r\n" in the rule's section
    } cases[] = {
        {"listening-listening", false, false, "ReplaceClient1=1\r\nKeepAlive1=60\r\nReplaceClient2=1\r\nKeepAlive2=60\r\n"},
        {"listening-connecting: the listening socket only", true, false, "ReplaceClient1=1\r\nKeepAlive1=60\r\n\r\n"},
        {"turned off in the dialog", false, true, "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Rules lives outside the form and would carry over from the previous case. The old window
        // is closed before the file is written, and the new one opened after, so that it starts
        // from the empty file.
        Rules.Clear();
        CloseForm();
        WriteIni({});
        TMainForm& form = OpenForm();
        form.Port1Edit->setText(QStringLiteral("5001"));
        form.Port2Edit->setText(QStringLiteral("502"));
        // Index 1 makes socket 2 connect to a host, 0 makes it listen. The change handler is
        // called by hand before the host is entered and the options are opened.
        form.TypeCB2->setCurrentIndex(c.Client2 ? 1 : 0);
        form.TypeCB2Change();
        if (c.Client2) form.Host2Edit->setText(QStringLiteral("10.0.0.7"));
        bool shown[2] = {false, false};
        TMainForm::ExecuteOptionsDialog = [&](TRuleOptionsDialog& dialog) {
            for (int side = 0; side < 2; ++side) {
                const TRuleOptionsDialog::SideControls& s = dialog.Sides[side];
                // True only if all three controls show the default: replacing on, keepalive on,
                // and 60 seconds.
                shown[side] = s.Replace->isChecked() && s.KeepAlive->isChecked() && s.KeepAliveSeconds->value() == 60;
                if (c.TurnOff) {
                    s.Replace->setChecked(false);
                    s.KeepAlive->setChecked(false);
                }
            }
            return true;
        };
        ASSERT_TRUE(form.OptionsBitBtnClick());
        EXPECT_TRUE(shown[0]) << "the dialog shows socket 1's defaults";
        EXPECT_EQ(shown[1], !c.Client2) << "socket 2's only where it listens";
        form.ApplyRuleBitBtnClick();
        ASSERT_EQ(Rules.Count(), 1);
        const std::string ini = ReadIni();
        EXPECT_NE(ini.find(std::string("AsHex=0\r\n") + c.IniKeys), std::string::npos) << ini;
    }

    // A rule read from the file, loaded into the editor and applied unchanged: no option appears.
    Rules.Clear();
    CloseForm();
    WriteIni({{5001, 5002, u"", u"", false, 0}});
    const std::string before = ReadIni();
    TMainForm& form = OpenForm();
    // The window has loaded the file's rule into the editor, so this Apply rewrites that rule and
    // must not treat it as new.
    form.ApplyRuleBitBtnClick();
    EXPECT_EQ(ReadIni(), before) << "byte for byte";
    EXPECT_TRUE(Rules.At(0)->Options.IsDefault());

    // The editor, once it has applied a new rule, changes that rule with the options it gave it.
    Rules.Clear();
    CloseForm();
    WriteIni({});
    TMainForm& fresh = OpenForm();
    // Applies the editor as it opens over an empty file; its own initial ports make the rule. Only
    // the second port changes afterwards, so the next Apply meets the same socket 1.
    fresh.ApplyRuleBitBtnClick();
    fresh.Port2Edit->setText(QStringLiteral("7002"));
    fresh.ApplyRuleBitBtnClick();
    ASSERT_EQ(Rules.Count(), 1) << "the same socket 1: replaced";
    EXPECT_EQ(Rules.At(0)->Port2, 7002);
    EXPECT_TRUE(Rules.At(0)->Options.Sides[0].ReplaceClient);
    // The keepalive of 60 came with the first Apply; finding it beside port 7002 shows that the
    // second one neither dropped nor reset the options.
    EXPECT_EQ(Rules.At(0)->Options.Sides[1].KeepAlive, 60);
}
