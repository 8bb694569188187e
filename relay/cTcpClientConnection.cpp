// The connecting endpoint and its worker loop.
#include "cTcpClientConnection.h"

#include <cmath>

#include "Clock.h"
#include "Exception.h"
#include "Formats.h"
#include "Thread.h"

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
    Unlink();  // an endpoint that was never opened may still be linked
}

void cTcpClientConnection::Open() {
    Close();
    Client = std::make_unique<TIdTCPClient>();
    Client->OnConnected = [this] { ClientConnected(); };
    Client->OnDisconnected = [this] { ClientDisconnected(); };
    if (Rule) {
        const SideOptions& options = Rule->Options.Sides[Side];
        Client->ConnectTimeoutMs = options.ConnectTimeout > 0 ? options.ConnectTimeout * 1000 : -1;
        Client->KeepAlive = options.KeepAlive;
    }
    Running.store(true);
    Closing = false;
    LastAttempt = 0;
    RegisterClockWaiter(&Wake);  // a clock that jumps (in tests) wakes the wait between attempts
    Threads.StartThread(this, &cTcpClientConnection::WorkerEntry, false, &Wake);
}

MString cTcpClientConnection::GetName() { return Host + u":" + IntToStr(Port); }

bool cTcpClientConnection::IsConnected() { return Client && Client->Connected(); }

void cTcpClientConnection::BeginClose() {
    if (!Client || Closing) return;
    Closing = true;
    CloseBegan = std::chrono::steady_clock::now();
    Running.store(false);
    Unlink();
    Wake.Signal();
}

void cTcpClientConnection::Close() {
    if (Client) {
        BeginClose();
        // The worker sees Running at once; one blocked in a connect attempt or a look-up is ended by
        // force once StopWaitMs have passed since BeginClose, which cancels that attempt.
        Threads.StopAllBy(CloseBegan + std::chrono::milliseconds(StopWaitMs));
        Closing = false;
        UnregisterClockWaiter(&Wake);
    }
    Client.reset();
}

int cTcpClientConnection::WorkerEntry(void* owner) {
    if (!owner) return 5;
    static_cast<cTcpClientConnection*>(owner)->WorkerLoop();
    return 0;
}

void cTcpClientConnection::ClientConnected() {
    Journal(u"Подключился к удаленному серверу " + Client->Host + u":" + IntToStr(Client->Port));
}

void cTcpClientConnection::ClientDisconnected() {
    Journal(u"Удаленный сервер " + Client->Host + u":" + IntToStr(Client->Port) + u" прервал соединение");
    Report(SideState::Waiting, MString(), LastAttempt + AttemptPause + 1);
}

void cTcpClientConnection::WorkerLoop() {
    while (Running.load()) {
        if (!Client->Connected()) {
            std::uint32_t now = time32();
            if (now - LastAttempt <= AttemptPause) {
                WaitForNextAttempt();
                continue;
            }
            LastAttempt = now - AttemptHeadStart;
            Report(SideState::Connecting, GetName());
            try {
                Client->Connect(Host, static_cast<std::uint16_t>(Port));
                Report(SideState::Connected, GetName());
            } catch (const Exception& e) {
                Journal(u"cTcpClientConnection Exception " + e.Message);
                LastAttempt = now;
                Report(SideState::Failing, e.Message, now + AttemptPause + 1);
            }
            continue;
        }
        if (Rule && Linked() && Client->IOHandler()) {
            try {
                Serve(Client->IOHandler());
                if (Running.load() && !Client->Connected()) DeliverTailThenLose();
            } catch (const Exception& e) {
                // A send failed: the remote side has dropped the connection. Journal it, drop the
                // connection and let the supervisor rebuild the pair.
                Client->IOHandler()->Close();
                ConnectionLost();
                Journal(u"cTcpClientConnection Exception " + e.Message);
            }
        } else {
            platform::WaitForWake(Wake, PumpIdleWaitMs);
        }
    }
}

void cTcpClientConnection::WaitForNextAttempt() {
    // The attempt is due once time32() - LastAttempt exceeds the pause, at a whole second; wait until
    // then, or until Close or a clock change wakes us.
    double nowUnix = DateTimeToUnix(Now());
    std::uint32_t passed = time32() - LastAttempt;
    double left = static_cast<double>(AttemptPause + 1 - passed) - (nowUnix - std::floor(nowUnix));
    double ms = std::ceil(left * 1000.0) + 1.0;
    if (ms < 1.0) ms = 1.0;
    if (ms > 61000.0) ms = 61000.0;
    platform::WaitForWake(Wake, static_cast<int>(ms));
}
