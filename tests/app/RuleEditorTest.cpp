// The rule editor: replace-or-append by socket keys, the fields' conversions, loading, deleting, colours.
#include "RuleEditor.h"

#include <QApplication>
#include <QButtonGroup>
#include <QGroupBox>
#include <QHeaderView>
#include <QScrollBar>
#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include "AppFixture.h"
#include "ColorSwatch.h"
#include "Exception.h"
#include "LabeledEdit.h"
#include "QtText.h"
#include "Rules.h"
#include "RuleTable.h"
#include "TMemIniFile.h"

namespace {

// What the operator leaves in the editor's controls.
struct EditorInput {
    // The two default ports are those of rule A, so input left as it stands names the same
    // listening sockets as A.
    QString Port1 = QStringLiteral("5001");
    QString Port2 = QStringLiteral("5002");
    QString Host1;  // empty: "Сервер"
    QString Host2;
    // -1 means that neither presentation button is checked; Fill has to build that state by hand.
    int LogType = -1;
    // Colours are held as 0x00BBGGRR, red in the low byte, so 0x00FF00 is green and 255 is red.
    TColor Color = 0;
};

// One run of the apply button: the rule list before it, the editor's content and the complete list
// expected after it, order included.
struct ApplyCase {
    const char* Name;
    std::vector<RuleSpec> Before;
    int SelectedRow;  // the rule current in the grid when applying; -1 none
    EditorInput Editor;
    std::vector<RuleSpec> After;
};

// GoogleTest finds this function by argument-dependent lookup, so a failing case is reported by
// its name and not as a dump of the struct's bytes.
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.Name; }

// Both hosts are empty, so both sockets listen. The fields are port 1, port 2, host 1, host 2, the
// presentation flag and the colour.
const RuleSpec A{5001, 5002, u"", u"", false, 0};
// Socket 1 listens on 6001 and socket 2 connects to plc:6002. It shares no socket with A, so one
// can be replaced without touching the other.
const RuleSpec B{6001, 6002, u"", u"plc", true, 255};

// A rule matches when either of its sockets equals either socket in the editor, host and port
// both. The first match is replaced in its place, and without a match the rule is added at the
// end. In the first case the editor's socket 1 (listening on 5002) equals A's socket 2, so A is
// replaced at index 0 although row 1 is selected. In the second, 5001 matches A and plc:6002
// matches B, yet only A changes and B stays, now sharing a socket with its neighbour.
const ApplyCase ApplyCases[] = {
    {"replaces the rule sharing a socket whatever row is selected", {A, B}, 1,
     {QStringLiteral("5002"), QStringLiteral("7000"), {}, {}, 0, 0x00FF00},
     {{5002, 7000, u"", u"", false, 0x00FF00}, B}},
    {"replaces only the first of two matching rules", {A, B}, 0,
     {QStringLiteral("5001"), QStringLiteral("6002"), {}, QStringLiteral("plc"), 1, 0},
     {{5001, 6002, u"", u"plc", true, 0}, B}},
    {"a socket matched by socket 2 of the rule", {A, B}, 0,
     {QStringLiteral("6002"), QStringLiteral("1"), QStringLiteral("plc"), {}, 0, 0},
     {A, {6002, 1, u"plc", u"", false, 0}}},
    {"no shared socket appends", {A}, 0,
     {QStringLiteral("5003"), QStringLiteral("5004"), {}, {}, 1, 7},
     {A, {5003, 5004, u"", u"", true, 7}}},
    {"a listening and a client socket on one port differ", {A}, 0,
     {QStringLiteral("5001"), QStringLiteral("5009"), QStringLiteral("h"), {}, 0, 0},
     {A, {5001, 5009, u"h", u"", false, 0}}},
    // Host and port are two values: a host that ends in digits never meets a port that begins with them.
    {"a1 with port 23 is not a with port 123", {{23, 5002, u"a1", u"", false, 0}}, 0,
     {QStringLiteral("123"), QStringLiteral("7000"), QStringLiteral("a"), {}, 0, 0},
     {{23, 5002, u"a1", u"", false, 0}, {123, 7000, u"a", u"", false, 0}}},
    {"127.0.0.1 with port 1502 is not 127.0.0.11 with port 502", {{5001, 1502, u"", u"127.0.0.1", false, 0}}, 0,
     {QStringLiteral("5003"), QStringLiteral("502"), {}, QStringLiteral("127.0.0.11"), 0, 0},
     {{5001, 1502, u"", u"127.0.0.1", false, 0}, {5003, 502, u"", u"127.0.0.11", false, 0}}},
    {"127.0.0.1 with port 25020 is not 127.0.0.12 with port 5020", {{25020, 5002, u"127.0.0.1", u"", false, 0}}, 0,
     {QStringLiteral("5020"), QStringLiteral("5004"), QStringLiteral("127.0.0.12"), {}, 0, 0},
     {{25020, 5002, u"127.0.0.1", u"", false, 0}, {5020, 5004, u"127.0.0.12", u"", false, 0}}},
    {"an IPv6 and an IPv4 literal of one machine are two sockets", {{5001, 502, u"", u"127.0.0.1", false, 0}}, 0,
     {QStringLiteral("5003"), QStringLiteral("502"), {}, QStringLiteral("::1"), 0, 0},
     {{5001, 502, u"", u"127.0.0.1", false, 0}, {5003, 502, u"", u"::1", false, 0}}},
    {"the same host and port match", {{5001, 502, u"", u"127.0.0.11", false, 0}}, 0,
     {QStringLiteral("5003"), QStringLiteral("502"), {}, QStringLiteral("127.0.0.11"), 0, 0},
     {{5003, 502, u"", u"127.0.0.11", false, 0}}},
    {"hosts differing only in case do not match", {{502, 5002, u"Host", u"", false, 0}}, 0,
     {QStringLiteral("502"), QStringLiteral("7000"), QStringLiteral("host"), {}, 0, 0},
     {{502, 5002, u"Host", u"", false, 0}, {502, 7000, u"host", u"", false, 0}}},
    {"hosts are stored trimmed", {}, -1,
     {QStringLiteral("502"), QStringLiteral("7000"), QStringLiteral("  plc.local\t "), {}, 0, 0},
     {{502, 7000, u"plc.local", u"", false, 0}}},
    {"a host of spaces alone makes a listening socket that matches", {A}, 0,
     {QStringLiteral("5001"), QStringLiteral("7000"), QStringLiteral("   "), {}, 1, 0},
     {{5001, 7000, u"", u"", true, 0}}},
    {"nothing chosen in the presentation stores text", {B}, 0,
     {QStringLiteral("6001"), QStringLiteral("6002"), {}, QStringLiteral("plc"), -1, 255},
     {{6001, 6002, u"", u"plc", false, 255}}},
    {"the lowest and the highest port", {}, -1,
     {QStringLiteral("1"), QStringLiteral("65535"), {}, {}, 0, 0},
     {{1, 65535, u"", u"", false, 0}}},
    {"colour and presentation alone change the running rule", {B}, 0,
     {QStringLiteral("6001"), QStringLiteral("6002"), {}, QStringLiteral("plc"), 0, 0x00FF00},
     {{6001, 6002, u"", u"plc", false, 0x00FF00}}},
    {"a socket of another kind replaces the rule", {B}, 0,
     {QStringLiteral("6001"), QStringLiteral("6002"), QStringLiteral("plc"), QStringLiteral("plc"), 1, 255},
     {{6001, 6002, u"plc", u"plc", true, 255}}},
};

// Joins the application fixture with the table above, so each case gets a registry, an ini file
// and a window of its own.
class ApplyTest : public AppTest, public ::testing::WithParamInterface<ApplyCase> {
protected:
    // Puts the input into the controls in the order an operator would need: the socket kinds
    // first, then the hosts that depend on them.
    void Fill(TMainForm& form, const EditorInput& in) {
        form.Port1Edit->setText(in.Port1);
        form.Port2Edit->setText(in.Port2);
        // Only a truly empty host selects the server. A host of three spaces selects the client
        // here, and it is the apply step that trims it to nothing and stores a listening socket.
        form.TypeCB1->setCurrentIndex(in.Host1.isEmpty() ? 0 : 1);
        form.TypeCB2->setCurrentIndex(in.Host2.isEmpty() ? 0 : 1);
        // The handlers are called directly because setCurrentIndex signals no change when the
        // index is already the wanted one.
        form.TypeCB1Change();
        form.TypeCB2Change();
        // The hosts are written after the handlers, since switching to the server clears the host
        // field and a handler run later could wipe the text.
        form.Host1Edit->setText(in.Host1);
        form.Host2Edit->setText(in.Host2);
        if (in.LogType >= 0) {
            form.SetLogTypeIndex(in.LogType);
        } else {
            // A radio group cannot be cleared by a click; nothing chosen is the state of a fresh window.
            form.LogTypeItems->setExclusive(false);
            // An exclusive group refuses to uncheck its checked button, so this loop works only
            // while exclusivity is off.
            for (QAbstractButton* button : form.LogTypeItems->buttons()) button->setChecked(false);
            // Exclusivity is restored so that the group again holds one choice at most.
            form.LogTypeItems->setExclusive(true);
        }
        form.ColorEdit->SetColor(in.Color);
    }
};

// Runs one case from the ini file to the button and back, then compares the registry, the
// counters, the grid and the saved file with what the case expects.
TEST_P(ApplyTest, ReplacesOrAppends) {
    const ApplyCase& c = GetParam();
    // The file has to be written before the window opens, because the window takes its starting
    // rules from it.
    WriteIni(c.Before);
    TMainForm& form = OpenForm();
    // Every counter gets a value other than zero, so a rule that kept its figures can be told from
    // one that was started afresh.
    for (std::int32_t i = 0; i < Rules.Count(); ++i) {
        Rules.At(i)->RxBytes1 = 10;
        Rules.At(i)->RxBytes2 = 20;
        Rules.At(i)->LastActivity = 43000.5;
    }
    // Moving to a row loads its rule into the editor, so the row is chosen before Fill. The cases
    // with -1 start without rules and have no row to select.
    if (c.SelectedRow >= 0) form.ProxySG->SetRow(c.SelectedRow);
    Fill(form, c.Editor);

    form.ApplyRuleBitBtn->click();

    EXPECT_TRUE(ErrorBoxes.empty());
    // The lists are compared in order, which also proves that a replaced rule keeps its index.
    EXPECT_EQ(CurrentRules(), c.After);
    // A rule with other sockets, or an added one, is due for a start with its counters from zero; one
    // whose sockets stay (the others, or one with another colour or presentation) keeps its counters and
    // its pair.
    for (std::size_t i = 0; i < c.After.size(); ++i) {
        const RuleData& rule = *Rules.At(static_cast<std::int32_t>(i));
        // Comparing by index is enough because a replacement stays in place and an added rule goes
        // last. When A (5001, 5002) becomes (5002, 7000) the ports differ and zeros are expected;
        // when B changes only its colour the sockets are equal and 10 and 20 must survive. An
        // index beyond the old list is an added rule.
        const bool untouched = i < c.Before.size() && c.Before[i].Port1 == c.After[i].Port1 &&
                               c.Before[i].Port2 == c.After[i].Port2 && c.Before[i].Host1 == c.After[i].Host1 &&
                               c.Before[i].Host2 == c.After[i].Host2;
        SCOPED_TRACE(i);
        EXPECT_EQ(rule.RxBytes1.load(), untouched ? 10u : 0u);
        EXPECT_EQ(rule.RxBytes2.load(), untouched ? 20u : 0u);
        // Both directions are checked: zero for a changed or added rule, and not zero for one
        // whose sockets stayed.
        EXPECT_EQ(rule.LastActivity.load() == 0, !untouched);
    }
    // The grid and the file follow at once.
    EXPECT_EQ(form.ProxySG->RuleCount(), static_cast<int>(c.After.size()));
    // The file is read again from disk after the click. A default of -1 keeps a missing key from
    // passing as a stored number.
    TMemIniFile saved(ToMString(IniPath()));
    EXPECT_EQ(saved.ReadInteger(u"Common", u"Count", -1), static_cast<std::int32_t>(c.After.size()));
    // Taking the last rule needs a list that is not empty; each case in the table expects at least
    // one rule.
    const RuleSpec& last = c.After.back();
    // Sections are numbered from zero, so with two rules the last one is in Rule1.
    const MString section = u"Rule" + MString(static_cast<std::int64_t>(c.After.size() - 1));
    EXPECT_EQ(saved.ReadInteger(section, u"Port2", -1), last.Port2);
    // The default "?" separates a missing key from a host stored as empty, which is a valid value
    // for a listening socket.
    EXPECT_EQ(saved.ReadString(section, u"Host1", u"?").Str(), last.Host1);
    // The editor keeps its content.
    EXPECT_EQ(form.Port1Edit->text(), c.Editor.Port1);
}

// Makes one test for each row of the table, named after the case.
INSTANTIATE_TEST_SUITE_P(Editor, ApplyTest, ::testing::ValuesIn(ApplyCases),
                         [](const ::testing::TestParamInfo<ApplyCase>& param) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs unique names. "a1 with port 23 is not a with port 123"
                             // becomes a1_with_port_23_is_not_a_with_port_123, so two cases must
                             // not differ in punctuation alone.
                             std::string name;
                             for (const char* p = param.param.Name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// One text for the port conversion, with either the error it must raise or the number it must
// give.
struct PortCase {
    const char* Name;
    MString Text;
    std::u16string Error;  // empty: valid
    // Compared only when Error is empty; the failing rows hold 0 as a filler.
    std::int32_t Value;
};

// There are two kinds of refusal. A text that is no 32-bit integer gets the integer message, while
// a number outside 1..65535 gets the port message. So "-1" and "70000" are reported as ports, but
// "99999999999" is reported as no integer.
TEST(PortFromTextTest, WholeNumbersInThePortRange) {
    const PortCase cases[] = {
        {"empty", u"", u"'' is not a valid integer value", 0},
        {"letters", u"50a1", u"'50a1' is not a valid integer value", 0},
        {"beyond 32 bits", u"99999999999", u"'99999999999' is not a valid integer value", 0},
        {"above the range", u"70000", u"'70000' is not a valid port (1..65535)", 0},
        {"just above", u"65536", u"'65536' is not a valid port (1..65535)", 0},
        {"negative", u"-1", u"'-1' is not a valid port (1..65535)", 0},
        {"zero", u"0", u"'0' is not a valid port (1..65535)", 0},
        {"lowest", u"1", u"", 1},
        {"highest", u"65535", u"", 65535},
        {"ordinary", u"5001", u"", 5001},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A valid text is done after this comparison; the rest of the loop body is for texts that
        // must throw.
        if (c.Error.empty()) {
            EXPECT_EQ(PortFromText(c.Text), c.Value);
            continue;
        }
        try {
            PortFromText(c.Text);
            // Reached only when the conversion accepted a text it should refuse; without this line
            // such a case would pass silently.
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            // The whole message is compared, including the rejected text it quotes.
            EXPECT_EQ(e.Message.Str(), c.Error);
        }
    }
}

// Guards against keys built by joining host and port: "a1" with 23 and "a" with 123 would both
// give "a123", and two different sockets would be taken for one.
TEST(SocketKeyTest, HostAndPortAreComparedApart) {
    EXPECT_EQ(SocketKey(u"", 5001), SocketKey(u"", 5001));
    EXPECT_EQ(SocketKey(u"h", 502), SocketKey(u"h", 502));
    // Pairs that must differ. The first three would read alike if joined, for example
    // 127.0.0.11502 for the second; the others differ in address form, in listening against
    // connecting, or in letter case.
    const struct {
        SocketKey A, B;
    } different[] = {
        {{u"a1", 23}, {u"a", 123}},
        {{u"127.0.0.1", 1502}, {u"127.0.0.11", 502}},
        {{u"127.0.0.1", 25020}, {u"127.0.0.12", 5020}},
        {{u"::1", 502}, {u"127.0.0.1", 502}},
        {{u"", 5001}, {u"h", 5001}},
        {{u"Host", 502}, {u"host", 502}},
    };
    for (const auto& d : different) {
        SCOPED_TRACE(d.A.Host.ToUtf8() + " " + std::to_string(d.A.Port));
        // Written with == because that is the comparison under test.
        EXPECT_FALSE(d.A == d.B);
    }
}

using EditorTest = AppTest;

// Each bad port has to produce exactly one message that names the socket and quotes the text, and
// must leave both the registry and the file as they were. The editor uses one wording for every
// refusal, unlike PortFromText, which tells non-integers from numbers out of range.
TEST_F(EditorTest, BadPortShowsTheErrorBoxAndChangesNothing) {
    const struct {
        const char* Name;
        QString Port1, Port2;
        QString Message;
    } cases[] = {
        {"empty port 1", QString(), QStringLiteral("5002"),
         QStringLiteral("Сокет 1, порт: '' — не номер порта (1..65535)")},
        {"empty port 2", QStringLiteral("5001"), QString(),
         QStringLiteral("Сокет 2, порт: '' — не номер порта (1..65535)")},
        {"port above the range", QStringLiteral("70000"), QStringLiteral("5002"),
         QStringLiteral("Сокет 1, порт: '70000' — не номер порта (1..65535)")},
        {"port 2 above the range", QStringLiteral("5001"), QStringLiteral("65536"),
         QStringLiteral("Сокет 2, порт: '65536' — не номер порта (1..65535)")},
        {"letters", QStringLiteral("50a1"), QStringLiteral("5002"),
         QStringLiteral("Сокет 1, порт: '50a1' — не номер порта (1..65535)")},
        {"port 0", QStringLiteral("0"), QStringLiteral("5002"),
         QStringLiteral("Сокет 1, порт: '0' — не номер порта (1..65535)")},
        {"port 2 is 0", QStringLiteral("5001"), QStringLiteral("0"),
         QStringLiteral("Сокет 2, порт: '0' — не номер порта (1..65535)")},
    };
    WriteIni({A});
    // Taken before the window opens, so the later comparison also shows that opening the window
    // does not rewrite the file.
    const std::string iniBefore = ReadIni();
    TMainForm& form = OpenForm();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The list collects messages across the loop, so it is emptied to count only those of this
        // case.
        ErrorBoxes.clear();
        // setText is not filtered as typing is, which is how letters such as "50a1" get into the
        // field and reach the check made on applying.
        form.Port1Edit->setText(c.Port1);
        form.Port2Edit->setText(c.Port2);
        form.ApplyRuleBitBtn->click();
        // An assertion that stops the test, because the next line reads element 0.
        ASSERT_EQ(ErrorBoxes.size(), 1u);
        EXPECT_EQ(ErrorBoxes[0], c.Message);
        EXPECT_EQ(CurrentRules(), std::vector<RuleSpec>{A});
        EXPECT_EQ(ReadIni(), iniBefore) << "nothing is saved";
    }
}

TEST_F(EditorTest, PortFieldsTakeDigitsOnly) {
    TMainForm& form = OpenForm();
    // The field starts with a default port, which would otherwise stand before the typed
    // characters.
    form.Port1Edit->clear();
    // Sent key by key so that the field's input filter sees each character. The letter, the minus
    // sign and the space are dropped, and 5, 0, 1 and 2 remain.
    QTest::keyClicks(form.Port1Edit, QStringLiteral("5a0-1 2"));
    EXPECT_EQ(form.Port1Edit->text(), QStringLiteral("5012"));
}

// No ini file is written here, so the window has no rules and the editor shows its own starting
// values.
TEST_F(EditorTest, StartsAtItsDefaultsWithoutRules) {
    TMainForm& form = OpenForm();
    EXPECT_EQ(form.ProxySG->Row(), -1);
    EXPECT_EQ(form.Port1Edit->text(), QStringLiteral("5001"));
    EXPECT_EQ(form.Port2Edit->text(), QStringLiteral("5002"));
    EXPECT_EQ(form.TypeCB1->currentIndex(), 0);
    EXPECT_EQ(form.TypeCB2->currentIndex(), 0);
    // isHidden tells whether the field itself was hidden, whereas isVisible would also be false
    // merely because the window is not on screen.
    EXPECT_TRUE(form.Host1Edit->isHidden());
    EXPECT_TRUE(form.Host2Edit->isHidden());
    EXPECT_TRUE(form.Host1Edit->text().isEmpty());
    EXPECT_EQ(form.ColorEdit->Color(), clBlack);
    EXPECT_EQ(form.LogTypeIndex(), 0) << "a fresh editor shows the rule's default presentation, ASCII";
}

// Loading a rule must set every control: the ports, the socket kinds, the visibility of the host
// fields, the colour and the presentation.
TEST_F(EditorTest, ClickOnARowLoadsItsRule) {
    WriteIni({A, {6001, 502, u"", u"10.0.0.7", true, 0xFF0000}});
    TMainForm& form = OpenForm();
    // The first rule is loaded when the window is shown.
    EXPECT_EQ(form.ProxySG->Row(), 0);
    EXPECT_EQ(form.LogTypeIndex(), 0);

    // The model takes the row first: this is row 1, column 2, a counter cell, so a click away from
    // the socket columns must load the rule too.
    const QRect cell = form.ProxySG->visualRect(form.ProxySG->model()->index(1, 2));
    // The click goes to the viewport because visualRect gives viewport coordinates and the
    // viewport is the widget that receives the mouse.
    QTest::mouseClick(form.ProxySG->viewport(), Qt::LeftButton, {}, cell.center());
    EXPECT_EQ(form.ProxySG->Row(), 1);
    EXPECT_EQ(form.Port1Edit->text(), QStringLiteral("6001"));
    EXPECT_EQ(form.Port2Edit->text(), QStringLiteral("502"));
    EXPECT_EQ(form.TypeCB1->currentIndex(), 0);
    EXPECT_EQ(form.TypeCB2->currentIndex(), 1);
    EXPECT_TRUE(form.Host1Edit->isHidden());
    EXPECT_FALSE(form.Host2Edit->isHidden());
    EXPECT_EQ(form.Host2Edit->text(), QStringLiteral("10.0.0.7"));
    EXPECT_EQ(form.ColorEdit->Color(), 0xFF0000u);
    EXPECT_EQ(form.LogTypeIndex(), 1);

    // A click on the rule already current loads it again, over what was typed meanwhile.
    form.Port1Edit->setText(QStringLiteral("1234"));
    // The current row does not change with this click, so loading must not depend on a change of
    // row alone.
    QTest::mouseClick(form.ProxySG->viewport(), Qt::LeftButton, {}, cell.center());
    EXPECT_EQ(form.Port1Edit->text(), QStringLiteral("6001"));
}

// Walks three rules by keyboard and checks that the editor follows, that Delete acts on the
// current row and that Tab leaves the grid in one step.
TEST_F(EditorTest, KeyboardMovesInTheGridLoadTheRuleAndTabLeavesIt) {
    const RuleSpec c{7001, 7002, u"plc", u"", false, 0x00FF00};
    WriteIni({A, B, c});
    TMainForm& form = OpenForm();
    // The window is shown and the grid focused because keys and Tab are handled here as they would
    // be for an operator.
    form.show();
    form.ProxySG->setFocus();
    ASSERT_EQ(form.ProxySG->Row(), 0);

    QTest::keyClick(form.ProxySG, Qt::Key_Down);
    EXPECT_EQ(form.ProxySG->Row(), 1);
    EXPECT_EQ(form.Port1Edit->text(), QStringLiteral("6001")) << "the arrow key loads the rule as a click does";
    EXPECT_EQ(form.Host2Edit->text(), QStringLiteral("plc"));
    // Ctrl+End goes to the last row, index 2, whose socket 1 is a client, so host 1 is now filled.
    QTest::keyClick(form.ProxySG, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(form.ProxySG->Row(), 2);
    EXPECT_EQ(form.Host1Edit->text(), QStringLiteral("plc"));
    EXPECT_EQ(form.ColorEdit->Color(), 0x00FF00u);

    // Delete removes the rule the editor shows, as the menu does.
    QTest::keyClick(form.ProxySG, Qt::Key_Up);
    // Makes sure that B is current before the deletion; otherwise the next key would remove
    // another rule.
    ASSERT_EQ(form.Port1Edit->text(), QStringLiteral("6001"));
    QTest::keyClick(form.ProxySG, Qt::Key_Delete);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(CurrentRules(), (std::vector<RuleSpec>{A, c}));
    EXPECT_TRUE(ErrorBoxes.empty());

    // Tab goes on to the editor instead of walking the cells.
    QTest::keyClick(form.ProxySG, Qt::Key_Tab);
    EXPECT_NE(form.focusWidget(), form.ProxySG);
    // It is not enough that the grid lost focus: the new focus has to be inside the editor's group
    // box.
    EXPECT_TRUE(form.AddRuleGB->isAncestorOf(form.focusWidget()));
}

TEST_F(EditorTest, TheHeaderStaysInViewWhileTheRowsScroll) {
    std::vector<RuleSpec> many;
    // Forty rules are meant to be more than the grid can show at once. Ports 8000 to 8039 and 9000
    // to 9039 never meet, so no two rules share a socket.
    for (int i = 0; i < 40; ++i) many.push_back({8000 + i, 9000 + i, u"", u"", false, 0});
    WriteIni(many);
    TMainForm& form = OpenForm();
    form.show();
    QHeaderView* header = form.ProxySG->horizontalHeader();
    ASSERT_FALSE(header->isHidden());
    EXPECT_EQ(form.ProxySG->HeaderText(0), QStringLiteral("Сокет 1"));
    form.ProxySG->scrollToBottom();
    // Proves that scrolling really happened; without it the check of the header's place would mean
    // nothing.
    EXPECT_GT(form.ProxySG->verticalScrollBar()->value(), 0);
    EXPECT_NE(form.ProxySG->rowAt(0), 0) << "the rows have scrolled";
    EXPECT_TRUE(header->isVisible());
    // The header and the viewport are both children of the table, so their geometries are in the
    // same coordinates and can be compared.
    EXPECT_LT(header->geometry().bottom(), form.ProxySG->viewport()->geometry().top())
        << "the header sits above the scrolling rows";
}

// With no row selected, Delete must return before it changes or saves anything. No ini file was
// written, so the file's absence shows that no save took place.
TEST_F(EditorTest, DeleteWithoutACurrentRuleDoesNothing) {
    TMainForm& form = OpenForm();
    EXPECT_EQ(form.ProxySG->Row(), -1);
    form.DeleteItem->trigger();
    EXPECT_EQ(Rules.Count(), 0);
    EXPECT_EQ(form.ProxySG->RuleCount(), 0);
    EXPECT_FALSE(QFile::exists(IniPath())) << "nothing to save, nothing saved";
    EXPECT_TRUE(ErrorBoxes.empty());
}

// Deleting leaves the editor filled, so a rule removed by mistake comes back by applying once
// more.
TEST_F(EditorTest, DeletingTheOnlyRuleAndApplyingItAgain) {
    const RuleSpec only{6001, 502, u"", u"10.0.0.7", true, 0x0000FF};
    WriteIni({only});
    TMainForm& form = OpenForm();
    // No row is selected here because the first rule is already current when the window opens.
    form.DeleteItem->trigger();

    EXPECT_EQ(Rules.Count(), 0);
    EXPECT_EQ(form.ProxySG->RuleCount(), 0);
    EXPECT_EQ(form.ProxySG->Row(), -1);
    EXPECT_EQ(form.Port1Edit->text(), QStringLiteral("6001")) << "the editor keeps the deleted rule";
    TMemIniFile saved(ToMString(IniPath()));
    // A stored 0 is expected: the file has to be saved after the last deletion too, and -1 would
    // mean that the key is missing.
    EXPECT_EQ(saved.ReadInteger(u"Common", u"Count", -1), 0);

    form.ApplyRuleBitBtn->click();
    // Host, presentation and colour must all return, which shows that the editor had kept the
    // whole rule and not just its ports.
    EXPECT_EQ(CurrentRules(), std::vector<RuleSpec>{only});
    EXPECT_EQ(form.ProxySG->RuleCount(), 1);
}

TEST_F(EditorTest, DeleteRemovesTheCurrentRowsRule) {
    WriteIni({A, B, {7001, 7002, u"", u"", false, 0}});
    TMainForm& form = OpenForm();
    form.ProxySG->SetRow(1);
    // Typed after the row was chosen. The deletion has to go by the grid's row, so the port now in
    // the editor must have no influence.
    form.Port1Edit->setText(QStringLiteral("1234"));
    form.DeleteItem->trigger();
    EXPECT_EQ(CurrentRules(), (std::vector<RuleSpec>{A, {7001, 7002, u"", u"", false, 0}}));
    // Cells takes the column first, then the row: this is socket 1 of the second row, where the
    // third rule has moved up.
    EXPECT_EQ(form.ProxySG->Cells(0, 1), QStringLiteral("Srv port 7001"));
    EXPECT_EQ(form.Port1Edit->text(), QStringLiteral("1234")) << "the editor keeps its content";
    TMemIniFile saved(ToMString(IniPath()));
    EXPECT_EQ(saved.ReadInteger(u"Common", u"Count", -1), 2);
    // The sections are renumbered on saving, so Rule1 now holds what used to be the third rule.
    EXPECT_EQ(saved.ReadInteger(u"Rule1", u"Port1", -1), 7001);
}

// Goes to client, to server and back to client for each socket, so that a host typed earlier
// cannot return unseen or be applied with a listening socket.
TEST_F(EditorTest, SwitchingToServerClearsAndHidesTheHostField) {
    TMainForm& form = OpenForm();
    // Pairs each kind box with its host field, so both sockets run through the same steps.
    const struct {
        QComboBox* Box;
        TLabeledEdit* Host;
    } sockets[] = {{form.TypeCB1, form.Host1Edit}, {form.TypeCB2, form.Host2Edit}};
    for (const auto& s : sockets) {
        QTest::keyClick(s.Box, Qt::Key_Down);  // "Клиент"
        ASSERT_EQ(s.Box->currentIndex(), 1);
        EXPECT_FALSE(s.Host->isHidden());
        // The caption is a widget of its own and has to be shown and hidden together with the
        // field.
        EXPECT_FALSE(s.Host->EditLabel->isHidden());
        s.Host->setText(QStringLiteral("plc"));

        QTest::keyClick(s.Box, Qt::Key_Up);  // "Сервер"
        ASSERT_EQ(s.Box->currentIndex(), 0);
        EXPECT_TRUE(s.Host->isHidden());
        EXPECT_TRUE(s.Host->EditLabel->isHidden());
        EXPECT_TRUE(s.Host->text().isEmpty());

        QTest::keyClick(s.Box, Qt::Key_Down);
        EXPECT_TRUE(s.Host->text().isEmpty()) << "back to a client shows an empty field";
    }
}

// Checks the conversion between the stored colour and QColor in both directions, and that a
// cancelled dialog leaves the swatch alone.
TEST_F(EditorTest, ColourDialogOpensOnTheColourAndCancelKeepsIt) {
    TMainForm& form = OpenForm();
    form.ColorEdit->SetColor(0x00336699);
    std::vector<QColor> openedWith;
    bool confirm = false;
    // Takes the place of running the dialog, so the test does not block on a modal window. It
    // refers to local variables of this test and must not be called after the test ends.
    TMainForm::ExecuteColorDialog = [&](QColorDialog& dialog) {
        // Recorded before the colour is changed below, since the test wants the colour the dialog
        // was opened with.
        openedWith.push_back(dialog.currentColor());
        dialog.setCurrentColor(QColor(0x12, 0x34, 0x56));
        // The result stands for OK or Cancel. The colour is changed in both cases, so a cancelled
        // dialog must be ignored despite its new colour.
        return confirm;
    };

    QTest::mouseClick(form.ColorEdit, Qt::LeftButton);
    ASSERT_EQ(openedWith.size(), 1u);
    // 0x00336699 has red in the low byte, so QColor receives 0x99, 0x66 and 0x33.
    EXPECT_EQ(openedWith[0], QColor(0x99, 0x66, 0x33));
    EXPECT_EQ(form.ColorEdit->Color(), 0x00336699u) << "cancelled: the colour stays";

    confirm = true;
    QTest::mouseClick(form.ColorEdit, Qt::LeftButton);
    // The way back: red 0x12, green 0x34 and blue 0x56 are stored as 0x00563412.
    EXPECT_EQ(form.ColorEdit->Color(), 0x00563412u);
    // The swatch shows its colour through the Base role of its palette, so that role has to follow
    // the stored value.
    EXPECT_EQ(form.ColorEdit->palette().color(QPalette::Base), QColor(0x12, 0x34, 0x56));
}

}  // namespace

namespace {

// Checks both Enter keys from two kinds of editor control, then that the grid ignores Enter and
// that a bad port moves the focus.
TEST_F(EditorTest, EnterInTheEditorApplies) {
    TMainForm& form = OpenForm();
    form.show();
    form.Port1Edit->setText(QStringLiteral("7001"));
    form.Port1Edit->setFocus();
    QTest::keyClick(form.Port1Edit, Qt::Key_Return);
    // Only port 1 was typed; port 2, the listening sockets, the text presentation and black are
    // the editor's defaults.
    EXPECT_EQ(CurrentRules(), (std::vector<RuleSpec>{{7001, 5002, u"", u"", false, 0}}));

    form.Port2Edit->setText(QStringLiteral("7002"));
    form.ColorEdit->setFocus();
    // Key_Enter is the key on the numeric pad, a different code from Key_Return. It is sent to the
    // colour swatch, which has to apply as the line fields do.
    QTest::keyClick(form.ColorEdit, Qt::Key_Enter);
    // The listening socket on 7001 is shared with the stored rule, so applying replaces it and
    // does not add a second one.
    EXPECT_EQ(CurrentRules(), (std::vector<RuleSpec>{{7001, 7002, u"", u"", false, 0}})) << "the rule replaced";

    // Enter elsewhere (the grid) applies nothing.
    form.ProxySG->setFocus();
    QTest::keyClick(form.ProxySG, Qt::Key_Return);
    EXPECT_EQ(Rules.Count(), 1);
    EXPECT_TRUE(ErrorBoxes.empty());

    // A bad port: the error box names the field, and focus goes to it.
    form.Port2Edit->setText(QString());
    // Focus starts in the valid field, so the final check can see it move to the wrong one.
    form.Port1Edit->setFocus();
    QTest::keyClick(form.Port1Edit, Qt::Key_Return);
    ASSERT_EQ(ErrorBoxes.size(), 1u);
    EXPECT_EQ(ErrorBoxes[0], QStringLiteral("Сокет 2, порт: '' — не номер порта (1..65535)"));
    EXPECT_EQ(form.focusWidget(), form.Port2Edit);
}

// Covers the refused, the confirmed and the unasked deletion; what decides about the question is
// whether a socket of the rule holds a connection.
TEST_F(EditorTest, DeletingARuleWhosePairHoldsAConnectionAsksFirst) {
    WriteIni({A, {6001, 6002, u"", u"", false, 0}});
    TMainForm& form = OpenForm();
    // Sides are counted from 0 and the question counts from 1, so side 1 of rule 0 appears in the
    // text as socket 2 of rule 1.
    Rules.At(0)->ReportSide(1, SideState::Connected, u"10.0.0.7:40000");
    form.RefreshGrid();
    bool answer = false;
    // Answers in place of a message box and keeps the question's text. The variable is captured by
    // reference, so changing it below changes the next answer.
    TMainForm::ConfirmDelete = [&](QWidget*, const QString& question) {
        DeleteQuestions.push_back(question);
        return answer;
    };
    form.ProxySG->SetRow(0);
    form.DeleteItemClick();
    ASSERT_EQ(DeleteQuestions.size(), 1u);
    EXPECT_EQ(DeleteQuestions[0], QStringLiteral("Правило 1 держит соединение (сокет 2 — 10.0.0.7:40000). Удалить "
                                                 "правило и разорвать соединение?"));
    EXPECT_EQ(Rules.Count(), 2) << "refused: nothing is deleted";
    // The file must still hold the rule after a refusal, not only the registry.
    EXPECT_NE(ReadIni().find("Port1=5001"), std::string::npos);

    answer = true;
    form.DeleteItemClick();
    EXPECT_EQ(Rules.Count(), 1);
    EXPECT_EQ(ReadIni().find("Port1=5001"), std::string::npos);

    // A rule without a connection goes without a question, as it always did.
    DeleteQuestions.clear();
    // The second rule has moved up to row 0, so the same row number now means a different rule.
    form.ProxySG->SetRow(0);
    form.DeleteItemClick();
    EXPECT_TRUE(DeleteQuestions.empty());
    EXPECT_EQ(Rules.Count(), 0);
}

// Follows the focus chain from the grid as Tab would and collects the controls it stops at.
TEST_F(EditorTest, TabReachesEveryEditorControlTheColourSwatchIncluded) {
    TMainForm& form = OpenForm();
    form.show();
    // Both sockets are made clients because a hidden host field is left out of the tab order.
    form.TypeCB1->setCurrentIndex(1);
    form.TypeCB1Change();
    form.TypeCB2->setCurrentIndex(1);
    form.TypeCB2Change();
    form.SetLogTypeIndex(0);
    std::vector<QWidget*> reached;
    QWidget* widget = form.ProxySG;
    // Twelve steps leave room for the ten expected controls and also bound the loop if the chain
    // never comes back to the grid.
    for (int step = 0; step < 12; ++step) {
        widget = widget->nextInFocusChain();
        // Skips what Tab would skip: widgets that take no tab focus, are hidden within the form or
        // are disabled.
        while (!(widget->focusPolicy() & Qt::TabFocus) || !widget->isVisibleTo(&form) || !widget->isEnabled())
            widget = widget->nextInFocusChain();
        if (widget == form.ProxySG) break;
        reached.push_back(widget);
    }
    const std::vector<QWidget*> expected = {form.TypeCB1, form.Port1Edit, form.Host1Edit, form.TypeCB2,
                                            form.Port2Edit, form.Host2Edit, form.LogTypeItems->button(0),
                                            form.LogTypeItems->button(1), form.ColorEdit, form.ApplyRuleBitBtn};
    // Asks only that each control is reached; other stops in between are allowed.
    for (QWidget* w : expected)
        EXPECT_NE(std::find(reached.begin(), reached.end(), w), reached.end()) << w->metaObject()->className();
    // Of the order, just one point is fixed: the swatch comes before the apply button.
    EXPECT_LT(std::find(reached.begin(), reached.end(), form.ColorEdit) - reached.begin(),
              std::find(reached.begin(), reached.end(), form.ApplyRuleBitBtn) - reached.begin());

    // Space on the swatch opens the colour dialog.
    int opened = 0;
    // Counts the calls and cancels, so the colour is left as it was.
    TMainForm::ExecuteColorDialog = [&](QColorDialog&) {
        ++opened;
        return false;
    };
    QTest::keyClick(form.ColorEdit, Qt::Key_Space);
    EXPECT_EQ(opened, 1);
}

}  // namespace
