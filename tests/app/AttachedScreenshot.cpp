// Takes the README's picture of a window attached to a service: the caption, the grid and the journal.
// Usage: pairlane_attached_screenshot <file.png> <pairlane-service>. Runs the service on a temporary
// settings folder with two loopback rules, attaches a window to it and saves the picture.
#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "ControlClient.h"
#include "MainUnit.h"
#include "Rules.h"
#include "RuleEngine.h"
#include "RuleTable.h"

namespace {

void Pump(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <file.png> <pairlane-service>\n", argv[0]);
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    int qtArgc = 1;
    QApplication application(qtArgc, argv);

    QTemporaryDir home;
    QDir().mkpath(home.filePath(QStringLiteral("config/Pairlane")));
    QFile ini(home.filePath(QStringLiteral("config/Pairlane/App.ini")));
    if (!ini.open(QIODevice::WriteOnly)) return 1;
    // The typical telemetry rule, and a rule whose controller does not answer (nothing listens on
    // 127.0.0.1:1502), so both kinds of state mark show.
    ini.write("[Common]\r\nCount=2\r\n\r\n"
              "[Rule0]\r\nPort1=15001\r\nPort2=15002\r\nHost1=\r\nHost2=\r\nColor=8388608\r\nAsHex=1\r\n\r\n"
              "[Rule1]\r\nPort1=16001\r\nPort2=1502\r\nHost1=\r\nHost2=127.0.0.1\r\nColor=32768\r\nAsHex=0\r\n\r\n");
    ini.close();
    const QString socket = home.filePath(QStringLiteral("control"));
    QProcess service;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    service.setProcessEnvironment(env);
    service.setStandardOutputFile(QProcess::nullDevice());
    service.start(QString::fromLocal8Bit(argv[2]), {QStringLiteral("--service"), QStringLiteral("--socket"), socket});
    if (!service.waitForStarted(5000)) return 1;
    std::unique_ptr<TRuleEngine> engine;
    std::string error;
    for (int i = 0; i < 100 && !engine; ++i) {
        QThread::msleep(50);
        engine = FindService(socket.toStdString(), error);
    }
    if (!engine) {
        std::fprintf(stderr, "%s: cannot attach: %s\n", argv[0], error.c_str());
        return 1;
    }
    int status = 1;
    {
        TMainForm form(nullptr, std::move(engine));
        MainForm = &form;
        form.show();
        Pump(2500);  // two status answers and the first journal lines
        form.ProxySG->SetRow(0);
        form.ProxySGClick();
        Pump(100);

        // The caption is drawn by the window manager; the picture draws it as a title strip above the tabs.
        const QImage settings = form.grab().toImage();
        form.PageControl1->setCurrentIndex(1);
        Pump(100);
        const QImage journal = form.grab().toImage();
        const int strip = 24;
        QImage picture(settings.width(), strip + settings.height() + journal.height() / 2, QImage::Format_ARGB32);
        picture.fill(QColor(0xE8, 0xE8, 0xE8));
        QPainter painter(&picture);
        QFont font = form.font();
        font.setPixelSize(13);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QRect(8, 0, picture.width() - 16, strip), Qt::AlignVCenter | Qt::AlignLeft, form.windowTitle());
        painter.drawImage(0, strip, settings);
        painter.drawImage(QRect(0, strip + settings.height(), journal.width(), journal.height() / 2), journal,
                          QRect(0, 0, journal.width(), journal.height() / 2));
        painter.end();
        status = picture.save(output, "PNG") ? 0 : 1;
        if (status) std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        MainForm = nullptr;
    }
    service.terminate();
    service.waitForFinished(5000);
    return status;
}
