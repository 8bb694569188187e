// The whole system through its window: real clients on loopback relayed by a rule, in this process and
// as the program started on its own and ended by a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QPlainTextEdit>
#include <QThread>

#include "AppFixture.h"
#include "Rules.h"
#include "LogView.h"
#include "RuleTable.h"

namespace {

// Sends the bytes now: a socket without a running event loop writes only when asked to.
void Send(QTcpSocket& socket, const QByteArray& bytes) {
    socket.write(bytes);
    socket.waitForBytesWritten(5000);
}

using EndToEndTest = AppTest;

TEST_F(EndToEndTest, RuleRelaysCountsAndJournalsThroughTheWindow) {
    const int port1 = FreePort(), port2 = FreePort();
    ASSERT_TRUE(port1 > 0 && port2 > 0 && port1 != port2);
    WriteIni({{port1, port2, u"", u"", false, clBlue}});
    TMainForm& form = OpenForm();
    form.CheckTimerTimer();  // the first tick starts the pair

    QTcpSocket client1, client2;
    ASSERT_TRUE(ConnectWithin(client1, port1, 5000));
    ASSERT_TRUE(ConnectWithin(client2, port2, 5000));
    Send(client1, "hello");
    EXPECT_EQ(ReadBytes(client2, 5, 5000), QByteArray("hello"));
    Send(client2, "OK");
    EXPECT_EQ(ReadBytes(client1, 2, 5000), QByteArray("OK"));
    // A relay thread counts and journals a chunk right after sending it, so the client may be faster.
    ASSERT_TRUE(WaitFor([] { return Rules.At(0)->RxBytes1.load() == 5 && Rules.At(0)->RxBytes2.load() == 2; }));

    form.CheckTimerTimer();
    // The chunk's line is queued after its count: a later tick may be the one that shows it.
    const QString okLine = QStringLiteral(" > Srv %1->Srv %2: OK").arg(port2).arg(port1);
    EXPECT_TRUE(WaitFor([&] {
        if (form.LogRE->toPlainText().contains(okLine)) return true;
        form.CheckTimerTimer();
        return false;
    }));
    EXPECT_EQ(form.ProxySG->Cells(2, 0), QStringLiteral("5"));
    EXPECT_EQ(form.ProxySG->Cells(3, 0), QStringLiteral("2"));
    EXPECT_NE(form.ProxySG->Cells(4, 0), QStringLiteral("0:00:00"));
    const QString srv1 = QStringLiteral("Srv %1").arg(port1), srv2 = QStringLiteral("Srv %1").arg(port2);
    const QString journal = form.LogRE->toPlainText();
    EXPECT_TRUE(journal.contains(QStringLiteral(" > Активирован прокси между %1 и %2").arg(srv1, srv2)))
        << journal.toStdString();
    EXPECT_TRUE(journal.contains(QStringLiteral(" > %1->%2: hello").arg(srv1, srv2))) << journal.toStdString();
    EXPECT_TRUE(journal.contains(QStringLiteral(" > %1->%2: OK").arg(srv2, srv1))) << journal.toStdString();

    CloseForm();  // FormDestroy stops the pair: both clients are let go
    EXPECT_TRUE(ClosedWithin(client1, 5000));
    EXPECT_TRUE(ClosedWithin(client2, 5000));
}

// A plain blocking client for the flood's threads (Qt sockets belong to the main thread).
int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        QThread::msleep(50);
    }
    ::close(fd);
    return -1;
}

TEST_F(EndToEndTest, AHexFloodWithTheJournalShownLetsTheOperatorCopyALine) {
    const int port1 = FreePort(), port2 = FreePort();
    ASSERT_TRUE(port1 > 0 && port2 > 0 && port1 != port2);
    WriteIni({{port1, port2, u"", u"", true, clBlue}});
    TMainForm& form = OpenForm();
    form.show();
    form.PageControl1->setCurrentWidget(form.LogTS);
    std::vector<qint64> ticks;
    QElapsedTimer clock;
    clock.start();
    form.SupervisePass = [&] {
        ticks.push_back(clock.elapsed());
        SuperviseRules();
    };
    form.CheckTimerTimer();  // starts the pair
    const int sender = ConnectLoopback(port1), receiver = ConnectLoopback(port2);
    ASSERT_GE(sender, 0);
    ASSERT_GE(receiver, 0);
    form.CheckTimer->start();

    // Four seconds of chunks as fast as the relay takes them, each journalled in hex.
    std::atomic<bool> stop{false};
    std::atomic<long long> received{0};
    std::thread flood([&] {
        char chunk[512];
        for (std::size_t i = 0; i < sizeof chunk; ++i) chunk[i] = static_cast<char>(i);
        while (!stop.load()) {
            if (::send(sender, chunk, sizeof chunk, MSG_NOSIGNAL) <= 0) break;
        }
    });
    std::thread drain([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::recv(receiver, buffer, sizeof buffer, 0)) > 0;) received += n;
    });

    TJournalView& view = *form.LogRE;
    ASSERT_TRUE(WaitFor([&] { return view.ShownCount() > 100; }, 5000));
    // The operator scrolls up a little, selects a line and copies it while the lines keep coming.
    QTest::qWait(1200);
    view.verticalScrollBar()->setValue(std::max(0, view.verticalScrollBar()->maximum() - 20));
    const int line = view.TopLine() + 2;
    view.SelectLine(line);
    const QString chosen = view.ShownText(line);
    QTest::qWait(2000);
    view.Copy();
    const QString copied = QGuiApplication::clipboard()->text();
    QTest::qWait(800);
    stop = true;
    ::shutdown(sender, SHUT_RDWR);
    flood.join();
    form.CheckTimer->stop();
    CloseForm();  // the pair stops; the receiver sees the end
    drain.join();
    ::close(sender);
    ::close(receiver);

    EXPECT_TRUE(chosen.contains(QStringLiteral("Srv %1->Srv %2: ").arg(port1).arg(port2)))
        << chosen.left(80).toStdString();
    EXPECT_EQ(copied, chosen) << "the copied text is exactly the line";
    qint64 longest = 0;
    for (std::size_t i = 1; i < ticks.size(); ++i) longest = std::max(longest, ticks[i] - ticks[i - 1]);
    std::printf("[ figure   ] hex flood, journal shown: %lld MB relayed, %zu ticks, longest gap %lld ms\n",
                received.load() / 1000000, ticks.size(), static_cast<long long>(longest));
    EXPECT_GE(ticks.size(), 3u);
    EXPECT_LT(longest, 10000) << "the tick stalled (the goal is 1.5 s; the bound here is for shared machines)";
}

class ProgramTest : public AppTest, public ::testing::WithParamInterface<const char*> {};

// Arguments are never passed on to Qt: an option Qt would take is an unknown argument like any other,
// refused in one line before a display is looked for.
TEST_F(AppTest, UnknownArgumentsAreRefusedWithStatusTwo) {
    for (const QStringList& arguments : {QStringList{QStringLiteral("-platform"), QStringLiteral("none-such")},
                                         QStringList{QStringLiteral("--bogus")}, QStringList{QStringLiteral("word")}}) {
        QProcess program;
        program.start(QStringLiteral(PAIRLANE_BINARY), arguments);
        ASSERT_TRUE(program.waitForFinished(10000)) << arguments.join(u' ').toStdString();
        EXPECT_EQ(program.exitCode(), 2) << arguments.join(u' ').toStdString();
        const QString err = QString::fromUtf8(program.readAllStandardError());
        EXPECT_TRUE(err.startsWith(QStringLiteral("pairlane: unknown argument '") + arguments[0] + u'\''))
            << err.toStdString();
        EXPECT_EQ(err.count(u'\n'), 1) << err.toStdString();
    }
}

TEST_P(ProgramTest, RelaysAndEndsOnSignalSavingItsRules) {
    if (QDir(QStringLiteral("/var/lib/Pairlane")).exists())
        GTEST_SKIP() << "the machine's shared settings folder exists; the program would use it";
    const int port1 = FreePort(), port2 = FreePort();
    ASSERT_TRUE(port1 > 0 && port2 > 0 && port1 != port2);
    // Port 1 in hexadecimal: the program writes it back in decimal when it ends.
    QDir().mkpath(QFileInfo(IniPath()).path());
    {
        QFile file(IniPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("[Common]\r\nCount=1\r\n\r\n[Rule0]\r\nPort1=$%1\r\nPort2=%2\r\n\r\n")
                       .arg(port1, 0, 16)
                       .arg(port2)
                       .toUtf8());
    }

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), Home.filePath(QStringLiteral("config")));
    // The window serves its control socket in its runtime folder: one of this test's own.
    QDir().mkpath(Home.filePath(QStringLiteral("run")));
    QFile::setPermissions(Home.filePath(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), Home.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Without arguments the program is the window (an unknown argument ends it with status 2: WindowArgsTest).
    program.start(QStringLiteral(PAIRLANE_BINARY), QStringList());
    ASSERT_TRUE(program.waitForStarted(5000));

    QTcpSocket client1, client2;
    ASSERT_TRUE(ConnectWithin(client1, port1, 10000));
    ASSERT_TRUE(ConnectWithin(client2, port2, 5000));
    Send(client1, QByteArray("\x01\x03\x00\x00\x00\x0A", 6));
    EXPECT_EQ(ReadBytes(client2, 6, 5000), QByteArray("\x01\x03\x00\x00\x00\x0A", 6));
    Send(client2, "reply");
    EXPECT_EQ(ReadBytes(client1, 5, 5000), QByteArray("reply"));

    // The pair is live when the signal comes.
    const QString signal = QString::fromLatin1(GetParam());
    if (signal == QStringLiteral("TERM"))
        program.terminate();
    else
        QProcess::execute(QStringLiteral("kill"), {QStringLiteral("-s"), signal, QString::number(program.processId())});
    ASSERT_TRUE(program.waitForFinished(5000)) << "still running after SIG" << GetParam();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);

    const std::string saved = ReadIni();
    EXPECT_NE(saved.find("Port1=" + std::to_string(port1) + "\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Host1=\r\n"), std::string::npos) << saved;
    EXPECT_TRUE(ClosedWithin(client1, 5000));
    EXPECT_TRUE(ClosedWithin(client2, 5000));
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramTest, ::testing::Values("TERM", "INT"));

// The program on this test's settings folder, offscreen, its standard error kept apart.
class ProgramRunTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        if (QDir(QStringLiteral("/var/lib/Pairlane")).exists())
            GTEST_SKIP() << "the machine's shared settings folder exists; the program would use it";
    }
    void Start(QProcess& program) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), Home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Without a runtime folder a window serves no control socket, so a second copy has nothing to
        // attach to: the refusal is what remains (the attach is tested with the control socket).
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(PAIRLANE_BINARY), {});
        ASSERT_TRUE(program.waitForStarted(5000));
    }
    QString Folder() const { return QFileInfo(IniPath()).path(); }
    // The window is up once its first rule listens.
    void WriteOneRule(int port) {
        QDir().mkpath(Folder());
        QFile file(IniPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("[Common]\r\nCount=1\r\n\r\n[Rule0]\r\nPort1=%1\r\nPort2=%2\r\nHost1=\r\nHost2=\r\n"
                                  "Color=0\r\nAsHex=0\r\n\r\n")
                       .arg(port)
                       .arg(FreePort())
                       .toUtf8());
    }
};

TEST_F(ProgramRunTest, ASecondCopyOnTheSameFolderIsRefusedAndTheFirstKeepsItsRules) {
    const int port = FreePort();
    WriteOneRule(port);
    QProcess first;
    Start(first);
    QTcpSocket client;
    ASSERT_TRUE(ConnectWithin(client, port, 10000)) << "the first copy did not come up";
    client.abort();
    const std::string before = ReadIni();

    QProcess second;
    Start(second);
    ASSERT_TRUE(second.waitForFinished(10000)) << "the second copy did not end";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 1);
    const QString said = QString::fromUtf8(second.readAllStandardError());
    EXPECT_TRUE(said.contains(Folder())) << "the message names the folder: " << said.toStdString();
    EXPECT_EQ(ReadIni(), before) << "the second copy wrote nothing";

    first.terminate();
    ASSERT_TRUE(first.waitForFinished(5000));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_NE(ReadIni().find("Port1=" + std::to_string(port) + "\r\n"), std::string::npos) << ReadIni();
}

TEST_F(ProgramRunTest, AFailedSaveAtASignalEndsWithAnErrorStatusAndNoBox) {
    // App.ini is a link into a folder that does not exist: it reads as a missing file, and the save
    // at the end cannot create its temporary file, even as root.
    QDir().mkpath(Folder());
    ASSERT_TRUE(QFile::link(QStringLiteral("gone/App.ini"), IniPath()));
    QProcess program;
    Start(program);
    // The window is up once it holds the folder's lock file.
    ASSERT_TRUE(WaitFor([&] { return QFile::exists(Folder() + QStringLiteral("/.pairlane.lock")); }, 10000));
    QThread::msleep(500);
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(5000)) << "still running: an error box waits for nobody";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    const QString said = QString::fromUtf8(program.readAllStandardError());
    EXPECT_TRUE(said.contains(QStringLiteral("Настройки не сохранены: ")) && said.contains(QStringLiteral("gone/App.ini")))
        << said.toStdString();
}

}  // namespace
