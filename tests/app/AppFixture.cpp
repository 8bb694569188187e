// What the window's tests share.
#include "AppFixture.h"

#include "RuleOptionsDialog.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>
#include <QDir>
#include <QTimer>
#include <QThread>

#include "Folders.h"
#include "Ports.h"
#include "QtText.h"
#include "Richlogclass.h"
#include "Rules.h"

// Gives each window test a private world and the helpers to drive it. SetUp points the settings at
// a temporary folder and swaps the window's static dialog hooks for recording ones; TearDown
// closes the window first, then clears Rules and puts the old folders back. Between the two a test
// writes App.ini, opens the form and ticks it by hand. Rules and MainForm are shared by the whole
// process, so tests run one after another and each must leave them empty. RuleSpec is the plain
// copy in which rules are written, compared and printed.
bool operator==(const RuleSpec& a, const RuleSpec& b) {
    return a.Port1 == b.Port1 && a.Port2 == b.Port2 && a.Host1 == b.Host1 && a.Host2 == b.Host2 &&
           a.AsHex == b.AsHex && a.Color == b.Color;
}

void PrintTo(const RuleSpec& rule, std::ostream* os) {
    *os << "{" << MString(rule.Host1).ToUtf8() << ":" << rule.Port1 << " <-> " << MString(rule.Host2).ToUtf8() << ":"
        << rule.Port2 << (rule.AsHex ? " hex" : " text") << " colour " << rule.Color << "}";
}

RuleSpec SpecOf(const RuleData& rule) {
    return RuleSpec{rule.Port1, rule.Port2, rule.Host1.Str(), rule.Host2.Str(), rule.AsHex, rule.Color};
}

std::vector<RuleSpec> CurrentRules() {
    std::vector<RuleSpec> out;
    for (std::int32_t i = 0; i < Rules.Count(); ++i) out.push_back(SpecOf(*Rules.At(i)));
    return out;
}

std::string IniText(const std::vector<RuleSpec>& rules) {
    std::string text = "[Common]\r\nCount=" + std::to_string(rules.size()) + "\r\n\r\n";
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const RuleSpec& r = rules[i];
        text += "[Rule" + std::to_string(i) + "]\r\n";
        text += "Port1=" + std::to_string(r.Port1) + "\r\n";
        text += "Port2=" + std::to_string(r.Port2) + "\r\n";
        text += "Host1=" + MString(r.Host1).ToUtf8() + "\r\n";
        text += "Host2=" + MString(r.Host2).ToUtf8() + "\r\n";
        // The colour is written as a signed 32-bit number, so a value with the top bit set appears
        // in the file as negative.
        text += "Color=" + std::to_string(static_cast<std::int32_t>(r.Color)) + "\r\n";
        text += std::string("AsHex=") + (r.AsHex ? "1" : "0") + "\r\n\r\n";
    }
    return text;
}

void AppTest::SetUp() {
    ASSERT_TRUE(Home.isValid());
    ASSERT_EQ(Rules.Count(), 0) << "a previous test left rules behind";
    SavedXdg = qgetenv("XDG_CONFIG_HOME");
    SavedCommonRoot = CommonAppDataRoot();
    qputenv("XDG_CONFIG_HOME", Home.filePath(QStringLiteral("config")).toUtf8());
    SetCommonAppDataRoot(ToMString(Home.filePath(QStringLiteral("no-shared-folder"))));
    ErrorBoxHook = [this](const QString& message) { ErrorBoxes.push_back(message); };
    // A modal dialog would block the run for good. The hook records a failure and answers false,
    // as if cancelled, so the test goes on to its end.
    TMainForm::ExecuteColorDialog = [](QColorDialog&) -> bool {
        ADD_FAILURE() << "colour dialog opened without a test's chooser";
        return false;
    };
    TMainForm::ExecuteOptionsDialog = [](TRuleOptionsDialog&) -> bool {
        ADD_FAILURE() << "options dialog opened without a test's answer";
        return false;
    };
    // The operator confirms every deletion unless a test answers otherwise; the questions are kept.
    TMainForm::ConfirmDelete = [this](QWidget*, const QString& question) {
        DeleteQuestions.push_back(question);
        return true;
    };
    TickBusy = false;
}

void AppTest::TearDown() {
    // The window goes while the settings still point into Home, so what it saves on closing stays
    // in the temporary folder.
    CloseForm();
    Rules.Clear();
    SetCommonAppDataRoot(SavedCommonRoot);
    qputenv("XDG_CONFIG_HOME", SavedXdg);
    // The hook set in SetUp holds this fixture. Its replacement holds nothing and turns an error
    // box that comes between tests into a failure.
    ErrorBoxHook = [](const QString& message) { ADD_FAILURE() << "error box: " << message.toStdString(); };
}

QString AppTest::IniPath() const { return Home.filePath(QStringLiteral("config/Pairlane/App.ini")); }

void AppTest::WriteIni(const std::vector<RuleSpec>& rules) {
    QDir().mkpath(QFileInfo(IniPath()).path());
    QFile file(IniPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const std::string text = IniText(rules);
    file.write(text.data(), static_cast<qint64>(text.size()));
}

std::string AppTest::ReadIni() const {
    QFile file(IniPath());
    if (!file.open(QIODevice::ReadOnly)) return std::string();
    return file.readAll().toStdString();
}

TMainForm& AppTest::OpenForm() {
    Form = std::make_unique<TMainForm>();
    MainForm = Form.get();
    Form->CheckTimer->stop();
    Form->show();
    return *Form;
}

void AppTest::CloseForm() {
    // MainForm still points at the window while it is being destroyed and becomes null afterwards.
    Form.reset();
    MainForm = nullptr;
}

bool AppTest::WaitFor(const std::function<bool()>& done, int deadlineMs) {
    QElapsedTimer clock;
    clock.start();
    // The condition is asked before the clock, so it is tried at least once even with a deadline
    // of 0. The deadline is looked at between polls, so a slow done() can overrun it.
    while (!done()) {
        if (clock.elapsed() > deadlineMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

int FreePort() {
    const std::vector<std::uint16_t> ports = testsupport::QuietPorts(1);
    return ports.empty() ? 0 : ports[0];
}

bool ConnectWithin(QTcpSocket& socket, int port, int deadlineMs) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < deadlineMs) {
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
        if (socket.waitForConnected(500)) return true;
        // Abort brings the socket back to the unconnected state, without which the next
        // connectToHost would be refused. One try takes up to 500 ms, so the last can end past the
        // deadline.
        socket.abort();
        QThread::msleep(100);
    }
    return false;
}

QByteArray ReadBytes(QTcpSocket& socket, int n, int deadlineMs) {
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    while (got.size() < n && clock.elapsed() < deadlineMs) {
        // Asking for just the missing bytes leaves later ones in the socket for the next call:
        // with n = 10 and 4 already read, at most 6 are taken.
        if (socket.bytesAvailable() > 0 || socket.waitForReadyRead(100)) got += socket.read(n - got.size());
    }
    return got;
}

bool ClosedWithin(QTcpSocket& socket, int deadlineMs) {
    QElapsedTimer clock;
    clock.start();
    while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < deadlineMs) {
        // The wait also lets the socket notice the other end's close without an event loop. A
        // socket that was not connected to begin with counts as closed.
        socket.waitForReadyRead(100);
        socket.readAll();
    }
    return socket.state() != QAbstractSocket::ConnectedState;
}
