// Fuzz target: any bytes as a control request line, and the same bytes as what a service sends a window.
// As a request, only the protocol's own errors may come out, and what is accepted gives answers that are
// one line and read back the same. As a service's lines, the window's session takes them (or ends the link)
// without raising anything, whatever their fields hold.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ControlProtocol.h"
#include "RemoteSession.h"
#include "Rules.h"

namespace {

void Fail(int line) {
    std::fprintf(stderr, "control_fuzz: check at line %d failed\n", line);
    // Aborting ends the run at the failing input, and no catch block below can swallow it.
    std::abort();
}

// A macro, so that __LINE__ is the line of the failed check; unlike assert, it stays active when
// NDEBUG is defined.
#define Check(condition) ((condition) ? void() : Fail(__LINE__))

using control::Json;
using control::RequestError;

void CheckOneLine(const Json& message) {
    const std::string line = control::ToLine(message);
    // The first line break must be the last byte. The empty test matters: for an empty line,
    // find's npos would equal the wrapped size() - 1.
    Check(!line.empty() && line.find('\n') == line.size() - 1);
    Json back = control::ParseAnswer(std::string_view(line).substr(0, line.size() - 1));
    Check(back == control::ParseAnswer(control::ToLine(back).substr(0, control::ToLine(back).size() - 1)));
}

// The input's lines as a service's answers: a JSON object that is not an event answers the session's next
// request (hello, status, journal, then the status of a tick), whatever else it holds.
std::string AsServiceLines(std::string_view input) {
    std::string out;
    std::int64_t id = 1;
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        Json message;
        if (control::NestingDepth(line, control::MaxNesting + 1) <= control::MaxNesting)
            message = Json::parse(line, nullptr, false);
        if (message.is_object() && !message.contains("event")) {
            message["id"] = id++;
            if (!message.contains("v")) message["v"] = control::ProtocolVersion;
            out += message.dump(-1, ' ', false, Json::error_handler_t::replace);
        } else {
            out += line;
        }
        out += '\n';
    }
    return out;
}

void DriveSession(std::string_view input) {
    const std::string lines = AsServiceLines(input.substr(0, 64 * 1024));
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    // Written whole before the session reads, then the end of the stream: nothing waits for a timeout.
    for (std::size_t done = 0; done < lines.size();) {
        const ssize_t n = ::send(fds[1], lines.data() + done, lines.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    {
        control::RemoteSession session("fuzz");
        std::string error;
        if (session.AttachOver(fds[0], std::chrono::milliseconds(200), error)) {
            session.Tick();
            for (int i = 0; i < 8 && session.Socket() >= 0; ++i) session.OnReady(POLLIN);
            Check(session.Socket() < 0 || !session.Stale());
        } else {
            Check(!error.empty());
            Check(Rules.Count() == 0);
        }
    }
    ::close(fds[1]);
    Rules.Clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const int depth = control::NestingDepth(line, control::MaxNesting + 1);
    Check(depth >= 0 && depth <= control::MaxNesting + 1);
    Json id;
    try {
        control::Request request = control::ParseRequest(line, id);
        Check(request.Body.is_object());
        Check(depth <= control::MaxNesting);
        Check(id.is_null() || id.is_primitive());
        Json answer = control::OkAnswer(id);
        answer["body"] = request.Body;
        CheckOneLine(answer);
        try {
            control::IntField(request.Body, "lines", 0, 100000, 100);
            control::BoolField(request.Body, "follow", false);
        } catch (const RequestError& e) {
            Check(e.Code == "bad-request");
        }
        if (auto it = request.Body.find("rule"); it != request.Body.end()) {
            try {
                control::RuleFields rule = control::ParseRuleFields(*it);
                Check(rule.Port1 >= 0 && rule.Port1 <= 65535 && rule.Port2 >= 0 && rule.Port2 <= 65535);
                Check(rule.Color <= 0xFFFFFF);
                control::RuleFields again = control::ParseRuleFields(control::RuleFieldsToJson(rule));
                Check(again.Port1 == rule.Port1 && again.Port2 == rule.Port2 && again.Host1 == rule.Host1 &&
                      again.Host2 == rule.Host2 && again.Color == rule.Color && again.Hex == rule.Hex);
            } catch (const RequestError& e) {
                Check(e.Code == "bad-rule");
            }
        }
    } catch (const RequestError& e) {
        Check(!e.Code.empty());
        CheckOneLine(control::ErrorAnswer(id, e.Code, e.what()));
    }
    // The same bytes read as an answer, as a window's client reads them.
    try {
        control::ParseAnswer(line);
    } catch (const RequestError&) {
    }
    // And as the lines a service sends a window attached to it: nothing may escape the session.
    DriveSession(line);
    return 0;
}
