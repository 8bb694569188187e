// The window's own rules against App.ini as the operator may leave it: changed on disk since it was read,
// not readable to its end, or at the rule limit. Changes are refused in the error box; the end keeps the
// operator's file.
#include <QDir>
#include <QFile>
#include <QPushButton>

#include "AppFixture.h"
#include "LabeledEdit.h"
#include "LogView.h"
#include "QtText.h"
#include "Richlogclass.h"
#include "RuleTable.h"
#include "Rules.h"
#include "ServiceEngine.h"
#include "Settings.h"
#include "TMemIniFile.h"

namespace {

using WindowSettingsTest = AppTest;

const RuleSpec A{5001, 5002, u"", u"", false, 0};
const RuleSpec B{6001, 502, u"", u"10.0.0.7", true, 255};

const QString ChangedOnDisk = QStringLiteral("App.ini изменён на диске после последнего чтения или записи; сначала перечитайте его");

void ApplyNewRule(TMainForm& form, int port1, int port2) {
    form.Port1Edit->setText(QString::number(port1));
    form.Port2Edit->setText(QString::number(port2));
    form.ApplyRuleBitBtn->click();
}

TEST_F(WindowSettingsTest, ChangesWhileApp_iniChangedOnDiskAreRefusedUntilItIsReloaded) {
    WriteIni({A});
    TMainForm& form = OpenForm();
    const std::string handEdit = IniText({A, B});
    WriteIni({A, B});

    ApplyNewRule(form, 7001, 7002);
    form.ProxySG->SetRow(0);
    form.DeleteItem->trigger();
    ASSERT_EQ(ErrorBoxes.size(), 2u);
    EXPECT_EQ(ErrorBoxes[0], ChangedOnDisk);
    EXPECT_EQ(ErrorBoxes[1], ChangedOnDisk);
    EXPECT_EQ(CurrentRules(), std::vector<RuleSpec>{A}) << "nothing changed";
    EXPECT_EQ(form.ProxySG->RuleCount(), 1);
    EXPECT_EQ(ReadIni(), handEdit) << "nothing written";

    // What `pairlane ctl reload` does against the window.
    ErrorBoxes.clear();
    control::ReloadSettings();
    EXPECT_EQ(CurrentRules(), (std::vector<RuleSpec>{A, B}));
    ApplyNewRule(form, 7001, 7002);
    EXPECT_TRUE(ErrorBoxes.empty());
    EXPECT_EQ(ReadIni(), IniText({A, B, {7001, 7002, u"", u"", false, 0}}));
}

// At its end the window writes its rules beside an App.ini changed since it last read or wrote it, and
// says so in the journal and, unless the end came from a signal, in the error box.
TEST_F(WindowSettingsTest, TheEndKeepsAFileChangedOnDiskAndWritesTheRulesBeside) {
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "after a signal" : "closed by the operator");
        QDir(Home.filePath(QStringLiteral("config/Pairlane"))).removeRecursively();
        ErrorBoxes.clear();
        WriteIni({A});
        TMainForm& form = OpenForm();
        ApplyNewRule(form, 7001, 7002);
        ASSERT_TRUE(ErrorBoxes.empty());
        // Replaced by a rename, as an editor saves.
        const QString renamed = IniPath() + QStringLiteral(".new");
        {
            QFile file(renamed);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(IniText({B}).c_str());
        }
        ASSERT_TRUE(QFile::remove(IniPath()) && QFile::rename(renamed, IniPath()));

        EXPECT_EQ(form.Finish(quiet), 1);
        EXPECT_EQ(ReadIni(), IniText({B})) << "the operator's file stays";
        const QStringList beside =
            QDir(Home.filePath(QStringLiteral("config/Pairlane"))).entryList({QStringLiteral("App.ini.unsaved-*")});
        ASSERT_EQ(beside.size(), 1);
        const QString path = Home.filePath(QStringLiteral("config/Pairlane/") + beside[0]);
        TMemIniFile unsaved(ToMString(path));
        EXPECT_EQ(unsaved.ReadInteger(u"Common", u"Count", -1), 2) << "the rules the window held";
        EXPECT_EQ(unsaved.ReadInteger(u"Rule1", u"Port1", -1), 7001);
        const QString said = QStringLiteral("App.ini изменён на диске после последнего чтения или записи и оставлен как "
                                            "есть; правила окна записаны в ") +
                             path;
        EXPECT_TRUE(form.LogRE->toPlainText().contains(QStringLiteral("Настройки не сохранены: ") + said))
            << form.LogRE->toPlainText().toStdString();
        if (quiet) {
            EXPECT_TRUE(ErrorBoxes.empty());
        } else {
            ASSERT_EQ(ErrorBoxes.size(), 1u);
            EXPECT_EQ(ErrorBoxes[0], said);
        }
        CloseForm();
    }
}

// A file read in part: the rules before the place it breaks off run, changes are refused with the place
// named, and the end leaves the file alone without an error box.
TEST_F(WindowSettingsTest, AFileReadInPartRefusesChangesAndIsLeftAlone) {
    QDir().mkpath(QFileInfo(IniPath()).path());
    const std::string text = "[Common]\r\nCount=2O\r\n\r\n" + IniText({A, B}).substr(21);
    {
        QFile file(IniPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.data(), static_cast<qint64>(text.size()));
    }
    TMainForm& form = OpenForm();
    ReLog.Flush();
    EXPECT_TRUE(form.LogRE->toPlainText().contains(
        QStringLiteral("App.ini прочитан не полностью: Count=2O в разделе [Common] — не число, а разделы правил есть; "
                       "загружено правил: 0; файл не будет перезаписан, пока его не исправят и не перечитают")))
        << form.LogRE->toPlainText().toStdString();
    ApplyNewRule(form, 7001, 7002);
    ASSERT_EQ(ErrorBoxes.size(), 1u);
    EXPECT_EQ(ErrorBoxes[0], QStringLiteral("App.ini прочитан не полностью (Count=2O в разделе [Common] — не число, а "
                                            "разделы правил есть); исправьте его и перечитайте"));
    EXPECT_EQ(Rules.Count(), 0);
    EXPECT_EQ(form.Finish(false), 0);
    EXPECT_EQ(ErrorBoxes.size(), 1u) << "nothing is lost at the end: no box";
    EXPECT_EQ(ReadIni(), text);
    EXPECT_TRUE(QDir(QFileInfo(IniPath()).path()).entryList({QStringLiteral("App.ini.*")}).isEmpty());
}

TEST_F(WindowSettingsTest, TheEditorAddsNoRulePastTheLimit) {
    QDir().mkpath(QFileInfo(IniPath()).path());
    {
        // Ten thousand rules on unusable ports, so that a tick would start nothing; the first one's socket 1
        // is one the editor can name.
        std::string text = "[Common]\r\nCount=10000\r\n\r\n";
        for (int i = 0; i < 10000; ++i)
            text += "[Rule" + std::to_string(i) + "]\r\nPort1=" + (i == 0 ? std::string("6001") : std::string("0")) +
                    "\r\nPort2=" + std::to_string(70000 + i) + "\r\n\r\n";
        QFile file(IniPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.data(), static_cast<qint64>(text.size()));
    }
    TMainForm& form = OpenForm();
    ASSERT_EQ(Rules.Count(), 10000);
    const std::string before = ReadIni();
    ApplyNewRule(form, 7001, 7002);
    ASSERT_EQ(ErrorBoxes.size(), 1u);
    EXPECT_EQ(ErrorBoxes[0], QStringLiteral("Правил уже 10000 — больше App.ini не хранит; правило не добавлено"));
    EXPECT_EQ(Rules.Count(), 10000);
    EXPECT_EQ(ReadIni(), before);
    ApplyNewRule(form, 6001, 7002);  // shares socket 1 with the first rule: replaced, nothing added
    EXPECT_EQ(ErrorBoxes.size(), 1u);
    EXPECT_EQ(Rules.Count(), 10000);
    EXPECT_EQ(Rules.At(0)->Port2, 7002);
}

}  // namespace
