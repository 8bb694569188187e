// What the window runs on: its own rules in this process, or a service's rules through its control socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QObject>
#include <QString>

#include "ControlClient.h"
#include "JournalView.h"
#include "RuleEditor.h"

class FolderLock;
class QSocketNotifier;
class QTimer;

namespace control {
class ControlServer;
class JournalRing;
class JournalSink;
class RemoteSession;
class ServiceEngine;
}  // namespace control

/// The rules behind the window. Either way the rules the grid shows are in Rules; the engine decides
/// where they come from and where the operator's edits go. Main thread only.
class TRuleEngine : public QObject {
    Q_OBJECT
public:
    ~TRuleEngine() override = default;

    /// True when the rules run in another process (the window is attached to a service).
    virtual bool Remote() const = 0;
    /// Fills Rules at the window's start (the settings file, or the service's status).
    virtual void Load() = 0;
    /// The tick's pass: the supervisor here, a status request there.
    virtual void Pass() = 0;
    /// Applies the editor's rule (the first rule that shares a socket takes it, or it is appended): a
    /// change that leaves the sockets as they are keeps the pair's connections. False when the rule was
    /// already so and nothing changed (nothing to save). Raises RefusedChange, nothing changed, when
    /// App.ini may not be written now or the rule limit is reached.
    virtual bool Apply(const EditorRule& editor) = 0;
    /// Deletes the rule at index; raises as Apply.
    virtual void Delete(std::int32_t index) = 0;
    /// Saves the rules after a change (nothing to do when the service keeps them).
    virtual void Save() = 0;
    /// True while the figures in Rules are not being refreshed (the service went away).
    virtual bool Stale() const { return false; }
    /// What the window runs on, for its caption: empty for its own rules, "служба PATH" for a service,
    /// "окно процесса N" for another window.
    virtual QString Name() const { return {}; }
    /// Since when the figures are stale (seconds since 1970); 0 while they are not.
    virtual std::time_t StaleSince() const { return 0; }

signals:
    /// The rules changed outside the tick (a status answer): the grid may refresh.
    void rulesChanged();
    /// Stale() or Name() changed.
    void linkChanged();
    /// The service refused an edit; reason is its message.
    void refused(const QString& reason);
};

/// The window's own rules: App.ini, the supervisor pass, and the control socket a service would serve, so
/// that `pairlane ctl` and a second window reach this one.
class TLocalEngine : public TRuleEngine {
    Q_OBJECT
public:
    TLocalEngine();
    ~TLocalEngine() override;

    bool Remote() const override { return false; }
    void Load() override;
    void Pass() override;
    bool Apply(const EditorRule& editor) override;
    void Delete(std::int32_t index) override;
    void Save() override;

    /// Serves the control socket at path (mode 0600) in the Qt event loop; the journal's view (ReLog's,
    /// already set) also feeds the socket's journal. Raises std::runtime_error when the socket cannot be
    /// made.
    void Serve(const std::string& path);
    /// Stops serving; ReLog's view is set back to the window's own.
    void StopServing();
    /// The control server, while serving.
    control::ControlServer* Server() const { return ControlServer.get(); }

private:
    class JournalTee;
    void Sync();
    void Ready(int fd, short events);

    std::unique_ptr<control::JournalRing> Ring;
    std::unique_ptr<control::JournalSink> Sink;
    std::unique_ptr<JournalTee> Tee;
    std::unique_ptr<control::ServiceEngine> Handler;
    std::unique_ptr<control::ControlServer> ControlServer;
    struct Notifiers {
        QSocketNotifier* Read = nullptr;
        QSocketNotifier* Write = nullptr;
    };
    std::map<int, Notifiers> Watched;
    QTimer* ServerTimer = nullptr;
    bool SyncQueued = false;
};

/// A service's rules, through its control socket (a local one, or one forwarded from another machine).
class TRemoteEngine : public TRuleEngine {
    Q_OBJECT
public:
    explicit TRemoteEngine(const std::string& path, control::ClientLimits limits = {});
    ~TRemoteEngine() override;

    /// Connects and loads the service's rules, waiting up to timeout. False with error set when the
    /// socket does not lead to a Pairlane service this user may use.
    bool Attach(std::chrono::milliseconds timeout, std::string& error);

    bool Remote() const override { return true; }
    void Load() override {}
    void Pass() override;
    bool Apply(const EditorRule& editor) override;
    void Delete(std::int32_t index) override;
    void Save() override {}
    bool Stale() const override;
    QString Name() const override;
    std::time_t StaleSince() const override;
    /// True once the window this one was attached to has gone and this process holds the settings folder
    /// that window ran: its rules are this window's to run now. Tried at most once a tick.
    bool ReadyToTakeOver();

    control::RemoteSession& Session() const { return *Link; }

private:
    void Sync();

    std::unique_ptr<control::RemoteSession> Link;
    QSocketNotifier* Read = nullptr;
    QSocketNotifier* Write = nullptr;
    int WatchedFd = -1;
};

/// The lock of the settings folder this process runs rules on, held until the process ends.
FolderLock& SettingsFolderLock();

/// When a system service runs at socketPath that this user may not reach (its socket or its folder refuses
/// access), the journal's one line that says so and how to get access; empty otherwise (no service, or it
/// can be reached, or the user is root).
std::string ServiceAccessHint(const std::string& socketPath);

/// Looks for a service to attach to: the socket named (for --attach), else the user's control socket, then
/// the system one. Returns the attached engine, or null with error saying why (empty when no socket was
/// there to try).
std::unique_ptr<TRemoteEngine> FindService(const std::string& named, std::string& error);
