// The service: the rules of App.ini relayed without a window, one poll loop on the main thread.
#include "Service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "Alarms.h"
#include "Clock.h"
#include "ControlServer.h"
#include "Exception.h"
#include "FolderLock.h"
#include "Folders.h"
#include "Formats.h"
#include "JournalSink.h"
#include "MetricsServer.h"
#include "MetricsText.h"
#include "Richlogclass.h"
#include "Rules.h"
#include "ServiceEngine.h"
#include "Settings.h"
#include "SocketPath.h"
#include "Usage.h"

namespace control {

namespace {

constexpr TColor ServiceColor = 0x800000;  // navy: the service's own lines
// Journal text handed on per turn of the loop: a millisecond or two of work, then the clients again.
constexpr std::size_t DrainSliceBytes = 256u << 10;

int Fail(const std::string& message) {
    std::fprintf(stderr, "pairlane: %s\n", message.c_str());
    return 1;
}

int Usage(const std::string& message) {
    std::fprintf(stderr, "pairlane: %s; try 'pairlane --help'\n", message.c_str());
    return 2;
}

void Say(const std::string& text) { ReLog.AddLine(ServiceColor, MString::FromUtf8(text)); }

void Reload() {
    try {
        ReloadSettings();
    } catch (const Exception&) {
        // Journalled by the reload itself, as for a reload asked for through the socket.
    }
}

}  // namespace

int RunService(const std::vector<std::string>& args) {
    std::string socketPath;
    mode_t socketMode = 0600;
    JournalLevel journalLevel = JournalLevel::Chunks;
    std::string metricsAddress;
    std::uint16_t metricsPort = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--socket" && i + 1 < args.size()) {
            socketPath = args[++i];
        } else if (args[i] == "--journal" && i + 1 < args.size()) {
            if (!JournalLevelFromText(args[++i], journalLevel))
                return Usage("--journal takes chunks, connections or errors");
        } else if (args[i] == "--metrics" && i + 1 < args.size()) {
            std::string error;
            if (!ParseMetricsAddress(args[++i], metricsAddress, metricsPort, error)) return Usage("--metrics: " + error);
        } else if (args[i] == "--socket-mode" && i + 1 < args.size()) {
            const std::string& m = args[++i];
            if (m != "0600" && m != "600" && m != "0660" && m != "660")
                return Usage("--socket-mode takes 0600 or 0660");
            socketMode = m.find("66") != std::string::npos ? 0660 : 0600;
        } else {
            return Usage("unknown service option '" + args[i] + "'");
        }
    }
    if (socketPath.empty()) socketPath = ServiceSocketPath();
    if (socketPath.empty()) return Fail("no folder for the control socket: XDG_RUNTIME_DIR is not set; give --socket PATH");

    // The signals arrive as readable data on the main thread's poll; blocked before any thread starts, so
    // every thread inherits the mask and none of them is interrupted by them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) return Fail("cannot receive signals");

    FolderLock lock;
    try {
        MString folder = SpecialFolderPath(CSIDL_COMMON_APPDATA) + u"/Pairlane/";
        ForceDirectories(folder);
        if (!lock.TryLock(folder)) {
            if (lock.Error().empty())
                return Fail("another Pairlane already runs on the settings folder " + folder.ToUtf8() +
                            " (it holds " + FolderLockName + "); stop it first");
            return Fail("cannot lock the settings folder " + folder.ToUtf8() + ": " + lock.Error());
        }
        LoadSettings();
    } catch (const Exception& e) {
        return Fail(std::string("cannot load the settings: ") + e.what());
    }

    JournalRing ring;
    // Under systemd the lines carry their priorities (and, through journald's own socket, the rule's fields);
    // on a terminal or a pipe they are plain text.
    LineWriter writer(STDOUT_FILENO, ConnectedToJournal(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO)
                                         ? JournalOutput::Native
                                         : JournalOutput::Plain);
    JournalSink sink(ring, &writer);
    sink.WriterLevel = journalLevel;
    ReLog.SetView(&sink);
    ReLog.ArchiveEnabled = false;

    ServiceEngine engine;
    engine.Version = PAIRLANE_VERSION;
    engine.Started = static_cast<std::int64_t>(std::time(nullptr));
    ControlServer server(engine, ring);
    sink.OnLine = [&server](const JournalEntry& entry) { server.Publish(entry); };
    MetricsServer metrics([&] {
        return MetricsText(ProcessFigures{ReLog.LinesLeftOut() + sink.LinesLeftOut(), writer.LeftOut()},
                           static_cast<std::int64_t>(time32()));
    });
    try {
        server.Listen(socketPath, socketMode);
    } catch (const std::exception& e) {
        ReLog.SetView(nullptr);
        Rules.Clear();
        return Fail(e.what());
    }
    const std::string metricsUrl =
        "http://" + HostPortText(MString::FromUtf8(metricsAddress), metricsPort).ToUtf8() + "/metrics";
    try {
        if (metricsPort != 0) metrics.Listen(metricsAddress, metricsPort);
    } catch (const std::exception& e) {
        server.Close();
        ReLog.SetView(nullptr);
        Rules.Clear();
        return Fail("cannot serve the metrics at " + metricsUrl + ": " + e.what());
    }
    Say("Служба запущена: правил " + std::to_string(Rules.Count()) + ", настройки " +
        (SettingsFolder + u"App.ini").ToUtf8() + ", управление " + socketPath +
        (metricsPort != 0 ? ", метрики " + metricsUrl : std::string()));

    using Clock = std::chrono::steady_clock;
    Clock::time_point nextPass = Clock::now();
    std::vector<pollfd> fds;
    bool running = true;
    while (running) {
        const Clock::time_point now = Clock::now();
        if (now >= nextPass) {
            // The once-a-second pass, as the window's tick runs it.
            SuperviseRules();
            ReLog.Flush();
            server.Tick();
            metrics.Tick();
            nextPass += std::chrono::seconds(1);
            if (nextPass <= now) nextPass = now + std::chrono::seconds(1);  // a pass that overran
        }
        fds.clear();
        fds.push_back(pollfd{signalFd, POLLIN, 0});
        server.CollectPoll(fds);
        metrics.CollectPoll(fds);
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextPass - Clock::now()).count() + 1;
        if (sink.HasPending()) wait = 0;  // journal lines wait to be handed on: look, but do not sleep
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(0, wait)));
        // The journal goes on in slices between the clients' requests.
        if (sink.HasPending()) sink.Drain(DrainSliceBytes);
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGHUP) Reload();
                else running = false;
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            if (metrics.Owns(fds[i].fd)) metrics.OnReady(fds[i].fd, fds[i].revents);
            else server.OnReady(fds[i].fd, fds[i].revents);
        }
    }

    // Every change was saved when it was made: a save here could only write over the operator's own
    // edits of App.ini since.
    const int status = 0;
    Say("Служба останавливается");
    SettingsFile.reset();
    Rules.Clear();
    StopAlarmCommands();
    ReLog.Flush();
    sink.Drain(SIZE_MAX);
    metrics.Close();
    server.Close();
    ReLog.SetView(nullptr);
    ::close(signalFd);
    return status;
}

}  // namespace control
