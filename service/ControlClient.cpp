// The control socket's client: non-blocking connection, line framing with bounds, answers matched by id.
#include "ControlClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "AnswerFields.h"
#include "ErrorTexts.h"

namespace control {

// The limits are fixed for the object's life. Fd stays -1 until Connect succeeds, and with it at
// -1 Send, OnReady and Tick return at once.
ControlClient::ControlClient(ClientLimits limits) : Limits(limits) {}

// Ends the connection through Close rather than Fail, so OnFailed is not called from the
// destructor.
ControlClient::~ControlClient() { Close(); }

bool ControlClient::Connect(const std::string& path, std::string& error) {
    Close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "путь сокета пуст или слишком длинный: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = "не удалось создать сокет: " + SystemErrorText(errno);
        return false;
    }
    // A Unix-domain connect completes at once or fails at once; EAGAIN means the service's queue is full.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        error = path + ": " + SystemErrorText(errno);
        ::close(fd);
        return false;
    }
    Fd = fd;
    LastInput = Clock::now();
    return true;
}

void ControlClient::Adopt(int fd) {
    Close();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Fd = fd;
    LastInput = Clock::now();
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

void ControlClient::Flush() {
    while (Fd >= 0 && OutPos < Out.size()) {
        ssize_t n = ::send(Fd, Out.data() + OutPos, Out.size() - OutPos, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            OutPos += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        Fail("сбой сокета службы: " + SystemErrorText(errno));
        return;
    }
    if (OutPos == Out.size()) {
        Out.clear();
        OutPos = 0;
    }
}

void ControlClient::OnReady(short revents) {
    if (Fd < 0) return;
    if (revents & POLLOUT) Flush();
    if (Fd < 0 || !(revents & (POLLIN | POLLHUP | POLLERR))) return;
    const std::uint64_t generation = Generation;
    char buffer[65536];
    std::size_t taken = 0;
    bool ended = false;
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
        std::string line = In.substr(InPos, end - InPos);
        InPos = end + 1;
        ServeLine(line);
        if (generation != Generation) return;  // a handler closed or failed the connection
    }
    In.erase(0, InPos);
    InPos = 0;
    if (In.size() > Limits.MaxAnswerBytes) {
        Fail(TooLong());
        return;
    }
    if (ended) Fail(In.empty() ? "служба закрыла соединение" : "служба прервала строку на середине");
}

void ControlClient::ServeLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    if (line.size() > Limits.MaxAnswerBytes) {
        Fail(TooLong());
        return;
    }
    Json message;
    try {
        message = ParseAnswer(line, Limits.MaxAnswerBytes);
    } catch (const RequestError& e) {
        Fail("ответ службы не прочитать: " + UnreadableText(e.Code));
        return;
    }
    // Every field of the message is read with its kind checked, here and in the handlers: a field of the
    // wrong kind ends the connection with its name, as any other answer that cannot be used.
    try {
        const AnswerObject fields(message);
        if (fields.Has("event")) {
            fields.Text("event", 256);
            if (OnEvent) OnEvent(message);
            return;
        }
        if (!fields.Has("id") || !message["id"].is_number_integer()) {
            // An answer without our id: the service could not read the request (an error it reports as such).
            if (!fields.Bool("ok", true))
                Fail("служба отклонила запрос: " + fields.Text("message", 4096, "причина не указана"));
            else
                Fail("служба прислала ответ ни на какой запрос");
            return;
        }
        auto it = Waiting.find(message["id"].get<std::int64_t>());
        if (it == Waiting.end()) {
            Fail("служба прислала ответ ни на какой запрос");
            return;
        }
        AnswerHandler handler = std::move(it->second.Handler);
        Waiting.erase(it);
        if (handler) handler(message);
    } catch (const AnswerError& e) {
        Fail("ответ службы не годится: " + std::string(e.what()));
    } catch (const Json::exception& e) {
        // A reading that bypassed the checked fields: still the answer's fault, never the window's end.
        Fail("ответ службы не годится: " + std::string(e.what()));
    }
}

std::string ControlClient::TooLong() const {
    return "служба прислала строку длиннее " + std::to_string(Limits.MaxAnswerBytes >> 20) + " МиБ";
}

std::string ControlClient::UnreadableText(const std::string& code) {
    if (code == "unsupported-version") return "другая версия протокола";
    if (code == "line-too-long") return "слишком длинная строка";
    return "не объект JSON или не UTF-8";
}

void ControlClient::Tick() {
    if (Fd < 0) return;
    const Clock::time_point now = Clock::now();
    if (!In.empty() && now - LastInput > Limits.PartialLineTimeout) {
        Fail("служба прервала строку на середине");
        return;
    }
    for (const auto& [id, pending] : Waiting)
        if (now - pending.Sent > Limits.AnswerTimeout && now - LastInput > Limits.AnswerTimeout) {
            Fail("служба не отвечает");
            return;
        }
}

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
        if (left <= 0) {
            failure = "служба не отвечает";
            Close();
            break;
        }
        pollfd p{Fd, static_cast<short>(POLLIN | (WantsWrite() ? POLLOUT : 0)), 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            failure = "poll: " + SystemErrorText(errno);
            Close();
            break;
        }
        if (ready > 0) OnReady(p.revents);
    }
    OnFailed = std::move(onFailed);
    if (!done) {
        error = failure.empty() ? "соединение закрыто" : failure;
        Close();
        return Json();
    }
    return result;
}

}  // namespace control
