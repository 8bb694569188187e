// The window's two engines: its own rules (with the control socket served in the Qt loop) and a service's.
#include "RuleEngine.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>

#include <QSocketNotifier>
#include <QTimer>

#include "ControlServer.h"
#include "Exception.h"
#include "FolderLock.h"
#include "JournalRing.h"
#include "JournalSink.h"
#include "QtText.h"
#include "RemoteSession.h"
#include "Richlogclass.h"
#include "Rules.h"
#include "ServiceEngine.h"
#include "Settings.h"
#include "SocketPath.h"

// The journal's view while the control socket is served: every flushed line goes to the window's view
// and, once the view has it, to the socket's ring and followers.
class TLocalEngine::JournalTee : public IJournalView {
public:
    JournalTee(IJournalView* view, control::JournalSink& sink) : View(view), Sink(sink) {}

    std::int32_t GetTextLen() override { return View ? View->GetTextLen() : 0; }
    void SetSelStart(std::int32_t position) override {
        if (View) View->SetSelStart(position);
    }
    void SetSelColor(TColor color) override {
        if (View) View->SetSelColor(color);
        Sink.SetSelColor(color);
    }
    void SetSelText(const MString& text) override {
        if (View) View->SetSelText(text);
        Sink.SetSelText(text);
    }
    std::int32_t LineCount() override { return View ? View->LineCount() : 0; }
    void SaveToFile(const MString& path) override {
        if (View) View->SaveToFile(path);
    }
    void Clear() override {
        if (View) View->Clear();
    }
    void AppendRuns(const std::vector<TJournalRun>& runs, std::size_t& inserted) override {
        if (View) View->AppendRuns(runs, inserted);
        else inserted = runs.size();
        // Only what the window shows goes out; what it could not take comes again with the next flush.
        std::size_t shown = 0;
        std::vector<TJournalRun> part(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(inserted));
        Sink.AppendRuns(part, shown);
        // Handed on at once: the window's flush is bounded already, and lines waiting here would be a
        // second copy of the journal in memory.
        Sink.Drain(SIZE_MAX);
    }

    IJournalView* View;  // not owned
    control::JournalSink& Sink;
};

TLocalEngine::TLocalEngine() = default;

TLocalEngine::~TLocalEngine() { StopServing(); }

void TLocalEngine::Load() { LoadSettings(); }

void TLocalEngine::Pass() { SuperviseRules(); }

bool TLocalEngine::Apply(const EditorRule& editor) {
    // A rule as it is changes nothing, so nothing keeps it from being applied.
    const std::int32_t sharing = FindSharingRule(editor);
    if (sharing >= 0 && Rules.At(sharing)->Record() == editor) return false;
    CheckSettingsWritable();
    ApplyEditorRule(editor);
    return true;
}

void TLocalEngine::Delete(std::int32_t index) {
    CheckSettingsWritable();
    Rules.RemoveAt(index);
}

void TLocalEngine::Save() { SaveSettings(); }

void TLocalEngine::Serve(const std::string& path) {
    StopServing();
    // The window's ring is much smaller than a service's: the window's own view already holds the journal
    // (100 000 lines), so this second copy only serves a `ctl journal` or an attached window's first look;
    // kept small, the journal a busy relay leaves behind is not held twice (a flood of long hexadecimal
    // lines must not grow the window by the service's 32 MiB either).
    Ring = std::make_unique<control::JournalRing>(2000, 1u << 20);
    Sink = std::make_unique<control::JournalSink>(*Ring, nullptr);
    Handler = std::make_unique<control::ServiceEngine>();
    Handler->Version = PAIRLANE_VERSION;
    Handler->Started = static_cast<std::int64_t>(std::time(nullptr));
    Handler->Runner = "window";
    ControlServer = std::make_unique<control::ControlServer>(*Handler, *Ring);
    try {
        ControlServer->Listen(path, 0600);
    } catch (...) {
        ControlServer.reset();
        Handler.reset();
        Sink.reset();
        Ring.reset();
        throw;
    }
    Sink->OnLine = [this](const control::JournalEntry& entry) {
        ControlServer->Publish(entry);
        // Followers' output waits for their sockets: their write notifiers are set once the flush is done.
        if (!SyncQueued) {
            SyncQueued = true;
            QTimer::singleShot(0, this, [this] {
                SyncQueued = false;
                Sync();
            });
        }
    };
    Tee = std::make_unique<JournalTee>(ReLog.View, *Sink);
    ReLog.View = Tee.get();
    ServerTimer = new QTimer(this);
    ServerTimer->setInterval(1000);
    connect(ServerTimer, &QTimer::timeout, this, [this] {
        if (!ControlServer) return;
        ControlServer->Tick();
        Sync();
    });
    ServerTimer->start();
    Sync();
}

void TLocalEngine::StopServing() {
    if (Tee && ReLog.View == Tee.get()) ReLog.View = Tee->View;
    for (auto& [fd, n] : Watched) {
        delete n.Read;
        delete n.Write;
    }
    Watched.clear();
    delete ServerTimer;
    ServerTimer = nullptr;
    ControlServer.reset();
    Tee.reset();
    Handler.reset();
    Sink.reset();
    Ring.reset();
}

void TLocalEngine::Ready(int fd, short events) {
    if (!ControlServer) return;
    ControlServer->OnReady(fd, events);
    Sync();
}

void TLocalEngine::Sync() {
    if (!ControlServer) return;
    std::vector<pollfd> fds;
    ControlServer->CollectPoll(fds);
    std::map<int, short> wanted;
    for (const pollfd& p : fds) wanted[p.fd] = p.events;
    for (auto it = Watched.begin(); it != Watched.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        // The descriptor is closed already: its notifiers go at once, before the loop polls it again.
        it->second.Read->setEnabled(false);
        it->second.Write->setEnabled(false);
        it->second.Read->deleteLater();
        it->second.Write->deleteLater();
        it = Watched.erase(it);
    }
    for (const auto& [fd, events] : wanted) {
        Notifiers& n = Watched[fd];
        if (!n.Read) {
            const int socket = fd;
            n.Read = new QSocketNotifier(socket, QSocketNotifier::Read, this);
            n.Write = new QSocketNotifier(socket, QSocketNotifier::Write, this);
            connect(n.Read, &QSocketNotifier::activated, this, [this, socket] { Ready(socket, POLLIN); });
            connect(n.Write, &QSocketNotifier::activated, this, [this, socket] { Ready(socket, POLLOUT); });
        }
        n.Read->setEnabled((events & POLLIN) != 0);
        n.Write->setEnabled((events & POLLOUT) != 0);
    }
}

TRemoteEngine::TRemoteEngine(const std::string& path, control::ClientLimits limits)
    : Link(std::make_unique<control::RemoteSession>(path, limits)) {
    Link->OnRules = [this] { emit rulesChanged(); };
    Link->OnLinkChanged = [this] { emit linkChanged(); };
    Link->OnRefused = [this](const std::string& reason) { emit refused(QString::fromStdString(reason)); };
}

TRemoteEngine::~TRemoteEngine() {
    delete Read;
    delete Write;
}

bool TRemoteEngine::Attach(std::chrono::milliseconds timeout, std::string& error) {
    const bool attached = Link->Attach(timeout, error);
    Sync();
    return attached;
}

void TRemoteEngine::Pass() {
    Link->Tick();
    Sync();
}

bool TRemoteEngine::Apply(const EditorRule& editor) {
    Link->Apply(editor);
    Sync();
    return true;
}

void TRemoteEngine::Delete(std::int32_t index) {
    Link->Delete(index);
    Sync();
}

bool TRemoteEngine::Stale() const { return Link->Stale(); }

QString TRemoteEngine::Name() const {
    if (Link->PeerIsWindow()) return QStringLiteral("окно процесса %1").arg(Link->PeerPid());
    return QStringLiteral("служба ") + QString::fromStdString(Link->Path());
}

std::time_t TRemoteEngine::StaleSince() const { return Link->StaleSince(); }

bool TRemoteEngine::ReadyToTakeOver() {
    if (!Link->Stale() || !Link->PeerIsWindow() || Link->SettingsPath().empty()) return false;
    // Only the rules this window would run itself: the other window's settings file must be this user's.
    std::error_code error;
    MString folder;
    try {
        folder = FindSettingsFolder();
    } catch (const Exception&) {
        return false;  // no settings folder here: nothing this window could run
    }
    const auto mine = std::filesystem::weakly_canonical((folder + u"App.ini").ToUtf8(), error);
    const auto theirs = std::filesystem::weakly_canonical(Link->SettingsPath(), error);
    if (error || mine != theirs) return false;
    // The folder is free once the other window's process has ended.
    return SettingsFolderLock().TryLock(folder);
}

FolderLock& SettingsFolderLock() {
    static FolderLock lock;
    return lock;
}

std::string ServiceAccessHint(const std::string& socketPath) {
    if (::geteuid() == 0) return {};
    struct stat st {};
    bool refused = false;
    if (::stat(socketPath.c_str(), &st) == 0) {
        // The socket is there: connecting needs write access to it.
        refused = S_ISSOCK(st.st_mode) && ::access(socketPath.c_str(), W_OK) != 0 && errno == EACCES;
    } else if (errno == EACCES) {
        // Its folder (/run/pairlane, the service's group's) may not even be looked into.
        const std::string folder = socketPath.substr(0, socketPath.rfind('/'));
        refused = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!refused) return {};
    return "Служба Pairlane работает (" + socketPath +
           "), но этому пользователю недоступна; окно ведёт свои правила. Доступ к службе: "
           "sudo adduser $USER pairlane, затем войти в систему заново.";
}

void TRemoteEngine::Sync() {
    const int fd = Link->Socket();
    if (fd != WatchedFd) {
        // A new connection (or none): the old descriptor is closed, its notifiers go with it.
        if (Read) {
            Read->setEnabled(false);
            Write->setEnabled(false);
            Read->deleteLater();
            Write->deleteLater();
            Read = Write = nullptr;
        }
        WatchedFd = fd;
        if (fd >= 0) {
            Read = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            Write = new QSocketNotifier(fd, QSocketNotifier::Write, this);
            connect(Read, &QSocketNotifier::activated, this, [this] {
                Link->OnReady(POLLIN);
                Sync();
            });
            connect(Write, &QSocketNotifier::activated, this, [this] {
                Link->OnReady(POLLOUT);
                Sync();
            });
        }
    }
    if (Write) Write->setEnabled(Link->WantsWrite());
}

std::unique_ptr<TRemoteEngine> FindService(const std::string& named, std::string& error) {
    std::vector<std::string> candidates;
    if (!named.empty()) {
        candidates.push_back(named);
    } else {
        if (std::string user = control::UserSocketPath(); !user.empty()) candidates.push_back(user);
        candidates.push_back(control::SystemSocketPath());
    }
    error.clear();
    for (const std::string& path : candidates) {
        struct stat st {};
        // Without --attach only an existing socket is tried; a named path is tried whatever it is, so that
        // the error says what is wrong with it.
        if (named.empty() && (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))) continue;
        auto engine = std::make_unique<TRemoteEngine>(path);
        std::string why;
        if (engine->Attach(std::chrono::milliseconds(3000), why)) return engine;
        if (error.empty()) error = path + ": " + why;
    }
    return nullptr;
}
