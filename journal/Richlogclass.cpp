// The journal queue. (Flush and the archive come with the journal view.)
#include "Richlogclass.h"

#include <utility>

RELog ReLog __attribute__((init_priority(200)));

RELog::RELog() = default;
RELog::~RELog() = default;

void RELog::SetQueueLimit(std::size_t bytes) {
    MAutoLock lock(Lock);
    QueueLimit = bytes;
}

void RELog::CountLeftOut(std::size_t textBytes) {
    MAutoLock lock(Lock);
    ++LeftOutLines;
    LeftOutBytes += textBytes;
    Dirty = true;
}

void RELog::AddLine(const TColor& color, const MString& text) { AddLine(color, MString(text)); }

void RELog::AddLine(const TColor& color, MString&& text) {
    std::size_t bytes = static_cast<std::size_t>(text.Length()) * sizeof(char16_t);
    MAutoLock lock(Lock);
    if (QueueBytes + bytes > QueueLimit && !Queue.empty()) {
        ++LeftOutLines;
        LeftOutBytes += bytes;
        Full.store(true, std::memory_order_relaxed);
        Dirty = true;
        return;
    }
    Queue.push_back(TLogLine{color, std::move(text)});
    QueueBytes += bytes;
    Dirty = true;
}

void RELog::SetView(IJournalView* view) {
    View = view;
}

void RELog::Flush() {}
