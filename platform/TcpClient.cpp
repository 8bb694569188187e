// The TCP client component over a non-blocking socket and a cancellable connect.
#include "TcpClient.h"

#include "Exception.h"
#include "NameLookup.h"
#include "NetSocket.h"

// Turns a host name and port into an open connection: the name is looked up, the addresses found
// go to the connect, and the connected descriptor is handed to a new I/O handler.
TIdTCPClient::TIdTCPClient() = default;
TIdTCPClient::~TIdTCPClient() = default;

void TIdTCPClient::Connect(const MString& host, std::uint16_t port) {
    Host = host;
    Port = port;
    // Dropped before anything below can throw, so a failed connect leaves no handler and Connected
    // gives false.
    Handler.reset();
    if (port == 0) throw Exception("Port 0 is not a valid port to connect to");
    std::vector<platform::NetAddress> addresses = platform::LookupHost(host.ToUtf8(), port);
    int fd = platform::ConnectTcp(addresses, ConnectTimeoutMs);
    platform::SetKeepAlive(fd, KeepAlive);
    Handler = std::make_unique<TIdIOHandler>(fd);
    if (OnConnected) OnConnected();
}

void TIdTCPClient::Disconnect() {
    if (Handler) Handler->Close();
    if (OnDisconnected) OnDisconnected();
}
