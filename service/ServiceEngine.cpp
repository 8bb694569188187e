// The control requests over the rule registry and the settings file.
#include "ServiceEngine.h"

#include "JournalSink.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Alarms.h"
#include "Exception.h"
#include "Clock.h"
#include "ErrorTexts.h"
#include "Formats.h"
#include "Proxysrvunit.h"
#include "Richlogclass.h"
#include "RuleCheck.h"
#include "RuleEditor.h"
#include "RuleIni.h"
#include "Rules.h"
#include "RuleJson.h"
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

// How a request names a rule: "rule" as its number (1 is the first, as the grid counts rows) or its name,
// or "socket" as one of its sockets ({"host","port"}, either side) or both ([socket 1, socket 2]). A name
// or socket that several rules have names none of them.
std::int32_t SelectRule(const Json& body) {
    const bool byRule = body.contains("rule"), bySocket = body.contains("socket");
    if (byRule == bySocket)
        throw RequestError("bad-request", "name the rule by \"rule\" (its number or its name) or by \"socket\"");
    std::vector<std::int32_t> found;
    std::string what;
    if (byRule) {
        const Json& r = body["rule"];
        if (r.is_number_integer()) {
            const std::int64_t number = r.get<std::int64_t>();
            if (number < 1 || number > Rules.Count())
                throw RequestError("no-such-rule", "there is no rule " + std::to_string(number) + "; there are " +
                                                       std::to_string(Rules.Count()));
            return static_cast<std::int32_t>(number - 1);
        }
        if (!r.is_string() || r.get_ref<const std::string&>().empty())
            throw RequestError("bad-request", "\"rule\" must be the number of a rule (1 is the first) or its name");
        const MString name = MString::FromUtf8(r.get_ref<const std::string&>());
        for (std::int32_t i = 0; i < Rules.Count(); ++i)
            if (const RuleData* rule = Rules.At(i); rule && rule->Options.Name == name) found.push_back(i);
        what = "named " + Json(r.get_ref<const std::string&>().substr(0, 64)).dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
        const Json& socket = body["socket"];
        auto read = [](const Json& s, MString& host, std::int64_t& port) {
            if (!s.is_object()) return false;
            auto h = s.find("host");
            auto p = s.find("port");
            if (p == s.end() || !p->is_number_integer() || (h != s.end() && !h->is_string())) return false;
            host = Trim(MString::FromUtf8(h == s.end() ? std::string() : h->get<std::string>()));
            port = p->get<std::int64_t>();
            return true;
        };
        auto text = [](const MString& host, std::int64_t port) {
            return host.IsEmpty() ? ":" + std::to_string(port) : host.ToUtf8().substr(0, 255) + ":" + std::to_string(port);
        };
        MString host1, host2;
        std::int64_t port1 = 0, port2 = 0;
        if (socket.is_array() && socket.size() == 2 && read(socket[0], host1, port1) && read(socket[1], host2, port2)) {
            for (std::int32_t i = 0; i < Rules.Count(); ++i)
                if (const RuleData* rule = Rules.At(i); rule && rule->Host1 == host1 && rule->Port1 == port1 &&
                                                         rule->Host2 == host2 && rule->Port2 == port2)
                    found.push_back(i);
            what = "with the sockets " + text(host1, port1) + " and " + text(host2, port2);
        } else if (read(socket, host1, port1)) {
            for (std::int32_t i = 0; i < Rules.Count(); ++i)
                if (const RuleData* rule = Rules.At(i); rule && ((rule->Host1 == host1 && rule->Port1 == port1) ||
                                                                  (rule->Host2 == host1 && rule->Port2 == port1)))
                    found.push_back(i);
            what = "with the socket " + text(host1, port1);
        } else {
            throw RequestError("bad-request", "\"socket\" must be {\"host\":...,\"port\":N} or a pair of them "
                                              "(socket 1, socket 2); an empty host listens");
        }
    }
    if (found.empty()) throw RequestError("no-such-rule", "there is no rule " + what);
    if (found.size() > 1) {
        std::string numbers;
        for (std::size_t k = 0; k < found.size() && k < 10; ++k)
            numbers += (k ? ", " : "") + std::to_string(found[k] + 1);
        if (found.size() > 10) numbers += ", ...";
        throw RequestError("ambiguous-rule", std::to_string(found.size()) + " rules are " + what + " (" + numbers +
                                                 "); name one by its number");
    }
    return found[0];
}

// A rule's keys with their values as a request gives them: an object of App.ini keys in any letter case
// ("port1" is Port1; "hex" stands for AsHex), whose values are texts, whole numbers or true/false, with
// option keys also in an object "options" of their own. Each key comes back as the settings file spells it.
std::vector<std::pair<std::u16string, std::string>> KeyValues(const Json& object, const char* field) {
    if (!object.is_object() || object.empty())
        throw RequestError("bad-request", std::string("\"") + field + "\" must be an object of App.ini keys and values");
    std::vector<std::pair<std::u16string, std::string>> out;
    auto add = [&](const std::string& name, const Json& value) {
        const std::u16string key = name == "hex" ? std::u16string(u"AsHex") : FindRuleKey(Utf8ToUtf16(name));
        if (key.empty())
            throw RequestError("bad-rule", "a rule has no key " +
                                               Json(name.substr(0, 64)).dump(-1, ' ', false, Json::error_handler_t::replace) +
                                               " (its keys are those of its App.ini section, as ctl show lists them)");
        std::string text;
        if (value.is_string()) text = value.get<std::string>();
        else if (value.is_number_integer()) text = std::to_string(value.get<std::int64_t>());
        else if (value.is_boolean()) text = value.get<bool>() ? "1" : "0";
        else if (!value.is_null())
            throw RequestError("bad-rule", Utf16ToUtf8(key) + " must be a text, a whole number or true/false");
        if (text.size() > MaxLineBytes / 4) throw RequestError("bad-rule", Utf16ToUtf8(key) + " is too long");
        out.emplace_back(key, std::move(text));
    };
    for (const auto& [name, value] : object.items()) {
        if (name == "options" && value.is_object())
            for (const auto& [option, text] : value.items()) add(option, text);
        else
            add(name, value);
        if (out.size() > 64) throw RequestError("bad-request", std::string("\"") + field + "\" has too many keys");
    }
    return out;
}

// A client whose view of the rules may be behind names, with "expect", what it takes the rule to be: any
// of its keys (as KeyValues reads them). Rule index is not touched when one of them differs.
void CheckExpected(const Json& body, std::int32_t index, const char* nothing) {
    auto it = body.find("expect");
    if (it == body.end()) return;
    const RuleData* rule = Rules.At(index);
    const RuleRecord now = rule->Record();
    for (const auto& [key, text] : KeyValues(*it, "expect")) {
        RuleRecord expected = now;
        std::string error;
        // Both read the way the file reads them: "0x1389" and "5001" are the same port.
        if (SetRuleField(expected, key, text, error) && RuleFieldText(expected, key) == RuleFieldText(now, key))
            continue;
        throw RequestError("rule-changed", "rule " + std::to_string(index + 1) + " is no longer the one meant (" +
                                               Utf16ToUtf8(key) + " differs); " + nothing);
    }
}

// The rule an answer is about: its number and, when it has one, its name.
void NameRule(Json& answer, const RuleData& rule, std::int32_t index) {
    answer["rule"] = index + 1;
    if (!rule.Options.Name.IsEmpty()) answer["name"] = rule.Options.Name.ToUtf8();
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

// The start of an answer written into text, up to its "ok" (keys in the library's order).
std::string AnswerHead(const Request& request) {
    std::string out = "{";
    if (!request.Id.is_null()) {
        AppendIdField(out, request.Id);
        out += ',';
    }
    return out;
}

// The answer to "status", written a few rules at a time as the client reads it: with thousands of rules it is
// the longest answer, and a client that asks and reads nothing must not make the service hold all of it.
// The rules are the registry's at the time of the request, each written as it stands when its turn comes.
// When the registry changes meanwhile (a rule added or deleted, a reload), the rules still to come are looked
// up again: those still there take their present numbers, those deleted are left out (a rule made since, even
// at a deleted one's address, is not one of them: its Id differs). The stream keeps the rules' addresses and
// Ids only (12 bytes a rule).
class StatusAnswer : public AnswerStream {
public:
    explicit StatusAnswer(const Request& request) : Version(request.Version), Generation(Rules.Generation()) {
        Head = AnswerHead(request);
        Head += "\"now\":" + std::to_string(time32()) + ",\"ok\":true,\"rules\":[";
        const std::int32_t count = Rules.Count();
        Kept.reserve(static_cast<std::size_t>(std::max(count, 0)));
        KeptIds.reserve(Kept.capacity());
        for (std::int32_t i = 0; i < count; ++i) {
            const RuleData* rule = Rules.At(i);
            Kept.push_back(rule);
            KeptIds.push_back(rule ? rule->Id : 0);
        }
    }

    bool Next(std::string& out, std::size_t budget) override {
        const std::size_t start = out.size();
        if (!Head.empty()) {
            out += Head;
            Head.clear();
        }
        if (Rules.Generation() != Generation) LookUpAgain();
        while (At < Kept.size()) {
            const std::size_t k = At++;
            const RuleData* rule = Kept[k];
            if (!rule) continue;
            if (!FirstRule) out += ',';
            FirstRule = false;
            AppendRuleJson(out, *rule, Numbers.empty() ? static_cast<std::int32_t>(k) + 1 : Numbers[k], Version);
            if (out.size() - start >= budget) return true;
        }
        out += "],";
        AppendAnswerEnd(out, Version);
        return false;
    }

private:
    void LookUpAgain() {
        std::unordered_map<const RuleData*, std::pair<std::uint32_t, std::int32_t>> present;  // Id, number
        for (std::int32_t i = 0; i < Rules.Count(); ++i)
            if (const RuleData* rule = Rules.At(i)) present.emplace(rule, std::make_pair(rule->Id, i + 1));
        Numbers.resize(Kept.size(), 0);
        for (std::size_t k = At; k < Kept.size(); ++k) {
            auto it = present.find(Kept[k]);
            if (it == present.end() || it->second.first != KeptIds[k]) Kept[k] = nullptr;
            else Numbers[k] = it->second.second;
        }
        Generation = Rules.Generation();
    }

    std::string Head;
    int Version;                         // the request's: the fields of each rule are that version's
    std::vector<const RuleData*> Kept;   // not owned: the registry's, valid while Generation is the registry's
    std::vector<std::uint32_t> KeptIds;  // their Ids, which tell them from later rules at the same address
    std::vector<std::int32_t> Numbers;   // their numbers once the registry changed; empty until then
    std::size_t At = 0;
    std::uint64_t Generation;
    bool FirstRule = true;
};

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
    // Each running rule's record once: with thousands of rules the searches below compare them often.
    std::vector<RuleRecord> was;
    was.reserve(old.size());
    for (const auto& r : old) was.push_back(r ? r->Record() : RuleRecord{});
    // A running rule stored as it is stays for that record, whatever comes before it in the file.
    std::vector<bool> wanted(old.size(), false);
    for (std::size_t i = 0; i < old.size(); ++i)
        wanted[i] = old[i] && std::find(stored.Records.begin(), stored.Records.end(), was[i]) != stored.Records.end();
    auto take = [&](auto matches) -> std::unique_ptr<RuleData> {
        for (std::size_t i = 0; i < old.size(); ++i)
            if (old[i] && matches(i)) return std::move(old[i]);
        return nullptr;
    };
    for (const RuleRecord& record : stored.Records) {
        if (auto same = take([&](std::size_t i) { return was[i] == record; })) {
            next.push_back(std::move(same));
            ++result.Kept;
            continue;
        }
        // A rule whose sockets stay is changed in place, as an edit through the socket is: its pair keeps
        // its connections, counters and alarms.
        if (auto changed = take([&](std::size_t i) { return !wanted[i] && SameSockets(was[i], record); })) {
            changed->Change(record);
            next.push_back(std::move(changed));
            ++result.Changed;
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
    ReLog.AddLine(SettingsColor, u"Настройки перечитаны: без изменений " + IntToStr(result.Kept) +
                                     (result.Changed > 0 ? u", изменено на ходу " + IntToStr(result.Changed) : MString()) +
                                     u", запускается " + IntToStr(result.Started) + u", остановлено " +
                                     IntToStr(result.Stopped));
    return result;
}

// The protocol's requests, in the order docs/control.md tells them ("journal" is the control server's).
const ServiceEngine::RequestEntry ServiceEngine::Requests[] = {
    {"hello", &ServiceEngine::Hello, nullptr, false},
    {"status", nullptr, &ServiceEngine::StatusLine, false},
    {"show", nullptr, &ServiceEngine::ShowLine, false},
    {"add", &ServiceEngine::Add, nullptr, true},
    {"set", &ServiceEngine::Set, nullptr, true},
    {"enable", &ServiceEngine::Enable, nullptr, true},
    {"disable", &ServiceEngine::Disable, nullptr, true},
    {"delete", &ServiceEngine::Delete, nullptr, true},
    {"clear", &ServiceEngine::Clear, nullptr, false},    // counters are not kept in App.ini
    {"reload", &ServiceEngine::Reload, nullptr, false},  // reads App.ini; nothing to write back
};

const ServiceEngine::RequestEntry* ServiceEngine::FindRequest(std::string_view name) {
    for (const RequestEntry& entry : Requests)
        if (name == entry.Name) return &entry;
    return nullptr;
}

Json ServiceEngine::Handle(const Request& request) {
    const RequestEntry* entry = FindRequest(request.Name);
    if (!entry) throw RequestError("unknown-request", "no request is called \"" + request.Name.substr(0, 64) + "\"");
    if (entry->Write) {
        std::string line = (this->*entry->Write)(request);
        line.pop_back();
        return Json::parse(line);
    }
    Json answer = (this->*entry->Serve)(request);
    if (entry->ChangesState && answer.value("ok", false) && !answer.value("unchanged", false))
        return Saved(std::move(answer));
    return answer;
}

std::string ServiceEngine::HandleLine(const Request& request) {
    const RequestEntry* entry = FindRequest(request.Name);
    if (entry && entry->Write) return (this->*entry->Write)(request);
    return IControlHandler::HandleLine(request);
}

void ServiceEngine::Journal(const std::string& text) { ReLog.AddLine(ControlColor, MString::FromUtf8(text)); }

RuleRef ServiceEngine::DescribeRule(std::uint32_t id) { return DescribeRuleNow(id); }

Json ServiceEngine::Hello(const Request& request) {
    Json answer = OkAnswer(request.Id);
    answer["service"] = "pairlane";
    answer["version"] = Version;
    // The version this conversation speaks (a client of the first version checks that it is its own),
    // and every version the service speaks.
    answer["protocol"] = request.Version;
    answer["protocols"] = Json::array({OldestProtocolVersion, ProtocolVersion});
    answer["pid"] = static_cast<std::int64_t>(::getpid());
    answer["started"] = Started;
    answer["runner"] = Runner;
    answer["settings"] = (SettingsFolder + u"App.ini").ToUtf8();
    return answer;
}

std::unique_ptr<AnswerStream> ServiceEngine::StreamAnswer(const Request& request) {
    if (request.Name == "status") return std::make_unique<StatusAnswer>(request);
    return nullptr;
}

std::string ServiceEngine::StatusLine(const Request& request) {
    // The streamed answer written at once.
    std::string out;
    out.reserve(static_cast<std::size_t>(std::max(Rules.Count(), 0)) * 640 + 64);
    StatusAnswer answer(request);
    while (answer.Next(out, SIZE_MAX)) {
    }
    return out;
}

std::string ServiceEngine::ShowLine(const Request& request) {
    const std::int32_t index = SelectRule(request.Body);
    std::string out = AnswerHead(request);
    out += "\"now\":" + std::to_string(time32()) + ",\"ok\":true,\"rule\":";
    AppendRuleJson(out, *Rules.At(index), index + 1, request.Version);
    out += ',';
    AppendAnswerEnd(out, request.Version);
    return out;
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
        if (!SetOptionFromText(editor.Options, Utf8ToUtf16(key), value, error, ErrorLanguage::English))
            throw RequestError("bad-rule", "option " + key + ": " + error);
    }
    if (const RuleFault fault = FindRuleFault(editor)) throw RequestError("bad-rule", FaultMessage(fault, editor));
    // A rule as it is changes nothing, so nothing keeps it from being answered so.
    const std::int32_t sharing = FindSharingRule(editor);
    if (sharing < 0 || Rules.At(sharing)->Record() != editor) BeforeChange();
    AppliedRule applied;
    try {
        applied = ApplyEditorRule(editor);
    } catch (const RefusedChange& e) {
        throw Refusal(e);
    }
    Json answer = OkAnswer(request.Id);
    NameRule(answer, *Rules.At(applied.Index), applied.Index);
    answer["replaced"] = applied.Outcome == ApplyOutcome::Replaced || applied.Outcome == ApplyOutcome::Changed;
    answer["restarted"] = applied.Outcome == ApplyOutcome::Replaced;
    answer["unchanged"] = applied.Outcome == ApplyOutcome::Unchanged;
    return answer;
}

Json ServiceEngine::Set(const Request& request) {
    const std::int32_t index = SelectRule(request.Body);
    auto values = request.Body.find("set");
    if (values == request.Body.end()) throw RequestError("bad-request", "\"set\" must hold the keys to change");
    const std::vector<std::pair<std::u16string, std::string>> changes = KeyValues(*values, "set");
    CheckExpected(request.Body, index, "nothing was changed");
    RuleData* rule = Rules.At(index);
    const RuleRecord before = rule->Record();
    RuleRecord after = before;
    std::vector<std::u16string> keys;
    for (const auto& [key, text] : changes) {
        std::string error;
        if (!SetRuleField(after, key, text, error, ErrorLanguage::English))
            throw RequestError("bad-rule", Utf16ToUtf8(key) + ": " + error);
        keys.push_back(key);
    }
    if (const RuleFault fault = FindChangeFault(before, after, keys))
        throw RequestError("bad-rule", FaultMessage(fault, after));
    Json answer = OkAnswer(request.Id);
    bool restarted = false;
    if (after != before) {
        BeforeChange();
        restarted = !rule->Change(after);
        if (restarted) {
            rule->RxBytes1.store(0, std::memory_order_relaxed);
            rule->RxBytes2.store(0, std::memory_order_relaxed);
        }
    }
    NameRule(answer, *rule, index);
    answer["restarted"] = restarted;
    answer["unchanged"] = after == before;
    return answer;
}

Json ServiceEngine::Enable(const Request& request) { return Switch(request, false); }

Json ServiceEngine::Disable(const Request& request) { return Switch(request, true); }

Json ServiceEngine::Switch(const Request& request, bool disabled) {
    const std::int32_t index = SelectRule(request.Body);
    CheckExpected(request.Body, index, "nothing was changed");
    RuleData* rule = Rules.At(index);
    RuleRecord after = rule->Record();
    const bool unchanged = after.Options.Disabled == disabled;
    after.Options.Disabled = disabled;
    // A disabled rule's pair is released; an enabled one starts with the next pass.
    if (!unchanged) {
        BeforeChange();
        rule->Change(after);
    }
    Json answer = OkAnswer(request.Id);
    NameRule(answer, *rule, index);
    answer["unchanged"] = unchanged;
    return answer;
}

Json ServiceEngine::Delete(const Request& request) {
    const std::int32_t index = SelectRule(request.Body);
    // A client whose view of the rules may be behind names the rule it means; another rule in its place
    // is not deleted.
    CheckExpected(request.Body, index, "nothing was deleted");
    Json answer = OkAnswer(request.Id);
    NameRule(answer, *Rules.At(index), index);
    BeforeChange();
    Rules.RemoveAt(index);
    return answer;
}

Json ServiceEngine::Clear(const Request& request) {
    std::int32_t first = 0, last = Rules.Count() - 1;
    const bool one = request.Body.contains("rule") || request.Body.contains("socket");
    if (one) first = last = SelectRule(request.Body);
    for (std::int32_t i = first; i <= last; ++i)
        if (RuleData* rule = Rules.At(i)) {
            rule->RxBytes1.store(0, std::memory_order_relaxed);
            rule->RxBytes2.store(0, std::memory_order_relaxed);
        }
    Json answer = OkAnswer(request.Id);
    answer["cleared"] = std::max(0, last - first + 1);
    if (one) NameRule(answer, *Rules.At(first), first);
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
    answer["changed"] = result.Changed;
    answer["started"] = result.Started;
    answer["stopped"] = result.Stopped;
    return answer;
}

}  // namespace control
