// What the window's tests share: a fresh settings folder, recorded error boxes and a window to drive.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QColorDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include "ErrorBox.h"
#include "MainUnit.h"
#include "RuleData.h"
#include "SysTypes.h"

class QTcpSocket;

/// A port nobody listens on right now, on any address (the relay binds them all), and out of the range
/// the system hands out for outgoing connections, so that no client of this or another test takes it.
int FreePort();
/// Connects socket to a loopback port, retrying while nothing listens there yet.
bool ConnectWithin(QTcpSocket& socket, int port, int deadlineMs);
/// Reads exactly n bytes, or what came before the deadline.
QByteArray ReadBytes(QTcpSocket& socket, int n, int deadlineMs);
/// Whether the other end closed the connection before the deadline (what arrives meanwhile is dropped).
bool ClosedWithin(QTcpSocket& socket, int deadlineMs);

/// One rule as the tests write it into App.ini or expect it in Rules.
struct RuleSpec {
    int Port1 = 5001;
    int Port2 = 5002;
    std::u16string Host1;
    std::u16string Host2;
    bool AsHex = false;
    TColor Color = 0;
};

bool operator==(const RuleSpec& a, const RuleSpec& b);
void PrintTo(const RuleSpec& rule, std::ostream* os);
/// The rule's settings as a RuleSpec.
RuleSpec SpecOf(const RuleData& rule);
/// Every rule in Rules, in order.
std::vector<RuleSpec> CurrentRules();

/// App.ini's text for the rules, as the program itself writes it.
std::string IniText(const std::vector<RuleSpec>& rules);

/// Every test starts on its own settings folder (XDG_CONFIG_HOME in a temporary folder, the shared
/// folder pointed at a folder that does not exist), with error boxes and colour dialogs that record
/// instead of blocking, and with no rule loaded.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Where the program keeps App.ini under this test's settings folder.
    QString IniPath() const;
    /// Writes App.ini with these rules before the window is made.
    void WriteIni(const std::vector<RuleSpec>& rules);
    /// The file's text, or an empty string when it does not exist.
    std::string ReadIni() const;
    /// Makes the window and shows it (FormShow runs); its timer is stopped, tests tick by hand.
    TMainForm& OpenForm();
    /// Destroys the window (FormDestroy runs).
    void CloseForm();
    /// Polls the event loop until done() holds or the deadline passes; true when it holds.
    static bool WaitFor(const std::function<bool()>& done, int deadlineMs = 5000);

    QTemporaryDir Home;
    QByteArray SavedXdg;
    MString SavedCommonRoot;
    std::vector<QString> ErrorBoxes;
    std::vector<QString> DeleteQuestions;
    std::unique_ptr<TMainForm> Form;
};
