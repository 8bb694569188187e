// A window attached to a service: how soon its grid is complete, what a tick costs it, how soon an edit
// runs in the service, and the service's relay figures with a window attached against without, in one run.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "ControlClient.h"
#include "ErrorBox.h"
#include "LabeledEdit.h"
#include "LoadNet.h"
#include "MainUnit.h"
#include "Richlogclass.h"
#include "RuleEngine.h"
#include "RuleTable.h"
#include "Rules.h"

using namespace loadnet;

namespace {

// The defaults quoted in this text are repeated in main's args.Int calls, so a change to one has
// to be made in both.
const char* const Usage =
    "usage: bench_attach [--rules N] [--first-port P] [--rounds R] [--round-trips T] [--bulk-mib M]\n"
    "                    [--flood-seconds S]\n"
    "Starts the service ($PAIRLANE_SERVICE, else pairlane-service in the build folder) on a temporary App.ini with N listening rules (default 1000,\n"
    "ports from P, default 40000) plus one relaying rule in hex, then measures in this process: attaching a\n"
    "window until its grid is complete, the window thread's time per tick, an edit until its port listens,\n"
    "and R rounds (default 3) of T round trips (default 50000) and M MiB one way (default 256) through the\n"
    "relaying rule, each round without and then with a window attached; then S seconds (default 10) of the\n"
    "relaying rule at full speed with a window attached: the longest gap between its ticks and the growth of\n"
    "this process's resident memory. Prints one line per figure.\n";

// The clock counts processor time of the calling thread alone, so time spent asleep in the event
// loop or used by other threads does not enter the figure.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Takes a copy, since sorting would disturb the caller's order. An even count yields the upper of
// the two middle values, so 1, 2, 3, 4 gives 3; an empty list gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Probes with a real connection attempt of at most 50 ms; the socket is dropped again on return.
bool Listens(int port) {
    Socket s = ConnectLoopback(port, After(0.05));
    return s.Valid();
}

// Keeps this thread's event loop turning for about ms milliseconds, so that timers and socket
// events of an attached window are served. The sleep keeps an idle loop from spinning on a core.
void Pump(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

// An echo server on loopback, on a thread of its own.
class Echo {
public:
    // Port 0 lets the system pick a free port, which LocalPort then reads back. The thread starts
    // in the body, once all members exist, because Run uses them at once.
    Echo() : Listener(ListenLoopback(0)), Port(LocalPort(Listener)) {
        SetNonBlocking(Listener);
        Thread = std::thread([this] { Run(); });
    }
    // An idle Run notices Stop when its 50 ms poll ends. The join has to come before the members
    // go, as the thread still uses Listener and Stop.
    ~Echo() {
        Stop = true;
        Thread.join();
    }
    // One thread serves all clients in turn. Entry 0 of fds is the listener and entry i belongs to
    // clients[i - 1]; everything below relies on that pairing.
    void Run() {
        std::vector<pollfd> fds;
        std::vector<Socket> clients;
        char buffer[1 << 16];
        while (!Stop) {
            // Rebuilt on each pass, so the indexes match again after clients were added or erased.
            fds.assign(1, pollfd{Listener.Get(), POLLIN, 0});
            for (Socket& c : clients) fds.push_back(pollfd{c.Get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents) {
                Socket c = AcceptWaiting(Listener);
                if (c.Valid()) {
                    SetNoDelay(c);
                    // The new client has no entry in fds yet. The loop below is therefore bounded
                    // by fds.size(), and the client is first read on the next pass.
                    clients.push_back(std::move(c));
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                if (n <= 0) {
                    // The closed client is only emptied here. Erasing it now would shift the later
                    // clients and break their pairing with fds.
                    clients[i - 1].Reset();
                    continue;
                }
                // A send may take only part of the block, so the rest is offered again from done.
                // A full socket is given up to 10 s to drain, and other clients wait meanwhile.
                std::size_t done = 0;
                while (done < static_cast<std::size_t>(n)) {
                    ssize_t w = ::send(fds[i].fd, buffer + done, static_cast<std::size_t>(n) - done, MSG_NOSIGNAL);
                    if (w > 0) {
                        done += static_cast<std::size_t>(w);
                        continue;
                    }
                    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                        pollfd out{fds[i].fd, POLLOUT, 0};
                        if (::poll(&out, 1, 10000) > 0) continue;
                    }
                    break;
                }
            }
            clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Socket& s) { return !s.Valid(); }),
                          clients.end());
        }
    }
    // Port is initialised from Listener, so Listener must stay declared before it.
    Socket Listener;
    int Port;
    std::atomic<bool> Stop{false};
    std::thread Thread;
};

// Median microseconds per round trip of 12 bytes through port (the rule relays to the echo server).
double RoundTrips(int port, long long count) {
    Socket s = ConnectLoopback(port, After(10));
    if (!s.Valid()) Fail("cannot connect to the relay");
    // Without this, small writes could be held back to be merged, and the delay would be counted
    // as the relay's.
    SetNoDelay(s);
    std::vector<double> samples;
    unsigned char bytes[12] = {};
    // The first 100 trips warm up the path and are not sampled: a count of 50000 makes 50100 trips
    // and 50000 samples.
    for (long long i = 0; i < count + 100; ++i) {
        std::memcpy(bytes, &i, sizeof i);
        const auto start = Clock::now();
        if (::send(s.Get(), bytes, sizeof bytes, MSG_NOSIGNAL) != sizeof bytes) Fail("send failed");
        std::size_t got = 0;
        // TCP keeps no message boundaries, so the 12 bytes may come back in pieces, say 5 and then
        // 7. The trip ends when the last of them is in.
        while (got < sizeof bytes) {
            pollfd p{s.Get(), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) Fail("no echo within 5 s");
            ssize_t n = ::recv(s.Get(), bytes + got, sizeof bytes - got, 0);
            if (n <= 0) Fail("the relay closed");
            got += static_cast<std::size_t>(n);
        }
        if (i >= 100) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return Median(samples);
}

// Sends through port (echoed back) until total bytes have gone or seconds have passed, as fast as the
// relay takes them; MB/s over both directions, until the last byte came back. Fails unless every byte
// sent came back, or when the sender stopped short of total before the time was up.
double Through(int port, long long total, double seconds, const char* what) {
    Socket s = ConnectLoopback(port, After(10));
    if (!s.Valid()) Fail("cannot connect to the relay");
    std::atomic<long long> received{0};
    // -1 means the sender is still running; afterwards it holds the number of bytes the reader has
    // to wait for.
    std::atomic<long long> sentTotal{-1};
    const auto start = Clock::now();
    const auto stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Reading needs its own thread: if the echo were left unread while sending, the buffers both
    // ways would fill and the sender would block.
    std::thread reader([&] {
        std::vector<char> buffer(1 << 16);
        auto lastByte = Clock::now();
        for (;;) {
            const long long target = sentTotal.load();
            // Checked before each poll, because the last byte may have arrived before the sender
            // published its total.
            if (target >= 0 && received >= target) return;
            pollfd p{s.Get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                // Ten seconds without a byte end the wait, so lost data cannot hang the run. The
                // shortfall is found after the join.
                if (Clock::now() - lastByte > std::chrono::seconds(10)) return;
                continue;
            }
            ssize_t n = ::recv(s.Get(), buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            received += n;
            lastByte = Clock::now();
        }
    });
    std::vector<char> chunk(1 << 16, 'x');
    long long sent = 0;
    while (sent < total && Clock::now() < stop) {
        ssize_t n = ::send(s.Get(), chunk.data(), std::min<long long>(chunk.size(), total - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += n;
    }
    // Must be worked out before the join: draining the echo takes time, and a sender that broke
    // off early could then look as if its time had run out.
    const bool stoppedShort = sent < total && Clock::now() < stop;
    // Stored even after a failed send, since this is what lets the reader finish once the bytes in
    // flight are back.
    sentTotal = sent;
    reader.join();
    // Taken after the join, so the time to drain the relay counts too. For example, 256 MiB sent
    // and returned in 2 s is 268435456 * 2 / 1e6 / 2, about 268 MB/s.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (stoppedShort || received < sent) Fail(std::string("the ") + what + " did not complete");
    return static_cast<double>(sent) * 2 / 1e6 / elapsed;  // both directions cross the relay
}

// MB/s of mib MiB sent through port and echoed back.
double Bulk(int port, long long mib) { return Through(port, mib << 20, 3600, "bulk run"); }

// MB/s of what port takes (echoed back) in seconds.
double Flood(int port, double seconds) {
    // The total is out of reach, so the time limit ends the run. Bulk is the reverse: its byte
    // count ends it, with an hour as the cap.
    return Through(port, std::numeric_limits<long long>::max(), seconds, "flood");
}

// This process's resident memory.
double RssMiB() {
    // The second number in statm is the resident size in pages: 25600 pages of 4096 bytes give 100
    // MiB. An unreadable file gives 0.
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
    const Args args(argc, argv, Usage);
    // Has to be set before the QApplication is constructed, which is when Qt chooses its platform
    // plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt is shown the program name only, so it does not try to interpret the benchmark's own
    // options.
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    ErrorBoxHook = [](const QString& message) { std::fprintf(stderr, "error box: %s\n", message.toUtf8().constData()); };

    QTemporaryDir home;
    const int ruleCount = static_cast<int>(args.Int("rules", 1000));
    const int firstPort = static_cast<int>(args.Int("first-port", 40000));
    const int rounds = static_cast<int>(args.Int("rounds", 3));
    const long long trips = args.Int("round-trips", 50000);
    const long long mib = args.Int("bulk-mib", 256);
    const long long floodSeconds = args.Int("flood-seconds", 10);
    // Started before App.ini is written, because its port goes into the relaying rule.
    Echo echo;
    // Each listening rule takes two ports. With the defaults they fill 40000 to 41999, and the
    // relay gets 42010, clear of them.
    const int relayPort = firstPort + 2 * ruleCount + 10;
    {
        QDir().mkpath(home.filePath(QStringLiteral("config/Pairlane")));
        QFile ini(home.filePath(QStringLiteral("config/Pairlane/App.ini")));
        if (!ini.open(QIODevice::WriteOnly)) Fail("cannot write App.ini");
        // Count includes the relaying rule, which is written last under the index ruleCount.
        std::string text = "[Common]\r\nCount=" + std::to_string(ruleCount + 1) + "\r\n\r\n";
        for (int i = 0; i < ruleCount; ++i)
            text += "[Rule" + std::to_string(i) + "]\r\nPort1=" + std::to_string(firstPort + 2 * i) +
                    "\r\nPort2=" + std::to_string(firstPort + 2 * i + 1) + "\r\nHost1=\r\nHost2=\r\nColor=0\r\nAsHex=0\r\n\r\n";
        text += "[Rule" + std::to_string(ruleCount) + "]\r\nPort1=" + std::to_string(relayPort) + "\r\nPort2=" +
                std::to_string(echo.Port) + "\r\nHost1=\r\nHost2=127.0.0.1\r\nColor=255\r\nAsHex=1\r\n\r\n";
        ini.write(text.data(), static_cast<qint64>(text.size()));
    }
    // The socket and the settings folder both lie in the temporary folder, which keeps the run
    // apart from a service and settings the user already has.
    const QString socket = home.filePath(QStringLiteral("control.sock"));
    QProcess service;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("HOME"), home.path());
    service.setProcessEnvironment(env);
    // Output left on a pipe would be collected in this process's memory, which the flood measures.
    service.setStandardOutputFile(QProcess::nullDevice());
    QString program = QString::fromLocal8Bit(qgetenv("PAIRLANE_SERVICE"));
    if (program.isEmpty()) program = QCoreApplication::applicationDirPath() + QStringLiteral("/../pairlane-service");
    service.start(program, {QStringLiteral("--service"), QStringLiteral("--socket"), socket});
    if (!service.waitForStarted(5000)) Fail("cannot start the service (set PAIRLANE_SERVICE to pairlane-service)");
    // Static, because the exit handler must be a plain function and cannot capture. It is
    // registered only after the start succeeded: before that the id is 0, and kill with 0 signals
    // this whole process group.
    static pid_t servicePid = static_cast<pid_t>(service.processId());
    // ready is one limit of 60 s shared by both waits below, not 60 s for each.
    std::atexit([] { ::kill(servicePid, SIGKILL); });  // also when a measurement fails
    // Ready once the socket answers and every rule listens.
    const auto ready = After(60);
    for (std::string e;;) {
        control::ControlClient probe;
        if (probe.Connect(socket.toStdString(), e) &&
            !probe.Call(control::Json{{"request", "hello"}}, std::chrono::milliseconds(1000), e).is_null())
            break;
        if (Clock::now() > ready) Fail("the service's socket did not answer within 60 s");
        QThread::msleep(20);
    }
    // Probes the second port of the last listening rule and the relay port, 41999 and 42010 with
    // the defaults, instead of trying every port.
    while (!Listens(firstPort + 2 * (ruleCount - 1) + 1) || !Listens(relayPort))
        if (Clock::now() > ready) Fail("the service's rules did not come up within 60 s");

    // Attach: until the grid holds every rule.
    QElapsedTimer clock;
    // Started before FindService, so connecting to the service is part of the attach time.
    clock.start();
    std::string error;
    std::unique_ptr<TRuleEngine> engine = FindService(socket.toStdString(), error);
    if (!engine) Fail("cannot attach: " + error);
    auto form = std::make_unique<TMainForm>(nullptr, std::move(engine));
    MainForm = form.get();
    // The ticks measured below are called by hand; a running timer would mix its own ticks into
    // them.
    form->CheckTimer->stop();
    form->show();
    while (form->ProxySG->RuleCount() < ruleCount + 1) QCoreApplication::processEvents();
    const double attachMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    std::printf("attach rules=%d grid_complete_ms=%.1f\n", ruleCount + 1, attachMs);

    // A tick and the status answer it asks for: the window thread's time for the whole cycle.
    std::vector<double> tickCpu, tickWall;
    for (int i = 0; i < 20; ++i) {
        bool applied = false;
        // Connected before the tick is called, so an answer that arrives during the call is not
        // missed.
        auto connection = QObject::connect(&form->Engine(), &TRuleEngine::rulesChanged, [&] { applied = true; });
        const double cpu = ThreadCpuMs();
        QElapsedTimer wall;
        wall.start();
        form->CheckTimerTimer();
        // Wall time of the call alone, which shows whether the tick itself holds up the window.
        // The processor time below also covers handling the answer.
        tickWall.push_back(static_cast<double>(wall.nsecsElapsed()) / 1e6);
        // A tick whose answer stays away for 5 s is not an error; its sample holds the time used
        // until then.
        const auto limit = After(5);
        while (!applied && Clock::now() < limit) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        tickCpu.push_back(ThreadCpuMs() - cpu);
        // The lambda refers to this pass's applied, so the connection must not outlive the pass.
        QObject::disconnect(connection);
    }
    std::printf("tick rules=%d window_thread_ms_median=%.1f max=%.1f tick_call_ms_max=%.1f\n", ruleCount + 1,
                Median(tickCpu), *std::max_element(tickCpu.begin(), tickCpu.end()),
                *std::max_element(tickWall.begin(), tickWall.end()));

    // An edit: from Apply until the new rule's ports listen in the service.
    const int p3 = relayPort + 1, p4 = relayPort + 2;
    form->Port1Edit->setText(QString::number(p3));
    form->Port2Edit->setText(QString::number(p4));
    clock.restart();
    form->ApplyRuleBitBtnClick();
    while (!(Listens(p3) && Listens(p4))) {
        // The window lives on this thread, so its events must be served between probes for the
        // edit to proceed.
        QCoreApplication::processEvents();
        if (clock.elapsed() > 10000) Fail("the edit did not run within 10 s");
    }
    std::printf("edit running_ms=%.1f\n", static_cast<double>(clock.nsecsElapsed()) / 1e6);

    // The relay with and without a window attached, in alternating rounds; the window ticks once a second
    // meanwhile (its event loop runs while the load runs on other threads).
    form.reset();
    // MainForm does not own the window, so it is cleared whenever the window is destroyed.
    MainForm = nullptr;
    std::vector<double> rttWithout, rttWith, bulkWithout, bulkWith;
    // Alternating the two cases lets a slow drift in the machine's speed fall on both, rather than
    // on whichever ran last.
    for (int r = 0; r < rounds; ++r) {
        for (int attached = 0; attached < 2; ++attached) {
            std::unique_ptr<TMainForm> window;
            if (attached) {
                std::unique_ptr<TRuleEngine> e = FindService(socket.toStdString(), error);
                if (!e) Fail("cannot attach: " + error);
                window = std::make_unique<TMainForm>(nullptr, std::move(e));
                MainForm = window.get();
                window->show();
                // Gives the new window time to fill its grid and begin its once-a-second ticks
                // before the load starts.
                Pump(1500);
            }
            double rtt = 0, rate = 0;
            // rtt and rate are plain variables written by the load thread; they are read only
            // after the join.
            std::atomic<bool> done{false};
            std::thread load([&] {
                rtt = RoundTrips(relayPort, trips);
                // A client that leaves has its rule's pair rebuilt by the next pass: the next client comes after.
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                rate = Bulk(relayPort, mib);
                done = true;
            });
            while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            load.join();
            (attached ? rttWith : rttWithout).push_back(rtt);
            (attached ? bulkWith : bulkWithout).push_back(rate);
            window.reset();
            MainForm = nullptr;
            // Leaves time for the relay's pair to be rebuilt after the bulk client left, before
            // the next pass connects.
            Pump(2500);
        }
    }
    const double rtt0 = Median(rttWithout), rtt1 = Median(rttWith), bulk0 = Median(bulkWithout), bulk1 = Median(bulkWith);
    // Both ratios are 1 when an attached window costs nothing and fall below 1 when it slows the
    // relay: 40 us without and 50 us with gives 0.800, and 400 MB/s falling to 300 gives 0.750.
    std::printf("relay rounds=%d rtt_us_without=%.1f rtt_us_with=%.1f latency_ratio=%.3f bulk_mbs_without=%.0f "
                "bulk_mbs_with=%.0f bulk_ratio=%.3f\n",
                rounds, rtt0, rtt1, rtt1 > 0 ? rtt0 / rtt1 : 0, bulk0, bulk1, bulk0 > 0 ? bulk1 / bulk0 : 0);

    // The flood: the journal of a rule relaying at full speed in hex reaches the attached window.
    {
        std::unique_ptr<TRuleEngine> e = FindService(socket.toStdString(), error);
        if (!e) Fail("cannot attach: " + error);
        auto window = std::make_unique<TMainForm>(nullptr, std::move(e));
        MainForm = window.get();
        window->show();
        Pump(1500);
        QElapsedTimer since;
        since.start();
        std::vector<double> ticks;
        QObject::connect(window->CheckTimer, &QTimer::timeout,
                         [&] { ticks.push_back(static_cast<double>(since.nsecsElapsed()) / 1e9); });
        // The baseline is taken with the window already filled, so the growth reported is what the
        // flood adds.
        const double rss0 = RssMiB();
        double peak = rss0, rate = 0;
        std::atomic<bool> done{false};
        std::thread load([&] {
            rate = Flood(relayPort, static_cast<double>(floodSeconds));
            done = true;
        });
        while (!done) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            // Sampled throughout the run, as memory given back before the end would not show in a
            // single final reading.
            peak = std::max(peak, RssMiB());
        }
        load.join();
        double gap = 0;
        // Ticks at 1.0, 2.0 and 3.4 s give a gap of 1.4. With fewer than two ticks it stays 0, so
        // the printed tick count belongs to the reading.
        for (std::size_t i = 1; i < ticks.size(); ++i) gap = std::max(gap, ticks[i] - ticks[i - 1]);
        std::printf("flood seconds=%lld mbs=%.0f ticks=%zu tick_gap_max_s=%.2f rss_growth_mib=%.1f\n", floodSeconds,
                    rate, ticks.size(), gap, peak - rss0);
        // Destroyed before the block ends: the timer's lambda uses ticks and since, which were
        // declared after window and would otherwise go first.
        window.reset();
        MainForm = nullptr;
    }
    // Asks the service to end by itself and allows it 10 s.
    service.terminate();
    service.waitForFinished(10000);
    Rules.Clear();
    return 0;
}
