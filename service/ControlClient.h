// The control socket's client side: one connection to a service, never blocking the thread that drives it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "ControlProtocol.h"

namespace control {

/// Bounds that keep a service's answers from costing the client more than they should.
struct ClientLimits {
    std::size_t MaxAnswerBytes = 64u << 20;          // one answer line (a status of 10000 rules fits)
    std::size_t ReadBytesPerCall = 4u << 20;          // taken in per OnReady, so one call stays short
    std::chrono::milliseconds AnswerTimeout{5000};    // a request unanswered this long: the service hangs
    std::chrono::milliseconds PartialLineTimeout{5000};  // half a line, then nothing
};

/// A connection to a control socket. It owns no thread: the host waits for Fd() (readable, and writable
/// while WantsWrite()) and calls OnReady, and calls Tick now and then. Every answer is untrusted: a line
/// that is not a JSON object of this protocol version, too long, or a stream that stops mid-line or
/// leaves a request unanswered ends the connection with OnFailed, and so does an answer handler that meets a
/// field of the wrong kind (AnswerError). The reasons are in Russian, for the window. All calls on one thread.
class ControlClient {
public:
    using Clock = std::chrono::steady_clock;
    using AnswerHandler = std::function<void(const Json& answer)>;

    explicit ControlClient(ClientLimits limits = {});
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    /// Connects to the socket at path without waiting. False with error set when it cannot.
    bool Connect(const std::string& path, std::string& error);
    /// Takes a socket already connected (one end of a socketpair), made non-blocking here.
    void Adopt(int fd);
    /// Closes the connection; pending requests are forgotten, OnFailed is not called.
    void Close();
    bool Connected() const { return Fd >= 0; }
    int Socket() const { return Fd; }
    /// True while output waits for the socket to take it.
    bool WantsWrite() const { return OutPos < Out.size(); }

    /// Sends a request (an id is added) and calls onAnswer with its answer, on a later OnReady.
    void Send(Json request, AnswerHandler onAnswer);
    /// Serves the socket when it is ready (revents as poll reports them).
    void OnReady(short revents);
    /// Checks the time limits. Call at least once a second.
    void Tick();

    /// Waits up to timeout for the answer to request, blocking; for the program's start only. Returns the
    /// answer, or null with error set (the connection is closed then).
    Json Call(Json request, std::chrono::milliseconds timeout, std::string& error);

    /// Lines the service sends unasked ({"event": ...}).
    std::function<void(const Json& event)> OnEvent;
    /// The connection ended; why, in a sentence. Called once per connection, after it is closed.
    std::function<void(const std::string& why)> OnFailed;

private:
    void Fail(const std::string& why);
    void Flush();
    void ServeLine(std::string_view line);
    std::string TooLong() const;
    static std::string UnreadableText(const std::string& code);

    ClientLimits Limits;
    int Fd = -1;
    std::string In;
    std::size_t InPos = 0;
    std::string Out;
    std::size_t OutPos = 0;
    std::int64_t NextId = 1;
    struct Pending {
        AnswerHandler Handler;
        Clock::time_point Sent;
    };
    std::map<std::int64_t, Pending> Waiting;
    Clock::time_point LastInput;
    std::uint64_t Generation = 0;  // bumped by Close, so a handler that closed stops the line loop
};

}  // namespace control
