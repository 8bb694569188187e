// A window attached to a service: the status mirrored into Rules, the journal followed, the link kept up.
#include "RemoteSession.h"

#include <algorithm>
#include <limits>

#include "Exception.h"
#include "Formats.h"
#include "Richlogclass.h"
#include "RuleData.h"
#include "RuleIni.h"
#include "Rules.h"

namespace control {

namespace {

// Keeps a window's copy of a service's rules and journal in step over a socket. Attach waits for
// the greeting and the first status; afterwards Tick drives the client, polls the status and
// redials after a loss. Every status is checked in full before MirrorStatus touches Rules, while
// journal lines from answers and events meet in Line, where LastSeq filters repeats. Greeted has
// to run before Follow, because it decides whether LastSeq still applies. Apply and Delete only
// send requests, and the table changes when a later status is mirrored.
constexpr TColor LinkColor = 0x800000;  // navy: the window's own lines about the link
constexpr std::size_t MaxMirroredRules = 100000;
// Counted in UTF-8 bytes, before conversion.
constexpr std::size_t MaxTextBytes = 4096;
constexpr int JournalLines = 10000;  // what the service's ring holds by default

// Marked noreturn because StateOf ends in a call to it, with no value left to return.
[[noreturn]] void Bad(const std::string& what) { throw RequestError("bad-answer", what); }

std::int64_t Whole(const Json& object, const char* key, std::int64_t low, std::int64_t high) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) Bad(std::string("\"") + key + "\" is missing or not a whole number");
    // Unsigned values above INT64_MAX read as negative here, and are refused with the rest.
    const std::int64_t value = it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)
                                   ? -1
                                   : it->get<std::int64_t>();
    // Both bounds are themselves allowed values.
    if (value < low || value > high) Bad(std::string("\"") + key + "\" is out of range");
    return value;
}

// An absent key gives 0 without a look at low, so a caller whose range excludes 0 must expect it.
// A key that is present but wrong still throws.
std::int64_t OptionalWhole(const Json& object, const char* key, std::int64_t low, std::int64_t high) {
    if (!object.contains(key)) return 0;
    return Whole(object, key, low, high);
}

MString Text(const Json& object, const char* key, bool required) {
    auto it = object.find(key);
    if (it == object.end()) {
        if (required) Bad(std::string("\"") + key + "\" is missing");
        return MString();
    }
    if (!it->is_string()) Bad(std::string("\"") + key + "\" is not a text");
    const std::string& s = it->get_ref<const std::string&>();
    if (s.size() > MaxTextBytes) Bad(std::string("\"") + key + "\" is too long");
    return MString::FromUtf8(s);
}

// Compares against the names SideStateName gives, so the spelling lives in one place. A new state
// has to be added to this list, or a status carrying it is refused as a whole.
SideState StateOf(const std::string& name) {
    for (SideState state : {SideState::Inactive, SideState::Listening, SideState::Connected, SideState::Connecting,
                            SideState::Waiting, SideState::Failing})
        if (name == SideStateName(state)) return state;
    // The name comes from the other side, so only its first 32 bytes go into the message.
    Bad("unknown socket state \"" + name.substr(0, 32) + "\"");
}

SideStatus SideOf(const Json& side) {
    if (!side.is_object()) Bad("a socket's state is not an object");
    auto state = side.find("state");
    if (state == side.end() || !state->is_string()) Bad("a socket's state has no name");
    SideStatus s;
    s.State = StateOf(state->get_ref<const std::string&>());
    s.Target = Text(side, "target", false);
    s.Peer = Text(side, "peer", false);
    s.LastError = Text(side, "lastError", false);
    s.NextAttempt = static_cast<std::uint32_t>(OptionalWhole(side, "nextAttempt", 0, UINT32_MAX));
    s.Connections = static_cast<std::uint32_t>(OptionalWhole(side, "connections", 0, UINT32_MAX));
    s.Failures = static_cast<std::uint32_t>(OptionalWhole(side, "failures", 0, UINT32_MAX));
    return s;
}

TDateTime ActivityOf(const Json& rule) {
    auto it = rule.find("activity");
    if (it == rule.end()) return 0;
    if (!it->is_number()) Bad("\"activity\" is not a number");
    // Written as a negation so that NaN, for which both comparisons are false, is refused too.
    const double value = it->get<double>();
    // Days since 1899: anything outside a few centuries is not a time of this world.
    if (!(value >= 0 && value < 200000)) Bad("\"activity\" is out of range");
    return value;
}

MString Utf16(const std::string& text) { return MString::FromUtf8(text); }

}  // namespace

void MirrorStatus(const Json& answer) {
    auto list = answer.find("rules");
    if (list == answer.end() || !list->is_array()) Bad("the status has no list of rules");
    // Checked before the reserve below, which takes its size from the answer.
    if (list->size() > MaxMirroredRules) Bad("the status lists more rules than a service can hold");
    // Checked whole before anything changes, so a bad answer leaves the rules as they were.
    struct Row {
        RuleRecord Stored;
        std::uint32_t Rx1, Rx2;
        TDateTime Activity;
        // Stay at their defaults when the answer has no "sides", and are then assigned like the
        // rest, replacing what the rule showed before.
        SideStatus Sides[2];
    };
    std::vector<Row> rows;
    rows.reserve(list->size());
    for (const Json& r : *list) {
        if (!r.is_object()) Bad("a rule is not an object");
        Row row;
        row.Stored.Port1 = static_cast<std::int32_t>(Whole(r, "port1", INT32_MIN, INT32_MAX));
        row.Stored.Port2 = static_cast<std::int32_t>(Whole(r, "port2", INT32_MIN, INT32_MAX));
        row.Stored.Host1 = Text(r, "host1", true);
        row.Stored.Host2 = Text(r, "host2", true);
        row.Stored.Color = static_cast<TColor>(Whole(r, "color", 0, UINT32_MAX));
        auto hex = r.find("hex");
        if (hex == r.end() || !hex->is_boolean()) Bad("\"hex\" is missing or not true/false");
        row.Stored.AsHex = hex->get<bool>();
        row.Rx1 = static_cast<std::uint32_t>(Whole(r, "rx1", 0, UINT32_MAX));
        row.Rx2 = static_cast<std::uint32_t>(Whole(r, "rx2", 0, UINT32_MAX));
        row.Activity = ActivityOf(r);
        if (auto options = r.find("options"); options != r.end()) {
            if (!options->is_object() || options->size() > 64) Bad("\"options\" is not an object of option keys");
            for (const auto& [key, value] : options->items()) {
                if (!value.is_string()) Bad("an option's value is not a text");
                std::string why;
                // A key or value this window cannot read (a later version's) leaves that option at its
                // default in the window's copy; the service keeps its own.
                SetOptionFromText(row.Stored.Options, Utf8ToUtf16(key), value.get_ref<const std::string&>(), why);
            }
        }
        auto sides = r.find("sides");
        if (sides != r.end()) {
            if (!sides->is_array() || sides->size() != 2) Bad("\"sides\" is not a pair");
            row.Sides[0] = SideOf((*sides)[0]);
            row.Sides[1] = SideOf((*sides)[1]);
        }
        rows.push_back(std::move(row));
    }
    // Fits an int32 because the list was held to MaxMirroredRules.
    const auto count = static_cast<std::int32_t>(rows.size());
    while (Rules.Count() > count) Rules.RemoveAt(Rules.Count() - 1);
    while (Rules.Count() < count)
        if (!Rules.Add()) throw Exception("Not enough memory for the service's rules");
    // Rows are matched by position, not by port or host. If the service drops A from A, B, C, the
    // last object is removed, the first takes over B and the second C, so a RuleData does not stay
    // tied to one service rule.
    for (std::int32_t i = 0; i < count; ++i) {
        RuleData* rule = Rules.At(i);
        if (!rule) continue;
        Row& row = rows[static_cast<std::size_t>(i)];
        rule->Assign(row.Stored);
        // Relaxed order is enough for a plain counter value: no other data is published through
        // it.
        rule->RxBytes1.store(row.Rx1, std::memory_order_relaxed);
        rule->RxBytes2.store(row.Rx2, std::memory_order_relaxed);
        rule->LastActivity.store(row.Activity);
        rule->SetSide(0, row.Sides[0]);
        rule->SetSide(1, row.Sides[1]);
    }
}

// The callbacks capture this, so the session must stay at the same address for as long as Client
// can call them.
RemoteSession::RemoteSession(std::string path, ClientLimits limits) : SocketPath(std::move(path)), Client(limits) {
    Client.OnFailed = [this](const std::string& why) { Lost(why); };
    Client.OnEvent = [this](const Json& event) {
        const std::string name = event.value("event", std::string());
        if (name == "line") {
            Line(event);
        } else if (name == "skipped") {
            // The number only fills the message, so a missing or odd one shows as 0 instead of
            // ending the link.
            const std::int64_t lines = event.contains("lines") && event["lines"].is_number_integer()
                                           ? event["lines"].get<std::int64_t>()
                                           : 0;
            ReLog.AddLine(clRed, u"Служба пропустила для окна строк журнала: " + IntToStr(lines));
        }
        // Events of later versions are not this window's business.
    };
}

bool RemoteSession::Greeted(const Json& hello, std::string& error) {
    if (hello.value("ok", false) != true || hello.value("service", std::string()) != "pairlane") {
        error = "the socket does not answer as a Pairlane service";
        return false;
    }
    // The type is tested before get, and an absent version is refused just like a different one.
    if (!hello.contains("protocol") || !hello["protocol"].is_number_integer() ||
        hello["protocol"].get<std::int64_t>() != ProtocolVersion) {
        error = "the service speaks another protocol version";
        return false;
    }
    const std::int64_t pid = hello.value("pid", std::int64_t(0));
    // A pid can be given out again after a restart, so the start time is compared as well.
    const std::int64_t started = hello.value("started", std::int64_t(0));
    // Journal numbers start again with a new service process: catching up starts from its first line.
    if (pid != ServicePid || started != ServiceStarted) LastSeq = 0;
    ServicePid = pid;
    ServiceStarted = started;
    Settings = hello.value("settings", std::string());
    if (Settings.size() > MaxTextBytes) Settings.resize(MaxTextBytes);
    return true;
}

bool RemoteSession::Attach(std::chrono::milliseconds timeout, std::string& error) {
    const Clock::time_point deadline = Clock::now() + timeout;
    if (!Client.Connect(SocketPath, error)) return false;
    Json hello = Client.Call(Json{{"request", "hello"}}, timeout, error);
    if (hello.is_null() || !Greeted(hello, error)) {
        Client.Close();
        return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Time spent connecting and greeting comes off this call: with 3000 ms given and 1000 used,
    // 2000 remain. The floor of 1 ms keeps the wait positive once the time has run out.
    Json status = Client.Call(Json{{"request", "status"}}, std::max(left, std::chrono::milliseconds(1)), error);
    if (status.is_null()) return false;
    try {
        if (status.value("ok", false) != true) Bad("the service refused its status");
        MirrorStatus(status);
    } catch (const std::exception& e) {
        error = e.what();
        Client.Close();
        return false;
    }
    // Raised only after the status is mirrored. A failure before this point finds it false, so
    // Lost logs nothing and the caller learns of it from the return value and error.
    Attached = EverAttached = true;
    ReLog.AddLine(LinkColor, u"Окно подключено к службе Pairlane (" + Utf16(SocketPath) + u", настройки " +
                                 Utf16(Settings) + u"). Правила выполняет служба; закрытие окна её не останавливает.");
    Follow();
    return true;
}

void RemoteSession::Follow() {
    // Asks only for lines after LastSeq. A first attach sends 0 and can get up to JournalLines of
    // them; after a break with the same process and LastSeq at 250, the answer starts at 251 if
    // the ring still holds it.
    Client.Send(Json{{"request", "journal"}, {"lines", JournalLines}, {"after", LastSeq}, {"follow", true}},
                [this](const Json& answer) {
                    if (answer.value("ok", false) != true) {
                        // Lost only resets the session's own state, so a link that is still open
                        // has to be closed here before it.
                        Client.Close();
                        Lost("the service refused its journal");
                        return;
                    }
                    auto lines = answer.find("lines");
                    if (lines == answer.end() || !lines->is_array()) {
                        Client.Close();
                        Lost("the service's journal answer has no lines");
                        return;
                    }
                    for (const Json& line : *lines) Line(line);
                });
}

void RemoteSession::Line(const Json& line) {
    if (!line.is_object()) return;
    // A line without a usable number gets 0: it is always shown and leaves LastSeq alone.
    const std::uint64_t seq = line.contains("seq") && line["seq"].is_number_unsigned() ? line["seq"].get<std::uint64_t>() : 0;
    // Lines already shown (an answer and a follow event can overlap) are not shown twice.
    if (seq != 0 && seq <= LastSeq) return;
    if (seq != 0) LastSeq = seq;
    std::string time = line.contains("time") && line["time"].is_string() ? line["time"].get<std::string>() : "";
    std::string text = line.contains("text") && line["text"].is_string() ? line["text"].get<std::string>() : "";
    const TColor color = line.contains("color") && line["color"].is_number_unsigned()
                             ? static_cast<TColor>(line["color"].get<std::uint64_t>() & 0xFFFFFF)
                             : 0;
    if (time.size() > 64) time.resize(64);
    // The service sends the bare time, so the " > " separator is put back here, and the line keeps
    // the service's time.
    ReLog.AddStampedLine(color, Utf16(time) + u" > ", Utf16(text));
}

void RemoteSession::RequestStatus() {
    // One status is outstanding at a time, so a slow service does not collect a growing pile of
    // requests from Tick.
    if (!Attached || StatusAsked) return;
    StatusAsked = true;
    Client.Send(Json{{"request", "status"}}, [this](const Json& answer) { Status(answer); });
}

void RemoteSession::Status(const Json& answer) {
    StatusAsked = false;
    try {
        if (answer.value("ok", false) != true) Bad("the service refused its status");
        MirrorStatus(answer);
    } catch (const std::exception& e) {
        // An unusable status ends the link instead of being skipped; Tick then starts over with a
        // new greeting.
        Client.Close();
        Lost(std::string("the service's status cannot be used: ") + e.what());
        return;
    }
    // Called after mirroring, so the listener already reads the new rows.
    if (OnRules) OnRules();
}

void RemoteSession::Lost(const std::string& why) {
    // Remembered before the flags are cleared: failed attempts while the link is down pass
    // silently, and one loss gives one message.
    const bool was = Attached;
    // StatusAsked must fall too. The answer it waits for will not come over the lost link, and
    // RequestStatus would stay blocked after the next connection.
    Attached = Greeting = StatusAsked = false;
    NextAttempt = Clock::now() + RetryInterval;
    if (!was) return;
    ReLog.AddLine(clRed, u"Связь со службой потеряна (" + Utf16(why) +
                             u"). Таблица показывает последние полученные значения; окно подключится снова, "
                             u"когда служба вернётся.");
    if (OnLinkChanged) OnLinkChanged();
}

void RemoteSession::Tick() {
    Client.Tick();
    if (Attached) {
        RequestStatus();
        return;
    }
    // Greeting covers the time between sending hello and its answer, when Attached is still false
    // and a second connection must not be started.
    if (Greeting || Clock::now() < NextAttempt) return;
    // Set before connecting, so a refused connection also waits the full interval instead of being
    // retried on every Tick.
    NextAttempt = Clock::now() + RetryInterval;
    std::string error;
    if (!Client.Connect(SocketPath, error)) return;
    Greeting = true;
    // Unlike Attach, this does not wait for the answer, so the window goes on working while a
    // service is slow to greet.
    Client.Send(Json{{"request", "hello"}}, [this](const Json& hello) {
        Greeting = false;
        std::string why;
        if (!Greeted(hello, why)) {
            Client.Close();
            // Attached is still false here, so this logs nothing; it only puts off the next
            // attempt by a full interval.
            Lost(why);
            return;
        }
        // Has to precede RequestStatus, which does nothing while detached.
        Attached = true;
        ReLog.AddLine(LinkColor, u"Связь со службой восстановлена (" + Utf16(SocketPath) + u").");
        Follow();
        // Until this status is answered, the table still shows the values from before the loss.
        RequestStatus();
        if (OnLinkChanged) OnLinkChanged();
    });
}

void RemoteSession::Refused(const Json& answer) {
    std::string reason = answer.value("message", std::string());
    // Falls back in steps: the message, then the error code, then a fixed text, so OnRefused gets
    // a reason even from a bare refusal.
    if (reason.empty()) reason = answer.value("error", std::string("the service refused the change"));
    if (reason.size() > MaxTextBytes) reason.resize(MaxTextBytes);
    if (OnRefused) OnRefused(reason);
}

void RemoteSession::Apply(const EditorRule& editor) {
    // Throws instead of keeping the rule for later, so the caller learns at once that nothing was
    // sent.
    if (!Attached) throw Exception(u"Нет связи со службой: правило не применено");
    Json rule{{"port1", editor.Port1}, {"host1", editor.Host1.ToUtf8()}, {"port2", editor.Port2},
              {"host2", editor.Host2.ToUtf8()}, {"color", editor.Color & 0xFFFFFF}, {"hex", editor.AsHex}};
    // The rule's options go with it, so that an edit made here keeps them in the service.
    Json options = Json::object();
    // Options whose value text is empty are left out, and with none to send the request has no
    // "options" key.
    for (const std::u16string& key : OptionKeys())
        if (const MString value = OptionValueText(editor.Options, key); !value.IsEmpty())
            options[Utf16ToUtf8(key)] = value.ToUtf8();
    if (!options.empty()) rule["options"] = std::move(options);
    Client.Send(Json{{"request", "add"}, {"rule", std::move(rule)}}, [this](const Json& answer) {
        if (answer.value("ok", false) != true) Refused(answer);
        // A status asked for before the change may still be on its way with the old rules.
        // Clearing the flag lets a fresh one be requested at once, even if two answers then follow
        // each other.
        StatusAsked = false;
        RequestStatus();
    });
}

void RemoteSession::Delete(std::int32_t index) {
    if (!Attached) throw Exception(u"Нет связи со службой: правило не удалено");
    const RuleData* rule = Rules.At(index);
    if (!rule) return;
    // Describes the rule the window shows in this row. Positions can shift in the service between
    // two statuses, and these fields let it tell whether the number still means the same rule.
    Json expect{{"port1", rule->Port1}, {"host1", rule->Host1.ToUtf8()}, {"port2", rule->Port2},
                {"host2", rule->Host2.ToUtf8()}};
    // Rules are numbered from 1 in the request, so index 0 is sent as 1.
    Client.Send(Json{{"request", "delete"}, {"rule", index + 1}, {"expect", std::move(expect)}},
                [this](const Json& answer) {
                    if (answer.value("ok", false) != true) Refused(answer);
                    // As in Apply, an earlier status request must not hold back the one that shows
                    // the result; it is asked for after a refusal too.
                    StatusAsked = false;
                    RequestStatus();
                });
}

}  // namespace control
