// The control socket's client: non-blocking connection, line framing with bounds, answers matched by id.
#include "ControlClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace control {

// The limits are fixed for the object's life. Fd stays -1 until Connect succeeds, and with it at
// -1 Send, OnReady and Tick return at once.
ControlClient::ControlClient(ClientLimits limits) : Limits(limits) {}

// Ends the connection through Close rather than Fail, so OnFailed is not called from the
// destructor.
ControlClient::~ControlClient() { Close(); }

// Drops any earlier connection first, without calling OnFailed. Fd is stored only once connect has
// been accepted, so after a false return the client is simply unconnected.
bool ControlClient::Connect(const std::string& path, std::string& error) {
    Close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too: the zeroed last byte must remain as the
    // terminator, because memcpy copies none.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "the socket's path is empty or too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    // A Unix-domain connect completes at once or fails at once; EAGAIN means the service's queue is full.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        // The text is built before close, which may overwrite errno.
        error = path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    Fd = fd;
    // Without this, Tick would measure a new connection's silence from the last input of the one
    // before.
    LastInput = Clock::now();
    return true;
}

// Resets everything that belongs to one connection; NextId runs on, so ids are not reused by the
// next one. The handlers in Waiting are destroyed without being called. Generation goes up even
// when nothing was open.
void ControlClient::Close() {
    ++Generation;
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
    In.clear();
    InPos = 0;
    Out.clear();
    OutPos = 0;
    Waiting.clear();
}

// Closes before reporting, so OnFailed sees an unconnected client and may call Connect itself. A
// second Fail on the same connection finds Fd at -1 and reports nothing.
void ControlClient::Fail(const std::string& why) {
    if (Fd < 0) return;
    Close();
    if (OnFailed) OnFailed(why);
}

// Without a connection the request is dropped and onAnswer is never called. The request is entered
// in Waiting before Flush, so that a failing write clears it along with the rest.
void ControlClient::Send(Json request, AnswerHandler onAnswer) {
    if (Fd < 0) return;
    const std::int64_t id = NextId++;
    request["v"] = ProtocolVersion;
    request["id"] = id;
    Waiting[id] = Pending{std::move(onAnswer), Clock::now()};
    if (OutPos > 0 && OutPos == Out.size()) {
        Out.clear();
        OutPos = 0;
    }
    Out += ToLine(request);
    Flush();
}

// Writes as much as the socket takes. On a full socket the rest stays in Out from OutPos on,
// WantsWrite turns true, and OnReady continues on POLLOUT.
void ControlClient::Flush() {
    while (Fd >= 0 && OutPos < Out.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
        // which would by default end the process.
        ssize_t n = ::send(Fd, Out.data() + OutPos, Out.size() - OutPos, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            OutPos += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        Fail(std::string("the service's socket failed: ") + std::strerror(errno));
        return;
    }
    if (OutPos == Out.size()) {
        Out.clear();
        OutPos = 0;
    }
}

// Writes first, then reads up to the per-call limit, then serves the complete lines. Hang-up and
// error also lead to reading, so data still queued is taken before the end is reported.
void ControlClient::OnReady(short revents) {
    if (Fd < 0) return;
    if (revents & POLLOUT) Flush();
    if (Fd < 0 || !(revents & (POLLIN | POLLHUP | POLLERR))) return;
    const std::uint64_t generation = Generation;
    char buffer[65536];
    std::size_t taken = 0;
    bool ended = false;
    // The limit is tested before each read, so a call may exceed it by less than one buffer. What
    // is left stays in the socket, and the next poll reports it again.
    while (taken < Limits.ReadBytesPerCall) {
        ssize_t n = ::recv(Fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            In.append(buffer, static_cast<std::size_t>(n));
            taken += static_cast<std::size_t>(n);
            LastInput = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        ended = true;
        break;
    }
    // Whole lines are served before the end of the stream is: a last answer still counts.
    for (;;) {
        std::size_t end = In.find('\n', InPos);
        if (end == std::string::npos) break;
        // The line is a copy because a handler may call Close, which empties In while the line is
        // still in use.
        std::string line = In.substr(InPos, end - InPos);
        InPos = end + 1;
        ServeLine(line);
        // Testing Fd would not be enough: a handler may have closed and connected again, and In
        // and InPos would then belong to the new connection.
        if (generation != Generation) return;  // a handler closed or failed the connection
    }
    // Served text is removed once after the loop, not per line, which would move the remainder
    // each time. From here on In holds at most one unfinished line.
    In.erase(0, InPos);
    InPos = 0;
    if (In.size() > Limits.MaxAnswerBytes) {
        Fail("the service sent a line longer than " + std::to_string(Limits.MaxAnswerBytes >> 20) + " MiB");
        return;
    }
    if (ended) Fail(In.empty() ? "the service closed the connection" : "the service stopped in the middle of a line");
}

// Sorts one line: blank ones are skipped, events go to OnEvent, and answers go to the handler
// waiting under their id, in whatever order they arrive. Anything else ends the connection.
void ControlClient::ServeLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    if (line.size() > Limits.MaxAnswerBytes) {
        Fail("the service sent a line longer than " + std::to_string(Limits.MaxAnswerBytes >> 20) + " MiB");
        return;
    }
    Json message;
    try {
        message = ParseAnswer(line, Limits.MaxAnswerBytes);
    } catch (const RequestError& e) {
        Fail(std::string("the service's answer cannot be used: ") + e.what());
        return;
    }
    if (auto event = message.find("event"); event != message.end()) {
        if (!event->is_string()) {
            Fail("the service sent an event without a name");
            return;
        }
        if (OnEvent) OnEvent(message);
        return;
    }
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) {
        // An answer without our id: the service could not read the request (an error it reports as such).
        if (message.value("ok", true) == false)
            Fail("the service refused a request: " + message.value("message", std::string("no reason given")));
        else
            Fail("the service sent an answer to no request");
        return;
    }
    auto it = Waiting.find(id->get<std::int64_t>());
    if (it == Waiting.end()) {
        Fail("the service sent an answer to no request");
        return;
    }
    // The handler is taken out and its entry erased before the call, since it may itself call Send
    // or Close and so change Waiting.
    AnswerHandler handler = std::move(it->second.Handler);
    Waiting.erase(it);
    if (handler) handler(message);
}

void ControlClient::Tick() {
    if (Fd < 0) return;
    const Clock::time_point now = Clock::now();
    // Any input resets this clock, so a long answer arriving slowly but steadily is not cut off.
    if (!In.empty() && now - LastInput > Limits.PartialLineTimeout) {
        Fail("the service stopped in the middle of a line");
        return;
    }
    // Both times must have run out. With the 5000 ms default, a request sent 6 s ago is still
    // waited for if an event came 1 s ago.
    for (const auto& [id, pending] : Waiting)
        if (now - pending.Sent > Limits.AnswerTimeout && now - LastInput > Limits.AnswerTimeout) {
            Fail("the service does not answer");
            return;
        }
}

// Runs its own poll loop over OnReady, so events and answers to earlier requests are still
// delivered meanwhile. The host's OnFailed is set aside and put back before returning; a failure
// is reported through error instead.
Json ControlClient::Call(Json request, std::chrono::milliseconds timeout, std::string& error) {
    Json result;
    bool done = false;
    std::string failure;
    auto onFailed = std::move(OnFailed);
    OnFailed = [&](const std::string& why) { failure = why; };
    Send(std::move(request), [&](const Json& answer) {
        result = answer;
        done = true;
    });
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!done && Fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The deadline is fixed, so interruptions and unrelated lines do not extend it. Less than
        // one millisecond left is cut to 0 and counts as expired.
        if (left <= 0) {
            failure = "the service does not answer";
            Close();
            break;
        }
        // POLLOUT is asked for only while output waits; a writable socket would otherwise end
        // every poll at once.
        pollfd p{Fd, static_cast<short>(POLLIN | (WantsWrite() ? POLLOUT : 0)), 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            failure = std::string("poll: ") + std::strerror(errno);
            Close();
            break;
        }
        if (ready > 0) OnReady(p.revents);
    }
    OnFailed = std::move(onFailed);
    if (!done) {
        error = failure.empty() ? "the connection ended" : failure;
        // Also removes the handler from Waiting, which refers to this call's local variables and
        // must not outlive them.
        Close();
        return Json();
    }
    return result;
}

}  // namespace control
