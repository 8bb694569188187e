// The service's journal: standard output through a writer thread, the ring, the followers.
#include "JournalSink.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <utility>

#include "Clock.h"
#include "Exception.h"
#include "Formats.h"

namespace control {

namespace {

// Small pieces: a write that fits the pipe's free room never blocks for long.
constexpr std::size_t WritePiece = 4096;

}  // namespace

LineWriter::LineWriter(int fd, std::size_t maxBytes) : Fd(fd), MaxBytes(maxBytes), Thread([this] { Run(); }) {}

LineWriter::~LineWriter() {
    {
        MMutexLock lock(Lock);
        Stopping = true;
    }
    Wake.NotifyAll();
    Thread.join();
}

void LineWriter::Append(const std::string& line) {
    {
        MMutexLock lock(Lock);
        if (Broken) return;
        if (Pending.size() + line.size() > MaxBytes) {
            ++Dropped;
            ++DroppedTotal;
            DroppedBytes += line.size();
            return;
        }
        Pending += line;
    }
    Wake.NotifyOne();
}

std::uint64_t LineWriter::LeftOut() const {
    MMutexLock lock(Lock);
    return DroppedTotal;
}

void LineWriter::Run() {
    std::string batch;
    for (;;) {
        std::uint64_t dropped = 0, droppedBytes = 0;
        {
            MMutexLock lock(Lock);
            Wake.Wait(Lock, [this]() REQUIRES(Lock) { return Stopping || !Pending.empty(); });
            if (Pending.empty() && Stopping) return;
            batch.clear();
            batch.swap(Pending);
            dropped = std::exchange(Dropped, 0);
            droppedBytes = std::exchange(DroppedBytes, 0);
        }
        if (dropped != 0)
            batch += "Журнал переполнен: пропущено " + std::to_string(dropped) + " строк (" +
                     std::to_string(droppedBytes) + " байт)\n";
        const bool ok = WriteAll(batch);
        MMutexLock lock(Lock);
        if (!ok) {
            Broken = true;
            Pending.clear();
        }
        if (Stopping && (Pending.empty() || Broken)) return;
    }
}

bool LineWriter::WriteAll(const std::string& text) {
    std::size_t done = 0;
    auto deadline = std::chrono::steady_clock::time_point::max();
    while (done < text.size()) {
        {
            MMutexLock lock(Lock);
            if (Stopping && deadline == std::chrono::steady_clock::time_point::max())
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
        // At exit a reader that takes nothing gets a second, then the rest is dropped.
        if (std::chrono::steady_clock::now() > deadline) return false;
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

std::string OneLine(const MString& text) {
    std::u16string_view view = text.View();
    while (!view.empty() && (view.back() == u'\n' || view.back() == u'\r')) view.remove_suffix(1);
    std::u16string clean(view);
    for (char16_t& c : clean)
        if (c < 0x20 && c != u'\t') c = static_cast<char16_t>(0x2400 + c);
        else if (c == 0x7F) c = 0x2421;
    return Utf16ToUtf8(clean);
}

JournalSink::JournalSink(JournalRing& ring, LineWriter* writer) : Ring(ring), Writer(writer) {}

void JournalSink::SaveToFile(const MString&) { throw Exception("The service keeps no journal pages"); }

void JournalSink::SetSelText(const MString& text) {
    // The journal inserts a black stamp ending in " > ", then the line in its colour.
    std::u16string_view view = text.View();
    if (PendingStamp.IsEmpty() && Color == 0 && view.size() >= 3 && view.substr(view.size() - 3) == u" > ") {
        PendingStamp = text;
        return;
    }
    Queue(PendingStamp, Color, text);
    PendingStamp = MString();
}

void JournalSink::AppendRuns(const std::vector<TJournalRun>& runs, std::size_t& inserted) {
    for (const TJournalRun& run : runs) {
        SetSelColor(run.Color);
        SetSelText(run.Text);
        ++inserted;
    }
}

void JournalSink::Queue(const MString& stamp, TColor color, const MString& text) {
    const std::size_t bytes = static_cast<std::size_t>(text.Length()) * sizeof(char16_t);
    if (PendingBytes + bytes > MaxPendingBytes && Next < Pending.size()) {
        ++LeftOutLines;
        LeftOutBytes += bytes;
        return;
    }
    Pending.push_back(Queued{stamp, color, text});
    PendingBytes += bytes;
}

void JournalSink::Drain(std::size_t maxBytes) {
    std::size_t done = 0;
    while (Next < Pending.size() && done < maxBytes) {
        Queued& q = Pending[Next++];
        const std::size_t bytes = static_cast<std::size_t>(q.Text.Length()) * sizeof(char16_t);
        done += bytes;
        PendingBytes -= bytes;
        Line(q.Stamp, q.Color, q.Text);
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
        Line(DateTimeToStr(Now()) + u" > ", clRed, text);
    }
}

void JournalSink::Line(const MString& stamp, TColor color, const MString& text) {
    std::string time = stamp.ToUtf8();
    if (time.size() >= 3) time.resize(time.size() - 3);
    std::string line = OneLine(text);
    if (Writer) Writer->Append(time + " > " + line + "\n");
    const JournalEntry& entry = Ring.Add(std::move(time), color, std::move(line));
    if (OnLine) OnLine(entry);
}

}  // namespace control
