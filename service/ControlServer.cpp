// The control socket's server: accepting and checking peers, framing lines, bounded queues per client.
#include "ControlServer.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace control {

struct ControlServer::Client {
    int Fd = -1;
    std::string In;
    std::string Out;
    std::size_t OutPos = 0;
    std::unique_ptr<AnswerStream> Stream;  // a long answer under way: the next requests and events wait for it
    bool Following = false;
    int Version = ProtocolVersion;   // the version of the journal request it follows (its events')
    std::uint64_t NextSeq = 0;       // the follower's next journal line
    std::uint64_t Skipped = 0;       // journal lines the ring dropped before the follower got them
    bool Unserved = false;           // In holds a whole line not served yet
    bool Closing = false;            // close once Out is sent
    bool PeerDone = false;           // the client shut its side: serve what it sent, then close
    Clock::time_point LastInput;     // last byte received
    Clock::time_point LastOutput;    // last byte sent, or when output began to wait
    std::size_t Pending() const { return Out.size() - OutPos; }
};

namespace {

// Pieces of a long answer written for one client per wake-up, so that a fast reader of a huge answer
// leaves the loop to the others between them.
constexpr int PiecesPerWakeUp = 16;
// An emptied output buffer larger than this goes back to the allocator: a client that once had a flood
// waiting keeps no flood's worth of memory.
constexpr std::size_t KeptOutputCapacity = 1u << 20;

// A journal line's fields, in an answer's "lines" and in a "line" event alike, with the keys in the order a
// Json object has them: seq, time, color, text and kind; about a rule, also ruleId, rule (its number now,
// absent once the rule is gone), name (when it has one) and socket (when the line is about one of its two).
// The first version gave its time as the stamp's text, later ones give seconds since 1970 and the text
// beside them.
void AppendLineFields(std::string& out, const JournalEntry& entry, const RuleRef& rule, int version) {
    const LineAbout& about = entry.About;
    out += "\"color\":" + std::to_string(entry.Color) + ",\"kind\":\"" + LineKindName(about.Kind) + "\"";
    if (about.RuleId != 0) {
        if (!rule.Name.empty()) {
            out += ",\"name\":";
            AppendJsonString(out, rule.Name);
        }
        if (rule.Number > 0) out += ",\"rule\":" + std::to_string(rule.Number);
        out += ",\"ruleId\":" + std::to_string(about.RuleId);
    }
    out += ",\"seq\":" + std::to_string(entry.Seq);
    if (about.RuleId != 0 && about.Socket != 0) out += ",\"socket\":" + std::to_string(about.Socket);
    out += ",\"text\":";
    AppendJsonString(out, entry.Text);
    if (version >= 2) {
        out += ",\"time\":" + std::to_string(entry.At) + ",\"timeText\":";
        AppendJsonString(out, entry.Time);
    } else {
        out += ",\"time\":";
        AppendJsonString(out, entry.Time);
    }
}

// A journal line written directly: an item of a journal answer, or with "event" and "v" a follower's event
// in the version it follows. A flood of journal lines is the largest stream the server sends.
void AppendLine(std::string& out, const JournalEntry& entry, const RuleRef& rule, bool event, int version) {
    out += event ? "{\"event\":\"line\"," : "{";
    AppendLineFields(out, entry, rule, version);
    if (event) {
        out += ',';
        AppendAnswerEnd(out, version);
    } else {
        out += '}';
    }
}

RuleRef RuleOf(IControlHandler& handler, const JournalEntry& entry) {
    return entry.About.RuleId != 0 ? handler.DescribeRule(entry.About.RuleId) : RuleRef{};
}

// The answer to "journal": its lines are taken from the ring as the client reads, so that the answer costs
// a piece, not the ring's worth of text. A line that leaves the ring before its turn (a reader slower than
// the journal's turnover) is left out and counted in the answer's "skipped".
class JournalAnswer : public AnswerStream {
public:
    JournalAnswer(IControlHandler& handler, const JournalRing& ring, std::string head, std::uint64_t first,
                  std::uint64_t last, int version)
        : Handler(handler), Ring(ring), Head(std::move(head)), Seq(first), Last(last), Version(version) {}

    bool Next(std::string& out, std::size_t budget) override {
        const std::size_t start = out.size();
        if (!Head.empty()) {
            out += Head;
            Head.clear();
            Head.shrink_to_fit();
        }
        while (Seq <= Last) {
            if (Seq < Ring.FirstSeq()) {
                const std::uint64_t next = std::min(Ring.FirstSeq(), Last + 1);
                Skipped += next - Seq;
                Seq = next;
                continue;
            }
            if (!FirstLine) out += ',';
            FirstLine = false;
            const JournalEntry& entry = *Ring.BySeq(Seq++);
            AppendLine(out, entry, RuleOf(Handler, entry), false, Version);
            if (out.size() - start >= budget) return true;
        }
        out += "],\"ok\":true,";
        if (Skipped != 0) out += "\"skipped\":" + std::to_string(Skipped) + ",";
        AppendAnswerEnd(out, Version);
        return false;
    }

private:
    IControlHandler& Handler;
    const JournalRing& Ring;
    std::string Head;
    std::uint64_t Seq;
    std::uint64_t Last;
    int Version;
    std::uint64_t Skipped = 0;
    bool FirstLine = true;
};

// In English whatever the locale, as the service's other messages are.
std::string SystemError(const std::string& what) {
    const int error = errno;
    const char* text = ::strerrordesc_np(error);
    return what + ": " + (text ? text : "error " + std::to_string(error));
}


sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its closing zero, which the zeroed struct supplies: with a
    // sun_path of 108 bytes, 107 are accepted and 108 are refused.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        throw std::runtime_error("The control socket's path is empty or longer than " +
                                 std::to_string(sizeof address.sun_path - 1) + " bytes: " + path);
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// Whether something accepts connections on the socket file at path.
bool SomeoneListens(const sockaddr_un& address) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A socket file whose owner died still exists but refuses the connection, which tells a
    // leftover from a live service.
    bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
}

// The mode of a folder made for a socket of socketMode: the owner's alone to change, so that nobody else can
// remove or replace the socket; entering (and listing) for each class the socket lets in.
mode_t FolderModeFor(mode_t socketMode) {
    mode_t mode = 0700;
    if (socketMode & 0060) mode |= 0050;
    if (socketMode & 0006) mode |= 0005;
    return mode;
}

// Makes the folders of the socket's path that are missing, parents first, with mode. The mode is set after
// mkdir, on the folder just made, so that the umask cannot shut out the group the socket is opened to.
// Folders that exist are left as they are. Returns whether the socket's own folder was made here.
bool MakeFolders(const std::string& path, mode_t mode) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    const std::string folder = path.substr(0, slash);
    bool made = false;
    for (std::string::size_type pos = folder.find('/', 1);; pos = folder.find('/', pos + 1)) {
        const std::string step = folder.substr(0, pos);
        struct stat st {};
        made = false;
        if (::lstat(step.c_str(), &st) != 0) {
            if (::mkdir(step.c_str(), mode) == 0) {
                const int fd = ::open(step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                const bool set = fd >= 0 && ::fchmod(fd, mode) == 0;
                if (fd >= 0) ::close(fd);
                if (!set) throw std::runtime_error(SystemError("Cannot set the mode of the control socket's folder " + step));
                made = true;
            } else if (errno != EEXIST) {
                throw std::runtime_error(SystemError("Cannot create the control socket's folder " + step));
            }
        }
        if (pos == std::string::npos) break;
    }
    return made;
}

}  // namespace

bool DefaultPeerAllowed(uid_t uid, gid_t gid) {
    if (uid == 0 || uid == ::geteuid()) return true;
    const gid_t ours = ::getegid();
    if (gid == ours) return true;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A uid without an entry in the user database has no name to look groups up by, so it is
    // refused.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // Asks the group database, not the peer process. With too little room the call returns -1 and
    // sets count to the number needed, so the second try has a fitting array.
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) return false;
    }
    // Cuts the unused slots, which hold gid 0. With 3 groups found, the other 61 zeros would
    // otherwise match whenever this process runs with group 0.
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), ours) != groups.end();
}

ControlServer::ControlServer(IControlHandler& handler, const JournalRing& ring, ControlLimits limits)
    : PeerAllowed(DefaultPeerAllowed), Handler(handler), Ring(ring), Limits(limits) {}

ControlServer::~ControlServer() { Close(); }

void ControlServer::Listen(const std::string& path, mode_t mode) {
    Close();
    sockaddr_un address = AddressOf(path);
    const bool madeFolder = MakeFolders(path, FolderModeFor(mode));
    struct stat st {};
    if (!madeFolder && (mode & 0060) != 0) {
        // A folder made by someone else keeps its mode; when it shuts the group out, the journal says why
        // members cannot connect.
        const std::string folder = path.substr(0, path.rfind('/'));
        if (!folder.empty() && ::stat(folder.c_str(), &st) == 0 && (st.st_mode & (S_IXGRP | S_IXOTH)) == 0) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            Handler.Journal("Управление: каталог " + folder + " закрыт для группы (права " + octal +
                            "), её участники не подключатся к " + path);
        }
    }
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error("The control socket's path names something that is not a socket: " + path);
        if (SomeoneListens(address))
            throw std::runtime_error("Another program already serves the control socket " + path);
        // Left behind by a process that was killed.
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error(SystemError("Cannot create the control socket"));
    // The file is born private; its mode is widened only after it exists, so nobody connects in between.
    mode_t old = ::umask(0177);
    int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(old);
    if (bound != 0) {
        std::string message = SystemError("Cannot bind the control socket " + path);
        ::close(fd);
        throw std::runtime_error(message);
    }
    if (::chmod(path.c_str(), mode) != 0 || ::listen(fd, 128) != 0 || ::stat(path.c_str(), &st) != 0) {
        std::string message = SystemError("Cannot open the control socket " + path);
        ::close(fd);
        ::unlink(path.c_str());
        throw std::runtime_error(message);
    }
    Fd = fd;
    SocketPath = path;
    SocketDev = st.st_dev;
    SocketIno = st.st_ino;
}

void ControlServer::Close() {
    for (auto& [fd, client] : Clients) ::close(fd);
    Clients.clear();
    Unsent = 0;
    if (Fd < 0) return;
    ::close(Fd);
    Fd = -1;
    // Only our own file goes: a later service may have replaced it meanwhile.
    struct stat st {};
    if (::lstat(SocketPath.c_str(), &st) == 0 && st.st_dev == SocketDev && st.st_ino == SocketIno)
        ::unlink(SocketPath.c_str());
}

void ControlServer::CollectPoll(std::vector<pollfd>& fds) const {
    if (Fd < 0) return;
    fds.push_back(pollfd{Fd, POLLIN, 0});
    for (const auto& [fd, client] : Clients) {
        short events = 0;
        // A client with much unsent output, an answer under way or a request still to serve is not read
        // from: its requests wait, and so does its memory.
        if (!client->Closing && !client->PeerDone && !client->Stream && !client->Unserved &&
            HasRoom(*client, Limits.PauseBytes))
            events |= POLLIN;
        if (client->Pending() > 0 || client->Stream) events |= POLLOUT;
        fds.push_back(pollfd{fd, events, 0});
    }
}

void ControlServer::OnReady(int fd, short revents) {
    if (fd < 0) return;
    if (fd == Fd) {
        AcceptAll();
        return;
    }
    auto it = Clients.find(fd);
    if (it == Clients.end()) return;
    Client& client = *it->second;
    if (revents & (POLLOUT | POLLERR | POLLHUP)) WriteTo(client);
    if (!client.Closing) Pump(client);
    if ((revents & (POLLIN | POLLHUP | POLLERR)) && !client.Closing && !client.PeerDone && !client.Stream &&
        !client.Unserved && HasRoom(client, Limits.PauseBytes))
        ReadFrom(client);
    if (!client.Closing) ServeLines(client);
    if (client.PeerDone && !client.Unserved && !client.Stream) client.Closing = true;
    if (client.Closing && client.Pending() == 0) Doomed.push_back(fd);
    for (int doomed : Doomed) Drop(doomed);
    Doomed.clear();
}

void ControlServer::AcceptAll() {
    // A bounded batch per wake-up, so that a storm of connections cannot starve the other descriptors.
    for (int n = 0; n < 64; ++n) {
        int fd = ::accept4(Fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Usually the queue is empty. Connections left after a full batch keep the descriptor
        // readable, so the next poll reports them.
        if (fd < 0) return;
        // The kernel supplies these credentials; the peer does not send them itself.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || !PeerAllowed(peer.uid, peer.gid)) {
            ::close(fd);
            Handler.Journal("Управление: отказано процессу " + std::to_string(peer.pid) + " пользователя " +
                            std::to_string(peer.uid));
            continue;
        }
        if (Clients.size() >= Limits.MaxClients) {
            // A single attempt, since no Client exists to queue the rest. The id is null because
            // no request has been read.
            std::string line = ToLine(ErrorAnswer(nullptr, "busy", "too many control clients; try again later"));
            ssize_t ignored = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)ignored;
            ::close(fd);
            continue;
        }
        auto client = std::make_unique<Client>();
        client->Fd = fd;
        client->LastInput = client->LastOutput = Clock::now();
        Clients.emplace(fd, std::move(client));
    }
}

void ControlServer::ReadFrom(Client& client) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(client.Fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            // In can pass the line limit by at most one buffer, 65536 bytes, before the check
            // below stops the reading.
            client.In.append(buffer, static_cast<std::size_t>(n));
            client.LastInput = Clock::now();
            // One read per wake-up past a full line: the lines are served before more is taken in.
            if (client.In.size() > MaxLineBytes || std::memchr(buffer, '\n', static_cast<std::size_t>(n))) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // The client closed its side (or failed): what it asked is still answered if it reads.
        client.PeerDone = true;
        return;
    }
}

void ControlServer::ServeLines(Client& client) {
    std::size_t start = 0;
    bool whole = true;  // whether In may still hold a whole line
    while (!client.Stream && !client.Closing && HasRoom(client, Limits.PauseBytes)) {
        std::size_t end = client.In.find('\n', start);
        if (end == std::string::npos) {
            whole = false;
            break;
        }
        std::string_view line(client.In.data() + start, end - start);
        start = end + 1;
        if (line.size() > MaxLineBytes) {
            Send(client, ToLine(ErrorAnswer(nullptr, "line-too-long", "a line may hold at most 1 MiB")));
            client.Closing = true;
            client.In.clear();
            client.Unserved = false;
            return;
        }
        ServeLine(client, line);
        // A long answer begins at once; what the client asked after it waits until it is written.
        if (client.Stream) Pump(client);
    }
    client.In.erase(0, start);
    client.Unserved = whole && client.In.find('\n') != std::string::npos;
    if (!client.Unserved && client.In.size() > MaxLineBytes) {
        // No newline within the bound: the stream cannot be followed any further.
        Send(client, ToLine(ErrorAnswer(nullptr, "line-too-long", "a line may hold at most 1 MiB")));
        client.Closing = true;
        client.In.clear();
    }
}

void ControlServer::ServeLine(Client& client, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    Json id;
    int version = ProtocolVersion;
    try {
        Request request = ParseRequest(line, id, &version);
        if (request.Name == "journal") {
            Journal(client, request);
            return;
        }
        if (std::unique_ptr<AnswerStream> stream = Handler.StreamAnswer(request)) {
            client.Stream = std::move(stream);
            return;
        }
        Send(client, Handler.HandleLine(request));
    } catch (const RequestError& e) {
        Send(client, ToLine(ErrorAnswer(id, e.Code, e.what(), version)));
    } catch (const std::exception& e) {
        Send(client, ToLine(ErrorAnswer(id, "failed", e.what(), version)));
    }
}

void ControlServer::Journal(Client& client, const Request& request) {
    const auto count = static_cast<std::uint64_t>(IntField(request.Body, "lines", 0, 100000, 100));
    const auto after = static_cast<std::uint64_t>(IntField(request.Body, "after", 0, INT64_MAX, 0));
    const bool follow = BoolField(request.Body, "follow", false);
    // The newest count lines above after, as the ring numbers them now; their text is taken from the ring as
    // the answer is written.
    const std::uint64_t last = Ring.LastSeq();
    std::uint64_t first = Ring.FirstSeq();
    if (last + 1 - first > count) first = last + 1 - count;
    first = std::max(first, after + 1);
    // The keys in the order the library writes them, as every other answer has them.
    std::string head = "{\"follow\":";
    head += follow ? "true" : "false";
    if (!request.Id.is_null()) {
        head += ',';
        AppendIdField(head, request.Id);
    }
    head += ",\"last\":" + std::to_string(last) + ",\"lines\":[";
    client.Stream = std::make_unique<JournalAnswer>(Handler, Ring, std::move(head), first, last, request.Version);
    // Events begin after the answer, with the first line it does not hold, in the version last asked for.
    if (follow) client.Version = request.Version;
    if (follow && !client.Following) {
        client.Following = true;
        client.NextSeq = last + 1;
    }
}

void ControlServer::Publish(const JournalEntry& entry) {
    std::string lines[ProtocolVersion + 1];  // the line in each version followed
    std::optional<RuleRef> rule;            // looked up once a follower needs it
    for (auto& [fd, c] : Clients) {
        Client& client = *c;
        // A follower in the middle of an answer gets the line from the ring once the answer is written.
        if (!client.Following || client.Closing || client.Stream) continue;
        if (client.NextSeq != entry.Seq || !HasRoom(client, Limits.FollowBytes)) {
            CatchUp(client);
            continue;
        }
        // Written once for every follower that is up to date, once for each version followed.
        std::string& line = lines[std::clamp(client.Version, OldestProtocolVersion, ProtocolVersion)];
        if (line.empty()) {
            if (!rule) rule = RuleOf(Handler, entry);
            AppendLine(line, entry, *rule, true, client.Version);
        }
        client.NextSeq = entry.Seq + 1;
        Send(client, line);
    }
}

bool ControlServer::HasRoom(const Client& client, std::size_t bound) const {
    if (client.Pending() >= bound) return false;
    // Past the bound of all clients' output together, only a client below its share gets more.
    return Unsent < Limits.OutputBytes || client.Pending() < Limits.OutputBytes / std::max<std::size_t>(1, Limits.MaxClients);
}

void ControlServer::Pump(Client& client) {
    for (int piece = 0; client.Stream && !client.Closing && piece < PiecesPerWakeUp; ++piece) {
        // Filled up to AnswerBytes once half of it went: a piece costs at most AnswerBytes and one item.
        if (client.Pending() >= Limits.AnswerBytes / 2) return;
        std::string& out = OutOf(client);
        const std::size_t before = out.size();
        const bool more = client.Stream->Next(out, Limits.AnswerBytes - client.Pending());
        Added(client, before);
        if (!more) client.Stream.reset();
        WriteTo(client);
    }
    if (!client.Stream) CatchUp(client);
}

void ControlServer::CatchUp(Client& client) {
    if (!client.Following || client.Stream || client.Closing) return;
    const std::uint64_t first = Ring.FirstSeq(), last = Ring.LastSeq();
    bool wrote = false;
    while (client.NextSeq <= last && !client.Closing && HasRoom(client, Limits.FollowBytes)) {
        std::string& out = OutOf(client);
        const std::size_t before = out.size();
        if (client.NextSeq < first) {
            client.Skipped += first - client.NextSeq;
            client.NextSeq = first;
        }
        if (client.Skipped != 0) {
            Json skipped = EventLine("skipped", client.Version);
            skipped["lines"] = client.Skipped;
            client.Skipped = 0;
            out += ToLine(skipped);
        }
        const JournalEntry& next = *Ring.BySeq(client.NextSeq++);
        AppendLine(out, next, RuleOf(Handler, next), true, client.Version);
        Added(client, before);
        wrote = true;
        // Handed to the socket as it goes, so that a follower that reads catches up through it, not in memory.
        if (client.Pending() >= Limits.AnswerBytes) {
            WriteTo(client);
            wrote = false;
        }
    }
    if (wrote) WriteTo(client);
}

void ControlServer::Send(Client& client, std::string_view line) {
    std::string& out = OutOf(client);
    const std::size_t before = out.size();
    out += line;
    Added(client, before);
    WriteTo(client);
}

std::string& ControlServer::OutOf(Client& client) {
    if (client.Pending() == 0) client.LastOutput = Clock::now();
    if (client.OutPos > 0 && client.OutPos >= client.Out.size() / 2) {
        client.Out.erase(0, client.OutPos);
        client.OutPos = 0;
    }
    return client.Out;
}

void ControlServer::Added(Client& client, std::size_t before) { Unsent += client.Out.size() - before; }

void ControlServer::WriteTo(Client& client) {
    while (client.Pending() > 0) {
        ssize_t n = ::send(client.Fd, client.Out.data() + client.OutPos, client.Pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            client.OutPos += static_cast<std::size_t>(n);
            Unsent -= static_cast<std::size_t>(n);
            client.LastOutput = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // The client went away: nothing more can reach it.
        Unsent -= client.Pending();
        client.Out.clear();
        client.OutPos = 0;
        client.Stream.reset();
        client.Closing = true;
        Doomed.push_back(client.Fd);
        return;
    }
    client.Out.clear();
    client.OutPos = 0;
    if (client.Out.capacity() > KeptOutputCapacity) std::string().swap(client.Out);
}

void ControlServer::Tick() {
    const Clock::time_point now = Clock::now();
    for (auto& [fd, client] : Clients) {
        // A follower held back by the others' output, or requests held back with it, go on once there is room.
        if (!client->Closing) {
            CatchUp(*client);
            if (client->Unserved && !client->Stream) ServeLines(*client);
        }
        if (client->Pending() > 0) {
            if (now - client->LastOutput > Limits.StalledOutputTimeout) Doomed.push_back(fd);
        } else if (client->Closing) {
            Doomed.push_back(fd);
        } else if (!client->In.empty()) {
            if (now - client->LastInput > Limits.PartialLineTimeout) {
                Send(*client, ToLine(ErrorAnswer(nullptr, "timeout", "half a line and then nothing")));
                Doomed.push_back(fd);
            }
        } else if (!client->Following && now - std::max(client->LastInput, client->LastOutput) > Limits.IdleTimeout) {
            Doomed.push_back(fd);
        }
    }
    for (int doomed : Doomed) Drop(doomed);
    Doomed.clear();
}

void ControlServer::Drop(int fd) {
    auto it = Clients.find(fd);
    if (it == Clients.end()) return;
    Unsent -= it->second->Pending();
    ::close(fd);
    Clients.erase(it);
}

}  // namespace control
