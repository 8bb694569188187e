// One rule's fields in the control protocol, written straight into text.
#include "RuleJson.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Clock.h"
#include "Formats.h"
#include "Proxysrvunit.h"
#include "RuleIni.h"

namespace control {

namespace {

void Key(std::string& out, const char* key) {
    out += '"';
    out += key;
    out += "\":";
}

void Field(std::string& out, const char* key, std::string_view text) {
    Key(out, key);
    AppendJsonString(out, text);
    out += ',';
}

void Field(std::string& out, const char* key, const MString& text) {
    const std::string utf8 = text.ToUtf8();
    Field(out, key, std::string_view(utf8));
}

void Field(std::string& out, const char* key, std::int64_t value) {
    Key(out, key);
    out += std::to_string(value);
    out += ',';
}

void Field(std::string& out, const char* key, std::uint64_t value) {
    Key(out, key);
    out += std::to_string(value);
    out += ',';
}

void Field(std::string& out, const char* key, bool value) {
    Key(out, key);
    out += value ? "true," : "false,";
}

void AppendOptions(std::string& out, const RuleOptions& options) {
    Key(out, "options");
    out += '{';
    if (!options.IsDefault())
        ForEachOptionText(options, [&out](std::u16string_view key, const MString& value) {
            out += '"';
            for (const char16_t c : key) out += static_cast<char>(c);  // the keys are ASCII
            out += "\":";
            AppendJsonString(out, value.ToUtf8());
            out += ',';
        });
    if (out.back() == ',') out.back() = '}';
    else out += '}';
    out += ',';
}

// Every field is always there (empty or 0 when it does not apply), so a reader needs no case for absence.
// alarmSince: when the socket's alarm began (seconds since 1970), 0 without one.
void AppendSide(std::string& out, const SideStatus& side, std::int64_t alarmSince) {
    out += '{';
    Field(out, "state", std::string_view(SideStateName(side.State)));
    Field(out, "alarm", alarmSince);
    Field(out, "target", side.Target);
    Field(out, "peer", side.Peer);
    Field(out, "lastError", side.LastError);
    Field(out, "nextAttempt", std::int64_t{side.NextAttempt});
    Field(out, "connections", std::int64_t{side.Connections});
    Field(out, "failures", std::int64_t{side.Failures});
    Field(out, "refused", std::int64_t{side.Refused});
    Field(out, "heard", side.Heard);
    Field(out, "sent", side.Sent);
    out.back() = '}';
}

}  // namespace

std::int64_t EpochSeconds(TDateTime value) {
    if (value == 0) return 0;
    const double seconds = std::floor(DateTimeToUnix(value) + 1e-6);  // a stamp's own second, not the one before
    if (!(seconds > 0 && seconds < 1e15)) return 0;
    return static_cast<std::int64_t>(seconds);
}

void AppendRuleJson(std::string& out, const RuleData& rule, std::int32_t number, int version) {
    const TDateTime last = rule.LastActivity.load();
    out += '{';
    Field(out, "rule", std::int64_t{number});
    Field(out, "ruleId", std::int64_t{rule.Id});
    Field(out, "name", rule.Options.Name);
    Field(out, "disabled", rule.Options.Disabled);
    Field(out, "port1", std::int64_t{rule.Port1});
    Field(out, "host1", rule.Host1);
    Field(out, "port2", std::int64_t{rule.Port2});
    Field(out, "host2", rule.Host2);
    Field(out, "color", std::int64_t{rule.Color});
    Field(out, "hex", rule.AsHex);
    Field(out, "running", rule.Proxy != nullptr);
    Field(out, "rx1", std::int64_t{rule.RxBytes1.load(std::memory_order_relaxed)});
    Field(out, "rx2", std::int64_t{rule.RxBytes2.load(std::memory_order_relaxed)});
    Field(out, "rxTotal1", std::uint64_t{rule.RxTotal1.load(std::memory_order_relaxed)});
    Field(out, "rxTotal2", std::uint64_t{rule.RxTotal2.load(std::memory_order_relaxed)});
    const std::string lastText = last == 0 ? std::string() : DateTimeToStr(last).ToUtf8();
    if (version >= 2) {
        Field(out, "lastActivity", EpochSeconds(last));
        Field(out, "lastActivityText", std::string_view(lastText));
    } else {
        Field(out, "lastActivity", std::string_view(lastText));
        // The number as the library writes a double, as the first version's answers had it.
        Key(out, "activity");
        out += Json(last).dump();
        out += ',';
    }
    const SideStatus sides[2] = {rule.Side(0), rule.Side(1)};
    // The rule's last data either way: the later of the times its sockets last sent.
    Field(out, "lastData", std::max(sides[0].Sent, sides[1].Sent));
    AppendOptions(out, rule.Options);
    Key(out, "sides");
    out += '[';
    AppendSide(out, sides[0], rule.AlarmSince[0]);
    out += ',';
    AppendSide(out, sides[1], rule.AlarmSince[1]);
    out += "]}";
}

}  // namespace control
