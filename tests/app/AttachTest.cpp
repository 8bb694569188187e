// The window attached to a service: a real service process, a fake one that answers badly, a relayed socket.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <QComboBox>
#include <QDir>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include "AppFixture.h"
#include "ControlClient.h"
#include "LabeledEdit.h"
#include "LogView.h"
#include "QtText.h"
#include "RemoteSession.h"
#include "Richlogclass.h"
#include "RuleEngine.h"
#include "RuleTable.h"
#include "Rules.h"

#ifndef PAIRLANE_SERVICE_BINARY
// Checks a window whose rules run in another process, reached through a Unix socket that carries
// one JSON object per line. Real service and window processes show that edits, deletions and
// journal lines travel both ways, and that a second window attaches to the first and takes over
// from it. FakeService plays scripted bad answers, to show that an attach fails with a reason and
// that a live link ends without holding up a tick. A window in this process has its timer stopped
// and learns news when CheckTimerTimer is called, so the tests mostly wait through TickUntil.
// Windows are closed before the service or fake behind them goes.
#define PAIRLANE_SERVICE_BINARY ""
#endif

namespace {

#if defined(__SANITIZE_THREAD__)
// Multiplies the waits that depend on the machine's speed, since sanitizers slow the programs
// down: a wait of 3000 ms becomes 12000 under ThreadSanitizer, 9000 under AddressSanitizer and
// stays 3000 in a plain build.
constexpr int Slack = 4;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int Slack = 3;
#else
constexpr int Slack = 1;
#endif

// The test is a real connection, dropped again on return, so the rule on that port sees a client
// come and go. It is meant for loopback ports, where 200 ms is ample for an answer.
bool Listens(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return socket.waitForConnected(200);
}

// The service's program on this test's settings folder, with a control socket of its own.
class ServiceRun {
public:
    ServiceRun(const QString& home, const QString& socket) : Home(home), Socket(socket) {}
    ~ServiceRun() { Kill(); }

    // Returns true once the service has answered a hello, not merely once its process runs, so a
    // test may attach directly afterwards. App.ini must be written before this call, as the
    // service reads it from the test's folder.
    bool Start() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), Home + QStringLiteral("/config"));
        env.insert(QStringLiteral("HOME"), Home);
        // systemd sets this variable for its units. A test run started from such a unit would
        // otherwise hand it on to the service.
        env.remove(QStringLiteral("RUNTIME_DIRECTORY"));
        Process.setProcessEnvironment(env);
        // Both output streams go into one, so a test that compares the journal with the service's
        // output has a single text to read.
        Process.setProcessChannelMode(QProcess::MergedChannels);
        Process.start(QStringLiteral(PAIRLANE_SERVICE_BINARY), {QStringLiteral("--service"), QStringLiteral("--socket"), Socket});
        if (!Process.waitForStarted(5000)) return false;
        // Ready once the socket answers.
        for (int i = 0; i < 200 * Slack; ++i) {
            // Each try takes a new client, so nothing of a failed connection is carried into the
            // next. The pauses alone give 200 * 25 ms = 5 s in a plain build, and a call may add
            // up to a second to its try.
            control::ControlClient client;
            std::string error;
            if (client.Connect(Socket.toStdString(), error) &&
                !client.Call(control::Json{{"request", "hello"}}, std::chrono::milliseconds(1000), error).is_null())
                return true;
            QThread::msleep(25);
        }
        return false;
    }
    void Kill() {
        // Tests, TearDown and the destructor may all call Kill, so a process that has already
        // ended is left alone. The kill itself is SIGKILL: the service gets no chance to save or
        // to remove its socket, as in a crash.
        if (Process.state() == QProcess::NotRunning) return;
        Process.kill();
        Process.waitForFinished(5000);
    }
    bool Running() const { return Process.state() == QProcess::Running; }
    // Runs the ctl command as a process of its own and returns its standard output. A command that
    // fails or takes over 10 s is not reported here: the caller sees it in the missing text or
    // effect.
    std::string Ctl(const QStringList& args) {
        QProcess ctl;
        ctl.start(QStringLiteral(PAIRLANE_SERVICE_BINARY),
                  QStringList{QStringLiteral("ctl"), QStringLiteral("--socket"), Socket} + args);
        ctl.waitForFinished(10000);
        return ctl.readAllStandardOutput().toStdString();
    }

    QString Home;
    QString Socket;
    QProcess Process;
};

class AttachTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // The skip comes after the base SetUp, because TearDown runs for a skipped test too and
        // needs the saved settings to put back. Service stays null then, which is why TearDown
        // asks before killing it.
        if (std::string why = Unusable(); !why.empty()) GTEST_SKIP() << why;
        Socket = Home.filePath(QStringLiteral("control.sock"));
        Service = std::make_unique<ServiceRun>(Home.path(), Socket);
    }
    void TearDown() override {
        // The window must go first: killed the other way round, the service would leave it a lost
        // link to deal with. The base TearDown closes the form again, which does nothing the
        // second time.
        CloseForm();
        if (Service) Service->Kill();
        AppTest::TearDown();
    }

    static std::string Unusable() {
        if (::access(PAIRLANE_SERVICE_BINARY, X_OK) != 0) return "the service's program is not built";
        // The service would prefer this folder to the one the test gave it, so the tests would
        // read and change a real installation's rules.
        if (::access("/var/lib/Pairlane", W_OK) == 0)
            return "/var/lib/Pairlane exists and is writable: the service would use it instead of a test folder";
        return {};
    }

    // Attaches a window to the socket at path and shows it; its timer is stopped, the test ticks.
    TMainForm& Attach(const QString& path) {
        std::string error;
        std::unique_ptr<TRuleEngine> engine = FindService(path.toStdString(), error);
        EXPECT_TRUE(engine) << error;
        // The method returns a reference, so it can't stop the test with ASSERT. After a failed
        // search it records the failure and still makes a window, on an engine that is not
        // attached, so the caller has a form to work with.
        if (!engine) engine = std::make_unique<TRemoteEngine>(path.toStdString());
        Form = std::make_unique<TMainForm>(nullptr, std::move(engine));
        MainForm = Form.get();
        Form->CheckTimer->stop();
        Form->show();
        Form->CheckTimerTimer();
        return *Form;
    }

    // Attaches engine to its service and shows a window on it; its timer is stopped, the test ticks.
    ::testing::AssertionResult ShowAttached(std::unique_ptr<TRemoteEngine> engine) {
        std::string error;
        // Unlike Attach, this gives the failure back as a result, so the caller's ASSERT_TRUE ends
        // the test before Form is used. It also leaves the first tick to the caller, who may want
        // to time it.
        if (!engine->Attach(std::chrono::milliseconds(3000), error)) return ::testing::AssertionFailure() << error;
        Form = std::make_unique<TMainForm>(nullptr, std::move(engine));
        MainForm = Form.get();
        Form->CheckTimer->stop();
        Form->show();
        return ::testing::AssertionSuccess();
    }

    // Ticks the window until done() holds.
    bool TickUntil(const std::function<bool()>& done, int deadlineMs) {
        // Each poll is one tick followed by the question, so the condition sees what that tick
        // brought. Callers pass the deadline for a plain build; Slack is applied here and must not
        // be applied by them as well.
        return WaitFor(
            [&] {
                Form->CheckTimerTimer();
                return done();
            },
            deadlineMs * Slack);
    }

    // This is the text in the view, not the queue behind it: a line just logged shows up after a
    // later tick.
    QString Journal() const { return Form->LogRE->toPlainText(); }

    QString Socket;
    std::unique_ptr<ServiceRun> Service;
};

TEST_F(AttachTest, TheWindowShowsTheServicesRulesAndJournalAndItsEditsRunThere) {
    const int p1 = FreePort(), p2 = FreePort();
    // The second rule's host lies under .invalid, a domain reserved never to resolve, so the rule
    // has no peer on any machine while the grid can still show its text.
    WriteIni({RuleSpec{p1, p2, u"", u"", false, 0}, RuleSpec{p2 + 1, 502, u"", u"plc.invalid", true, 0x00FF00}});
    ASSERT_TRUE(Service->Start());
    TMainForm& form = Attach(Socket);

    // Plainly attached, with the service's rules and journal.
    EXPECT_TRUE(form.windowTitle().contains(QStringLiteral("служба"))) << form.windowTitle().toStdString();
    EXPECT_TRUE(form.windowTitle().contains(Socket));
    ASSERT_EQ(form.ProxySG->RuleCount(), 2);
    // Cells takes the column first and then the row, both from 0: (0, 0) is the first rule's first
    // side, (1, 1) the second rule's second side.
    EXPECT_EQ(form.ProxySG->Cells(0, 0), QStringLiteral("Srv port %1").arg(p1));
    EXPECT_EQ(form.ProxySG->Cells(1, 1), QStringLiteral("plc.invalid:502"));
    EXPECT_TRUE(TickUntil([&] { return form.ProxySG->Model()->Mark(0, 0) == SideState::Listening; }, 5000));
    EXPECT_TRUE(TickUntil([&] { return Journal().contains(QStringLiteral("Служба запущена")); }, 5000));
    EXPECT_TRUE(Journal().contains(QStringLiteral("Окно подключено к службе")));
    EXPECT_FALSE(form.ProxySG->Model()->Stale());

    // An edit applied in the window runs in the service: its port opens, App.ini has it.
    const int p3 = FreePort(), p4 = FreePort();
    form.Port1Edit->setText(QString::number(p3));
    form.Port2Edit->setText(QString::number(p4));
    QElapsedTimer clock;
    clock.start();
    form.ApplyRuleBitBtnClick();
    // Nothing ticks the window here, so the ports must open without help from its timer. The row
    // in the grid does need a tick and is waited for separately below.
    ASSERT_TRUE(WaitFor([&] { return Listens(p3) && Listens(p4); }, 3000 * Slack));
    RecordProperty("edit_running_ms", static_cast<int>(clock.elapsed()));
    EXPECT_TRUE(TickUntil([&] { return form.ProxySG->RuleCount() == 3; }, 3000));
    EXPECT_NE(ReadIni().find("Port1=" + std::to_string(p3)), std::string::npos);

    // The grid's delete reaches the service too.
    form.ProxySG->SetRow(0);
    form.DeleteItemClick();
    EXPECT_TRUE(TickUntil([&] { return form.ProxySG->RuleCount() == 2; }, 3000));
    EXPECT_EQ(form.ProxySG->Cells(1, 0), QStringLiteral("plc.invalid:502"));
    // The carriage return closes the number: without it, a search for port 5001 would also find a
    // line such as Port1=50012.
    EXPECT_EQ(ReadIni().find("Port1=" + std::to_string(p1) + "\r"), std::string::npos);

    // A change the service refuses shows its reason in the error box; nothing changes.
    form.TypeCB1->setCurrentIndex(1);
    form.TypeCB1Change();
    // 300 letters are more than the 255 the refusal names. The ports in the edits are left as they
    // are, so the host is what the service objects to.
    form.Host1Edit->setText(QString(300, QLatin1Char('h')));
    form.ApplyRuleBitBtnClick();
    EXPECT_TRUE(TickUntil([&] { return !ErrorBoxes.empty(); }, 3000));
    ASSERT_EQ(ErrorBoxes.size(), 1u);
    EXPECT_TRUE(ErrorBoxes[0].contains(QStringLiteral("255"))) << ErrorBoxes[0].toStdString();
    EXPECT_EQ(form.ProxySG->RuleCount(), 2);

    // Closing the window leaves the service and its rules running, and App.ini as the service keeps it.
    const std::string ini = ReadIni();
    CloseForm();
    // Rules in this process held a copy of the service's rules. It is emptied with the window,
    // while the originals go on in the service.
    EXPECT_EQ(Rules.Count(), 0);
    // Something that must not happen can't be polled for, so the test gives a late stop or save
    // 300 ms to show itself.
    QThread::msleep(300);
    EXPECT_TRUE(Service->Running());
    EXPECT_TRUE(Listens(p3));
    EXPECT_EQ(ReadIni(), ini);
}

// The service's lines name their rule by its Id: the window's filter for a rule shows its lines, in its
// colour or another's, before and after a rule above it is deleted in the service.
TEST_F(AttachTest, TheFilterForAServicesRuleFollowsItThroughADeletionAbove) {
    const int p1 = FreePort(), p2 = FreePort(), p3 = FreePort(), p4 = FreePort();
    // One colour for both: only the lines' rule tells them apart.
    WriteIni({RuleSpec{p1, p2, u"", u"", false, 0x00A000}, RuleSpec{p3, p4, u"", u"", false, 0x00A000}});
    ASSERT_TRUE(Service->Start());
    TMainForm& form = Attach(Socket);
    ASSERT_EQ(form.ProxySG->RuleCount(), 2);
    const QString second = QStringLiteral("Активирован прокси между Srv %1 и Srv %2").arg(p3).arg(p4);
    ASSERT_TRUE(TickUntil([&] { return Journal().contains(second); }, 5000));
    // The filter takes a row from 0, so this is the second rule. After the deletion the same rule
    // is row 0, and its filter must find the lines logged while it was row 1.
    form.LogRE->SetFilter(TJournalFilter::ForRule(1));
    // The lambda reads the view anew at each call, so it follows the filter set last.
    auto shown = [&] {
        QStringList lines;
        for (int i = 0; i < form.LogRE->ShownCount(); ++i) lines << form.LogRE->ShownText(i);
        return lines.join(QLatin1Char('\n'));
    };
    EXPECT_TRUE(shown().contains(second)) << shown().toStdString();
    EXPECT_FALSE(shown().contains(QStringLiteral("Srv %1").arg(p1))) << "rule 1's lines, in the same colour";

    // Rule 1 goes in the service: the rule that was second is rule 1 now, and a client of it journals.
    Service->Ctl({QStringLiteral("delete"), QStringLiteral("1")});
    ASSERT_TRUE(TickUntil([&] { return form.ProxySG->RuleCount() == 1; }, 5000));
    // A client on p3 makes the service log a new line for the rule that stayed, so the filter is
    // checked with lines from before and after the deletion.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(p3));
    ASSERT_TRUE(client.waitForConnected(3000));
    const QString connected = QStringLiteral("подключился к порту сервера %1").arg(p3);
    ASSERT_TRUE(TickUntil([&] { return Journal().contains(connected); }, 5000));
    form.LogRE->SetFilter(TJournalFilter::ForRule(0));
    EXPECT_TRUE(shown().contains(second)) << "its old lines stay its own: " << shown().toStdString();
    EXPECT_TRUE(shown().contains(connected)) << shown().toStdString();
    EXPECT_FALSE(shown().contains(QStringLiteral("Srv %1 и").arg(p1)));
}

TEST_F(AttachTest, AServiceThatGoesAwayIsShownStaleAndTheWindowReattachesAndCatchesUp) {
    if (QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty()) GTEST_SKIP() << "socat is not installed";
    const int p1 = FreePort(), p2 = FreePort();
    WriteIni({RuleSpec{p1, p2, u"", u"", false, 0}});
    ASSERT_TRUE(Service->Start());
    // The window reaches the service through a relayed socket, as through an SSH forward (one connection
    // each: killing the relay drops the link as a dropped forward does).
    const QString relayed = Home.filePath(QStringLiteral("forward.sock"));
    auto startRelay = [&](QProcess& relay) {
        // The option unlink-early removes a socket file left by a killed relay before the new one
        // binds to the path. Without the fork option socat serves one connection and then ends, so
        // each reattachment needs a relay started anew.
        relay.start(QStringLiteral("socat"), {QStringLiteral("UNIX-LISTEN:%1,unlink-early").arg(relayed),
                                              QStringLiteral("UNIX-CONNECT:%1").arg(Socket)});
        return relay.waitForStarted(5000) && WaitFor([&] { return QFileInfo::exists(relayed); }, 5000);
    };
    auto relay = std::make_unique<QProcess>();
    ASSERT_TRUE(startRelay(*relay));
    TMainForm& form = Attach(relayed);
    ASSERT_EQ(form.ProxySG->RuleCount(), 1);
    EXPECT_TRUE(form.windowTitle().contains(relayed));

    // The forward drops: one red line, stale figures, edits refused with a box, nothing sent.
    relay->kill();
    relay->waitForFinished(5000);
    relay.reset();
    ASSERT_TRUE(TickUntil([&] { return form.Engine().Stale(); }, 5000));
    form.CheckTimerTimer();  // the line is in the view after the next flush
    EXPECT_TRUE(form.ProxySG->Model()->Stale());
    EXPECT_TRUE(form.windowTitle().contains(QStringLiteral("нет связи")));
    EXPECT_EQ(Journal().count(QStringLiteral("Связь со службой потеряна")), 1);
    EXPECT_EQ(form.ProxySG->RuleCount(), 1);
    form.Port1Edit->setText(QString::number(FreePort()));
    form.Port2Edit->setText(QString::number(FreePort()));
    RunHandler([&] { form.ApplyRuleBitBtnClick(); });
    ASSERT_EQ(ErrorBoxes.size(), 1u);
    EXPECT_TRUE(ErrorBoxes[0].contains(QStringLiteral("Нет связи")));

    // Meanwhile the service goes on and journals; once the forward is back, the window catches up.
    const int p3 = FreePort(), p4 = FreePort();
    // The command goes to the service's own socket, past the broken relay, so the window can't
    // have heard of it. The row count going from 1 to 2 later shows that a fresh status was read
    // after the link came back.
    Service->Ctl({QStringLiteral("add"), QString::number(p3), QString::number(p4)});
    ASSERT_TRUE(WaitFor([&] { return Listens(p3); }, 3000 * Slack));
    // These ticks give the window the chance to try the dead link again; the attempts must not add
    // a second line about the same loss.
    for (int i = 0; i < 3; ++i) form.CheckTimerTimer();
    EXPECT_EQ(Journal().count(QStringLiteral("Связь со службой потеряна")), 1) << "one line per loss, not per attempt";
    relay = std::make_unique<QProcess>();
    ASSERT_TRUE(startRelay(*relay));
    ASSERT_TRUE(TickUntil([&] { return !form.Engine().Stale() && form.ProxySG->RuleCount() == 2; }, 5000));
    EXPECT_FALSE(form.ProxySG->Model()->Stale());
    EXPECT_TRUE(TickUntil([&] { return Journal().contains(QStringLiteral("Srv %1 и Srv %2").arg(p3).arg(p4)); }, 3000))
        << Journal().toStdString();
    EXPECT_TRUE(Journal().contains(QStringLiteral("Связь со службой восстановлена")));
    // Lines are not shown twice: the start line of the service appears once.
    EXPECT_EQ(Journal().count(QStringLiteral("Служба запущена")), 1);

    // A service that is killed and started again: the window finds it and shows its new journal.
    Service->Kill();
    ASSERT_TRUE(TickUntil([&] { return form.Engine().Stale(); }, 5000));
    relay->waitForFinished(5000);  // the relay ends with its connection
    ASSERT_TRUE(Service->Start());
    relay = std::make_unique<QProcess>();
    ASSERT_TRUE(startRelay(*relay));
    ASSERT_TRUE(TickUntil([&] { return !form.Engine().Stale(); }, 5000));
    // The view keeps its old lines, and the new process logs a start line of its own, so two are
    // expected. One would mean that the new journal was taken for lines already seen.
    EXPECT_TRUE(TickUntil([&] { return Journal().count(QStringLiteral("Служба запущена")) == 2; }, 3000));
    relay->kill();
    relay->waitForFinished(5000);
}

// A control socket served by the test, answering each connection as a script says.
class FakeService {
public:
    using Script = std::function<void(int fd)>;

    // The script runs on the fake's own thread, one connection at a time: another caller waits in
    // the listen queue until the script returns. Scripts therefore keep to the socket and to data
    // meant for that thread, and leave the window alone.
    FakeService(const std::string& path, Script script) : Path(path), Run(std::move(script)) {
        Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The struct is zeroed and one byte less than the field is copied, so the path stays
        // terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::unlink(path.c_str());
        // A constructor can't use ASSERT, so a failed bind is recorded and the test fails later
        // for want of answers as well.
        if (::bind(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(Fd, 8) != 0)
            ADD_FAILURE() << "cannot listen on " << path;
        Thread = std::thread([this] {
            while (!Stop) {
                // The wait is cut into 50 ms pieces so that an idle fake soon sees Stop; a
                // blocking accept would keep the destructor's join waiting forever.
                pollfd p{Fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int client = ::accept(Fd, nullptr, nullptr);
                if (client < 0) continue;
                // The connection is closed as soon as the script returns. A script that does
                // nothing is therefore a service that hangs up at once, and one that must stay
                // silent has to drain.
                Run(client);
                ::close(client);
            }
        });
    }
    ~FakeService() {
        Stop = true;
        // Join waits for a running script, which may sit in Drain for up to 8000 ms. Closing the
        // window or session first ends that Drain early. The socket is closed after the join, when
        // the thread no longer uses it.
        Thread.join();
        ::close(Fd);
        ::unlink(Path.c_str());
    }

    // Reads one line (without its newline), waiting at most ms.
    static std::string ReadLine(int fd, int ms = 3000) {
        std::string line;
        char c;
        while (true) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0) return line;
            if (::read(fd, &c, 1) != 1 || c == '\n') return line;
            line += c;
        }
    }
    static void Write(int fd, const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            // Without MSG_NOSIGNAL a peer that has hung up would end the whole test program by
            // SIGPIPE. Send may take a part of the text, hence the loop; after an error the rest
            // is dropped, as the bad cases expect a hang-up.
            ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Waits until the peer closes (or ms pass).
    static void Drain(int fd, int ms) {
        char buffer[4096];
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            pollfd p{fd, POLLIN, 0};
            // Bytes that come are dropped. A read of 0 or an error means that the peer has closed,
            // which ends the wait before ms is over.
            if (::poll(&p, 1, 20) > 0 && ::read(fd, buffer, sizeof buffer) <= 0) return;
        }
    }
    static std::string IdOf(const std::string& request) {
        // Parsing with exceptions off gives a discarded value for bad input, which is no object,
        // so the id becomes "0". A good id is returned as its JSON text: a request with "id":7
        // gives 7, ready to be put into the answer.
        control::Json j = control::Json::parse(request, nullptr, false);
        return j.is_object() && j.contains("id") ? j["id"].dump() : "0";
    }

    std::string Path;
    Script Run;
    int Fd = -1;
    std::atomic<bool> Stop{false};
    std::thread Thread;
};

std::string Hello(const std::string& id) {
    // The newline stands in an ordinary literal after the raw one, since inside a raw string \n
    // would be two characters and the line would never end.
    return R"({"v":2,"id":)" + id +
           R"(,"ok":true,"service":"pairlane","protocol":2,"pid":1,"started":1,"settings":"/x/App.ini"})" "\n";
}

// Answers a window's attach well: its hello, a status of one rule and a journal that follows.
void AnswerAttach(int fd) {
    using F = FakeService;
    // The reads follow the order in which a window asks: hello, status, journal. Each answer
    // carries its request's id, so this works for a first attach whatever number the ids start
    // from. After the journal's answer a script may send events unasked.
    F::Write(fd, Hello(F::IdOf(F::ReadLine(fd))));
    const std::string status = F::ReadLine(fd);
    F::Write(fd, R"({"v":2,"id":)" + F::IdOf(status) +
                     R"(,"ok":true,"rules":[{"port1":7001,"port2":7002,"host1":"","host2":"","color":0,"hex":false,"rx1":5,"rx2":6}]})" "\n");
    const std::string journal = F::ReadLine(fd);
    F::Write(fd, R"({"v":2,"id":)" + F::IdOf(journal) + R"(,"ok":true,"lines":[],"last":0,"follow":true})" "\n");
}

struct HostileCase {
    const char* Name;
    // The hello request is taken off the socket by the fake's wrapper, so an Answer that calls
    // ReadLine gets the request after it.
    std::function<void(int fd)> Answer;  // after the hello request has been read
};

TEST_F(AttachTest, AttachingToAServiceThatAnswersBadlyFailsQuicklyWithAReason) {
    using F = FakeService;
    // The answers are written with literal ids, 1 for the hello and 2 for the status. The 99 of
    // "an answer to no request" belongs to neither.
    const HostileCase cases[] = {
        {"not JSON", [](int fd) { F::Write(fd, "hello there\n"); }},
        {"an array", [](int fd) { F::Write(fd, "[1,2,3]\n"); }},
        {"another version", [](int fd) { F::Write(fd, R"({"v":7,"id":1,"ok":true})" "\n"); }},
        {"no version", [](int fd) { F::Write(fd, R"({"id":1,"ok":true,"service":"pairlane"})" "\n"); }},
        {"not a Pairlane service", [](int fd) { F::Write(fd, R"({"v":2,"id":1,"ok":true,"service":"other"})" "\n"); }},
        {"an answer to no request", [](int fd) { F::Write(fd, R"({"v":2,"id":99,"ok":true})" "\n"); }},
        {"deep nesting", [](int fd) { F::Write(fd, std::string(5000, '[') + "\n"); }},
        {"stops mid-line", [](int fd) {
             // The line has no newline, and Drain keeps the connection open, so what must end the
             // attach is the client's own time limit and not a hang-up.
             F::Write(fd, R"({"v":2,"id":1,"ok":tr)");
             F::Drain(fd, 4000);
         }},
        {"says nothing", [](int fd) { F::Drain(fd, 4000); }},
        {"closes at once", [](int) {}},
        {"an oversized line", [](int fd) {
             // 3 MiB without a newline against the limit of 1 MiB set below: the client has to
             // give up while the line is still coming, not gather it to the end.
             F::Write(fd, std::string(3u << 20, 'x'));
             F::Drain(fd, 4000);
         }},
        {"a bad status", [](int fd) {
             F::Write(fd, Hello("1"));
             F::ReadLine(fd);
             F::Write(fd, R"({"v":2,"id":2,"ok":true,"rules":[{"port1":"five"}]})" "\n");
             F::Drain(fd, 2000);
         }},
    };
    const std::string path = Home.filePath(QStringLiteral("fake.sock")).toStdString();
    control::ClientLimits limits;
    limits.MaxAnswerBytes = 1u << 20;
    // One second for an answer and one for the rest of a begun line keep the silent cases short.
    limits.AnswerTimeout = std::chrono::milliseconds(1000);
    limits.PartialLineTimeout = std::chrono::milliseconds(1000);
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FakeService fake(path, [&](int fd) {
            F::ReadLine(fd);
            c.Answer(fd);
        });
        // The session is declared after the fake and so is destroyed first. That closes its end of
        // the socket and lets a draining script return before the fake joins its thread.
        control::RemoteSession session(path, limits);
        std::string error;
        QElapsedTimer clock;
        clock.start();
        EXPECT_FALSE(session.Attach(std::chrono::milliseconds(1500), error));
        EXPECT_FALSE(error.empty());
        EXPECT_LT(clock.elapsed(), 3000 * Slack) << "an attach waits only so long";
        EXPECT_EQ(Rules.Count(), 0);
        // A failed attach must leave nothing half done: no rules taken from a status that was
        // refused, and no descriptor still open.
        EXPECT_EQ(session.Socket(), -1);
    }
}

TEST_F(AttachTest, AnAttachedWindowDetachesFromAServiceThatTurnsBadAndNeverHangsItsTick) {
    using F = FakeService;
    const HostileCase cases[] = {
        {"garbage", [](int fd) { F::Write(fd, "}{\n"); }},
        {"an event without a name", [](int fd) { F::Write(fd, R"({"v":2,"event":5})" "\n"); }},
        {"stops mid-line", [](int fd) { F::Write(fd, R"({"v":2,"event":"line","seq":9,"te)"); }},
        {"a status of the wrong kind", [](int fd) {
             // The next status request gets rules of the wrong shape.
             std::string request = F::ReadLine(fd);
             F::Write(fd, R"({"v":2,"id":)" + F::IdOf(request) + R"(,"ok":true,"rules":{"a":1}})" "\n");
         }},
        {"a side in an unknown state", [](int fd) {
             std::string request = F::ReadLine(fd);
             // The rule is well formed but for the word "dancing", and its counters are 0. The
             // whole status must be refused: were it taken in part, the grid would show 0 where
             // the check below expects the earlier 5.
             F::Write(fd, R"({"v":2,"id":)" + F::IdOf(request) +
                              R"(,"ok":true,"rules":[{"port1":1,"port2":2,"host1":"","host2":"","color":0,"hex":false,"rx1":0,"rx2":0,"sides":[{"state":"dancing"},{"state":"listening"}]}]})" "\n");
         }},
    };
    const std::string path = Home.filePath(QStringLiteral("fake.sock")).toStdString();
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::atomic<int> connections{0};
        FakeService fake(path, [&](int fd) {
            // The counter gives 0 for the first connection, which is served, and more for later
            // ones, which are closed at once. It is atomic and declared before the fake because
            // the fake's thread uses it until the join.
            if (connections++ > 0) return;  // a reattach finds nobody who answers
            AnswerAttach(fd);
            c.Answer(fd);
            F::Drain(fd, 8000);
        });
        control::ClientLimits limits;
        limits.PartialLineTimeout = std::chrono::milliseconds(800);
        limits.AnswerTimeout = std::chrono::milliseconds(800);
        ASSERT_TRUE(ShowAttached(std::make_unique<TRemoteEngine>(path, limits)));
        ASSERT_EQ(Form->ProxySG->RuleCount(), 1);
        QElapsedTimer longest;
        qint64 worst = 0;
        EXPECT_TRUE(WaitFor(
            [&] {
                // The clock starts anew for each tick, and worst keeps the longest. In a plain
                // build the bound of 500 ms lies below the 800 ms limits, so a tick that sat out
                // one of them would fail the test.
                longest.start();
                Form->CheckTimerTimer();
                worst = std::max(worst, longest.elapsed());
                return Form->Engine().Stale();
            },
            8000 * Slack));
        EXPECT_LT(worst, 500 * Slack) << "a tick never waits for the service";
        // The link can be stale a tick before its red line reaches the view, so the text is waited
        // for separately.
        EXPECT_TRUE(WaitFor([&] {
            Form->CheckTimerTimer();
            return Form->LogRE->toPlainText().contains(QStringLiteral("Связь со службой потеряна"));
        }));
        // The last figures stay, marked stale.
        EXPECT_EQ(Form->ProxySG->RuleCount(), 1);
        // Column 2 shows rx1, which was 5 in the one good status.
        EXPECT_EQ(Form->ProxySG->Cells(2, 0), QStringLiteral("5"));
        EXPECT_TRUE(Form->ProxySG->Model()->Stale());
        // Closing the window ends the script's Drain, so the fake can be joined quickly. The
        // journal is shared by the cases and is flushed between them, so that the next window's
        // lines can be counted on their own.
        CloseForm();
        ReLog.Flush();
    }
}

// A hello or a status whose fields have the wrong kind: the attach fails with the field's name, and the
// process goes on (the JSON library's type errors are not let out).
TEST_F(AttachTest, MistypedFieldsOfAHelloOrAStatusFailTheAttachNamingTheField) {
    using F = FakeService;
    // Sent in the cases where the hello is at fault: should the bad hello be accepted, the attach
    // would succeed on this status and the test would notice.
    const std::string goodStatus =
        R"("ok":true,"rules":[{"port1":7001,"port2":7002,"host1":"","host2":"","color":0,"hex":false,"rx1":5,"rx2":6}])";
    const struct {
        const char* Name;
        std::string Hello;   // the fields after the id
        std::string Status;  // likewise; empty: the good one
        // The quotes are part of the searched text, so that "ok" is found as a field's name and
        // not inside another word. For nested fields the name is a path with indexes from 0, such
        // as rules[0].sides[0].state.
        const char* Field;   // named in the error
    } cases[] = {
        {"ok as a text", R"("ok":"yes","service":"pairlane","protocol":2)", "", "\"ok\""},
        {"service as a number", R"("ok":true,"service":5,"protocol":2)", "", "\"service\""},
        {"protocol as a text", R"("ok":true,"service":"pairlane","protocol":"2")", "", "\"protocol\""},
        {"pid as a text", R"("ok":true,"service":"pairlane","protocol":2,"pid":"42")", "", "\"pid\""},
        {"settings as an object", R"("ok":true,"service":"pairlane","protocol":2,"settings":{})", "", "\"settings\""},
        {"runner as true", R"("ok":true,"service":"pairlane","protocol":2,"runner":true)", "", "\"runner\""},
        {"status ok as a number", R"("ok":true,"service":"pairlane","protocol":2)", R"("ok":1,"rules":[])", "\"ok\""},
        {"a rule's hex as a text", R"("ok":true,"service":"pairlane","protocol":2)",
         R"("ok":true,"rules":[{"port1":1,"port2":2,"host1":"","host2":"","color":0,"hex":"yes","rx1":0,"rx2":0}])",
         "\"rules[0].hex\""},
        {"a side's state as a number", R"("ok":true,"service":"pairlane","protocol":2)",
         R"("ok":true,"rules":[{"port1":1,"port2":2,"host1":"","host2":"","color":0,"hex":false,"rx1":0,"rx2":0,"sides":[{"state":4},{"state":"listening"}]}])",
         "\"rules[0].sides[0].state\""},
        {"an option's value as a number", R"("ok":true,"service":"pairlane","protocol":2)",
         R"("ok":true,"rules":[{"port1":1,"port2":2,"host1":"","host2":"","color":0,"hex":false,"rx1":0,"rx2":0,"options":{"KeepAlive1":30}}])",
         "\"rules[0].options.KeepAlive1\""},
        // The first version's text where seconds since 1970 belong.
        {"a rule's last activity as a text", R"("ok":true,"service":"pairlane","protocol":2)",
         R"("ok":true,"rules":[{"port1":1,"port2":2,"host1":"","host2":"","color":0,"hex":false,"rx1":0,"rx2":0,"lastActivity":"14.12.2026 15:01:40"}])",
         "\"rules[0].lastActivity\""},
        {"a rule's 64-bit total as a text", R"("ok":true,"service":"pairlane","protocol":2)",
         R"("ok":true,"rules":[{"port1":1,"port2":2,"host1":"","host2":"","color":0,"hex":false,"rx1":0,"rx2":0,"rxTotal2":"1"}])",
         "\"rules[0].rxTotal2\""},
        {"a rule's name as a number", R"("ok":true,"service":"pairlane","protocol":2)",
         R"("ok":true,"rules":[{"port1":1,"port2":2,"host1":"","host2":"","color":0,"hex":false,"rx1":0,"rx2":0,"name":3}])",
         "\"rules[0].name\""},
    };
    const std::string path = Home.filePath(QStringLiteral("fake.sock")).toStdString();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FakeService fake(path, [&](int fd) {
            F::Write(fd, R"({"v":2,"id":)" + F::IdOf(F::ReadLine(fd)) + "," + c.Hello + "}\n");
            const std::string status = F::ReadLine(fd);
            // After a bad hello the session hangs up without asking for the status, and the read
            // comes back empty.
            if (status.empty()) return;
            F::Write(fd, R"({"v":2,"id":)" + F::IdOf(status) + "," + (c.Status.empty() ? goodStatus : c.Status) + "}\n");
            F::Drain(fd, 2000);
        });
        control::RemoteSession session(path);
        std::string error;
        EXPECT_FALSE(session.Attach(std::chrono::milliseconds(3000), error));
        EXPECT_NE(error.find(c.Field), std::string::npos) << error;
        EXPECT_EQ(Rules.Count(), 0);
        EXPECT_EQ(session.Socket(), -1);
    }
}

// Once attached, a mistyped field in any later answer or event ends the link with one red line naming it;
// the window stays and looks for the service again.
TEST_F(AttachTest, AMistypedFieldOfAnAttachedServiceEndsTheLinkWithOneLineNamingIt) {
    using F = FakeService;
    // Most of the lines are events, sent without being asked for. The last two are answers and
    // must wait for a request, since an answer with an unknown id would be refused for that and
    // not for its field.
    const struct {
        const char* Name;
        std::string Line;  // sent after the journal's answer; "ID" becomes the id of the next request read
        const char* Field;
    } cases[] = {
        {"a journal line's text as a number", R"({"v":2,"event":"line","seq":9,"time":1797260100,"timeText":"t","color":0,"text":5})",
         "\"lines[].text\""},
        {"a journal line's colour as a text", R"({"v":2,"event":"line","seq":9,"text":"x","color":"red"})",
         "\"lines[].color\""},
        {"a journal line's number as a text", R"({"v":2,"event":"line","seq":"9","text":"x"})", "\"lines[].seq\""},
        {"a journal line's time as a text", R"({"v":2,"event":"line","seq":9,"time":"14.12.2026 15:01:41","text":"x"})",
         "\"lines[].time\""},
        {"skipped lines as a text", R"({"v":2,"event":"skipped","lines":"many"})", "\"lines\""},
        {"an event's name as a list", R"({"v":2,"event":["line"]})", "\"event\""},
        {"a status answer's ok as a text", R"({"v":2,"id":ID,"ok":"yes","rules":[]})", "\"ok\""},
        {"a status answer's rules as an object", R"({"v":2,"id":ID,"ok":true,"rules":{}})", "\"rules\""},
    };
    const std::string path = Home.filePath(QStringLiteral("fake.sock")).toStdString();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::atomic<int> connections{0};
        FakeService fake(path, [&](int fd) {
            if (connections++ > 0) return;  // a reattach finds nobody who answers
            AnswerAttach(fd);
            std::string line = c.Line;
            // Lines without the capital letters ID go out at once. In the others the two letters
            // give way to the id of the request just read, so with a request 4 the text "id":ID
            // becomes "id":4.
            if (const auto at = line.find("ID"); at != std::string::npos) line.replace(at, 2, F::IdOf(F::ReadLine(fd)));
            F::Write(fd, line + "\n");
            F::Drain(fd, 8000);
        });
        ASSERT_TRUE(ShowAttached(std::make_unique<TRemoteEngine>(path)));
        ASSERT_TRUE(TickUntil([&] { return Form->Engine().Stale(); }, 5000));
        // One more tick brings the line about the loss into the view.
        Form->CheckTimerTimer();
        const QString journal = Journal();
        // The later connections are closed without an answer, so this also shows that failed
        // attempts to reattach add no line.
        EXPECT_EQ(journal.count(QStringLiteral("Связь со службой потеряна")), 1) << journal.toStdString();
        EXPECT_TRUE(journal.contains(QString::fromUtf8(c.Field))) << journal.toStdString();
        EXPECT_EQ(Form->ProxySG->RuleCount(), 1) << "the last figures stay";
        CloseForm();
        ReLog.Flush();
    }
}

// A journal answer that lines left the service's ring before they were read says how many: the window says
// it in one red line, as for a follower's skipped lines, and shows the lines that came.
TEST_F(AttachTest, LinesTheServiceLeftOutOfTheJournalsAnswerAreCountedInOneLine) {
    using F = FakeService;
    const std::string path = Home.filePath(QStringLiteral("fake.sock")).toStdString();
    std::atomic<int> connections{0};
    FakeService fake(path, [&](int fd) {
        if (connections++ > 0) return;
        F::Write(fd, Hello(F::IdOf(F::ReadLine(fd))));
        const std::string status = F::ReadLine(fd);
        F::Write(fd, R"({"v":2,"id":)" + F::IdOf(status) + R"(,"ok":true,"rules":[]})" "\n");
        const std::string journal = F::ReadLine(fd);
        F::Write(fd, R"({"v":2,"id":)" + F::IdOf(journal) +
                         R"(,"ok":true,"lines":[{"seq":9,"time":1797260100,"timeText":"t","color":0,"text":"kept line"}],"last":9,"follow":true,"skipped":8})" "\n");
        // Holds the link open while the window is looked at, since skipped lines must not make it
        // stale.
        F::Drain(fd, 3000);
    });
    ASSERT_TRUE(ShowAttached(std::make_unique<TRemoteEngine>(path)));
    ASSERT_TRUE(TickUntil([&] { return Journal().contains(QStringLiteral("kept line")); }, 5000));
    const QString journal = Journal();
    EXPECT_EQ(journal.count(QStringLiteral("Служба пропустила для окна строк журнала: 8")), 1) << journal.toStdString();
    EXPECT_FALSE(Form->Engine().Stale());
    CloseForm();
    ReLog.Flush();
}

TEST_F(AttachTest, AServicesJournalLinesKeepTheirOwnTimeAndColour) {
    const int p1 = FreePort(), p2 = FreePort();
    WriteIni({RuleSpec{p1, p2, u"", u"", false, 0x00AA00}});
    ASSERT_TRUE(Service->Start());
    Attach(Socket);
    // The line was logged by the service before the window attached. A stamp or text made up by
    // the window would not be found in the service's own output.
    ASSERT_TRUE(TickUntil([&] { return Journal().contains(QStringLiteral("Активирован прокси")); }, 5000));
    // The activation line carries the stamp the service gave it: the same text as in the service's own output.
    const QString serviceOut = QString::fromUtf8(Service->Process.readAll());
    const QStringList lines = Journal().split(QLatin1Char('\n'));
    QString shown;
    for (const QString& line : lines)
        if (line.contains(QStringLiteral("Активирован прокси"))) shown = line.trimmed();
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_TRUE(serviceOut.contains(shown)) << shown.toStdString() << "\n" << serviceOut.toStdString();
}

}  // namespace

namespace {

// The window's program on this test's folders, with a runtime folder of its own for its control socket.
class WindowRun {
public:
    explicit WindowRun(const QString& home) {
        // The runtime folder is closed to other users below, as the XDG rules ask of
        // XDG_RUNTIME_DIR. The control socket then lies in run/pairlane/control, where the tests
        // look for it.
        QDir().mkpath(home + QStringLiteral("/run"));
        ::chmod((home + QStringLiteral("/run")).toUtf8().constData(), 0700);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        Process.setProcessEnvironment(env);
        Process.setProcessChannelMode(QProcess::SeparateChannels);
    }
    ~WindowRun() {
        // This is for tests that end early. A window killed here saves nothing and leaves its
        // socket behind, so tests that look at what closing does call Terminate.
        if (Process.state() != QProcess::NotRunning) {
            Process.kill();
            Process.waitForFinished(5000);
        }
    }
    bool Start() {
        Process.start(QStringLiteral(PAIRLANE_BINARY), QStringList());
        return Process.waitForStarted(5000);
    }
    // SIGTERM asks the window to close in its own way, with its rules saved and its socket
    // removed. The result is its exit code, or -1 when it is still running after the wait.
    int Terminate() {
        Process.terminate();
        if (!Process.waitForFinished(10000 * Slack)) return -1;
        return Process.exitCode();
    }
    QProcess Process;
};

std::string Ctl(const QString& socket, const QStringList& args) {
    QProcess ctl;
    ctl.start(QStringLiteral(PAIRLANE_SERVICE_BINARY), QStringList{QStringLiteral("ctl"), QStringLiteral("--socket"), socket} + args);
    ctl.waitForFinished(10000);
    return ctl.readAllStandardOutput().toStdString();
}

}  // namespace

TEST_F(AttachTest, AWindowWithoutAServiceServesTheControlSocketAndASecondWindowAttachesToIt) {
    const int p1 = FreePort(), p2 = FreePort();
    WriteIni({RuleSpec{p1, p2, u"", u"", false, 0}});
    const QString socket = Home.filePath(QStringLiteral("run/pairlane/control"));
    WindowRun first(Home.path());
    ASSERT_TRUE(first.Start());
    // Both are waited for, as the socket's file and the rule's port need not appear at the same
    // moment. The fixture's Service is never started here: the first window plays its part.
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(socket) && Listens(p1); }, 10000 * Slack))
        << first.Process.readAllStandardError().toStdString();

    // pairlane ctl works against the window as against a service.
    EXPECT_NE(Ctl(socket, {QStringLiteral("status")}).find("Srv " + std::to_string(p1) + " "), std::string::npos);
    EXPECT_TRUE(WaitFor([&] {
        return Ctl(socket, {QStringLiteral("journal")}).find("Активирован прокси") != std::string::npos;
    }, 5000 * Slack));

    // A second window on the same settings attaches to the first: it runs no rules of its own, refuses
    // nothing, and leaves App.ini to the first.
    WindowRun second(Home.path());
    ASSERT_TRUE(second.Start());
    // The second window's attachment leaves nothing in the shared folder to wait for, so the test
    // gives it a fixed time and then checks that it has not exited.
    QThread::msleep(1500 * Slack);
    EXPECT_EQ(second.Process.state(), QProcess::Running) << second.Process.readAllStandardError().toStdString();
    // Its edits reach the first window's rules through the socket; here a window in this process does it.
    TMainForm& form = Attach(socket);
    ASSERT_EQ(form.ProxySG->RuleCount(), 1);
    // It says what it is attached to: the other window, whose rules stop when that window closes.
    const QString other = QStringLiteral("окно процесса %1").arg(first.Process.processId());
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Pairlane — ") + other);
    form.CheckTimerTimer();
    EXPECT_TRUE(Journal().contains(QStringLiteral("Окно подключено к окну Pairlane процесса %1").arg(first.Process.processId())))
        << Journal().toStdString();
    // This sentence holds for a service. Here the rules live in a window and stop when it closes,
    // so it must not be shown.
    EXPECT_FALSE(Journal().contains(QStringLiteral("закрытие окна её не останавливает")));
    const int p3 = FreePort(), p4 = FreePort();
    form.Port1Edit->setText(QString::number(p3));
    form.Port2Edit->setText(QString::number(p4));
    form.ApplyRuleBitBtnClick();
    ASSERT_TRUE(WaitFor([&] { return Listens(p3) && Listens(p4); }, 3000 * Slack));
    CloseForm();

    // The attached window closes first, while the rules' owner still runs; in the other order it
    // would take the rules over, as a later test checks.
    EXPECT_EQ(second.Terminate(), 0);
    EXPECT_TRUE(Listens(p3)) << "closing an attached window leaves the rules running";
    EXPECT_EQ(first.Terminate(), 0) << first.Process.readAllStandardError().toStdString();
    EXPECT_FALSE(QFileInfo::exists(socket)) << "the window removes its socket at exit";
    // Both rules must be in the file: p1 from the start and p3 added through the socket, saved by
    // the window that runs them.
    EXPECT_NE(ReadIni().find("Port1=" + std::to_string(p3)), std::string::npos);
    EXPECT_NE(ReadIni().find("Port1=" + std::to_string(p1)), std::string::npos);
}

TEST_F(AttachTest, AttachArgumentsThatCannotBeServedEndTheProgramWithAReason) {
    // Status 2 stands for arguments that make no sense as written, 1 for a well-formed path that
    // could not be attached to.
    struct Case {
        QStringList Arguments;
        int Status;
        const char* Said;
    } cases[] = {
        {{QStringLiteral("--attach")}, 2, "--attach takes one control socket path"},
        {{QStringLiteral("--attach"), QStringLiteral("a"), QStringLiteral("b")}, 2, "--attach takes one control socket path"},
        {{QStringLiteral("--attach"), Home.filePath(QStringLiteral("nobody.sock"))}, 1, "cannot attach to"},
        {{QStringLiteral("--attach"), Home.filePath(QStringLiteral("mistyped.sock"))}, 1, "\"ok\""},
    };
    // A service whose hello has a field of the wrong kind: the window exits with 1, as for any bad service.
    FakeService mistyped(Home.filePath(QStringLiteral("mistyped.sock")).toStdString(), [](int fd) {
        FakeService::Write(fd, R"({"v":2,"id":)" + FakeService::IdOf(FakeService::ReadLine(fd)) +
                                   R"(,"ok":"yes","service":"pairlane","protocol":2})" "\n");
        FakeService::Drain(fd, 2000);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Arguments.join(u' ').toStdString());
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), Home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(PAIRLANE_BINARY), c.Arguments);
        ASSERT_TRUE(program.waitForFinished(10000 * Slack));
        EXPECT_EQ(program.exitCode(), c.Status);
        const std::string said = program.readAllStandardError().toStdString();
        EXPECT_NE(said.find(c.Said), std::string::npos) << said;
        // This test writes no App.ini, so a file found here could only come from the program just
        // run.
        EXPECT_FALSE(QFileInfo::exists(IniPath())) << "nothing of the window's own settings is touched";
    }
}

TEST_F(AttachTest, WhenTheWindowItWasAttachedToClosesASecondWindowTakesItsRulesOver) {
    const int p1 = FreePort(), p2 = FreePort();
    WriteIni({RuleSpec{p1, p2, u"", u"", false, 0}});
    const QString socket = Home.filePath(QStringLiteral("run/pairlane/control"));
    WindowRun first(Home.path());
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(socket) && Listens(p1); }, 10000 * Slack))
        << first.Process.readAllStandardError().toStdString();
    WindowRun second(Home.path());
    ASSERT_TRUE(second.Start());
    // It attaches to the first (the settings folder is the first window's meanwhile).
    QThread::msleep(1500 * Slack);
    ASSERT_EQ(second.Process.state(), QProcess::Running) << second.Process.readAllStandardError().toStdString();

    // The first window closes: its rules stop, and the second takes them over (folder, App.ini, socket).
    EXPECT_EQ(first.Terminate(), 0);
    QElapsedTimer clock;
    clock.start();
    // Both ports have to answer again, since a rule with one port open would not be running in
    // full.
    EXPECT_TRUE(WaitFor([&] { return Listens(p1) && Listens(p2); }, 2000 * Slack))
        << "the rules run again within 2 s; " << second.Process.readAllStandardError().toStdString();
    RecordProperty("take_over_ms", static_cast<int>(clock.elapsed()));
    // The first window removed its socket on closing, so the file at this path is the second
    // window's, and ctl now talks to that one.
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(socket); }, 3000 * Slack));
    EXPECT_TRUE(WaitFor([&] {
        return Ctl(socket, {QStringLiteral("journal")}).find("его правила ведёт теперь это окно") != std::string::npos;
    }, 3000 * Slack));
    EXPECT_NE(Ctl(socket, {QStringLiteral("status")}).find("Srv " + std::to_string(p1) + " "), std::string::npos);

    // The rules are the second window's now: it saves them when it closes.
    EXPECT_EQ(second.Terminate(), 0) << second.Process.readAllStandardError().toStdString();
    // After the last window no process runs the rule, so a port still open would mean that
    // something was left behind.
    EXPECT_FALSE(Listens(p1));
    EXPECT_NE(ReadIni().find("Port1=" + std::to_string(p1)), std::string::npos);
}

namespace {

// What ServiceAccessHint says to a user who is not root (the test, as root, asks as the user nobody).
std::string HintForAUser(const std::string& socketPath) {
    // An ordinary user can ask directly. Root passes all permission checks, so its question is put
    // by a child that has given up its rights, with the answer coming back through a pipe.
    if (::geteuid() != 0) return ServiceAccessHint(socketPath);
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // The order matters: groups and group id go first, because once the user id is given up
        // the process may no longer change them. All three ids are set, so the child can't return
        // to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const std::string hint = ServiceAccessHint(socketPath);
        // The child leaves by _exit, so it doesn't run the test program's exit handlers or write
        // out buffers copied from the parent.
        if (::write(out[1], hint.data(), hint.size()) < 0) ::_exit(3);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string hint;
    char buffer[4096];
    // Reading ends when no write end is open any more. The parent has closed its own above; had it
    // not, this loop would wait forever after the child's exit.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) hint.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The text for a failed child is neither empty nor a hint, so it fails the cases that expect a
    // hint and those that expect none.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? hint : "the child could not become another user";
}

TEST(ServiceAccessHintTest, AServiceTheUserMayNotReachGetsOneLineWithTheWayIn) {
    QTemporaryDir home;
    // QTemporaryDir makes its folder for the owner alone. It is opened next, so that the user
    // nobody is stopped by the case's own folder or socket and not on the way there.
    ASSERT_TRUE(home.isValid());
    ::chmod(home.path().toUtf8().constData(), 0755);
    const bool root = ::geteuid() == 0;
    // Root is refused nothing: the folders are closed to the user nobody. Anyone else closes them to himself.
    const mode_t closedFolder = root ? 0750 : 0000, openFolder = 0755;
    const mode_t closedSocket = root ? 0660 : 0000, openSocket = 0666;
    const struct {
        const char* Name;
        bool Folder, Socket;
        mode_t FolderMode, SocketMode;
        bool Hint;
    } cases[] = {
        {"the service's folder is closed to the user", true, true, closedFolder, openSocket, true},
        {"its socket is closed to the user", true, true, openFolder, closedSocket, true},
        {"the user may connect", true, true, openFolder, openSocket, false},
        {"no service", false, false, openFolder, openSocket, false},
        {"a folder without a socket", true, false, openFolder, openSocket, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case has a folder of its own, run0 to run4, so modes and sockets of one case don't
        // reach the next.
        const std::string folder = home.filePath(QStringLiteral("run%1/pairlane").arg(n++)).toStdString();
        const std::string socket = folder + "/control";
        std::unique_ptr<FakeService> service;
        if (c.Folder) {
            QDir().mkpath(QString::fromStdString(folder));
            ::chmod(folder.substr(0, folder.rfind('/')).c_str(), 0755);
        }
        if (c.Socket) {
            // The socket is made while the folder is still open. With the folder's mode set first,
            // an ordinary user could no longer bind inside it.
            service = std::make_unique<FakeService>(socket, [](int) {});
            ::chmod(socket.c_str(), c.SocketMode);
        }
        if (c.Folder) ::chmod(folder.c_str(), c.FolderMode);
        const std::string hint = HintForAUser(socket);
        if (c.Hint) {
            EXPECT_NE(hint.find("sudo adduser $USER pairlane"), std::string::npos) << hint;
            EXPECT_NE(hint.find(socket), std::string::npos) << hint;
            EXPECT_EQ(hint.find('\n'), std::string::npos) << "one line";
        } else {
            EXPECT_EQ(hint, "");
        }
        // Opened again before the fake is destroyed at the end of the turn, so that it can remove
        // its socket and QTemporaryDir can later clear the folder.
        if (c.Folder) ::chmod(folder.c_str(), 0755);
    }
    EXPECT_EQ(root ? ServiceAccessHint(home.filePath(QStringLiteral("run0/pairlane/control")).toStdString()) : "", "")
        << "root reaches every service";
}

}  // namespace
