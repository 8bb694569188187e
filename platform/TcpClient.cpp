// The TCP client component: a non-blocking connect on an I/O loop, names looked up off the loop.
#include "TcpClient.h"

#include <cerrno>

#include "Exception.h"
#include "NameLookup.h"

struct TIdTCPClient::Attempt {
    TIdTCPClient* Client;  // null once the attempt is given up; read and written on the loop only
};

TIdTCPClient::TIdTCPClient() = default;

TIdTCPClient::~TIdTCPClient() {
    Abort();
    Handler.reset();
}

void TIdTCPClient::Connect(const MString& host, std::uint16_t port) {
    Loop->AssertInLoopThread();
    Abort();
    Host = host;
    Port = port;
    Handler.reset();
    if (port == 0) throw Exception("Port 0 is not a valid port to connect to");
    const std::string name = host.ToUtf8();
    if (name.empty()) throw Exception("Host name is empty");
    Ticket = std::make_shared<Attempt>(Attempt{this});
    Addresses.clear();
    Next = 0;
    LastErrorText = platform::ErrorText(EADDRNOTAVAIL);
    if (ConnectTimeoutMs > 0) {
        Deadline = Loop->RunAfter(ConnectTimeoutMs, [this] {
            Deadline = 0;
            Fail(platform::ErrorText(ETIMEDOUT));
        });
    }
    std::vector<platform::NetAddress> numeric;
    if (platform::NumericHost(name, port, numeric)) {
        LookedUp(std::move(numeric), std::string());
        return;
    }
    std::weak_ptr<Attempt> ticket = Ticket;
    platform::IoLoop* loop = Loop;
    platform::LookupHostAsync(name, port, [ticket, loop](platform::LookupResult found) {
        // On the resolver's thread: the answer goes to the loop, which alone may look at the attempt.
        loop->QueueInLoop([ticket, found = std::move(found)]() mutable {
            std::shared_ptr<Attempt> attempt = ticket.lock();
            if (attempt && attempt->Client) attempt->Client->LookedUp(std::move(found.Addresses), found.Error);
        });
    });
}

void TIdTCPClient::LookedUp(std::vector<platform::NetAddress> addresses, const std::string& error) {
    Loop->AssertInLoopThread();
    if (!error.empty()) {
        Fail(error);
        return;
    }
    Addresses = std::move(addresses);
    TryNext();
}

// Starts the connection to the next address; one that fails at once makes way for the one after.
void TIdTCPClient::TryNext() {
    Loop->AssertInLoopThread();
    while (Next < Addresses.size()) {
        const platform::NetAddress& address = Addresses[Next++];
        int fd;
        try {
            fd = platform::StartConnect(address);
        } catch (const Exception& e) {
            LastErrorText = e.Message.ToUtf8();
            continue;
        }
        try {
            Loop->Watch(fd, this, platform::IoLoop::Writable);
        } catch (const Exception& e) {
            platform::CloseSocket(fd);
            Fail(e.Message.ToUtf8());
            return;
        }
        Connecting = fd;
        return;
    }
    Fail(LastErrorText);
}

void TIdTCPClient::OnReady(unsigned) {
    Loop->AssertInLoopThread();
    if (Connecting < 0) return;
    const int fd = Connecting;
    const int error = platform::ConnectOutcome(fd);
    Loop->Unwatch(fd);
    Connecting = -1;
    if (error != 0) {
        platform::CloseSocket(fd);
        LastErrorText = platform::ErrorText(error);
        TryNext();
        return;
    }
    platform::SetKeepAlive(fd, KeepAlive);
    EndAttempt();
    Handler = std::make_unique<TIdIOHandler>(fd);
    if (OnConnected) OnConnected();
}

void TIdTCPClient::Fail(const std::string& text) {
    Loop->AssertInLoopThread();
    EndAttempt();
    if (OnFailed) OnFailed(MString::FromUtf8(text));
}

// The attempt is over, however it ended: its socket, time limit and look-up let go.
void TIdTCPClient::EndAttempt() {
    if (Connecting >= 0) {
        Loop->Unwatch(Connecting);
        platform::CloseSocket(Connecting);
        Connecting = -1;
    }
    if (Deadline != 0) Loop->Cancel(Deadline);
    Deadline = 0;
    if (Ticket) Ticket->Client = nullptr;
    Ticket.reset();
    Addresses.clear();
}

void TIdTCPClient::Abort() {
    if (Ticket || Connecting >= 0) Loop->AssertInLoopThread();
    EndAttempt();
}

void TIdTCPClient::Disconnect() {
    if (Handler) Handler->Close();
    if (OnDisconnected) OnDisconnected();
}

void TIdTCPClient::Drop() { Handler.reset(); }
