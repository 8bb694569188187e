// Takes the README's screenshot: the window over two example rules, saved as a PNG.
// Usage: pairlane_screenshot <file.png> [tab index [find|options]]. Runs on its own temporary settings folder; opens no port.
#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include "Clock.h"
#include "Formats.h"
#include "MainUnit.h"
#include "Richlogclass.h"
#include "Rules.h"
#include "LogView.h"
#include "RuleIni.h"
#include "RuleOptionsDialog.h"
#include "RuleTable.h"
#include "Translations.h"

#include <QComboBox>
#include <QLineEdit>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file.png> [tab index]\n", argv[0]);
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    InstallQtTranslations();

    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    QDir().mkpath(home.filePath(QStringLiteral("config/Pairlane")));
    QFile ini(home.filePath(QStringLiteral("config/Pairlane/App.ini")));
    if (!ini.open(QIODevice::WriteOnly)) return 1;
    // The typical telemetry rule (controller and polling software both connect in) and a rule that
    // reaches a controller on the local network.
    ini.write("[Common]\r\nCount=2\r\n\r\n"
              "[Rule0]\r\nPort1=5001\r\nPort2=5002\r\nHost1=\r\nHost2=\r\nColor=8388608\r\nAsHex=1\r\n\r\n"
              "[Rule1]\r\nPort1=6001\r\nPort2=502\r\nHost1=\r\nHost2=192.168.1.20\r\nColor=32768\r\nAsHex=0\r\n\r\n");
    ini.close();

    TMainForm form;
    MainForm = &form;
    form.CheckTimer->stop();  // no pair is started: the picture needs no network
    form.show();
    // Counters and times as a running system would show them.
    const TDateTime today = static_cast<double>(static_cast<long long>(Now()));
    Rules.At(0)->RxBytes1 = 18432;
    Rules.At(0)->RxBytes2 = 245760;
    Rules.At(0)->LastActivity = today + (14 * 3600 + 32 * 60 + 7) / 86400.0;
    Rules.At(1)->RxBytes1 = 960;
    Rules.At(1)->RxBytes2 = 3120;
    Rules.At(1)->LastActivity = today + (14 * 3600 + 31 * 60 + 55) / 86400.0;
    // Each socket's state as the relay would report it: rule 1 joined, rule 2 waiting for its controller.
    Rules.At(0)->ReportSide(0, SideState::Connected, u"203.0.113.7:50312");
    Rules.At(0)->ReportSide(1, SideState::Connected, u"198.51.100.4:61022");
    Rules.At(1)->ReportSide(0, SideState::Listening, u"port 6001");
    Rules.At(1)->ReportSide(1, SideState::Failing, u"Connection refused", time32() + 7);
    form.RefreshGrid();
    form.ProxySG->SetRow(0);
    form.ProxySGClick();
    // A few journal lines, as the journal tab shows them.
    const TColor navy = 8388608, green = 32768;
    ReLog.AddLine(navy, u"Активирован прокси между Srv 5001 и Srv 5002");
    ReLog.AddLine(green, u"Активирован прокси между Srv 6001 и 192.168.1.20:502");
    ReLog.AddLine(navy, u"Удаленный клиент подключился к порту сервера 5001 (203.0.113.7:50312)");
    ReLog.AddLine(navy, u"Удаленный клиент подключился к порту сервера 5002 (198.51.100.4:61022)");
    ReLog.AddLine(green, u"cTcpClientConnection Exception Connection refused");
    for (int i = 0; i < 6; ++i) {
        ReLog.AddLine(navy, u"Srv 5002->Srv 5001: 01030000000A");
        ReLog.AddLine(navy, u"Srv 5001->Srv 5002: 010314000000000000000000000000000000000000000000");
    }
    ReLog.Flush();
    if (argc > 2) form.PageControl1->setCurrentIndex(QString::fromLocal8Bit(argv[2]).toInt());
    QApplication::processEvents();
    if (argc > 3 && QString::fromLocal8Bit(argv[3]) == QStringLiteral("options")) {
        // The rule options dialog over the telemetry rule: the device is checked for silence, a device
        // that dials in again replaces its old connection, only the operator's networks may connect, and
        // the polling software may connect for every poll without the device's connection dropping.
        RuleOptions options;
        std::string error;
        options.Sides[0].KeepAlive = 30;
        options.Sides[0].ReplaceClient = true;
        SetOptionFromText(options, u"Allow1", "10.0.0.0/8, 192.168.1.0/24", error);
        SetOptionFromText(options, u"Bind2", "127.0.0.1", error);
        options.Sides[1].KeepPeer = true;
        TRuleOptionsDialog dialog(&form);
        dialog.SetOptions(options, true, true);
        dialog.show();
        QApplication::processEvents();
        const bool saved = dialog.grab().save(output, "PNG");
        Rules.Clear();
        return saved ? 0 : 1;
    }
    if (argc > 3) {
        // The journal with a search under way: the find bar and the highlighted bytes.
        form.LogRE->ShowFindBar();
        form.LogRE->Find(QStringLiteral("01 03 00 00"), true, false);
        if (auto* edit = form.LogRE->FindBar()->findChild<QLineEdit*>()) edit->setText(QStringLiteral("01 03 00 00"));
        if (auto* mode = form.LogRE->FindBar()->findChild<QComboBox*>()) mode->setCurrentIndex(1);
        QApplication::processEvents();
    }

    const bool saved = form.grab().save(output, "PNG");
    if (!saved) std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    Rules.Clear();  // nothing is saved into the temporary folder after the picture
    return saved ? 0 : 1;
}
