// The control socket: a Unix-domain stream socket whose clients send requests and follow the journal.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ControlProtocol.h"
#include "JournalRing.h"

namespace control {

/// A long answer written as its client takes it, a piece at a time: whatever the client does, it costs the
/// server one piece, never the whole answer. Called on the thread that drives the server.
class AnswerStream {
public:
    virtual ~AnswerStream() = default;
    /// Appends the answer's next piece to out: at least one item (a rule, a journal line) and then no more
    /// once about budget bytes were added; an item is never split. False once the answer is complete, its
    /// line end written.
    virtual bool Next(std::string& out, std::size_t budget) = 0;
};

/// What the server asks of the program that hosts it. Called on the thread that drives the server.
class IControlHandler {
public:
    virtual ~IControlHandler() = default;
    /// Serves one request other than "journal" and returns its answer (built on OkAnswer). May raise
    /// RequestError, which becomes an error answer.
    virtual Json Handle(const Request& request) = 0;
    /// The answer as the line to send, in the version the request speaks; a handler may write a large
    /// answer straight into text.
    virtual std::string HandleLine(const Request& request) {
        Json answer = Handle(request);
        answer["v"] = request.Version;
        return ToLine(answer);
    }
    /// The answer as a stream, for a request whose answer can be long (the status of thousands of rules);
    /// null for the others, which are answered by HandleLine. May raise RequestError.
    virtual std::unique_ptr<AnswerStream> StreamAnswer(const Request& request) {
        (void)request;
        return nullptr;
    }
    /// Puts one line about the control socket into the program's journal (a refused peer).
    virtual void Journal(const std::string& text) = 0;
    /// The rule with this Id as it stands now, for a journal line about it that is being sent.
    virtual RuleRef DescribeRule(std::uint32_t id) {
        (void)id;
        return {};
    }
};

/// Limits that keep one client from costing the others or the relay. What the clients may cost the server
/// at most, whatever they send and however slowly they read (docs/control.md states it): per client a request
/// line (MaxLineBytes and one read) and unsent output of FollowBytes and one journal line; all clients
/// together OutputBytes of unsent output, and beyond it their shares (OutputBytes / MaxClients) each.
struct ControlLimits {
    std::size_t MaxClients = 64;
    std::size_t PauseBytes = 256u << 10;  // a client's unsent output above which its requests wait
    std::size_t FollowBytes = 4u << 20;   // a follower's unsent output above which journal lines wait in the ring
    std::size_t AnswerBytes = 64u << 10;  // a long answer is written a piece of about this size at a time
    std::size_t OutputBytes = 16u << 20;  // all clients' unsent output above which a client past its share waits
    std::chrono::milliseconds PartialLineTimeout{10000};  // half a line, then nothing
    std::chrono::milliseconds StalledOutputTimeout{30000};  // output waiting, the client reads nothing
    std::chrono::milliseconds IdleTimeout{300000};  // nothing asked, nothing followed
};

/// The server. It owns no thread: the host polls the descriptors from CollectPoll and hands what is ready
/// to OnReady, and calls Tick now and then (a poll loop, or a Qt event loop with socket notifiers). All
/// calls on one thread.
class ControlServer {
public:
    ControlServer(IControlHandler& handler, const JournalRing& ring, ControlLimits limits = {});
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    /// Creates the socket at path with the given mode. Folders missing on the way are made with the mode
    /// the socket needs (0700 for a private socket, 0750 when the group may connect); a folder that exists
    /// is left as it is. A socket file that nobody answers on is replaced; one that answers is left alone
    /// and raises. Raises std::runtime_error.
    void Listen(const std::string& path, mode_t mode);
    /// Closes every client and the socket, and removes the socket file when it is still ours.
    void Close();

    /// Appends the descriptors to wait for, with their events.
    void CollectPoll(std::vector<pollfd>& fds) const;
    /// Serves a descriptor that poll found ready; a descriptor not the server's is ignored.
    void OnReady(int fd, short revents);
    /// Drops clients past their time limits. Call at least once a second.
    void Tick();
    /// Sends a journal line, just added to the ring, to every follower. A follower that is behind (its
    /// output full, or an answer of its own under way) gets it later from the ring, in order; lines the
    /// ring dropped before it got them are counted in a "skipped" event before its next line.
    void Publish(const JournalEntry& entry);

    /// Who may connect: root, this process's user, or a member of its group. Replaceable for tests.
    std::function<bool(uid_t uid, gid_t gid)> PeerAllowed;

    std::size_t ClientCount() const { return Clients.size(); }
    /// All clients' output not sent yet, in bytes.
    std::size_t UnsentBytes() const { return Unsent; }
    const std::string& Path() const { return SocketPath; }
    int ListenFd() const { return Fd; }

private:
    struct Client;
    using Clock = std::chrono::steady_clock;

    void AcceptAll();
    void ReadFrom(Client& client);
    void ServeLines(Client& client);
    void ServeLine(Client& client, std::string_view line);
    void Journal(Client& client, const Request& request);
    void Send(Client& client, std::string_view line);
    std::string& OutOf(Client& client);
    void Added(Client& client, std::size_t before);
    void Pump(Client& client);
    void CatchUp(Client& client);
    bool HasRoom(const Client& client, std::size_t bound) const;
    void WriteTo(Client& client);
    void Drop(int fd);

    IControlHandler& Handler;
    const JournalRing& Ring;
    ControlLimits Limits;
    int Fd = -1;
    std::string SocketPath;
    dev_t SocketDev = 0;
    ino_t SocketIno = 0;
    std::unordered_map<int, std::unique_ptr<Client>> Clients;
    std::size_t Unsent = 0;  // the sum of the clients' Pending()
    std::vector<int> Doomed;  // clients to drop once the current event is served
};

/// Whether uid (with primary group gid) is root, this process's user, or a member of this process's group.
bool DefaultPeerAllowed(uid_t uid, gid_t gid);

}  // namespace control
