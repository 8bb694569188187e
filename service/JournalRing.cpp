// The ring of the newest journal lines.
#include "JournalRing.h"

#include <iterator>

namespace control {

// Keeps journal lines in a deque, numbering each as it enters and dropping from the front once the
// line count or the byte total passes its bound; entries handed out by address last until a later
// Add drops them.
JournalRing::JournalRing(std::size_t maxLines, std::size_t maxBytes) : MaxLines(maxLines), MaxBytes(maxBytes) {}

namespace {

constexpr const char* KindNames[] = {"info", "chunk", "connection", "error", "alarm"};

}  // namespace

const char* LineKindName(LineKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    return i < std::size(KindNames) ? KindNames[i] : "info";
}

bool LineKindFromName(std::string_view name, LineKind& kind) {
    for (std::size_t i = 0; i < std::size(KindNames); ++i)
        if (name == KindNames[i]) {
            kind = static_cast<LineKind>(i);
            return true;
        }
    return false;
}

int SyslogPriority(LineKind kind) {
    switch (kind) {
        case LineKind::Error: return 3;
        case LineKind::Alarm: return 4;
        default: return 6;
    }
}

const JournalEntry& JournalRing::Add(std::string time, std::uint32_t color, std::string text, LineAbout about,
                                     std::int64_t at) {
    TextBytes += text.size() + time.size();
    Lines.push_back(JournalEntry{NextSeq++, std::move(time), at, color, std::move(text), about});
    // The newest line always stays, however long it is.
    while (Lines.size() > 1 && (Lines.size() > MaxLines || TextBytes > MaxBytes)) {
        TextBytes -= Lines.front().Text.size() + Lines.front().Time.size();
        Lines.pop_front();
    }
    return Lines.back();
}

std::vector<const JournalEntry*> JournalRing::Last(std::size_t count, std::uint64_t after) const {
    std::vector<const JournalEntry*> out;
    // With ten lines held, a count of 3 starts at index 7.
    std::size_t first = Lines.size() > count ? Lines.size() - count : 0;
    for (std::size_t i = first; i < Lines.size(); ++i)
        if (Lines[i].Seq > after) out.push_back(&Lines[i]);
    return out;
}

const JournalEntry* JournalRing::BySeq(std::uint64_t seq) const {
    if (seq < FirstSeq() || seq > LastSeq()) return nullptr;
    return &Lines[static_cast<std::size_t>(seq - FirstSeq())];
}

}  // namespace control
