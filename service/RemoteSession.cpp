// A window attached to a service: the status mirrored into Rules, the journal followed, the link kept up.
#include "RemoteSession.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "AnswerFields.h"
#include "JournalRing.h"

#include "Clock.h"
#include "Exception.h"
#include "Formats.h"
#include "Richlogclass.h"
#include "RuleData.h"
#include "RuleIni.h"
#include "Rules.h"

namespace control {

namespace {

constexpr TColor LinkColor = 0x800000;  // navy: the window's own lines about the link
constexpr std::size_t MaxMirroredRules = 100000;
constexpr std::size_t MaxTextBytes = 4096;
constexpr std::size_t AnyLength = SIZE_MAX;  // a journal line's text: bounded by the line's own limit
constexpr int JournalLines = 10000;  // what the service's ring holds by default

// Seconds since 1970 past which a time is not one of this world (the year 5138).
constexpr std::int64_t MaxEpochSeconds = 100000000000;

// Raising here never returns, so StateOf can end in this call without a return value. MirrorStatus
// lets the error through to Greet and Status, which close the link.
[[noreturn]] void Bad(const std::string& what) { throw AnswerError(what); }

// 0 stays the date-time 0, the mark for "never", and is not turned into a date in 1970.
TDateTime LocalTime(std::int64_t epochSeconds) {
    return epochSeconds == 0 ? TDateTime(0) : UnixToDateTime(static_cast<double>(epochSeconds));
}

MString Utf16(const std::string& text) { return MString::FromUtf8(text); }

// Names are compared through SideStateName, the function AppendSide writes the field with, so both
// ends share one set of words. A state missing from this list makes the whole status answer
// unusable, so a new SideState has to be added here too.
SideState StateOf(const std::string& name, const std::string& field) {
    for (SideState state : {SideState::Inactive, SideState::Listening, SideState::Connected, SideState::Connecting,
                            SideState::Waiting, SideState::Failing, SideState::Silent})
        if (name == SideStateName(state)) return state;
    Bad("поле \"" + field + "\": неизвестное состояние \"" + name.substr(0, 32) + "\"");
}

// The state must be there; the other fields fall back to empty or 0. The side's "alarm" has no
// place in SideStatus, so MirrorStatus reads it from the same object.
SideStatus SideOf(const AnswerObject& side) {
    SideStatus s;
    s.State = StateOf(side.Text("state", 64), side.Name("state"));
    s.Target = Utf16(side.Text("target", MaxTextBytes, {}));
    s.Peer = Utf16(side.Text("peer", MaxTextBytes, {}));
    s.LastError = Utf16(side.Text("lastError", MaxTextBytes, {}));
    // The range is checked while the number still has 64 bits, so the cast cannot cut it. The
    // counts below go the same way.
    s.NextAttempt = static_cast<std::uint32_t>(side.Whole("nextAttempt", 0, UINT32_MAX, 0));
    s.Connections = static_cast<std::uint32_t>(side.Whole("connections", 0, UINT32_MAX, 0));
    s.Failures = static_cast<std::uint32_t>(side.Whole("failures", 0, UINT32_MAX, 0));
    s.Refused = static_cast<std::uint32_t>(side.Whole("refused", 0, UINT32_MAX, 0));
    // Seconds since 1970, as time32 counts them.
    s.Heard = side.Whole("heard", 0, UINT32_MAX, 0);
    s.Sent = side.Whole("sent", 0, UINT32_MAX, 0);
    return s;
}

}  // namespace

// Runs for the first load in Greet and for each later answer in Status. Both check "ok" before
// calling, since this function does not. The first half parses the answer into rows and may raise;
// the second half writes the rows into Rules.
void MirrorStatus(const Json& answer) {
    const AnswerObject status(answer);
    const Json& list = status.Array("rules", MaxMirroredRules);
    // Checked whole before anything changes, so a bad answer leaves the rules as they were.
    struct Row {
        std::uint32_t Id = 0;  // the service's Id of the rule; 0 from a service that sends none
        RuleRecord Stored;
        // These have no initial value: the parsing loop must set all four before it stores the
        // row.
        std::uint32_t Rx1, Rx2;
        std::uint64_t Total1, Total2;
        TDateTime Activity;
        SideStatus Sides[2];
        std::int64_t Alarm[2] = {0, 0};
    };
    std::vector<Row> rows;
    rows.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const AnswerObject r = AnswerObject::Item(list, i, "rules");
        Row row;
        row.Id = static_cast<std::uint32_t>(r.Whole("ruleId", 0, UINT32_MAX, 0));
        // Any 32-bit number passes, negative ones too: the port is mirrored as the service gave it
        // and not judged here.
        row.Stored.Port1 = static_cast<std::int32_t>(r.Whole("port1", INT32_MIN, INT32_MAX));
        row.Stored.Port2 = static_cast<std::int32_t>(r.Whole("port2", INT32_MIN, INT32_MAX));
        row.Stored.Host1 = Utf16(r.Text("host1", MaxTextBytes));
        row.Stored.Host2 = Utf16(r.Text("host2", MaxTextBytes));
        row.Stored.Color = static_cast<TColor>(r.Whole("color", 0, UINT32_MAX));
        row.Stored.AsHex = r.Bool("hex");
        row.Rx1 = static_cast<std::uint32_t>(r.Whole("rx1", 0, UINT32_MAX));
        row.Rx2 = static_cast<std::uint32_t>(r.Whole("rx2", 0, UINT32_MAX));
        // Without a 64-bit total the 32-bit counter stands in: rx1 = 500 and no rxTotal1 give a
        // total of 500. That is why rx1 and rx2 are read first.
        row.Total1 = static_cast<std::uint64_t>(r.Whole("rxTotal1", 0, INT64_MAX, row.Rx1));
        row.Total2 = static_cast<std::uint64_t>(r.Whole("rxTotal2", 0, INT64_MAX, row.Rx2));
        // Seconds since 1970, shown in this window's local time; 0: not started. (lastData is the later of
        // the sides' sent times, which come with the sides.)
        row.Activity = LocalTime(r.Whole("lastActivity", 0, MaxEpochSeconds, 0));
        // The value is dropped; the call is there for its check, so a "lastData" of the wrong kind
        // or out of range still refuses the answer.
        r.Whole("lastData", 0, MaxEpochSeconds, 0);
        if (r.Has("options")) {
            const AnswerObject options = r.Object("options");
            if (options.Raw().size() > 64) Bad("поле \"" + r.Name("options") + "\" — слишком много параметров");
            for (const auto& [key, value] : options.Raw().items()) {
                // Read through options and not from value, so that an option that is not a text
                // raises an error naming its field.
                const std::string text = options.Text(key.c_str(), MaxTextBytes);
                std::string why;
                // A key or value this window cannot read (a later version's) leaves that option at its
                // default in the window's copy; the service keeps its own.
                SetOptionFromText(row.Stored.Options, Utf8ToUtf16(key), text, why);
            }
        }
        // The name is an option too; the field says it in any case.
        if (r.Has("name")) row.Stored.Options.Name = Utf16(r.Text("name", MaxTextBytes));
        if (r.Has("sides")) {
            const Json& sides = r.Array("sides", 2);
            // The limit given to Array bounds the list from above only. This refuses an empty list
            // or a single side, which the loop below would read past.
            if (sides.size() != 2) Bad("поле \"" + r.Name("sides") + "\" — не пара");
            for (std::size_t s = 0; s < 2; ++s) {
                const AnswerObject side = AnswerObject::Item(sides, s, r.Name("sides"));
                row.Sides[s] = SideOf(side);
                row.Alarm[s] = side.Whole("alarm", 0, INT64_MAX, 0);
            }
        }
        rows.push_back(std::move(row));
    }
    // Fits in 32 bits, as the list was held to MaxMirroredRules.
    const auto count = static_cast<std::int32_t>(rows.size());
    bool idsChanged = false;
    while (Rules.Count() > count) Rules.RemoveAt(Rules.Count() - 1);
    while (Rules.Count() < count)
        if (!Rules.Add()) throw Exception("Not enough memory for the service's rules");
    // Rows and rules are matched by position, not by Id. If the service had A, B, C and B was
    // deleted, the last entry here was removed above and the second one now takes over C's fields,
    // Id and counters.
    for (std::int32_t i = 0; i < count; ++i) {
        RuleData* rule = Rules.At(i);
        if (!rule) continue;
        Row& row = rows[static_cast<std::size_t>(i)];
        // The copy goes by the service's Id, so that the lines the service sends about the rule find it here
        // whatever its number becomes.
        if (row.Id != 0 && rule->Id != RemoteRuleId(row.Id)) {
            // Line tags journal lines through the same RemoteRuleId, so both must keep using it to
            // meet on one Id. A row without an Id leaves the entry the one it already has.
            rule->Id = RemoteRuleId(row.Id);
            idsChanged = true;
        }
        rule->Assign(row.Stored);
        // Relaxed order is enough for figures that stand alone: a reader on another thread may see
        // the new rx1 beside the old rx2, but never half a number.
        rule->RxBytes1.store(row.Rx1, std::memory_order_relaxed);
        rule->RxBytes2.store(row.Rx2, std::memory_order_relaxed);
        rule->RxTotal1.store(row.Total1, std::memory_order_relaxed);
        rule->RxTotal2.store(row.Total2, std::memory_order_relaxed);
        rule->LastActivity.store(row.Activity);
        rule->SetSide(0, row.Sides[0]);
        rule->SetSide(1, row.Sides[1]);
        rule->AlarmSince[0] = row.Alarm[0];
        rule->AlarmSince[1] = row.Alarm[1];
    }
    // Called once, after the loop, because Ids can repeat while it runs: when A, B become B, A,
    // the first entry already has B's Id while the second still has it.
    if (idsChanged) RuleIdsChanged();
}

// No connection is made here. The callbacks hold this, so the session must stay at its address for
// as long as Client can call them.
RemoteSession::RemoteSession(std::string path, ClientLimits limits) : SocketPath(std::move(path)), Client(limits) {
    Client.OnFailed = [this](const std::string& why) { Lost(why); };
    Client.OnEvent = [this](const Json& event) {
        const AnswerObject fields(event);
        const std::string name = fields.Text("event", 256);
        if (name == "line") {
            Line(event);
        } else if (name == "skipped") {
            // A count, not a line: LastSeq is left alone, and the next line to arrive moves it
            // past the gap.
            const std::int64_t lines = fields.Whole("lines", 0, INT64_MAX, 0);
            ReLog.AddLine(clRed, u"Служба пропустила для окна строк журнала: " + IntToStr(lines));
        }
        // Events of later versions are not this window's business.
    };
}

// Shared by the waiting start (Greet) and the reconnection (Tick). All fields are read into locals
// before a member changes, so a hello that cannot be used leaves the known process, settings and
// LastSeq as they were.
bool RemoteSession::Greeted(const Json& hello, std::string& error) {
    try {
        const AnswerObject fields(hello);
        if (!fields.Bool("ok") || fields.Text("service", 256) != "pairlane") {
            error = "по этому сокету отвечает не служба Pairlane";
            return false;
        }
        // The full range is allowed so that an odd version number ends in the message about the
        // version, not in one about a field out of range.
        if (fields.Whole("protocol", INT64_MIN, INT64_MAX) != ProtocolVersion) {
            error = "служба говорит на другой версии протокола";
            return false;
        }
        const std::int64_t pid = fields.Whole("pid", 0, INT64_MAX, 0);
        const std::int64_t started = fields.Whole("started", INT64_MIN, INT64_MAX, 0);
        const std::string settings = fields.Text("settings", MaxTextBytes, {});
        // A hello that does not say who runs the rules is taken to come from a service.
        const std::string runner = fields.Text("runner", 64, "service");
        // Journal numbers start again with a new service process: catching up starts from its first line.
        if (pid != ServicePid || started != ServiceStarted) LastSeq = 0;
        ServicePid = pid;
        ServiceStarted = started;
        Settings = settings;
        Window = runner == "window";
        return true;
    } catch (const AnswerError& e) {
        error = std::string("ответ службы на hello не годится: ") + e.what();
        return false;
    }
}

// The words are in the dative, to follow "подключено к". Lost needs another case and so builds its
// own.
MString RemoteSession::PeerName() const {
    if (Window) return u"окну Pairlane процесса " + IntToStr(ServicePid);
    return MString(u"службе Pairlane");
}

bool RemoteSession::Attach(std::chrono::milliseconds timeout, std::string& error) {
    if (!Client.Connect(SocketPath, error)) return false;
    return Greet(timeout, error);
}

bool RemoteSession::AttachOver(int fd, std::chrono::milliseconds timeout, std::string& error) {
    Client.Adopt(fd);
    return Greet(timeout, error);
}

// The waiting path, used at the start: hello, then status, then the journal. Attached is set after
// the status has been applied, so when this returns true Rules already hold the service's rules.
// Tick does the same steps without waiting.
bool RemoteSession::Greet(std::chrono::milliseconds timeout, std::string& error) {
    // One deadline covers both calls: with a timeout of 3000 ms and a hello that took 1000, the
    // status gets the remaining 2000.
    const Clock::time_point deadline = Clock::now() + timeout;
    Json hello = Client.Call(Json{{"request", "hello"}}, timeout, error);
    if (hello.is_null() || !Greeted(hello, error)) {
        Client.Close();
        return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The hello may have used up the whole time, leaving 0 or less; the status call then still
    // gets 1 ms.
    Json status = Client.Call(Json{{"request", "status"}}, std::max(left, std::chrono::milliseconds(1)), error);
    if (status.is_null()) return false;
    try {
        if (!AnswerObject(status).Bool("ok")) Bad("служба отказала в состоянии правил");
        MirrorStatus(status);
    } catch (const std::exception& e) {
        error = std::string("ответ службы на status не годится: ") + e.what();
        Client.Close();
        return false;
    }
    Attached = EverAttached = true;
    if (Window)
        ReLog.AddLine(LinkColor, u"Окно подключено к " + PeerName() + u" (" + Utf16(SocketPath) + u", настройки " +
                                     Utf16(Settings) +
                                     u"). Правила выполняет то окно; когда оно закроется, это окно возьмёт их на себя.");
    else
        ReLog.AddLine(LinkColor, u"Окно подключено к службе Pairlane (" + Utf16(SocketPath) + u", настройки " +
                                     Utf16(Settings) + u"). Правила выполняет служба; закрытие окна её не останавливает.");
    Follow();
    return true;
}

// Asks for the lines after LastSeq and for new ones as they come. LastSeq is 0 on the first
// attachment or after Greeted saw a new process, so the request then starts from the beginning;
// after a mere break it fetches what was missed. The answer's lines and the later "line" events
// both end in Line.
void RemoteSession::Follow() {
    Client.Send(Json{{"request", "journal"}, {"lines", JournalLines}, {"after", LastSeq}, {"follow", true}},
                [this](const Json& answer) {
                    const AnswerObject fields(answer);
                    if (!fields.Bool("ok")) {
                        Client.Close();
                        // Attached is already true when this answer comes, so Lost reports the
                        // loss, tells the window and sets the time of the next attempt.
                        Lost("служба отказала в журнале");
                        return;
                    }
                    for (const Json& line : fields.Array("lines", SIZE_MAX)) Line(line);
                    // Lines the service's ring dropped before the answer reached them, as a follower is told.
                    if (const std::int64_t skipped = fields.Whole("skipped", 0, INT64_MAX, 0); skipped != 0)
                        ReLog.AddLine(clRed, u"Служба пропустила для окна строк журнала: " + IntToStr(skipped));
                });
}

// Every field is read before LastSeq moves, so a line that raises an error is not counted as
// shown.
void RemoteSession::Line(const Json& line) {
    const AnswerObject fields(line, "lines[]");
    const auto seq = static_cast<std::uint64_t>(fields.Whole("seq", 0, INT64_MAX, 0));
    // The service's own stamp when it gives one; else its moment in this window's local time.
    const std::int64_t at = fields.Whole("time", 0, MaxEpochSeconds, 0);
    // The text stamp wins; without it the time is made from the seconds, and with neither the
    // stamp is empty.
    std::string time = fields.Text("timeText", MaxTextBytes, at == 0 ? std::string() : DateTimeToStr(LocalTime(at)).ToUtf8());
    const std::string text = fields.Text("text", AnyLength, {});
    // Keeps the three colour bytes and drops the top one: 0xFF0000FF becomes 0x0000FF. Apply cuts
    // the colour it sends in the same way.
    const auto color = static_cast<TColor>(fields.Whole("color", 0, UINT32_MAX, 0) & 0xFFFFFF);
    // What the line is about: a service that sends no kind is read by the colour, as it shows it.
    TLineTag tag = TagOfColor(color);
    LineKind kind;
    // A kind this window does not know leaves the one derived from the colour; the local variable
    // has a value only after a successful lookup.
    if (LineKindFromName(fields.Text("kind", 64, {}), kind)) tag.Kind = static_cast<TLineKind>(kind);
    if (const auto id = static_cast<std::uint32_t>(fields.Whole("ruleId", 0, UINT32_MAX, 0)); id != 0) {
        tag.Rule = RemoteRuleId(id);
        tag.Socket = static_cast<std::uint8_t>(fields.Whole("socket", 0, 2, 0));
    }
    // Lines already shown (an answer and a follow event can overlap) are not shown twice.
    if (seq != 0 && seq <= LastSeq) return;
    if (seq != 0) LastSeq = seq;
    // The field may be up to MaxTextBytes long; the stamp put before the line is held to 64 bytes.
    if (time.size() > 64) time.resize(64);
    ReLog.AddStampedLine(color, Utf16(time) + u" > ", Utf16(text), tag);
}

// One status is on its way at a time. If the service takes three seconds to answer, the ticks in
// between send nothing, so requests do not pile up.
void RemoteSession::RequestStatus() {
    if (!Attached || StatusAsked) return;
    StatusAsked = true;
    Client.Send(Json{{"request", "status"}}, [this](const Json& answer) { Status(answer); });
}

void RemoteSession::Status(const Json& answer) {
    // Cleared before the answer is looked at, so a refused or broken one cannot block the next
    // request.
    StatusAsked = false;
    try {
        if (!AnswerObject(answer).Bool("ok")) Bad("служба отказала в состоянии правил");
        MirrorStatus(answer);
    } catch (const std::exception& e) {
        // An answer that cannot be read ends the link instead of being skipped: the table goes
        // stale visibly and Tick starts over with a new hello.
        Client.Close();
        Lost(std::string("ответ службы на status не годится: ") + e.what());
        return;
    }
    // Raised for statuses that come through here. The first load in Greet does not raise it, so
    // the caller of Attach has to show the rules itself.
    if (OnRules) OnRules();
}

// Serves both a working link that broke and a reconnection that failed. The second finds Attached
// false and just sets the next attempt: no line is written, and LostAt keeps the moment of the
// real loss.
void RemoteSession::Lost(const std::string& why) {
    const bool was = Attached;
    // All three must go. A StatusAsked left over from the broken link would keep RequestStatus
    // silent after the reconnection, and a leftover Greeting would stop Tick from trying again.
    Attached = Greeting = StatusAsked = false;
    NextAttempt = Clock::now() + RetryInterval;
    if (!was) return;
    LostAt = std::time(nullptr);
    if (Window)
        ReLog.AddLine(clRed, u"Связь с " + MString(u"окном Pairlane процесса ") + IntToStr(ServicePid) + u" потеряна (" +
                                 Utf16(why) + u"). Таблица показывает последние полученные значения.");
    else
        ReLog.AddLine(clRed, u"Связь со службой потеряна (" + Utf16(why) +
                                 u"). Таблица показывает последние полученные значения; окно подключится снова, "
                                 u"когда служба вернётся.");
    if (OnLinkChanged) OnLinkChanged();
}

void RemoteSession::Tick() {
    // Comes before the test of Attached, so that a loss reported during this call is seen below at
    // once.
    Client.Tick();
    if (Attached) {
        RequestStatus();
        return;
    }
    if (Greeting || Clock::now() < NextAttempt) return;
    // Set before connecting, because a failed Connect returns without passing through Lost. Ticks
    // every 200 ms with a RetryInterval of 1000 ms thus make one attempt in about five.
    NextAttempt = Clock::now() + RetryInterval;
    std::string error;
    // The reason is dropped: the loss has already been reported, and a line for each failed
    // attempt would fill the journal.
    if (!Client.Connect(SocketPath, error)) return;
    Greeting = true;
    // Sent without waiting, unlike the hello in Greet, so the window stays responsive while a
    // service is slow to answer. Greeting holds back further attempts until then.
    Client.Send(Json{{"request", "hello"}}, [this](const Json& hello) {
        Greeting = false;
        std::string why;
        if (!Greeted(hello, why)) {
            Client.Close();
            Lost(why);
            return;
        }
        // Must precede RequestStatus, which returns at once while the session is not attached.
        Attached = true;
        if (Window)
            ReLog.AddLine(LinkColor, u"Окно подключено к " + PeerName() + u" (" + Utf16(SocketPath) + u").");
        else
            ReLog.AddLine(LinkColor, u"Связь со службой восстановлена (" + Utf16(SocketPath) + u").");
        Follow();
        RequestStatus();
        // The table may still show the old figures at this point; OnRules follows when the status
        // asked for above has been applied.
        if (OnLinkChanged) OnLinkChanged();
    });
}

void RemoteSession::Refused(const Json& answer) {
    const AnswerObject fields(answer);
    std::string reason = RefusalText(fields.Text("error", 256, {}), fields.Text("message", MaxTextBytes, {}));
    if (OnRefused) OnRefused(reason);
}

// Nothing changes in Rules here: the edit shows once a status brings it back, so the window cannot
// display a rule the service refused.
void RemoteSession::Apply(const EditorRule& editor) {
    if (!Attached) throw Exception(u"Нет связи со службой: правило не применено");
    Json rule{{"port1", editor.Port1}, {"host1", editor.Host1.ToUtf8()}, {"port2", editor.Port2},
              {"host2", editor.Host2.ToUtf8()}, {"color", editor.Color & 0xFFFFFF}, {"hex", editor.AsHex}};
    // The rule's options go with it, so that an edit made here keeps them in the service.
    Json options = Json::object();
    // Options whose text is empty are left out, and without any the rule carries no "options"
    // field at all.
    for (const std::u16string& key : OptionKeys())
        if (const MString value = OptionValueText(editor.Options, key); !value.IsEmpty())
            options[Utf16ToUtf8(key)] = value.ToUtf8();
    if (!options.empty()) rule["options"] = std::move(options);
    Client.Send(Json{{"request", "add"}, {"rule", std::move(rule)}}, [this](const Json& answer) {
        if (!AnswerObject(answer).Bool("ok")) Refused(answer);
        // A status already on its way may have been built before the edit. Clearing the flag lets
        // a fresh one be asked for at once; this happens after a refusal too, so the table catches
        // up with what the service really has.
        StatusAsked = false;
        RequestStatus();
    });
}

void RemoteSession::Delete(std::int32_t index) {
    if (!Attached) throw Exception(u"Нет связи со службой: правило не удалено");
    const RuleData* rule = Rules.At(index);
    // An index without a rule is ignored: no request and no error.
    if (!rule) return;
    // The table can be older than the service's list, so a number alone might name another rule by
    // now. The ports and hosts shown here go along for the service to compare.
    Json expect{{"port1", rule->Port1}, {"host1", rule->Host1.ToUtf8()}, {"port2", rule->Port2},
                {"host2", rule->Host2.ToUtf8()}};
    // Rules are numbered from 1 in the protocol and from 0 here: index 0 is sent as rule 1.
    Client.Send(Json{{"request", "delete"}, {"rule", index + 1}, {"expect", std::move(expect)}},
                [this](const Json& answer) {
                    if (!AnswerObject(answer).Bool("ok")) Refused(answer);
                    StatusAsked = false;
                    RequestStatus();
                });
}

// A known code gives its Russian text, with the message in brackets if there is one. An unknown
// code gives the general refusal with the message, or a bare sentence without one, so the result
// is never empty. A new code of the service needs an entry here to get its own words.
std::string RefusalText(const std::string& code, const std::string& message) {
    // The service words its reasons in English for scripts; the window says them in Russian, with the
    // service's own words after them for the details.
    static const std::pair<const char*, const char*> texts[] = {
        {"bad-rule", "Служба не приняла правило"},
        {"no-such-rule", "У службы нет правила с таким номером"},
        {"ambiguous-rule", "У службы несколько таких правил; ничего не изменено"},
        {"rule-changed", "Правило у службы уже изменилось; ничего не удалено"},
        {"save-failed", "Изменение действует, но служба не смогла сохранить App.ini"},
        {"file-changed", "App.ini службы изменён на диске после последнего чтения или записи; сначала перечитайте его"},
        {"file-unreadable", "App.ini службы прочитан не полностью; исправьте его и перечитайте"},
        {"too-many-rules", "У службы уже столько правил, сколько хранит App.ini; правило не добавлено"},
        {"bad-request", "Служба не приняла запрос"},
        {"unknown-request", "Служба не знает такого запроса"},
    };
    for (const auto& [c, text] : texts)
        if (code == c) return message.empty() ? std::string(text) : std::string(text) + " (" + message + ")";
    if (!message.empty()) return "Служба отказала: " + message;
    return "Служба отказала в изменении";
}

}  // namespace control
