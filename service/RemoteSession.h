// A window's link to a running service: the service's rules mirrored into Rules, its journal into ReLog.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "ControlClient.h"
#include "RuleEditor.h"

struct RuleData;

namespace control {

/// Copies a status answer's rules into Rules: as many rules as the service has, each with its sockets,
/// colour, presentation, counters, last activity and socket states; none of them gets a pair. Raises
/// AnswerError ("bad-answer", naming the field) for an answer whose fields are missing or of the wrong kind;
/// Rules are then left as they were. Main thread only.
void MirrorStatus(const Json& answer);

/// The window's words for a service's refusal: the error code's meaning in Russian, with the service's own
/// message after it.
std::string RefusalText(const std::string& code, const std::string& message);

/// Attached to a service through its control socket. The rules in Rules are the service's, refreshed by
/// status requests; edits go to the service and come back with the next status; journal lines come with
/// their own time and are queued in ReLog. When the service goes away the session says so once, keeps the
/// last figures (Stale) and connects again by itself, catching up on the lines it missed. Owns no thread:
/// the host waits on Socket() and calls OnReady, and calls Tick once a second. Main thread only.
class RemoteSession {
public:
    using Clock = std::chrono::steady_clock;

    RemoteSession(std::string path, ClientLimits limits = {});

    /// Connects, greets the service and loads its rules, waiting up to timeout; then asks for the journal.
    /// For the program's start. False with error set when the service is not there or cannot be used.
    bool Attach(std::chrono::milliseconds timeout, std::string& error);
    /// The same over a socket already connected (one end of a socketpair: tests and the fuzzer); the
    /// session owns fd from here on.
    bool AttachOver(int fd, std::chrono::milliseconds timeout, std::string& error);

    /// Requests the next status; connects again after a loss (at most once a second).
    void Tick();
    /// Serves the socket when it is ready (revents as poll reports them).
    void OnReady(short revents) { Client.OnReady(revents); }
    int Socket() const { return Client.Socket(); }
    bool WantsWrite() const { return Client.WantsWrite(); }

    /// Sends the editor's rule to the service (add, with the editor's replace-or-append rule there).
    /// Raises Exception when the service is not connected: nothing is changed then.
    void Apply(const EditorRule& editor);
    /// Asks the service to delete the rule at index, which must still be the rule shown there.
    /// Raises Exception when the service is not connected.
    void Delete(std::int32_t index);

    /// True while the rules shown are not being refreshed (the service went away).
    bool Stale() const { return !Attached; }
    /// The control socket's path, as given.
    const std::string& Path() const { return SocketPath; }
    /// The service's settings file, as it reported it.
    const std::string& SettingsPath() const { return Settings; }
    /// True when the rules run in another window (its process ends them when it closes), not a service.
    bool PeerIsWindow() const { return Window; }
    /// The process that runs the rules, as its hello said.
    std::int64_t PeerPid() const { return ServicePid; }
    /// When the link was lost (seconds since 1970); 0 while it never was.
    std::time_t StaleSince() const { return Attached ? 0 : LostAt; }

    /// The service refused an edit: its reason. The window shows it in its error box.
    std::function<void(const std::string& reason)> OnRefused;
    /// Rules were brought up to the service's (a status answer was applied).
    std::function<void()> OnRules;
    /// The link came up or went down (Stale() changed).
    std::function<void()> OnLinkChanged;

    /// How often a lost service is looked for.
    std::chrono::milliseconds RetryInterval{1000};

private:
    bool Greeted(const Json& hello, std::string& error);
    bool Greet(std::chrono::milliseconds timeout, std::string& error);
    MString PeerName() const;
    void Follow();
    void RequestStatus();
    void Status(const Json& answer);
    void Line(const Json& line);
    void Lost(const std::string& why);
    void Refused(const Json& answer);

    std::string SocketPath;
    ControlClient Client;
    bool Attached = false;
    bool Greeting = false;
    bool StatusAsked = false;
    bool EverAttached = false;
    std::string Settings;
    std::int64_t ServicePid = 0;
    std::int64_t ServiceStarted = 0;
    std::uint64_t LastSeq = 0;
    bool Window = false;
    std::time_t LostAt = 0;
    Clock::time_point NextAttempt{};
};

}  // namespace control
