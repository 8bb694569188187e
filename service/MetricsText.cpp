// The metrics exposition: one family after the other, every rule's series within each.
#include "MetricsText.h"

#include <algorithm>
#include <vector>

#include "Proxysrvunit.h"
#include "RuleData.h"
#include "RuleJson.h"
#include "Rules.h"
#include "StatusText.h"

namespace control {

namespace {

// One socket's values, copied out of its rule in a single pass over Rules, because the output
// needs them again in family after family.
struct SocketFigures {
    std::string Labels;  // rule="1",name="...",socket="1"
    // 0 means no alarm; both the alarm gauge and the alarm's start time are written from this one
    // value.
    std::int64_t AlarmSince = 0;
    std::string Kind;    // listening, connecting
    std::string Address;
    SideStatus Side;
    std::uint64_t Received = 0;
};

// One rule's copied values; Sockets[0] is written as socket="1" and Sockets[1] as socket="2".
struct RuleFigures {
    std::string Labels;  // rule="1",name="..."
    bool Running = false;
    std::int64_t LastData = 0;
    SocketFigures Sockets[2];
};

// Starts a metric: its samples must follow directly, before the next call, since the text format
// keeps a family's lines together. The help text goes out unescaped, so it must hold no line break
// or backslash.
void Family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Takes labels without braces and already escaped, as Label builds them; empty labels leave the
// braces out, as in "pairlane_rules 3". The value is unsigned, so a negative number cast for it
// would appear as a huge one.
void Sample(std::string& out, const char* name, const std::string& labels, std::uint64_t value) {
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// Decides on the comma from what out already holds: starting empty, rule and then name give
// rule="1",name="a". Only the value is escaped, so the name must be a valid label name as it
// stands.
void Label(std::string& out, const char* name, std::string_view value) {
    if (!out.empty() && out.back() != '{') out += ',';
    out += name;
    out += "=\"";
    AppendLabelValue(out, value);
    out += '"';
}

}  // namespace

// Goes through the value once, so the backslashes it adds are not escaped again: a"b becomes a\"b.
// Other bytes pass unchanged, and multi-byte UTF-8 stays whole because none of its bytes equals
// one of the three ASCII characters.
void AppendLabelValue(std::string& out, std::string_view value) {
    for (const char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

// Works in two steps: copy the figures of every rule, then write them family by family. now must
// be in seconds since 1970, like the Heard times it is compared with.
std::string MetricsText(const ProcessFigures& process, std::int64_t now) {
    std::vector<RuleFigures> rules;
    const std::int32_t count = Rules.Count();
    // A negative count turned into size_t would be enormous and make reserve throw.
    rules.reserve(static_cast<std::size_t>(std::max(count, 0)));
    std::uint64_t running = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const RuleData* rule = Rules.At(i);
        // A skipped place is missing from pairlane_rules too, which counts the copies, but the
        // rules after it keep their own numbers.
        if (!rule) continue;
        RuleFigures f;
        Label(f.Labels, "rule", std::to_string(i + 1));
        Label(f.Labels, "name", rule->Options.Name.ToUtf8());
        f.Running = rule->Proxy != nullptr;
        running += f.Running ? 1 : 0;
        for (int s = 0; s < 2; ++s) {
            SocketFigures& socket = f.Sockets[s];
            // Copied once rule and name are in, so that socket follows them and the rule's own
            // labels stay without it.
            socket.Labels = f.Labels;
            Label(socket.Labels, "socket", s == 0 ? "1" : "2");
            const MString& host = s == 0 ? rule->Host1 : rule->Host2;
            // The host alone decides the kind: a socket without one listens.
            socket.Kind = host.IsEmpty() ? "listening" : "connecting";
            socket.Address = SocketText(host.ToUtf8(), s == 0 ? rule->Port1 : rule->Port2);
            socket.Side = rule->Side(s);
            socket.AlarmSince = rule->AlarmSince[s];
            // The later of the two sides' Sent times; starting from 0, it cannot go negative
            // before its unsigned cast.
            f.LastData = std::max(f.LastData, socket.Side.Sent);
            // Relaxed is enough for a lone number that orders no other data; the two totals may
            // therefore stem from slightly different moments.
            socket.Received = (s == 0 ? rule->RxTotal1 : rule->RxTotal2).load(std::memory_order_relaxed);
        }
        rules.push_back(std::move(f));
    }

    std::string out;
    // Only an estimate to spare reallocations, 5224 bytes for three rules; longer text still fits,
    // as the string grows.
    out.reserve(1024 + rules.size() * 1400);
    Family(out, "pairlane_rules", "gauge", "Rules in the settings.");
    Sample(out, "pairlane_rules", {}, rules.size());
    Family(out, "pairlane_pairs_running", "gauge", "Rules whose pair runs.");
    Sample(out, "pairlane_pairs_running", {}, running);
    Family(out, "pairlane_journal_lines_left_out_total", "counter",
           "Journal lines left out: by the journal's own bounds (stage journal: nobody got them) or on standard "
           "output only (stage stdout: its reader was too slow).");
    Sample(out, "pairlane_journal_lines_left_out_total", "stage=\"journal\"", process.JournalLeftOut);
    Sample(out, "pairlane_journal_lines_left_out_total", "stage=\"stdout\"", process.StdoutLeftOut);

    Family(out, "pairlane_rule_running", "gauge", "1 while the rule's pair runs.");
    // Without rules the loop writes nothing and the family keeps just its HELP and TYPE lines.
    for (const RuleFigures& r : rules) Sample(out, "pairlane_rule_running", r.Labels, r.Running ? 1 : 0);
    Family(out, "pairlane_rule_last_data_timestamp_seconds", "gauge",
           "When the rule last relayed a chunk, either way, in seconds since 1970; 0: not since it was loaded.");
    for (const RuleFigures& r : rules)
        Sample(out, "pairlane_rule_last_data_timestamp_seconds", r.Labels, static_cast<std::uint64_t>(r.LastData));

    Family(out, "pairlane_socket_info", "gauge", "What each socket of a rule is: its kind and address.");
    for (const RuleFigures& r : rules)
        for (const SocketFigures& s : r.Sockets) {
            // Extended in a copy, so that kind and address stay out of the other families, whose
            // series keep the same labels when an address changes.
            std::string labels = s.Labels;
            Label(labels, "kind", s.Kind);
            Label(labels, "address", s.Address);
            Sample(out, "pairlane_socket_info", labels, 1);
        }
    Family(out, "pairlane_socket_received_bytes_total", "counter",
           "Bytes received on the socket and sent on the rule's other one, since the rule was loaded (64 bits; "
           "clearing the counters leaves them).");
    for (const RuleFigures& r : rules)
        for (const SocketFigures& s : r.Sockets) Sample(out, "pairlane_socket_received_bytes_total", s.Labels, s.Received);
    Family(out, "pairlane_socket_connections_total", "counter", "Connections made on the socket since the rule was loaded.");
    for (const RuleFigures& r : rules)
        for (const SocketFigures& s : r.Sockets)
            Sample(out, "pairlane_socket_connections_total", s.Labels, s.Side.Connections);
    Family(out, "pairlane_socket_failures_total", "counter",
           "Failed starts and connect attempts of the socket since the rule was loaded.");
    for (const RuleFigures& r : rules)
        for (const SocketFigures& s : r.Sockets) Sample(out, "pairlane_socket_failures_total", s.Labels, s.Side.Failures);
    Family(out, "pairlane_socket_refusals_total", "counter",
           "Clients of a listening socket turned away because it already held one, since the rule was loaded.");
    for (const RuleFigures& r : rules)
        for (const SocketFigures& s : r.Sockets) Sample(out, "pairlane_socket_refusals_total", s.Labels, s.Side.Refused);
    Family(out, "pairlane_socket_heard_timestamp_seconds", "gauge",
           "When bytes last arrived from the socket's far end, in seconds since 1970; 0: never.");
    for (const RuleFigures& r : rules)
        for (const SocketFigures& s : r.Sockets)
            Sample(out, "pairlane_socket_heard_timestamp_seconds", s.Labels, static_cast<std::uint64_t>(s.Side.Heard));
    Family(out, "pairlane_socket_heard_age_seconds", "gauge",
           "Seconds since bytes last arrived from the socket's far end; only for a socket heard since the rule "
           "was loaded.");
    // A socket never heard is skipped, as its age would count from 1970. If the clock was set
    // back, the age is held at 0: now 100 and Heard 103 would otherwise give -3, a huge number
    // once unsigned.
    for (const RuleFigures& r : rules)
        for (const SocketFigures& s : r.Sockets)
            if (s.Side.Heard != 0)
                Sample(out, "pairlane_socket_heard_age_seconds", s.Labels,
                       static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - s.Side.Heard)));
    Family(out, "pairlane_socket_alarm", "gauge",
           "1 while the socket is in alarm: its alarm time passed without data from its far end.");
    for (const RuleFigures& r : rules)
        for (const SocketFigures& s : r.Sockets) Sample(out, "pairlane_socket_alarm", s.Labels, s.AlarmSince != 0 ? 1 : 0);
    Family(out, "pairlane_socket_alarm_since_timestamp_seconds", "gauge",
           "When the socket's alarm began, in seconds since 1970; 0: no alarm.");
    for (const RuleFigures& r : rules)
        for (const SocketFigures& s : r.Sockets)
            Sample(out, "pairlane_socket_alarm_since_timestamp_seconds", s.Labels, static_cast<std::uint64_t>(s.AlarmSince));
    Family(out, "pairlane_socket_connected", "gauge", "1 while the socket holds a connection.");
    for (const RuleFigures& r : rules)
        for (const SocketFigures& s : r.Sockets)
            Sample(out, "pairlane_socket_connected", s.Labels, s.Side.State == SideState::Connected ? 1 : 0);
    Family(out, "pairlane_socket_state", "gauge",
           "The socket's state as its label (inactive, listening, connected, connecting, waiting, failing); one "
           "series a socket, always 1.");
    for (const RuleFigures& r : rules)
        for (const SocketFigures& s : r.Sockets) {
            // The state is part of the series' identity: after a change the next document has a
            // series with the new label and no longer the old one.
            std::string labels = s.Labels;
            Label(labels, "state", SideStateName(s.Side.State));
            Sample(out, "pairlane_socket_state", labels, 1);
        }
    return out;
}

}  // namespace control
