// The service's journal: standard output through a writer thread, the ring, the followers.
#include "JournalSink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Clock.h"
#include "Exception.h"
#include "Formats.h"
#include "Rules.h"
#include "VisibleText.h"

namespace control {

namespace {

// Small pieces: a write that fits the pipe's free room never blocks for long.
constexpr std::size_t WritePiece = 4096;

}  // namespace

static_assert(static_cast<int>(LineKind::Chunk) == static_cast<int>(TLineKind::Chunk) &&
                  static_cast<int>(LineKind::Connection) == static_cast<int>(TLineKind::Connection) &&
                  static_cast<int>(LineKind::Error) == static_cast<int>(TLineKind::Error) &&
                  static_cast<int>(LineKind::Alarm) == static_cast<int>(TLineKind::Alarm),
              "the protocol's kinds are the journal's");

bool ConnectedToJournal(const char* journalStream, int fd) {
    if (journalStream == nullptr || *journalStream == '\0') return false;
    unsigned long long device = 0, inode = 0;
    char tail = 0;
    if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &tail) != 2) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

namespace {

void AddField(std::string& message, const char* key, const std::string& value) {
    if (value.find('\n') == std::string::npos) {
        message += key;
        message += '=';
        message += value;
        message += '\n';
        return;
    }
    // A value with a line break: the key, a line break, the length as 64 bits little-endian, the value.
    message += key;
    message += '\n';
    std::uint64_t length = value.size();
    for (int i = 0; i < 8; ++i, length >>= 8) message += static_cast<char>(length & 0xFF);
    message += value;
    message += '\n';
}

}  // namespace

std::string NativeJournalMessage(const OutLine& line) {
    std::string message;
    message.reserve(line.Text.size() + 128);
    AddField(message, "MESSAGE", line.Text);
    AddField(message, "PRIORITY", std::to_string(line.Priority));
    AddField(message, "SYSLOG_IDENTIFIER", "pairlane");
    AddField(message, "PAIRLANE_KIND", LineKindName(line.Kind));
    if (line.Rule > 0) AddField(message, "PAIRLANE_RULE", std::to_string(line.Rule));
    if (!line.RuleName.empty()) AddField(message, "PAIRLANE_RULE_NAME", line.RuleName);
    if (line.Socket > 0) AddField(message, "PAIRLANE_SOCKET", std::to_string(line.Socket));
    return message;
}

LineWriter::LineWriter(int fd, JournalOutput output, std::size_t maxBytes, std::string socketPath)
    : Fd(fd), Mode(output), MaxBytes(maxBytes), SocketPath(std::move(socketPath)) {
    if (Mode == JournalOutput::Native) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        Socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (Socket >= 0 && SocketPath.size() < sizeof address.sun_path) {
            std::memcpy(address.sun_path, SocketPath.data(), SocketPath.size());
            // Room for a burst of lines while journald is busy; the system may grant less.
            int room = 8 << 20;
            ::setsockopt(Socket, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
            if (::connect(Socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(Socket);
                Socket = -1;
            }
        } else if (Socket >= 0) {
            ::close(Socket);
            Socket = -1;
        }
        // No journal socket to talk to: the stream systemd gave reads the priorities from the prefixes.
        if (Socket < 0) Mode = JournalOutput::Prefixed;
    }
    Thread = std::thread([this] { Run(); });
}

LineWriter::~LineWriter() {
    {
        MMutexLock lock(Lock);
        Stopping = true;
    }
    Wake.NotifyAll();
    Thread.join();
    if (Socket >= 0) ::close(Socket);
}

void LineWriter::Append(OutLine line) {
    {
        MMutexLock lock(Lock);
        if (Broken) return;
        const std::size_t bytes = line.Text.size() + 1;
        if (PendingBytes + bytes > MaxBytes) {
            ++Dropped;
            ++DroppedTotal;
            DroppedBytes += bytes;
            return;
        }
        PendingBytes += bytes;
        if (Mode == JournalOutput::Native) Messages.push_back(std::move(line));
        else Pending += StreamText(line);
    }
    Wake.NotifyOne();
}

std::uint64_t LineWriter::LeftOut() const {
    MMutexLock lock(Lock);
    return DroppedTotal;
}

std::string LineWriter::StreamText(const OutLine& line) const {
    if (Mode == JournalOutput::Plain) return line.Text + "\n";
    return "<" + std::to_string(line.Priority) + ">" + line.Text + "\n";
}

void LineWriter::Run() {
    std::string batch;
    std::deque<OutLine> messages;
    for (;;) {
        std::uint64_t dropped = 0, droppedBytes = 0;
        {
            MMutexLock lock(Lock);
            Wake.Wait(Lock, [this]() REQUIRES(Lock) { return Stopping || !Pending.empty() || !Messages.empty(); });
            if (Pending.empty() && Messages.empty() && Stopping) return;
            batch.clear();
            batch.swap(Pending);
            messages.clear();
            messages.swap(Messages);
            PendingBytes = 0;
            dropped = std::exchange(Dropped, 0);
            droppedBytes = std::exchange(DroppedBytes, 0);
        }
        if (dropped != 0) {
            OutLine left;
            left.Text = "Журнал переполнен: пропущено " + std::to_string(dropped) + " строк (" +
                        std::to_string(droppedBytes) + " байт)";
            left.Priority = 3;
            left.Kind = LineKind::Error;
            if (Mode == JournalOutput::Native) messages.push_back(std::move(left));
            else batch += StreamText(left);
        }
        bool ok = true;
        if (!messages.empty()) {
            // What the socket does not take goes to the descriptor, with its priority.
            std::string rest;
            for (const OutLine& line : messages)
                if (!SendNative(line)) rest += StreamText(line);
            if (!rest.empty()) ok = WriteAll(rest);
        } else {
            ok = WriteAll(batch);
        }
        MMutexLock lock(Lock);
        if (!ok) {
            Broken = true;
            Pending.clear();
            Messages.clear();
            PendingBytes = 0;
        }
        if (Stopping && ((Pending.empty() && Messages.empty()) || Broken)) return;
    }
}

// Whether the writer has been stopping for more than a second: then a reader that takes nothing is given up.
bool LineWriter::Stopped() {
    {
        MMutexLock lock(Lock);
        if (!Stopping) return false;
    }
    if (GiveUpAt == std::chrono::steady_clock::time_point::max())
        GiveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    return std::chrono::steady_clock::now() > GiveUpAt;
}

bool LineWriter::SendNative(const OutLine& line) {
    if (Socket < 0) return false;
    const std::string message = NativeJournalMessage(line);
    for (;;) {
        ssize_t n = ::send(Socket, message.data(), message.size(), MSG_NOSIGNAL);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;  // too long, or journald is gone
        // journald is behind: wait for room, as the descriptor would.
        if (Stopped()) return false;
        pollfd p{Socket, POLLOUT, 0};
        if (::poll(&p, 1, 200) < 0 && errno != EINTR) return false;
    }
}

bool LineWriter::WriteAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // At exit a reader that takes nothing gets a second, then the rest is dropped.
        if (Stopped()) return false;
        pollfd p{Fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, 200);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        if (p.revents & (POLLERR | POLLNVAL)) return false;
        ssize_t n = ::write(Fd, text.data() + done, std::min(WritePiece, text.size() - done));
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    }
    return true;
}

std::int64_t StampSeconds(const MString& stamp) {
    const std::string text = stamp.ToUtf8();
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(text.c_str(), "%2d.%2d.%4d %2d:%2d:%2d", &day, &month, &year, &hour, &minute, &second) != 6)
        return 0;
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return 0;
    // The stamp's own second: the round trip through days must not fall to the one before.
    return static_cast<std::int64_t>(
        std::floor(DateTimeToUnix(EncodeDateTime(year, month, day, hour, minute, second)) + 0.5));
}

namespace {

// The text without the journal's own line break; one that the relayed bytes end in stays.
std::u16string_view WithoutBreak(const MString& text) {
    std::u16string_view view = text.View();
    if (view.size() >= 2 && view.substr(view.size() - 2) == u"\r\n") view.remove_suffix(2);
    else if (!view.empty() && view.back() == u'\n') view.remove_suffix(1);
    return view;
}

}  // namespace

std::string OneLine(const MString& text) { return Utf16ToUtf8(VisibleText(WithoutBreak(text))); }

RuleRef DescribeRuleNow(std::uint32_t id) {
    const std::int32_t index = RuleIndexOf(id);
    const RuleData* rule = index >= 0 ? Rules.At(index) : nullptr;
    if (!rule) return {};
    return RuleRef{index + 1, rule->Options.Name.ToUtf8()};
}

JournalSink::JournalSink(JournalRing& ring, LineWriter* writer)
    : Describe(DescribeRuleNow), Ring(ring), Writer(writer) {}

void JournalSink::SaveToFile(const MString&) { throw Exception("The service keeps no journal pages"); }

void JournalSink::SetSelText(const MString& text) { Take(Color, text, TagOfColor(Color)); }

void JournalSink::AppendRuns(const std::vector<TJournalRun>& runs, std::size_t& inserted) {
    for (const TJournalRun& run : runs) {
        Take(run.Color, run.Text, run.Tag);
        ++inserted;
    }
}

void JournalSink::Take(TColor color, const MString& text, const TLineTag& tag) {
    // The journal inserts a black stamp ending in " > ", then the line in its colour.
    const std::u16string_view view = text.View();
    if (PendingStamp.IsEmpty() && color == 0 && view.size() >= 3 && view.substr(view.size() - 3) == u" > ") {
        PendingStamp = text;
        return;
    }
    Queue(PendingStamp, color, text, tag);
    PendingStamp = MString();
}

void JournalSink::Queue(const MString& stamp, TColor color, const MString& text, const TLineTag& tag) {
    const std::size_t bytes = static_cast<std::size_t>(text.Length()) * sizeof(char16_t);
    if (PendingBytes + bytes > MaxPendingBytes && Next < Pending.size()) {
        ++LeftOutTotal;
        ++LeftOutLines;
        LeftOutBytes += bytes;
        return;
    }
    if (!(stamp == LastStamp)) {
        LastStamp = stamp;
        LastStampAt = StampSeconds(stamp);
    }
    Pending.push_back(Queued{stamp, LastStampAt, color, text, tag});
    PendingBytes += bytes;
}

void JournalSink::Drain(std::size_t maxBytes) {
    std::size_t done = 0;
    while (Next < Pending.size() && done < maxBytes) {
        Queued& q = Pending[Next++];
        const std::size_t bytes = static_cast<std::size_t>(q.Text.Length()) * sizeof(char16_t);
        done += bytes;
        PendingBytes -= bytes;
        Line(q.Stamp, q.At, q.Color, q.Text, q.Tag);
        q = Queued{};
    }
    if (Next < Pending.size()) return;
    Pending.clear();
    Next = 0;
    PendingBytes = 0;
    if (LeftOutLines != 0) {
        MString text = MString(u"Журнал переполнен: пропущено ") + MString(static_cast<std::int64_t>(LeftOutLines)) +
                       u" строк (" + MString(static_cast<std::int64_t>(LeftOutBytes)) + u" байт)";
        LeftOutLines = LeftOutBytes = 0;
        const TDateTime now = Now();
        Line(DateTimeToStr(now) + u" > ", static_cast<std::int64_t>(std::floor(DateTimeToUnix(now))), clRed, text,
             TagOfColor(clRed));
    }
}

void JournalSink::Line(const MString& stamp, std::int64_t at, TColor color, const MString& text, const TLineTag& tag) {
    std::string time = stamp.ToUtf8();
    if (time.size() >= 3) time.resize(time.size() - 3);
    const LineAbout about{tag.Rule, tag.Socket, static_cast<LineKind>(tag.Kind)};
    // The ring keeps the text as it is, without the journal's own line break: a window shows it as its own
    // journal would, and ctl shows it as standard output does.
    const std::u16string_view view = WithoutBreak(text);
    std::string raw = Utf16ToUtf8(view);
    if (Writer && JournalLevelKeeps(WriterLevel, tag.Kind)) {
        OutLine out;
        // The line as OneLine makes it, from the text already converted: it seldom holds anything to escape.
        out.Text.reserve(time.size() + 3 + raw.size());
        out.Text += time;
        out.Text += " > ";
        if (IsVisibleText(view)) out.Text += raw;
        else out.Text += Utf16ToUtf8(VisibleText(view));
        out.Kind = about.Kind;
        out.Priority = SyslogPriority(about.Kind);
        // Only the system journal's own fields name the rule; a stream keeps the text alone.
        if (tag.Rule != 0 && Writer->Output() == JournalOutput::Native && Describe) {
            RuleRef rule = Describe(tag.Rule);
            out.Rule = rule.Number;
            out.RuleName = std::move(rule.Name);
            out.Socket = rule.Number > 0 ? tag.Socket : 0;
        }
        Writer->Append(std::move(out));
    }
    const JournalEntry& entry = Ring.Add(std::move(time), color, std::move(raw), about, at);
    if (OnLine) OnLine(entry);
}

}  // namespace control
