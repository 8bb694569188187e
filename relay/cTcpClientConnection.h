// The connecting endpoint: an outgoing connection made and remade on the pair's I/O loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Clock.h"
#include "MString.h"
#include "TcpClient.h"
#include "ThreadManager.h"
#include "cTcpConnection.h"

/// A rule socket whose host is set: a connector on the pair's I/O loop. Its worker (the attempts, the
/// pauses between them and the pump) runs there, listed in Threads; Open, Close and destruction on the
/// thread that drives the pair.
class cTcpClientConnection : public cTcpConnection, private IClockListener {
public:
    explicit cTcpClientConnection(std::int32_t port = 0, const MString& host = MString());
    ~cTcpClientConnection() override;

    /// Closes, then creates the client component and starts the worker; the first attempt is at once.
    void Open() override;
    /// Host, ":" and Port in decimal.
    MString GetName() override;
    /// Whether the client component exists and its connection is up.
    bool IsConnected() override;
    /// Stops the worker (an attempt under way is given up: the worker's record then shows a forced
    /// end), unlinks the pair and frees the client component, closing its connection without a line.
    void Close() override;

    /// The worker's entry, run on the pair's loop: 5 without an owner, else 0 once the worker's first
    /// pass has begun.
    static int WorkerEntry(void* owner);
    /// The connection is made: journals its line. The loop.
    void ClientConnected();
    /// The client component disconnected itself: journals its line. The loop.
    void ClientDisconnected();
    /// Takes the socket's options anew: the connect time limit for the next attempt, keepalive for the
    /// next connection and the open one. The loop.
    void OptionsChanged() override;

    std::unique_ptr<TIdTCPClient> Client;
    ThreadManager Threads;
    std::int32_t Port = 0;  // Port and Host as constructed: the data lines name the endpoint after them
    MString Host;
    std::atomic<bool> Running{false};
    std::uint32_t LastAttempt = 0;  // seconds since 1970; the loop's alone while open

protected:
    void Stopping() override;
    void StopOnLoop() override;
    void ConnectionOver(bool failed, const MString& failure) override;

private:
    void ClockChanged() override;
    void Pass();
    void AttemptFailed(const MString& message);
    void PlanNextAttempt();
    void TakeOptions();

    std::uint32_t AttemptBegan = 0;  // time32() when the attempt under way began; the loop's
    platform::IoLoop::TimerId NextAttempt = 0;
};
