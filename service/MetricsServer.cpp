// The metrics port: accept, read one request within its bounds, answer it, end the connection.
#include "MetricsServer.h"

#include <algorithm>

#include "Exception.h"
#include "NetSocket.h"
#include "RuleOptions.h"

namespace control {

namespace {

constexpr int Backlog = 64;
constexpr int AcceptBatch = 64;  // per wake-up, so that a storm of connections cannot starve the rest
constexpr auto LingerTime = std::chrono::milliseconds(2000);
constexpr const char* MetricsType = "text/plain; version=0.0.4; charset=utf-8";

std::shared_ptr<const std::string> Text(const char* text) { return std::make_shared<const std::string>(text); }

// The end of a request's headers: a blank line.
bool HeadersEnded(const std::string& in) {
    return in.find("\r\n\r\n") != std::string::npos || in.find("\n\n") != std::string::npos;
}

}  // namespace

struct MetricsServer::Client {
    enum class Stage { Request, Answer, Linger };
    int Fd = -1;
    Stage Now = Stage::Request;
    std::string In;
    std::string Head;                         // the status line and headers
    std::shared_ptr<const std::string> Body;  // shared with the other clients of the same document
    std::size_t Sent = 0;                     // bytes of Head, then of Body, already sent
    Clock::time_point Deadline;
};

bool ParseMetricsAddress(std::string_view text, std::string& address, std::uint16_t& port, std::string& error) {
    std::string_view host, digits;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "'" + std::string(text) + "' is not [IPV6]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        digits = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            error = "'" + std::string(text) + "' has no port: give ADDRESS:PORT, e.g. 127.0.0.1:9464";
            return false;
        }
        host = text.substr(0, colon);
        digits = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            error = "an IPv6 address goes in brackets before its port, e.g. [::1]:9464";
            return false;
        }
    }
    SourceRange range;
    if (host.empty() || !ParseAddress(host, range)) {
        error = "'" + std::string(host) + "' is not an IPv4 or IPv6 address; the metrics port needs the address "
                "to listen on, e.g. 127.0.0.1:9464";
        return false;
    }
    std::uint32_t value = 0;
    bool digitsOnly = !digits.empty() && digits.size() <= 5;
    for (char c : digits) {
        if (c < '0' || c > '9') digitsOnly = false;
        else value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!digitsOnly || value < 1 || value > 65535) {
        error = "'" + std::string(digits) + "' is not a port 1..65535";
        return false;
    }
    address = std::string(host);
    port = static_cast<std::uint16_t>(value);
    return true;
}

MetricsServer::MetricsServer(std::function<std::string()> document, MetricsLimits limits)
    : Build(std::move(document)), Limits(limits) {}

MetricsServer::~MetricsServer() { Close(); }

void MetricsServer::Listen(const std::string& address, std::uint16_t port) {
    Close();
    Fd = platform::ListenTcp(port, Backlog, address);
    BoundPort = platform::LocalPort(Fd);
}

void MetricsServer::Close() {
    for (auto& [fd, client] : Clients) platform::CloseSocket(fd);
    Clients.clear();
    platform::CloseSocket(Fd);
    Fd = -1;
}

void MetricsServer::CollectPoll(std::vector<pollfd>& fds) const {
    if (Fd < 0) return;
    if (!AcceptPaused) fds.push_back(pollfd{Fd, POLLIN, 0});
    for (const auto& [fd, client] : Clients)
        fds.push_back(pollfd{fd, static_cast<short>(client->Now == Client::Stage::Answer ? POLLOUT : POLLIN), 0});
}

bool MetricsServer::Owns(int fd) const { return fd >= 0 && (fd == Fd || Clients.count(fd) != 0); }

void MetricsServer::OnReady(int fd, short revents) {
    if (fd < 0) return;
    if (fd == Fd) {
        AcceptAll();
    } else if (auto it = Clients.find(fd); it != Clients.end()) {
        Client& client = *it->second;
        if (client.Now == Client::Stage::Answer) {
            if (revents & (POLLOUT | POLLERR | POLLHUP)) WriteTo(client);
        } else if (revents & (POLLIN | POLLERR | POLLHUP)) {
            ReadFrom(client);
        }
    }
    for (int doomed : Doomed) Drop(doomed);
    Doomed.clear();
}

void MetricsServer::AcceptAll() {
    for (int n = 0; n < AcceptBatch; ++n) {
        int error = 0;
        const int fd = platform::AcceptTcp(Fd, nullptr, nullptr, &error);
        if (fd < 0) {
            // The waiting client stays queued and the socket readable: looking again at once would spin.
            if (platform::IsResourceShortage(error)) AcceptPaused = true;
            return;
        }
        if (Clients.size() >= Limits.MaxClients) {
            // A word if the socket takes it at once, then the end: a crowd costs no memory.
            static const std::string busy =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            platform::TrySendSome(fd, busy.data(), busy.size());
            platform::CloseSocket(fd);
            continue;
        }
        auto client = std::make_unique<Client>();
        client->Fd = fd;
        client->Deadline = Clock::now() + Limits.RequestTimeout;
        Clients.emplace(fd, std::move(client));
    }
}

void MetricsServer::ReadFrom(Client& client) {
    char buffer[4096];
    // What lingers after an answer is read and dropped, at most this much a wake-up: a client that keeps
    // sending cannot hold the loop.
    std::size_t lingerBudget = 16 * sizeof buffer;
    for (;;) {
        // A request is read up to one byte past its bound; what lingers after the answer is dropped.
        const std::size_t room =
            client.Now == Client::Stage::Request ? Limits.MaxRequestBytes + 1 - client.In.size() : sizeof buffer;
        std::ptrdiff_t n;
        try {
            n = platform::RecvSome(client.Fd, buffer, std::min(room, sizeof buffer));
        } catch (const Exception&) {
            n = platform::RecvBroken;
        }
        if (n == platform::RecvWouldBlock) return;
        if (n <= 0) {
            Doomed.push_back(client.Fd);  // gone, or done with the answer
            return;
        }
        if (client.Now == Client::Stage::Linger) {
            if (lingerBudget <= static_cast<std::size_t>(n)) return;
            lingerBudget -= static_cast<std::size_t>(n);
            continue;
        }
        client.In.append(buffer, static_cast<std::size_t>(n));
        if (HeadersEnded(client.In)) {
            Answer(client);
            return;
        }
        if (client.In.size() > Limits.MaxRequestBytes) {
            Respond(client, "431 Request Header Fields Too Large", Text("The request is too long.\n"), true);
            return;
        }
    }
}

void MetricsServer::Answer(Client& client) {
    std::string_view line(client.In);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        Respond(client, "400 Bad Request", Text("Not an HTTP request.\n"), true);
        return;
    }
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (version != "HTTP/1.0" && version != "HTTP/1.1") {
        Respond(client, "400 Bad Request", Text("Not an HTTP/1.0 or HTTP/1.1 request.\n"), true);
        return;
    }
    const bool head = method == "HEAD";
    if (method != "GET" && !head) {
        Respond(client, "405 Method Not Allowed", Text("Only GET and HEAD are served.\n"), true, "Allow: GET, HEAD\r\n");
        return;
    }
    if (target.substr(0, target.find('?')) != "/metrics") {
        Respond(client, "404 Not Found", Text("Not found; the metrics are at /metrics.\n"), !head);
        return;
    }
    Respond(client, "200 OK", Document(), !head);
}

void MetricsServer::Respond(Client& client, const char* status, std::shared_ptr<const std::string> body, bool withBody,
                            const char* extraHeaders) {
    const bool metrics = status[0] == '2';
    client.Head = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " +
                  (metrics ? MetricsType : "text/plain; charset=utf-8") +
                  "\r\nContent-Length: " + std::to_string(body->size()) + "\r\nConnection: close\r\n" + extraHeaders +
                  "\r\n";
    client.Body = withBody ? std::move(body) : nullptr;
    client.Sent = 0;
    client.In.clear();
    client.In.shrink_to_fit();
    client.Now = Client::Stage::Answer;
    client.Deadline = Clock::now() + Limits.ResponseTimeout;
    WriteTo(client);
}

void MetricsServer::WriteTo(Client& client) {
    for (;;) {
        const std::size_t headSize = client.Head.size();
        const std::size_t total = headSize + (client.Body ? client.Body->size() : 0);
        if (client.Sent >= total) break;
        const char* data = client.Sent < headSize ? client.Head.data() + client.Sent
                                                  : client.Body->data() + (client.Sent - headSize);
        const std::size_t left = client.Sent < headSize ? headSize - client.Sent : total - client.Sent;
        const std::ptrdiff_t n = platform::TrySendSome(client.Fd, data, left);
        if (n < 0) {
            Doomed.push_back(client.Fd);
            return;
        }
        if (n == 0) return;  // the socket is full: the next POLLOUT goes on
        client.Sent += static_cast<std::size_t>(n);
    }
    // All sent: the end of the stream follows it, and whatever the client still sends is read and dropped
    // for a moment, so that closing does not reset the connection under the answer.
    platform::ShutdownSending(client.Fd);
    client.Head.clear();
    client.Body.reset();
    client.Now = Client::Stage::Linger;
    client.Deadline = Clock::now() + LingerTime;
}

std::shared_ptr<const std::string> MetricsServer::Document() {
    const Clock::time_point now = Clock::now();
    Handed.erase(std::remove_if(Handed.begin(), Handed.end(), [](const auto& d) { return d.expired(); }), Handed.end());
    // Fresh enough, or two documents already held by slow readers: the last one again, so that no crowd of
    // clients makes the service build or keep more.
    if (Built && (now - BuiltAt < Limits.Reuse || Handed.size() >= 2)) return Built;
    Built = std::make_shared<const std::string>(Build());
    BuiltAt = now;
    Handed.push_back(Built);
    return Built;
}

void MetricsServer::Tick() {
    AcceptPaused = false;
    const Clock::time_point now = Clock::now();
    for (auto& [fd, client] : Clients) {
        if (now <= client->Deadline) continue;
        if (client->Now == Client::Stage::Request && client->In.empty() == false) {
            // Half a request and then too slow (a slow sender holding its place): one word, then the end.
            static const std::string late =
                "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            platform::TrySendSome(fd, late.data(), late.size());
        }
        Doomed.push_back(fd);
    }
    for (int doomed : Doomed) Drop(doomed);
    Doomed.clear();
}

void MetricsServer::Drop(int fd) {
    auto it = Clients.find(fd);
    if (it == Clients.end()) return;
    platform::CloseSocket(fd);
    Clients.erase(it);
}

}  // namespace control
