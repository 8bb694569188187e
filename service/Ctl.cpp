// "pairlane ctl": one request to the control socket, its answer shown for a terminal or as raw JSON.
#include "Service.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "ControlProtocol.h"
#include "MString.h"
#include "RuleIni.h"
#include "RuleOptions.h"
#include "SocketPath.h"
#include "VisibleText.h"

namespace control {

namespace {

constexpr std::size_t MaxAnswerBytes = 256u << 20;  // a status of 10000 rules is a few MB
constexpr int AnswerTimeoutMs = 15000;

struct CtlError : std::runtime_error {
    CtlError(const std::string& message, int status) : std::runtime_error(message), Status(status) {}
    int Status;
};

class Connection {
public:
    explicit Connection(const std::string& path) : Path(path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof address.sun_path) throw CtlError("bad socket path: " + path, 2);
        std::memcpy(address.sun_path, path.data(), path.size());
        Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (Fd < 0 || ::connect(Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw CtlError("cannot reach the service at " + path + ": " + std::strerror(errno) +
                               (errno == ENOENT || errno == ECONNREFUSED ? " (is it running?)" : ""),
                           1);
    }
    ~Connection() {
        if (Fd >= 0) ::close(Fd);
    }

    void Send(const Json& request) {
        std::string line = ToLine(request);
        std::size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::send(Fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw CtlError("the service closed the connection", 1);
            done += static_cast<std::size_t>(n);
        }
    }

    /// The next line, parsed; timeoutMs < 0 waits for ever. Raises CtlError.
    Json Receive(int timeoutMs) {
        for (;;) {
            std::size_t end = In.find('\n');
            if (end != std::string::npos) {
                std::string line = In.substr(0, end);
                In.erase(0, end + 1);
                try {
                    return ParseAnswer(line);
                } catch (const RequestError& e) {
                    throw CtlError(std::string("the service's answer cannot be read: ") + e.what(), 1);
                }
            }
            if (In.size() > MaxAnswerBytes) throw CtlError("the service's answer is too long", 1);
            pollfd p{Fd, POLLIN, 0};
            int ready = ::poll(&p, 1, timeoutMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) throw CtlError("the service did not answer within " + std::to_string(timeoutMs / 1000) + " s", 1);
            char buffer[65536];
            ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw CtlError("the service closed the connection", 1);
            In.append(buffer, static_cast<std::size_t>(n));
        }
    }

    std::string Path;

private:
    int Fd = -1;
    std::string In;
};

std::string SocketText(const std::string& host, std::int64_t port) {
    return host.empty() ? "Srv port " + std::to_string(port) : host + ":" + std::to_string(port);
}

std::string InSeconds(std::int64_t when, std::int64_t now) {
    if (when == 0) return "next pass";
    return "next in " + std::to_string(std::max<std::int64_t>(0, when - now)) + " s";
}

// "12 s", "3 min", "5 h", "2 d" ago; "—" for never.
std::string AgoText(std::int64_t when, std::int64_t now) {
    if (when <= 0) return "—";
    const std::int64_t passed = std::max<std::int64_t>(0, now - when);
    if (passed < 60) return std::to_string(passed) + " s";
    if (passed < 3600) return std::to_string(passed / 60) + " min";
    if (passed < 86400) return std::to_string(passed / 3600) + " h";
    return std::to_string(passed / 86400) + " d";
}

std::string HeardText(const Json& sides, std::size_t side, std::int64_t now) {
    if (sides.size() <= side || !sides[side].is_object()) return "";
    const Json& heard = sides[side].value("heard", Json());
    return AgoText(heard.is_number_integer() ? heard.get<std::int64_t>() : 0, now);
}

std::string StateText(const Json& side, std::int64_t now) {
    std::string state = side.value("state", "?");
    if (state == "connected" || state == "silent") return state + " " + side.value("peer", "");
    if (state == "connecting") return "connecting " + side.value("target", "");
    if (state == "waiting") return "waiting, " + InSeconds(side.value("nextAttempt", 0), now);
    if (state == "failing") {
        std::string error = side.value("lastError", "");
        if (error.size() > 48) error = error.substr(0, 45) + "...";
        return "failing (" + error + "), " + InSeconds(side.value("nextAttempt", 0), now);
    }
    return state;
}

// An alarm first: "ALARM 17 min, listening"; clients turned away last: ", 930 refused".
std::string SideText(const Json& side, std::int64_t now) {
    const std::int64_t alarm = side.value("alarm", std::int64_t{0});
    std::string text = StateText(side, now);
    if (alarm != 0) text = "ALARM " + std::to_string(std::max<std::int64_t>(0, now - alarm) / 60) + " min, " + text;
    const Json& refused = side.value("refused", Json());
    if (refused.is_number_integer() && refused.get<std::int64_t>() > 0)
        text += ", " + std::to_string(refused.get<std::int64_t>()) + " refused";
    return text;
}

// Columns as wide as their widest cell; counts in UTF-8 characters, not bytes.
std::size_t Width(const std::string& s) {
    std::size_t n = 0;
    for (const char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

void PrintTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], Width(row[i]));
        }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - Width(row[i]) + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

// "KeepAlive1=30 Allow1=10.0.0.0/8": the options a rule sets, as ctl add --option takes them.
std::string OptionsText(const Json& options) {
    std::string text;
    if (!options.is_object()) return text;
    for (const auto& [key, value] : options.items()) {
        if (!value.is_string()) continue;
        if (!text.empty()) text += ' ';
        text += key + "=" + value.get<std::string>();
    }
    return text;
}

void PrintStatus(const Json& answer) {
    const std::int64_t now = answer.value("now", std::int64_t{0});
    std::vector<std::vector<std::string>> rows{
        {"#", "Socket 1", "Socket 2", "Rx 1", "Rx 2", "Last activity", "Side 1", "Side 2", "Heard 1", "Heard 2", "Options"}};
    const Json& rules = answer.contains("rules") && answer["rules"].is_array() ? answer["rules"] : Json::array();
    for (const Json& r : rules) {
        if (!r.is_object()) continue;
        const Json sides = r.value("sides", Json::array());
        rows.push_back({std::to_string(r.value("rule", 0)), SocketText(r.value("host1", ""), r.value("port1", 0)),
                        SocketText(r.value("host2", ""), r.value("port2", 0)), std::to_string(r.value("rx1", 0)),
                        std::to_string(r.value("rx2", 0)), r.value("lastActivity", ""),
                        sides.size() > 0 && sides[0].is_object() ? SideText(sides[0], now) : "",
                        sides.size() > 1 && sides[1].is_object() ? SideText(sides[1], now) : "",
                        HeardText(sides, 0, now), HeardText(sides, 1, now),
                        OptionsText(r.value("options", Json::object()))});
    }
    if (rows.size() == 1) {
        std::printf("No rules.\n");
        return;
    }
    PrintTable(rows);
}

// What reaches the terminal from the socket is shown, never obeyed: the service has cleaned its lines
// already, but an older one or a window may not have.
std::string Shown(const std::string& text) { return Utf16ToUtf8(VisibleText(Utf8ToUtf16(text))); }

void PrintJournalLine(const Json& line) {
    const Json& time = line.contains("time") && line["time"].is_string() ? line["time"] : Json("");
    const Json& text = line.contains("text") && line["text"].is_string() ? line["text"] : Json("");
    std::printf("%s > %s\n", Shown(time.get<std::string>()).c_str(), Shown(text.get<std::string>()).c_str());
}

// "[HOST:]PORT": a bare port listens.
void ParseSocket(const std::string& text, std::string& host, std::int64_t& port) {
    std::string::size_type colon = text.rfind(':');
    std::string digits = colon == std::string::npos ? text : text.substr(colon + 1);
    host = colon == std::string::npos ? std::string() : text.substr(0, colon);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    char* end = nullptr;
    errno = 0;
    long value = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, 10);
    if (errno != 0 || digits.empty() || *end != '\0' || value < 0 || value > 65535)
        throw CtlError("'" + text + "' is not [HOST:]PORT with a port 0..65535", 2);
    port = value;
}

std::uint32_t ParseColor(std::string text) {
    if (!text.empty() && text[0] == '#') text.erase(0, 1);
    char* end = nullptr;
    unsigned long rgb = text.size() == 6 ? std::strtoul(text.c_str(), &end, 16) : 0;
    if (text.size() != 6 || *end != '\0') throw CtlError("--color takes RRGGBB in hexadecimal, e.g. ff0000 for red", 2);
    // The journal keeps colours as 0x00BBGGRR.
    return static_cast<std::uint32_t>(((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF));
}

std::int64_t ParseNumber(const std::string& text, const char* what, std::int64_t low, std::int64_t high) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || value < low || value > high)
        throw CtlError(std::string(what) + " must be a number " + std::to_string(low) + ".." + std::to_string(high), 2);
    return value;
}

int Run(const std::vector<std::string>& args) {
    std::string socketPath;
    bool json = false, follow = false;
    std::vector<std::string> words;
    std::int64_t lines = 20;
    bool hex = false;
    std::uint32_t color = 0;
    std::map<std::string, std::string> options;
    bool fieldDefaults = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--socket" && i + 1 < args.size()) socketPath = args[++i];
        else if (a == "--json") json = true;
        else if (a == "-f" || a == "--follow") follow = true;
        else if ((a == "-n" || a == "--lines") && i + 1 < args.size()) lines = ParseNumber(args[++i], "-n", 0, 100000);
        else if (a == "--hex") hex = true;
        else if (a == "--no-field-defaults") fieldDefaults = false;
        else if (a == "--color" && i + 1 < args.size()) color = ParseColor(args[++i]);
        else if (a == "--option" && i + 1 < args.size()) {
            const std::string& o = args[++i];
            const std::string::size_type eq = o.find('=');
            if (eq == std::string::npos || eq == 0) throw CtlError("--option takes KEY=VALUE, e.g. KeepAlive1=30", 2);
            options[o.substr(0, eq)] = o.substr(eq + 1);
        }
        else if (a.size() > 1 && a[0] == '-' && !(a.size() > 1 && std::isdigit(static_cast<unsigned char>(a[1]))))
            throw CtlError("unknown option '" + a + "'", 2);
        else words.push_back(a);
    }
    if (words.empty()) throw CtlError("ctl needs a command: status, add, delete, clear, journal or reload", 2);
    const std::string command = words[0];
    Json request{{"v", ProtocolVersion}, {"id", 1}, {"request", command}};
    if (command == "status" || command == "reload") {
        if (words.size() != 1) throw CtlError(command + " takes no arguments", 2);
    } else if (command == "add") {
        if (words.size() != 3) throw CtlError("add takes two sockets: [HOST1:]PORT1 [HOST2:]PORT2", 2);
        RuleFields rule;
        std::int64_t p1 = 0, p2 = 0;
        ParseSocket(words[1], rule.Host1, p1);
        ParseSocket(words[2], rule.Host2, p2);
        rule.Port1 = static_cast<std::int32_t>(p1);
        rule.Port2 = static_cast<std::int32_t>(p2);
        rule.Hex = hex;
        rule.Color = color;
        rule.Options = options;
        if (fieldDefaults) {
            // What a field link needs on each listening socket, unless the operator gave that option.
            const RuleOptions defaults = WithFieldDefaults(RuleOptions{}, rule.Host1.empty(), rule.Host2.empty());
            for (const std::u16string& key : OptionKeys()) {
                const MString value = OptionValueText(defaults, key);
                if (!value.IsEmpty()) rule.Options.emplace(Utf16ToUtf8(key), value.ToUtf8());
            }
        }
        request["rule"] = RuleFieldsToJson(rule);
    } else if (command == "delete") {
        if (words.size() != 2) throw CtlError("delete takes the number of a rule", 2);
        request["rule"] = ParseNumber(words[1], "the rule", 1, 1000000);
    } else if (command == "clear") {
        if (words.size() > 2) throw CtlError("clear takes at most the number of a rule", 2);
        if (words.size() == 2) request["rule"] = ParseNumber(words[1], "the rule", 1, 1000000);
    } else if (command == "journal") {
        if (words.size() != 1) throw CtlError("journal takes no arguments but -n LINES and -f", 2);
        request["lines"] = lines;
        request["follow"] = follow;
    } else {
        throw CtlError("unknown command '" + command + "'", 2);
    }

    Connection connection(socketPath.empty() ? ClientSocketPath() : socketPath);
    connection.Send(request);
    Json answer = connection.Receive(AnswerTimeoutMs);
    if (json) std::printf("%s", ToLine(answer).c_str());
    if (!answer.value("ok", false)) {
        if (!json)
            std::fprintf(stderr, "pairlane: %s: %s\n", answer.value("error", "error").c_str(),
                         answer.value("message", "").c_str());
        return 1;
    }
    if (!json) {
        if (command == "status") PrintStatus(answer);
        else if (command == "add")
            std::printf("Rule %lld %s.\n", static_cast<long long>(answer.value("rule", 0)),
                        answer.value("replaced", false) ? "replaced" : "added");
        else if (command == "delete") std::printf("Rule %s deleted.\n", words[1].c_str());
        else if (command == "clear")
            std::printf("Counters cleared (%lld rules).\n", static_cast<long long>(answer.value("cleared", 0)));
        else if (command == "reload")
            std::printf("Reloaded: %lld kept, %lld started, %lld stopped.\n",
                        static_cast<long long>(answer.value("kept", 0)), static_cast<long long>(answer.value("started", 0)),
                        static_cast<long long>(answer.value("stopped", 0)));
        else if (command == "journal" && answer.contains("lines") && answer["lines"].is_array())
            for (const Json& line : answer["lines"])
                if (line.is_object()) PrintJournalLine(line);
    }
    std::fflush(stdout);
    if (command != "journal" || !follow) return 0;
    for (;;) {
        Json event = connection.Receive(-1);
        if (json) std::printf("%s", ToLine(event).c_str());
        else if (event.value("event", "") == "line") PrintJournalLine(event);
        else if (event.value("event", "") == "skipped")
            std::printf("... %lld lines skipped (this reader was too slow)\n",
                        static_cast<long long>(event.value("lines", 0)));
        std::fflush(stdout);
    }
}

}  // namespace

int RunCtl(const std::vector<std::string>& args) {
    try {
        return Run(args);
    } catch (const CtlError& e) {
        std::fprintf(stderr, "pairlane: %s%s\n", e.what(), e.Status == 2 ? "; try 'pairlane --help'" : "");
        return e.Status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pairlane: %s\n", e.what());
        return 1;
    }
}

}  // namespace control
