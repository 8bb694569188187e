// The connecting endpoint: an outgoing connection with its worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "MString.h"
#include "TcpClient.h"
#include "ThreadManager.h"
#include "cTcpConnection.h"

/// A rule socket whose host is set. Open, Close and destruction on the thread that drives the pair;
/// the worker loop, the connect attempts and the pump on the endpoint's worker thread.
class cTcpClientConnection : public cTcpConnection {
public:
    explicit cTcpClientConnection(std::int32_t port = 0, const MString& host = MString());
    ~cTcpClientConnection() override;

    /// Closes, then creates the client component and starts the worker; the first attempt is at once.
    void Open() override;
    /// Host, ":" and Port in decimal.
    MString GetName() override;
    /// Whether the client component exists and its connection is up.
    bool IsConnected() override;
    /// Stops the worker (ending it by force when it does not leave in time), unlinks the pair and
    /// frees the client component, closing its connection without a line.
    void Close() override;
    /// Clears Running, unlinks the pair and wakes the worker; Close then waits for it until
    /// StopWaitMs after this call.
    void BeginClose() override;
    /// Until BeginClose.
    bool KeepServing() override { return Running.load(); }

    /// The worker thread's entry: 5 without an owner, else the worker loop's end, 0.
    static int WorkerEntry(void* owner);
    /// The connection is made: journals its line. Worker thread.
    void ClientConnected();
    /// The client component disconnected itself: journals its line. Worker thread.
    void ClientDisconnected();

    std::unique_ptr<TIdTCPClient> Client;
    ThreadManager Threads;
    std::int32_t Port = 0;  // Port and Host as constructed: the data lines name the endpoint after them
    MString Host;
    std::atomic<bool> Running{false};
    std::uint32_t LastAttempt = 0;  // seconds since 1970; the worker's alone

private:
    void WorkerLoop();
    bool Closing = false;  // BeginClose has run since the last Open; the closing thread's alone
    std::chrono::steady_clock::time_point CloseBegan{};
    void WaitForNextAttempt();
};
