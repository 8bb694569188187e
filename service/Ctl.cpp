// "pairlane ctl": one request to the control socket, its answer shown for a terminal or as raw JSON.
#include "Service.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <vector>

#include "ControlProtocol.h"
#include "MString.h"
#include "NetSocket.h"
#include "RuleIni.h"
#include "RuleOptions.h"
#include "SocketPath.h"
#include "StatusText.h"
#include "VisibleText.h"

namespace control {

namespace {

// Serves twice in Receive: as the most text held while a line end is still to come, and as the
// limit handed to ParseAnswer. A read adds up to 64 KiB at a time, so the buffer can pass it by
// that much before it is noticed.
constexpr std::size_t MaxAnswerBytes = 256u << 20;  // a status of 10000 rules is a few MB
// The time one wait for more bytes may take, not the whole answer: a long answer that keeps
// arriving may take longer in total.
constexpr int AnswerTimeoutMs = 15000;

// Status becomes the exit code of ctl: 2 when the command line is wrong, which also earns the hint
// at --help in RunCtl, and 1 when the service cannot be reached, closes, or answers badly.
struct CtlError : std::runtime_error {
    CtlError(const std::string& message, int status) : std::runtime_error(message), Status(status) {}
    int Status;
};

// The entry's strings live in buffer, so the name is copied into the returned string before buffer
// goes. An unknown group, or one whose entry does not fit, is given by its number, e.g. "1234".
std::string GroupName(gid_t gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->gr_name;
    return std::to_string(gid);
}

std::string UserName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

// The effective group is tested by itself because getgroups need not list it. The first getgroups
// call asks for the count, the second fills the list; a failure or an empty list leaves n at 0 or
// below and means no.
bool InGroup(gid_t gid) {
    if (::getegid() == gid) return true;
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// The way in for a user the socket's modes or the service keep out: the group that may use it, when its
// socket (or, when that cannot be seen, its folder) is opened to a group; else its owner alone and root.
std::string WayIn(const std::string& path) {
    struct stat st {};
    // "/run/x/ctl.sock" gives "/run/x". Without a slash rfind returns npos and min turns that into
    // the whole path, so the second stat repeats the first; for "/ctl.sock" the folder is empty
    // and is not tried.
    const std::string folder = path.substr(0, std::min(path.size(), path.rfind('/')));
    // A folder this user may not search hides the socket from stat, while the folder itself can
    // still be seen through its parent. Either call fills the same st, so the tests below read
    // whichever was found.
    const bool known = ::stat(path.c_str(), &st) == 0 || (!folder.empty() && ::stat(folder.c_str(), &st) == 0);
    if (!known) return "ask to be added to the group pairlane: sudo adduser $USER pairlane, then log in again";
    // Any group bit counts: mode 0660 gives 0060 and names the group, 0600 gives 0 and falls
    // through to the owner. Group 0 is passed over, so nobody is told to join root's group.
    if ((st.st_mode & 0070) != 0 && st.st_gid != 0) {
        const std::string name = GroupName(st.st_gid);
        return "ask to be added to the group " + name + ": sudo adduser $USER " + name + ", then log in again";
    }
    return "only root and the user " + UserName(st.st_uid) + " may use it: run ctl as one of them (sudo pairlane ctl ...)";
}

// Whether this user is one the service at path serves: root, the socket's owner, or a member of its group.
bool MayUse(const std::string& path) {
    struct stat st {};
    // A socket that cannot be examined counts as usable, so that Closed blames the user's rights
    // only when the owner and group were really read and do not match.
    if (::geteuid() == 0 || ::stat(path.c_str(), &st) != 0) return true;
    return st.st_uid == ::geteuid() || InGroup(st.st_gid);
}

// One connection for one run of ctl. It owns the descriptor, and In keeps what was received past
// the line last returned, so Receive can be called again and again while the journal is followed.
class Connection {
public:
    explicit Connection(const std::string& path) : Path(path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The length must stay below the size of sun_path: the address was zeroed, so at least one
        // zero byte is left after the copied path to end it.
        if (path.empty() || path.size() >= sizeof address.sun_path) throw CtlError("bad socket path: " + path, 2);
        std::memcpy(address.sun_path, path.data(), path.size());
        Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (Fd < 0 || ::connect(Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // Kept at once, because WayIn and the building of the message make further calls that
            // may change errno.
            const int error = errno;
            if (error == EACCES || error == EPERM)
                throw CtlError("permission denied for the service at " + path + "; " + WayIn(path), 1);
            // ENOENT means there is no socket file, ECONNREFUSED that the file is there but nobody
            // listens on it; both suggest a service that is not running, hence the added question.
            throw CtlError("cannot reach the service at " + path + ": " + platform::ErrorText(error) +
                               (error == ENOENT || error == ECONNREFUSED ? " (is it running?)" : ""),
                           1);
        }
    }
    ~Connection() {
        if (Fd >= 0) ::close(Fd);
    }

    void Send(const Json& request) {
        std::string line = ToLine(request);
        std::size_t done = 0;
        while (done < line.size()) {
            // send may take part of the line, so done moves on by what was taken. MSG_NOSIGNAL
            // turns a peer that has gone into an error return; without it SIGPIPE would end ctl
            // before Closed could explain.
            ssize_t n = ::send(Fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) Closed();
            done += static_cast<std::size_t>(n);
        }
    }

    /// The next line, parsed; timeoutMs < 0 waits for ever. Raises CtlError.
    Json Receive(int timeoutMs) {
        for (;;) {
            // The buffer is searched before any wait: one recv may bring several lines, and
            // waiting first would hold back an event that is already here, perhaps for ever when
            // there is no timeout.
            std::size_t end = In.find('\n');
            if (end != std::string::npos) {
                std::string line = In.substr(0, end);
                In.erase(0, end + 1);
                try {
                    return ParseAnswer(line, MaxAnswerBytes);
                } catch (const RequestError& e) {
                    // Turned into a CtlError so that callers meet one kind of failure, with exit
                    // code 1. The line has left In by then, so the buffer stays in step with the
                    // stream.
                    throw CtlError(std::string("the service's answer cannot be read: ") + e.what(), 1);
                }
            }
            if (In.size() > MaxAnswerBytes) throw CtlError("the service's answer is too long", 1);
            pollfd p{Fd, POLLIN, 0};
            int ready = ::poll(&p, 1, timeoutMs);
            // An interrupted wait begins again with the full timeout.
            if (ready < 0 && errno == EINTR) continue;
            // poll returns 0 only when the time ran out, which a negative timeout rules out, so
            // the seconds in the message come from a real limit: 15000 gives "15 s".
            if (ready == 0) throw CtlError("the service did not answer within " + std::to_string(timeoutMs / 1000) + " s", 1);
            char buffer[65536];
            ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            // 0 is the service's orderly close. A line received in part is then dropped, since
            // without its line end it cannot be known to be complete.
            if (n <= 0) Closed();
            // Set at the first byte: from here on a close is no longer taken for a refusal of this
            // user, whatever MayUse says.
            Heard = true;
            In.append(buffer, static_cast<std::size_t>(n));
        }
    }

    std::string Path;

private:
    [[noreturn]] void Closed() const {
        // Closed before a word (maybe before the request went): the service's check of who may use it, when
        // this user is not one.
        if (!Heard && !MayUse(Path))
            throw CtlError("the service at " + Path + " closed the connection without an answer: it serves root, "
                           "its own user and its group's members only; " + WayIn(Path), 1);
        throw CtlError("the service closed the connection", 1);
    }

    int Fd = -1;
    std::string In;
    bool Heard = false;  // something came from the service
};

// What reaches the terminal from the socket is shown, never obeyed: the service's answers carry the texts as
// they are (the journal's lines, names and options as they came), and this is where they are made visible.
std::string Shown(const std::string& text) { return VisibleUtf8(text); }
// "Port1=5001" lines: every key of the rule's App.ini section, options at their default empty.
void PrintShow(const Json& answer) {
    // An answer without a rule object is read as an empty one, so the keys are still printed, each
    // with nothing after its "=".
    const Json& r = answer.contains("rule") && answer["rule"].is_object() ? answer["rule"] : Json::object();
    const Json options = r.contains("options") && r["options"].is_object() ? r["options"] : Json::object();
    // Gives a value the form it has as KEY=VALUE text: true becomes "1", false "0", an integer its
    // decimal digits. Null, fractions, arrays and objects become empty text.
    auto text = [](const Json& value) {
        if (value.is_string()) return value.get<std::string>();
        if (value.is_boolean()) return std::string(value.get<bool>() ? "1" : "0");
        if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
        return std::string();
    };
    std::string out;
    const std::pair<const char*, const char*> fields[] = {{"Port1", "port1"}, {"Port2", "port2"}, {"Host1", "host1"},
                                                          {"Host2", "host2"}, {"Color", "color"}, {"AsHex", "hex"}};
    for (const auto& [key, field] : fields)
        out += std::string(key) + "=" + Shown(r.contains(field) ? text(r[field]) : std::string()) + "\n";
    // Remembers which option keys this ctl has printed, so that the last loop adds just those the
    // service sent beyond them and none appears twice.
    std::vector<std::string> known;
    for (const std::u16string& key : OptionKeys()) {
        known.push_back(Utf16ToUtf8(key));
        out += known.back() + "=" + Shown(options.contains(known.back()) ? text(options[known.back()]) : "") + "\n";
    }
    // Options of a later service than this ctl.
    for (const auto& [key, value] : options.items())
        if (std::find(known.begin(), known.end(), key) == known.end()) out += Shown(key + "=" + text(value)) + "\n";
    std::fputs(out.c_str(), stdout);
}

// How the service's answer names the rule: "Rule 3" or "Rule 3 (pump)".
std::string RuleText(const Json& answer) {
    const Json rule = answer.value("rule", Json());
    // A rule that is missing or is not an integer reads "Rule ?", so an odd answer still gives a
    // sentence.
    std::string text = "Rule " + (rule.is_number_integer() ? std::to_string(rule.get<std::int64_t>()) : std::string("?"));
    if (answer.contains("name") && answer["name"].is_string()) text += " (" + Shown(answer["name"]) + ")";
    return text;
}

// Prints both the entries of the first journal answer and the later "line" events, which carry the
// same two fields. A missing or non-string field is replaced by an empty string, so the get calls
// below cannot raise.
void PrintJournalLine(const Json& line) {
    // The service's own stamp (the first version of the protocol had it in "time").
    const Json& time = line.contains("timeText") && line["timeText"].is_string() ? line["timeText"] : Json("");
    const Json& text = line.contains("text") && line["text"].is_string() ? line["text"] : Json("");
    std::printf("%s > %s\n", Shown(time.get<std::string>()).c_str(), Shown(text.get<std::string>()).c_str());
}

// "[HOST:]PORT": a bare port listens.
void ParseSocket(const std::string& text, std::string& host, std::int64_t& port) {
    // The last colon divides host and port, so an IPv6 host keeps its own: "[::1]:5001" gives host
    // "[::1]", then "::1" once the brackets are off, and port 5001. "5001" and ":5001" both leave
    // the host empty.
    std::string::size_type colon = text.rfind(':');
    std::string digits = colon == std::string::npos ? text : text.substr(colon + 1);
    host = colon == std::string::npos ? std::string() : text.substr(0, colon);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    char* end = nullptr;
    errno = 0;
    long value = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, 10);
    // digits.empty() has to come before *end: for empty digits strtol was not called and end is
    // still null. errno was cleared above because strtol sets it on overflow but never resets it.
    if (errno != 0 || digits.empty() || *end != '\0' || value < 1 || value > 65535)
        throw CtlError("'" + Shown(text) + "' is not [HOST:]PORT with a port 1..65535", 2);
    port = value;
}

// Both bounds are included. The test for empty text matters when low is 0: strtoll reads "" as 0
// with nothing left over, so an empty word after -n would otherwise pass as the number 0.
std::int64_t ParseNumber(const std::string& text, const char* what, std::int64_t low, std::int64_t high) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || value < low || value > high)
        throw CtlError(std::string(what) + " must be a number " + std::to_string(low) + ".." + std::to_string(high), 2);
    return value;
}

Json SocketJson(const std::string& text) {
    std::string host;
    std::int64_t port = 0;
    ParseSocket(text, host, port);
    return Json{{"host", host}, {"port", port}};
}

// A rule as a command names it: its number, a socket ("HOST:PORT", or ":PORT" for a listening one), or
// its name. A name made of digits alone or ending in ":PORT" reads as a number or a socket.
void SelectRule(Json& request, const std::string& word) {
    // "3" is sent as the number 3, ":5001" as a socket with an empty host, "pump" as a string. All
    // digits always means a number, so "0" is refused by the range and not tried as a name.
    const bool digits = !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
        request["rule"] = ParseNumber(word, "the rule", 1, 1000000);
        return;
    }
    const std::string::size_type colon = word.rfind(':');
    // Something must follow the colon, and digits alone: "pump:" and "pump:a" stay names,
    // "pump:5001" is a socket.
    if (colon != std::string::npos && colon + 1 < word.size() &&
        word.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        request["socket"] = SocketJson(word);
        return;
    }
    request["rule"] = word;
}

// "KEY=VALUE" words into an object of keys and values. With lines, a word may hold several lines of them,
// as ctl show prints them (--expect); otherwise a word is one key and its whole value (set: a line break in a
// value goes to the service, which refuses it).
Json KeyValueObject(const std::vector<std::string>& words, const char* what, bool lines) {
    Json object = Json::object();
    for (const std::string& word : words) {
        std::string::size_type at = 0;
        // Equality lets a word that ends in a line break make one last pass with an empty line,
        // which is skipped. "Port1=5001\nHost1=\n" gives Port1 "5001", Host1 "", then the empty
        // line; after that at is past the size and the loop ends.
        while (at <= word.size()) {
            std::string::size_type end = lines ? word.find('\n', at) : std::string::npos;
            if (end == std::string::npos) end = word.size();
            std::string line = word.substr(at, end - at);
            at = end + 1;
            if (lines && !line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            // The first "=" divides, so a value may hold more of them: "Name=a=b" gives the value
            // "a=b". An empty value is kept, an empty key is refused, and a key given twice keeps
            // its last value. Values stay strings.
            const std::string::size_type eq = line.find('=');
            if (eq == std::string::npos || eq == 0)
                throw CtlError(std::string(what) + " takes KEY=VALUE (App.ini keys, e.g. KeepAlive1=30), not '" +
                                   Shown(line) + "'", 2);
            object[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return object;
}

std::uint32_t ParseColor(std::string text) {
    if (!text.empty() && text[0] == '#') text.erase(0, 1);
    char* end = nullptr;
    // Other lengths are not parsed and leave end null, so the next line must test the size before
    // it looks at *end.
    unsigned long rgb = text.size() == 6 ? std::strtoul(text.c_str(), &end, 16) : 0;
    if (text.size() != 6 || *end != '\0') throw CtlError("--color takes RRGGBB in hexadecimal, e.g. ff0000 for red", 2);
    // The journal keeps colours as 0x00BBGGRR.
    return static_cast<std::uint32_t>(((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF));
}


// Reads the words, builds one request, sends it and prints its answer; with journal -f it then
// stays for the events. The command's arguments are checked before the connection is opened, so a
// mistyped command never reaches the service. Returns 0, or 1 when the service says no.
int Run(const std::vector<std::string>& args) {
    std::string socketPath;
    bool json = false, follow = false, full = false;
    std::vector<std::string> words;
    std::int64_t lines = 20;
    bool hex = false;
    std::uint32_t color = 0;
    std::map<std::string, std::string> options;
    bool fieldDefaults = true;
    std::vector<std::string> expect;
    // Options may stand before, between or after the command's words. One that needs a value but
    // comes last fails its size test and ends up as an unknown option. A word such as "-5" is no
    // option, because a digit follows the dash.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--socket" && i + 1 < args.size()) socketPath = args[++i];
        else if (a == "--json") json = true;
        else if (a == "-f" || a == "--follow") follow = true;
        else if (a == "-l" || a == "--full") full = true;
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
        else if (a == "--name" && i + 1 < args.size()) options["Name"] = args[++i];
        else if (a == "--expect" && i + 1 < args.size()) expect.push_back(args[++i]);
        else if (a.size() > 1 && a[0] == '-' && !(a.size() > 1 && std::isdigit(static_cast<unsigned char>(a[1]))))
            throw CtlError("unknown option '" + a + "'", 2);
        else words.push_back(a);
    }
    if (words.empty())
        throw CtlError("ctl needs a command: status, show, add, set, enable, disable, delete, clear, journal or reload", 2);
    const std::string command = words[0];
    // The id can be fixed at 1, as a connection carries a single request.
    Json request{{"v", ProtocolVersion}, {"id", 1}, {"request", command}};
    const bool takesExpect = command == "set" || command == "enable" || command == "disable" || command == "delete";
    if (!expect.empty() && !takesExpect) throw CtlError("--expect goes with set, enable, disable and delete", 2);
    if (command == "status" || command == "reload") {
        if (words.size() != 1) throw CtlError(command + " takes no arguments", 2);
    } else if (command == "add") {
        if (words.size() != 3) throw CtlError("add takes two sockets: [HOST1:]PORT1 [HOST2:]PORT2", 2);
        RuleFields rule;
        std::int64_t p1 = 0, p2 = 0;
        ParseSocket(words[1], rule.Host1, p1);
        ParseSocket(words[2], rule.Host2, p2);
        // The casts lose nothing: ParseSocket has already held both ports to 1..65535.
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
                // emplace leaves a key that is there already, so --option wins over the default,
                // even with an empty value as in "--option KEY=". This is why the operator's
                // options are copied into the rule first.
                if (!value.IsEmpty()) rule.Options.emplace(Utf16ToUtf8(key), value.ToUtf8());
            }
        }
        request["rule"] = RuleFieldsToJson(rule);
    } else if (command == "show" || command == "enable" || command == "disable") {
        if (words.size() != 2) throw CtlError(command + " takes one rule: its number, its name or a socket", 2);
        SelectRule(request, words[1]);
    } else if (command == "set") {
        if (words.size() < 3) throw CtlError("set takes a rule and KEY=VALUE..., e.g. set 3 KeepAlive1=30", 2);
        SelectRule(request, words[1]);
        request["set"] = KeyValueObject(std::vector<std::string>(words.begin() + 2, words.end()), "set", false);
    } else if (command == "delete") {
        if (words.size() == 3) {
            // Both sockets, as add takes them: the rule with exactly these.
            request["socket"] = Json::array({SocketJson(words[1]), SocketJson(words[2])});
        } else if (words.size() == 2) {
            SelectRule(request, words[1]);
        } else {
            throw CtlError("delete takes a rule (its number, its name or a socket) or its two sockets", 2);
        }
    } else if (command == "clear") {
        if (words.size() > 2) throw CtlError("clear takes at most one rule", 2);
        // Without a word the request names no rule at all.
        if (words.size() == 2) SelectRule(request, words[1]);
    } else if (command == "journal") {
        if (words.size() != 1) throw CtlError("journal takes no arguments but -n LINES and -f", 2);
        request["lines"] = lines;
        request["follow"] = follow;
    } else {
        throw CtlError("unknown command '" + Shown(command) + "'", 2);
    }
    if (!expect.empty()) request["expect"] = KeyValueObject(expect, "--expect", true);

    Connection connection(socketPath.empty() ? ClientSocketPath() : socketPath);
    connection.Send(request);
    Json answer = connection.Receive(AnswerTimeoutMs);
    // Printed before "ok" is looked at, so a script using --json gets the error answer on stdout
    // too, together with exit code 1.
    if (json) std::printf("%s", ToLine(answer).c_str());
    // An answer without "ok" counts as a failure.
    if (!answer.value("ok", false)) {
        if (!json)
            std::fprintf(stderr, "pairlane: %s: %s\n", Shown(answer.value("error", "error")).c_str(),
                         Shown(answer.value("message", "")).c_str());
        return 1;
    }
    if (!json) {
        const bool unchanged = answer.value("unchanged", false), restarted = answer.value("restarted", false);
        // For show, "rule" holds the whole rule as an object and not its number, so there is no
        // short name to build.
        const std::string rule = command == "show" ? std::string() : RuleText(answer);
        if (command == "status") std::fputs(StatusTable(answer, LookFor(STDOUT_FILENO, full)).c_str(), stdout);
        else if (command == "show") PrintShow(answer);
        else if (command == "add" || command == "set") {
            // The order decides: "unchanged" comes first, then an add that replaced nothing is
            // "added", then a restart is told. What is left, a set or a replacing add without a
            // restart, keeps this first text.
            const char* what = "changed; its connections stay";
            if (unchanged) what = "unchanged";
            else if (command == "add" && !answer.value("replaced", false)) what = "added";
            else if (restarted) what = command == "add" ? "replaced" : "changed; its pair starts anew";
            std::printf("%s %s.\n", rule.c_str(), what);
        } else if (command == "enable" || command == "disable")
            std::printf("%s %s.\n", rule.c_str(),
                        unchanged ? (command == "enable" ? "unchanged (enabled already)" : "unchanged (disabled already)")
                                  : (command == "enable" ? "enabled" : "disabled"));
        else if (command == "delete") std::printf("%s deleted.\n", rule.c_str());
        else if (command == "clear")
            std::printf("Counters cleared (%lld rules).\n", static_cast<long long>(answer.value("cleared", 0)));
        else if (command == "reload")
        {
            const long long changed = answer.value("changed", 0);
            // The part about changes in place appears only when there are some: "3 kept, 1 changed
            // in place, 0 started, 0 stopped", but "3 kept, 0 started, 0 stopped".
            std::printf("Reloaded: %lld kept, %s%lld started, %lld stopped.\n", static_cast<long long>(answer.value("kept", 0)),
                        changed > 0 ? (std::to_string(changed) + " changed in place, ").c_str() : "",
                        static_cast<long long>(answer.value("started", 0)), static_cast<long long>(answer.value("stopped", 0)));
        }
        else if (command == "journal" && answer.contains("lines") && answer["lines"].is_array()) {
            for (const Json& line : answer["lines"])
                if (line.is_object()) PrintJournalLine(line);
            if (answer.value("skipped", std::int64_t{0}) > 0)
                std::printf("... %lld lines skipped (this reader was too slow)\n",
                            static_cast<long long>(answer.value("skipped", std::int64_t{0})));
        }
    }
    // Into a pipe or file stdout is buffered in blocks; without the flush the first lines would
    // stay unseen while the loop below waits for events.
    std::fflush(stdout);
    if (command != "journal" || !follow) return 0;
    // Left only by an exception or a signal: when the service closes, Receive raises and RunCtl
    // ends with 1. Without --json, events other than "line" and "skipped" print nothing.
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

// Turns what Run raises into one line on stderr and an exit code. CtlError is caught first since
// it is a std::exception too, and the general handler would lose its Status.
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
