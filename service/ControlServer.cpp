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
#include <cstring>
#include <optional>
#include <stdexcept>

namespace control {

struct ControlServer::Client {
    int Fd = -1;
    std::string In;
    std::string Out;
    std::size_t OutPos = 0;
    bool Following = false;
    int Version = ProtocolVersion;   // the version of the journal request it follows (its events')
    bool Closing = false;            // close once Out is sent
    bool PeerDone = false;           // the client shut its side: serve what it sent, then close
    std::uint64_t Skipped = 0;       // journal lines left out while the follower's output was full
    Clock::time_point LastInput;     // last byte received
    Clock::time_point LastOutput;    // last byte sent, or when output began to wait
    std::size_t Pending() const { return Out.size() - OutPos; }
};

namespace {

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// A journal line's fields, in an answer's "lines" and in a "line" event alike, with the keys in the order a
// Json object has them: the first version gave its time as the stamp's text, later ones give seconds since
// 1970 and the text beside them.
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

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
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
    bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
}

void MakeFolder(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    std::string folder = path.substr(0, slash);
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return;
    // Parents first; only the socket's own folder gets the private mode.
    for (std::string::size_type pos = folder.find('/', 1); pos != std::string::npos; pos = folder.find('/', pos + 1))
        ::mkdir(folder.substr(0, pos).c_str(), 0755);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error(SystemError("Cannot create the control socket's folder " + folder));
}

}  // namespace

bool DefaultPeerAllowed(uid_t uid, gid_t gid) {
    if (uid == 0 || uid == ::geteuid()) return true;
    const gid_t ours = ::getegid();
    if (gid == ours) return true;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) return false;
    }
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), ours) != groups.end();
}

Json JournalLineJson(const JournalEntry& entry, const RuleRef& rule, int version) {
    std::string text = "{";
    AppendLineFields(text, entry, rule, version);
    text += '}';
    return Json::parse(text);
}

ControlServer::ControlServer(IControlHandler& handler, const JournalRing& ring, ControlLimits limits)
    : PeerAllowed(DefaultPeerAllowed), Handler(handler), Ring(ring), Limits(limits) {}

ControlServer::~ControlServer() { Close(); }

void ControlServer::Listen(const std::string& path, mode_t mode) {
    Close();
    sockaddr_un address = AddressOf(path);
    MakeFolder(path);
    struct stat st {};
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
        // A client with much unsent output is not read from: its requests wait, and so does its memory.
        if (!client->Closing && !client->PeerDone && client->Pending() < Limits.PauseBytes) events |= POLLIN;
        if (client->Pending() > 0) events |= POLLOUT;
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
    if ((revents & (POLLIN | POLLHUP | POLLERR)) && !client.Closing && !client.PeerDone &&
        client.Pending() < Limits.PauseBytes)
        ReadFrom(client);
    if (!client.Closing) ServeLines(client);
    if (client.PeerDone && client.In.find('\n') == std::string::npos) client.Closing = true;
    if (client.Closing && client.Pending() == 0) Doomed.push_back(fd);
    for (int doomed : Doomed) Drop(doomed);
    Doomed.clear();
}

void ControlServer::AcceptAll() {
    // A bounded batch per wake-up, so that a storm of connections cannot starve the other descriptors.
    for (int n = 0; n < 64; ++n) {
        int fd = ::accept4(Fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || !PeerAllowed(peer.uid, peer.gid)) {
            ::close(fd);
            Handler.Journal("Управление: отказано процессу " + std::to_string(peer.pid) + " пользователя " +
                            std::to_string(peer.uid));
            continue;
        }
        if (Clients.size() >= Limits.MaxClients) {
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
    while (client.Pending() < Limits.PauseBytes) {
        std::size_t end = client.In.find('\n', start);
        if (end == std::string::npos) break;
        std::string_view line(client.In.data() + start, end - start);
        start = end + 1;
        if (line.size() > MaxLineBytes) {
            Send(client, ToLine(ErrorAnswer(nullptr, "line-too-long", "a line may hold at most 1 MiB")));
            client.Closing = true;
            client.In.clear();
            return;
        }
        ServeLine(client, line);
        if (client.Closing) break;
    }
    client.In.erase(0, start);
    if (client.In.size() > MaxLineBytes) {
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
        Send(client, Handler.HandleLine(request));
    } catch (const RequestError& e) {
        Send(client, ToLine(ErrorAnswer(id, e.Code, e.what(), version)));
    } catch (const std::exception& e) {
        Send(client, ToLine(ErrorAnswer(id, "failed", e.what(), version)));
    }
}

void ControlServer::Journal(Client& client, const Request& request) {
    const auto count = static_cast<std::size_t>(IntField(request.Body, "lines", 0, 100000, 100));
    const auto after = static_cast<std::uint64_t>(IntField(request.Body, "after", 0, INT64_MAX, 0));
    const bool follow = BoolField(request.Body, "follow", false);
    std::string answer = "{";
    if (!request.Id.is_null())
        answer += "\"id\":" + request.Id.dump(-1, ' ', false, Json::error_handler_t::replace) + ",";
    answer += std::string("\"follow\":") + (follow ? "true" : "false") +
              ",\"last\":" + std::to_string(Ring.LastSeq()) + ",\"lines\":[";
    for (const JournalEntry* e : Ring.Last(count, after)) {
        answer += '{';
        AppendLineFields(answer, *e, e->About.RuleId != 0 ? Handler.DescribeRule(e->About.RuleId) : RuleRef{},
                         request.Version);
        answer += "},";
    }
    if (answer.back() == ',') answer.pop_back();
    answer += "],\"ok\":true,\"v\":" + std::to_string(request.Version) + "}\n";
    Send(client, answer);
    if (follow) client.Version = request.Version;
    client.Following = client.Following || follow;
}

void ControlServer::Publish(const JournalEntry& entry) {
    // Written directly, once for each version followed: a flood of journal lines is the largest stream
    // the server sends.
    std::string lines[ProtocolVersion + 1];
    std::optional<RuleRef> rule;  // looked up once a follower needs it
    for (auto& [fd, client] : Clients) {
        if (!client->Following || client->Closing) continue;
        if (client->Pending() >= Limits.FollowBytes) {
            ++client->Skipped;
            continue;
        }
        if (client->Skipped != 0) {
            Json skipped = EventLine("skipped", client->Version);
            skipped["lines"] = client->Skipped;
            client->Skipped = 0;
            Send(*client, ToLine(skipped));
        }
        std::string& line = lines[std::clamp(client->Version, OldestProtocolVersion, ProtocolVersion)];
        if (line.empty()) {
            if (!rule) rule = entry.About.RuleId != 0 ? Handler.DescribeRule(entry.About.RuleId) : RuleRef{};
            line = "{\"event\":\"line\",";
            AppendLineFields(line, entry, *rule, client->Version);
            line += ",\"v\":" + std::to_string(client->Version) + "}\n";
        }
        Send(*client, line);
    }
}

void ControlServer::Send(Client& client, const std::string& line) {
    if (client.Pending() == 0) client.LastOutput = Clock::now();
    if (client.OutPos > 0 && client.OutPos >= client.Out.size() / 2) {
        client.Out.erase(0, client.OutPos);
        client.OutPos = 0;
    }
    client.Out += line;
    WriteTo(client);
}

void ControlServer::WriteTo(Client& client) {
    while (client.Pending() > 0) {
        ssize_t n = ::send(client.Fd, client.Out.data() + client.OutPos, client.Pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            client.OutPos += static_cast<std::size_t>(n);
            client.LastOutput = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // The client went away: nothing more can reach it.
        client.Out.clear();
        client.OutPos = 0;
        client.Closing = true;
        Doomed.push_back(client.Fd);
        return;
    }
    client.Out.clear();
    client.OutPos = 0;
}

void ControlServer::Tick() {
    const Clock::time_point now = Clock::now();
    for (auto& [fd, client] : Clients) {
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
    ::close(fd);
    Clients.erase(it);
}

}  // namespace control
