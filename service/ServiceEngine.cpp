// The control requests over the rule registry and the settings file.
#include "ServiceEngine.h"

#include "JournalSink.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "Alarms.h"
#include "Exception.h"
#include "Clock.h"
#include "ErrorTexts.h"
#include "Formats.h"
#include "Proxysrvunit.h"
#include "Richlogclass.h"
#include "RuleEditor.h"
#include "RuleIni.h"
#include "Rules.h"
#include "Settings.h"

namespace control {

namespace {

constexpr TColor ControlColor = 0x808000;  // teal: the control socket's own journal lines
constexpr TColor SettingsColor = 0x800000;  // navy: the service's own lines, a reload's among them

// A change the settings refuse, as the protocol's error.
RequestError Refusal(const RefusedChange& e) { return RequestError(e.Code, e.Reason); }

// Raises the protocol's error when no change may be made now (App.ini changed on disk, or not read whole).
void BeforeChange() {
    try {
        CheckSettingsWritable();
    } catch (const RefusedChange& e) {
        throw Refusal(e);
    }
}

// The options that differ from their defaults, by their App.ini keys.
Json OptionsJson(const RuleOptions& options) {
    Json j = Json::object();
    for (const std::u16string& key : OptionKeys()) {
        const MString value = OptionValueText(options, key);
        if (!value.IsEmpty()) j[Utf16ToUtf8(key)] = value.ToUtf8();
    }
    return j;
}

// alarmSince: when the socket's alarm began (seconds since 1970), 0 without one.
Json SideJson(const SideStatus& side, std::int64_t alarmSince) {
    Json j{{"state", SideStateName(side.State)}};
    if (alarmSince != 0) j["alarm"] = alarmSince;
    if (!side.Target.IsEmpty()) j["target"] = side.Target.ToUtf8();
    if (!side.Peer.IsEmpty()) j["peer"] = side.Peer.ToUtf8();
    if (!side.LastError.IsEmpty()) j["lastError"] = side.LastError.ToUtf8();
    if (side.NextAttempt != 0) j["nextAttempt"] = side.NextAttempt;
    j["connections"] = side.Connections;
    j["failures"] = side.Failures;
    j["refused"] = side.Refused;
    if (side.Heard != 0) j["heard"] = side.Heard;
    if (side.Sent != 0) j["sent"] = side.Sent;
    return j;
}

// A rule number of the protocol (1-based, as the grid counts rows) to the registry's index.
std::int32_t RuleIndex(const Json& body) {
    auto it = body.find("rule");
    if (it == body.end() || !it->is_number_integer())
        throw RequestError("bad-request", "\"rule\" must be the number of a rule (1 is the first)");
    std::int64_t number = it->get<std::int64_t>();
    if (number < 1 || number > Rules.Count())
        throw RequestError("no-such-rule", "there is no rule " + std::to_string(number) + "; there are " +
                                               std::to_string(Rules.Count()));
    return static_cast<std::int32_t>(number - 1);
}

Json Saved(Json answer) {
    try {
        SaveSettings();
    } catch (const RefusedChange& e) {
        return ErrorAnswer(answer.value("id", Json()), e.Code, e.Reason);
    } catch (const Exception& e) {
        // The change is in force; only the file is behind, as the window's error box would say.
        return ErrorAnswer(answer.value("id", Json()), "save-failed", e.what());
    }
    return answer;
}

void AppendField(std::string& out, const char* key, std::string_view text) {
    out += '"';
    out += key;
    out += "\":";
    AppendJsonString(out, text);
    out += ',';
}

void AppendField(std::string& out, const char* key, std::int64_t value) {
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(value);
    out += ',';
}

void AppendSide(std::string& out, const SideStatus& side, std::int64_t alarmSince) {
    out += '{';
    if (alarmSince != 0) AppendField(out, "alarm", alarmSince);
    AppendField(out, "connections", side.Connections);
    AppendField(out, "failures", side.Failures);
    if (side.Heard != 0) AppendField(out, "heard", side.Heard);
    if (!side.LastError.IsEmpty()) AppendField(out, "lastError", side.LastError.ToUtf8());
    if (side.NextAttempt != 0) AppendField(out, "nextAttempt", side.NextAttempt);
    if (!side.Peer.IsEmpty()) AppendField(out, "peer", side.Peer.ToUtf8());
    AppendField(out, "refused", side.Refused);
    if (side.Sent != 0) AppendField(out, "sent", side.Sent);
    AppendField(out, "state", SideStateName(side.State));
    if (!side.Target.IsEmpty()) AppendField(out, "target", side.Target.ToUtf8());
    out.back() = '}';
}

}  // namespace

ReloadResult ReloadSettings() {
    const MString path = SettingsFolder + u"App.ini";
    StoredSettings stored;
    std::string reason;
    MString text;
    try {
        stored = ReadSettingsFile(path);
        if (!stored.File->Stamp().Exists) {
            reason = "there is no file " + path.ToUtf8();
            text = u"нет файла " + path;
        } else if (!stored.Fault.Empty()) {
            reason = stored.Fault.Reason;
            text = stored.Fault.Text;
        }
    } catch (const Exception& e) {
        reason = e.what();
        text = MString::FromUtf8(RussianErrorText(e.what()));
    }
    if (!reason.empty()) {
        // Rules of a file read in part would stop every rule after the place it breaks off.
        ReLog.AddLine(clRed, u"Настройки не перечитаны: " + text + u"; ничего не изменилось");
        throw Exception(reason + "; nothing changed");
    }

    std::vector<std::unique_ptr<RuleData>> old;
    Rules.Exchange(old);
    std::vector<std::unique_ptr<RuleData>> next;
    next.reserve(stored.Records.size());
    ReloadResult result;
    for (const RuleRecord& record : stored.Records) {
        auto same = std::find_if(old.begin(), old.end(), [&](const std::unique_ptr<RuleData>& r) {
            return r && r->Record() == record;
        });
        if (same != old.end()) {
            next.push_back(std::move(*same));
            ++result.Kept;
            continue;
        }
        auto rule = std::make_unique<RuleData>();
        rule->Assign(record);
        next.push_back(std::move(rule));
        ++result.Started;
    }
    Rules.Exchange(next);
    AdoptSettingsFile(std::move(stored.File));
    for (std::int32_t i = 0; i < Rules.Count(); ++i)
        if (const RuleData* rule = Rules.At(i)) JournalStoredRule(*rule, i);
    SetAlarmCommand(ReadAlarmCommand(*SettingsFile));
    // The rules left over are stopped now, before the next pass binds their ports for the new ones: all
    // are told first, then each is waited for.
    for (auto& rule : old)
        if (rule) rule->BeginRelease();
    for (auto& rule : old)
        if (rule) {
            ++result.Stopped;
            rule.reset();
        }
    ReLog.AddLine(SettingsColor, u"Настройки перечитаны: без изменений " + IntToStr(result.Kept) + u", запускается " +
                                     IntToStr(result.Started) + u", остановлено " + IntToStr(result.Stopped));
    return result;
}

std::string ServiceEngine::HandleLine(const Request& request) {
    if (request.Name == "status") return StatusLine(request);
    return ToLine(Handle(request));
}

std::string ServiceEngine::StatusLine(const Request& request) {
    // The same answer as Status builds, in the same order of keys, without a document in between.
    std::string out = "{";
    if (!request.Id.is_null()) out += "\"id\":" + request.Id.dump(-1, ' ', false, Json::error_handler_t::replace) + ",";
    AppendField(out, "now", static_cast<std::int64_t>(time32()));
    out += "\"ok\":true,\"rules\":[";
    const std::int32_t count = Rules.Count();
    out.reserve(out.size() + static_cast<std::size_t>(count) * 420);
    for (std::int32_t i = 0; i < count; ++i) {
        const RuleData* rule = Rules.At(i);
        if (!rule) continue;
        const TDateTime last = rule->LastActivity.load();
        out += '{';
        // The number as the library writes a double, so both forms of the answer agree.
        out += "\"activity\":" + Json(last).dump() + ",";
        AppendField(out, "color", rule->Color);
        out += rule->AsHex ? "\"hex\":true," : "\"hex\":false,";
        AppendField(out, "host1", rule->Host1.ToUtf8());
        AppendField(out, "host2", rule->Host2.ToUtf8());
        AppendField(out, "lastActivity", last == 0 ? std::string() : DateTimeToStr(last).ToUtf8());
        if (!rule->Options.IsDefault())
            out += "\"options\":" + OptionsJson(rule->Options).dump(-1, ' ', false, Json::error_handler_t::replace) + ",";
        AppendField(out, "port1", rule->Port1);
        AppendField(out, "port2", rule->Port2);
        AppendField(out, "rule", i + 1);
        AppendField(out, "ruleId", static_cast<std::int64_t>(rule->Id));
        out += rule->Proxy ? "\"running\":true," : "\"running\":false,";
        AppendField(out, "rx1", rule->RxBytes1.load(std::memory_order_relaxed));
        AppendField(out, "rx2", rule->RxBytes2.load(std::memory_order_relaxed));
        out += "\"sides\":[";
        AppendSide(out, rule->Side(0), rule->AlarmSince[0]);
        out += ',';
        AppendSide(out, rule->Side(1), rule->AlarmSince[1]);
        out += "]},";
    }
    if (out.back() == ',') out.pop_back();
    out += "],\"v\":" + std::to_string(ProtocolVersion) + "}\n";
    return out;
}

Json ServiceEngine::Handle(const Request& request) {
    if (request.Name == "status") return Status(request);
    if (request.Name == "add") return Add(request);
    if (request.Name == "delete") return Delete(request);
    if (request.Name == "clear") return Clear(request);
    if (request.Name == "reload") return Reload(request);
    if (request.Name == "hello") {
        Json answer = OkAnswer(request.Id);
        answer["service"] = "pairlane";
        answer["version"] = Version;
        answer["protocol"] = ProtocolVersion;
        answer["pid"] = static_cast<std::int64_t>(::getpid());
        answer["started"] = Started;
        answer["runner"] = Runner;
        answer["settings"] = (SettingsFolder + u"App.ini").ToUtf8();
        return answer;
    }
    throw RequestError("unknown-request", "no request is called \"" + request.Name.substr(0, 64) + "\"");
}

void ServiceEngine::Journal(const std::string& text) { ReLog.AddLine(ControlColor, MString::FromUtf8(text)); }

RuleRef ServiceEngine::DescribeRule(std::uint32_t id) { return DescribeRuleNow(id); }

Json ServiceEngine::Status(const Request& request) {
    Json answer = OkAnswer(request.Id);
    answer["now"] = static_cast<std::int64_t>(time32());
    Json rules = Json::array();
    for (std::int32_t i = 0; i < Rules.Count(); ++i) {
        const RuleData* rule = Rules.At(i);
        if (!rule) continue;
        const TDateTime last = rule->LastActivity.load();
        Json r{{"rule", i + 1},
               {"ruleId", rule->Id},
               {"port1", rule->Port1},
               {"host1", rule->Host1.ToUtf8()},
               {"port2", rule->Port2},
               {"host2", rule->Host2.ToUtf8()},
               {"color", rule->Color},
               {"hex", rule->AsHex},
               {"rx1", rule->RxBytes1.load(std::memory_order_relaxed)},
               {"rx2", rule->RxBytes2.load(std::memory_order_relaxed)},
               {"lastActivity", last == 0 ? std::string() : DateTimeToStr(last).ToUtf8()},
               {"activity", last},
               {"running", rule->Proxy != nullptr}};
        r["sides"] = Json::array({SideJson(rule->Side(0), rule->AlarmSince[0]), SideJson(rule->Side(1), rule->AlarmSince[1])});
        if (!rule->Options.IsDefault()) r["options"] = OptionsJson(rule->Options);
        rules.push_back(std::move(r));
    }
    answer["rules"] = std::move(rules);
    return answer;
}

Json ServiceEngine::Add(const Request& request) {
    auto it = request.Body.find("rule");
    if (it == request.Body.end()) throw RequestError("bad-rule", "\"rule\" is missing");
    RuleFields fields = ParseRuleFields(*it);
    EditorRule editor;
    editor.Port1 = fields.Port1;
    editor.Port2 = fields.Port2;
    editor.Host1 = Trim(MString::FromUtf8(fields.Host1));
    editor.Host2 = Trim(MString::FromUtf8(fields.Host2));
    editor.Color = fields.Color;
    editor.AsHex = fields.Hex;
    for (const auto& [key, value] : fields.Options) {
        std::string error;
        if (!SetOptionFromText(editor.Options, Utf8ToUtf16(key), value, error))
            throw RequestError("bad-rule", "option " + key + ": " + error);
    }
    BeforeChange();
    const bool replaced = FindSharingRule(editor) >= 0;
    std::int32_t index = 0;
    try {
        index = ApplyEditorRule(editor);
    } catch (const RefusedChange& e) {
        throw Refusal(e);
    }
    Json answer = OkAnswer(request.Id);
    answer["rule"] = index + 1;
    answer["replaced"] = replaced;
    return Saved(std::move(answer));
}

Json ServiceEngine::Delete(const Request& request) {
    const std::int32_t index = RuleIndex(request.Body);
    // A client whose view of the rules may be behind names the rule it means; another rule in its place
    // is not deleted.
    if (auto expect = request.Body.find("expect"); expect != request.Body.end()) {
        const RuleFields fields = ParseRuleFields(*expect);
        const RuleData* rule = Rules.At(index);
        if (!rule || rule->Port1 != fields.Port1 || rule->Port2 != fields.Port2 ||
            rule->Host1.ToUtf8() != fields.Host1 || rule->Host2.ToUtf8() != fields.Host2)
            throw RequestError("rule-changed", "rule " + std::to_string(index + 1) +
                                                   " is no longer the one meant; nothing was deleted");
    }
    BeforeChange();
    Rules.RemoveAt(index);
    return Saved(OkAnswer(request.Id));
}

Json ServiceEngine::Clear(const Request& request) {
    std::int32_t first = 0, last = Rules.Count() - 1;
    if (request.Body.contains("rule")) first = last = RuleIndex(request.Body);
    for (std::int32_t i = first; i <= last; ++i)
        if (RuleData* rule = Rules.At(i)) {
            rule->RxBytes1.store(0, std::memory_order_relaxed);
            rule->RxBytes2.store(0, std::memory_order_relaxed);
        }
    Json answer = OkAnswer(request.Id);
    answer["cleared"] = std::max(0, last - first + 1);
    return answer;
}

Json ServiceEngine::Reload(const Request& request) {
    ReloadResult result;
    try {
        result = ReloadSettings();
    } catch (const Exception& e) {
        return ErrorAnswer(request.Id, "reload-failed", e.what());
    }
    Json answer = OkAnswer(request.Id);
    answer["kept"] = result.Kept;
    answer["started"] = result.Started;
    answer["stopped"] = result.Stopped;
    return answer;
}

}  // namespace control
