// The connecting endpoint and its worker on the pair's I/O loop.
#include "cTcpClientConnection.h"

#include <cmath>

#include "Exception.h"
#include "Formats.h"
#include "NetSocket.h"

namespace {
// A failed attempt is followed by the next one 61 s after it began; a connection lost soon after it
// was made gets its next attempt 11 s after that attempt began (LastAttempt is set 50 s back).
constexpr std::uint32_t AttemptPause = 60;
constexpr std::uint32_t AttemptHeadStart = 50;
}  // namespace

cTcpClientConnection::cTcpClientConnection(std::int32_t port, const MString& host) : Port(port), Host(host) {
    SetName(GetName());
}

cTcpClientConnection::~cTcpClientConnection() {
    Close();
    UnlinkFromOwner();  // an endpoint that was never opened may still be linked
}

void cTcpClientConnection::Open() {
    Close();
    Client = std::make_unique<TIdTCPClient>();
    Client->OnConnected = [this] { ClientConnected(); };
    Client->OnDisconnected = [this] { ClientDisconnected(); };
    Client->OnFailed = [this](const MString& why) { AttemptFailed(why); };
    TakeOptions();
    HoldLoop();
    Client->Loop = &PairLoop();
    Running.store(true);
    LastAttempt = 0;
    RegisterClockListener(this);  // a clock that jumps (in tests) brings the next attempt forward
    Threads.StartOnLoop(this, &cTcpClientConnection::WorkerEntry, PairLoop());
}

void cTcpClientConnection::TakeOptions() {
    if (!Rule) return;
    const SideOptions& options = Rule->Options.Sides[Side];
    Client->ConnectTimeoutMs = options.ConnectTimeout > 0 ? options.ConnectTimeout * 1000 : -1;
    Client->KeepAlive = options.KeepAlive;
}

void cTcpClientConnection::OptionsChanged() {
    PairLoop().AssertInLoopThread();
    if (!Client) return;
    // An attempt under way keeps the time limit it began with.
    TakeOptions();
    if (TIdIOHandler* connection = Client->IOHandler(); connection && Client->Connected())
        platform::ChangeKeepAlive(connection->Fd(), Client->KeepAlive);
}

MString cTcpClientConnection::GetName() { return HostPortText(Host, Port); }

bool cTcpClientConnection::IsConnected() {
    if (!Client) return false;
    if (!Opened()) return Client->Connected();
    bool connected = false;
    PairLoop().RunAndWait([&] { connected = Client->Connected(); });
    return connected;
}

void cTcpClientConnection::Stopping() {
    Running.store(false);
    // Once this returns no clock change queues a pass for this endpoint: the stop is its last task.
    UnregisterClockListener(this);
}

void cTcpClientConnection::Close() {
    if (Client) {
        FinishClose();
        Threads.StopAll();
    }
    // Freeing the component closes an open connection; no line is journalled.
    Client.reset();
}

void cTcpClientConnection::StopOnLoop() {
    if (!Client) return;
    PairLoop().Cancel(NextAttempt);
    NextAttempt = 0;
    // An attempt under way is given up: the worker is ended in the middle of its work.
    const bool forced = Client->Attempting();
    Client->Abort();
    Threads.EndOnLoop(this, forced ? ForcedExitCode : 0, forced);
}

int cTcpClientConnection::WorkerEntry(void* owner) {
    if (!owner) return 5;
    static_cast<cTcpClientConnection*>(owner)->Pass();
    return 0;
}

void cTcpClientConnection::ClientConnected() {
    Journal(u"Подключился к удаленному серверу " + HostPortText(Client->Host, Client->Port), TLineKind::Connection);
    Report(SideState::Connected, GetName());
    // Connected while unlinked: the connection idles, nothing is read from it.
    if (Rule && Linked()) Attach(Client->IOHandler());
}

void cTcpClientConnection::ClientDisconnected() {
    Journal(u"Удаленный сервер " + HostPortText(Client->Host, Client->Port) + u" прервал соединение",
            TLineKind::Connection);
    Report(SideState::Waiting, MString(), LastAttempt + AttemptPause + 1);
}

void cTcpClientConnection::ClockChanged() {
    PairLoop().QueueInLoop([this] {
        if (!Running.load() || !Client) return;
        PairLoop().Cancel(NextAttempt);
        NextAttempt = 0;
        Pass();
    });
}

// One pass of the worker: an attempt when one is due, else the timer until it is.
void cTcpClientConnection::Pass() {
    PairLoop().AssertInLoopThread();
    if (!Running.load() || !Client || Client->Attempting() || Client->IOHandler()) return;
    const std::uint32_t now = time32();
    if (now - LastAttempt <= AttemptPause) {
        PlanNextAttempt();
        return;
    }
    LastAttempt = now - AttemptHeadStart;
    AttemptBegan = now;
    Report(SideState::Connecting, GetName());
    try {
        Client->Connect(Host, static_cast<std::uint16_t>(Port));
    } catch (const Exception& e) {
        AttemptFailed(e.Message);
    }
}

void cTcpClientConnection::AttemptFailed(const MString& message) {
    Journal(u"cTcpClientConnection Exception " + message, TLineKind::Error);
    LastAttempt = AttemptBegan;
    Report(SideState::Failing, message, AttemptBegan + AttemptPause + 1);
    PlanNextAttempt();
}

// The next attempt is due once time32() - LastAttempt exceeds the pause, at a whole second: the timer
// waits until then (a clock change plans afresh).
void cTcpClientConnection::PlanNextAttempt() {
    platform::IoLoop& loop = PairLoop();
    loop.Cancel(NextAttempt);
    const double nowUnix = DateTimeToUnix(Now());
    const std::uint32_t passed = time32() - LastAttempt;
    const double left = static_cast<double>(AttemptPause + 1) - static_cast<double>(passed) - (nowUnix - std::floor(nowUnix));
    double ms = std::ceil(left * 1000.0) + 1.0;
    if (ms < 1.0) ms = 1.0;
    if (ms > 61000.0) ms = 61000.0;
    NextAttempt = loop.RunAfter(static_cast<std::int64_t>(ms), [this] {
        NextAttempt = 0;
        Pass();
    });
}

void cTcpClientConnection::ConnectionOver(bool failed, const MString& failure) {
    // The far end dropped the connection or a send to it failed: the connection goes, the supervisor
    // rebuilds the pair, and on its own the endpoint tries again when the rhythm allows.
    Client->Drop();
    if (failed) Journal(u"cTcpClientConnection Exception " + failure, TLineKind::Error);
    if (time32() - LastAttempt <= AttemptPause)
        Report(SideState::Waiting, MString(), LastAttempt + AttemptPause + 1);
    Pass();
}
