// The service's metrics port: a minimal HTTP/1.x server of one document, GET /metrics, on the main loop.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace control {

/// What one client may cost. A client is served once: its request, the answer, then the connection ends.
struct MetricsLimits {
    std::size_t MaxClients = 16;          // more at once are answered 503 and closed
    std::size_t MaxRequestBytes = 8192;   // request line and headers; more is answered 431
    std::chrono::milliseconds RequestTimeout{5000};    // from the connection to the request's end
    std::chrono::milliseconds ResponseTimeout{30000};  // from the request's end to the answer's last byte
    std::chrono::milliseconds Reuse{1000};  // a document built this recently is sent again, not built anew
};

/// Reads the --metrics address: "IPV4:PORT" or "[IPV6]:PORT", a literal address and a port 1..65535. False
/// with the reason in error otherwise (a name would need a look-up; an address must be given).
bool ParseMetricsAddress(std::string_view text, std::string& address, std::uint16_t& port, std::string& error);

/// The server. It owns no thread: the host polls the descriptors of CollectPoll, hands what is ready to
/// OnReady and calls Tick about once a second, all on one thread (the service's main loop). Document
/// builds the body of GET /metrics on that thread.
class MetricsServer {
public:
    MetricsServer(std::function<std::string()> document, MetricsLimits limits = {});
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    /// Listens on the literal address and port. Raises Exception ("Could not bind socket to port N: ...").
    void Listen(const std::string& address, std::uint16_t port);
    /// Closes every client and the listening socket.
    void Close();

    void CollectPoll(std::vector<pollfd>& fds) const;
    /// Whether fd is the server's (its listening socket or a client's).
    bool Owns(int fd) const;
    void OnReady(int fd, short revents);
    /// Ends clients past their time limits.
    void Tick();

    std::size_t ClientCount() const { return Clients.size(); }
    std::uint16_t Port() const { return BoundPort; }

private:
    struct Client;
    using Clock = std::chrono::steady_clock;

    void AcceptAll();
    void ReadFrom(Client& client);
    void Answer(Client& client);
    void Respond(Client& client, const char* status, std::shared_ptr<const std::string> body, bool withBody,
                 const char* extraHeaders = "");
    void WriteTo(Client& client);
    std::shared_ptr<const std::string> Document();
    void Drop(int fd);

    std::function<std::string()> Build;
    MetricsLimits Limits;
    int Fd = -1;
    std::uint16_t BoundPort = 0;
    bool AcceptPaused = false;  // no descriptor for a client: the listening socket rests until the next Tick
    std::unordered_map<int, std::unique_ptr<Client>> Clients;
    std::vector<int> Doomed;
    std::shared_ptr<const std::string> Built;  // the last document and when it was built
    Clock::time_point BuiltAt;
    std::vector<std::weak_ptr<const std::string>> Handed;  // documents given to clients still sending them
};

}  // namespace control
