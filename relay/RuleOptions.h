// A rule's options for field links: who may connect, where to listen, whether a returning client
// replaces the held one, how dead peers and half-closed streams are handled, and how long a connect may
// take. Every option's default is the plain behaviour.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "JournalView.h"
#include "MString.h"

/// One address range of an allow-list: an IPv4 range (V4, first 4 bytes) or an IPv6 range.
struct SourceRange {
    std::array<std::uint8_t, 16> Bytes{};
    std::uint8_t Prefix = 0;  // leading bits that must match: 0..32 (IPv4) or 0..128 (IPv6)
    bool V4 = true;
    friend bool operator==(const SourceRange&, const SourceRange&) = default;
};

/// The options of one socket of a rule; each applies to one kind of socket and is ignored on the other.
struct SideOptions {
    bool ReplaceClient = false;      // listening: a newcomer replaces the held client instead of being refused
    std::int32_t KeepAlive = 0;      // seconds of silence before keepalive probes; 0: off
    std::int32_t ConnectTimeout = 0; // connecting: seconds a connect attempt may take; 0: the system's own
    MString Bind;                    // listening: one local address (IPv4 or IPv6 literal); empty: all
    MString Allow;                   // listening: allowed sources as written ("a, b/24"); empty: everyone
    std::vector<SourceRange> AllowList;  // Allow parsed; empty when Allow is
    bool KeepPeer = false;           // listening: the other socket's connection stays when this client leaves
    std::int32_t Alarm = 0;          // minutes without a connection or data from the peer before an alarm; 0: off
    friend bool operator==(const SideOptions&, const SideOptions&) = default;
    bool IsDefault() const { return *this == SideOptions{}; }
};

/// How much of a rule's traffic the journal gets.
enum class JournalLevel : std::uint8_t {
    Chunks,       // every relayed chunk, connections and errors
    Connections,  // connections and errors
    Errors,       // errors only
};

/// Whether a journal at this level keeps a line of this kind: every level keeps errors and alarms,
/// Connections and Chunks keep connection lines and the program's own, Chunks alone the chunks.
constexpr bool JournalLevelKeeps(JournalLevel level, TLineKind kind) {
    switch (kind) {
        case TLineKind::Error:
        case TLineKind::Alarm: return true;
        case TLineKind::Chunk: return level == JournalLevel::Chunks;
        case TLineKind::Connection:
        case TLineKind::Info: return level != JournalLevel::Errors;
    }
    return true;
}
/// The journaling level a text names ("chunks", "connections", "errors"); false for any other text.
bool JournalLevelFromText(std::string_view text, JournalLevel& level);

/// How a rule's chunks are shown as characters.
enum class TextEncoding : std::uint8_t {
    Cp1251,  // Windows-1251, one character a byte
    Utf8,    // UTF-8; bytes that are not valid UTF-8 show as \xNN
};

/// A rule's options. Kept holds, by key, values read from the settings file that could not be read: they
/// count as the default and are written back as they were.
struct RuleOptions {
    SideOptions Sides[2];
    std::int32_t HalfClose = 0;  // seconds a half-closed pair may go on before it is rebuilt; 0: off
    JournalLevel Log = JournalLevel::Chunks;
    TextEncoding Text = TextEncoding::Cp1251;
    MString Name;           // the operator's name for the rule; empty: none
    bool Disabled = false;  // the rule keeps its place and runs nothing
    std::map<std::u16string, MString> Kept;
    friend bool operator==(const RuleOptions&, const RuleOptions&) = default;
    /// True when no option differs from the default (values kept as written do not count).
    bool IsDefault() const {
        return Sides[0].IsDefault() && Sides[1].IsDefault() && HalfClose == 0 && Log == JournalLevel::Chunks &&
               Text == TextEncoding::Cp1251 && Name.IsEmpty() && !Disabled;
    }
};

/// Bounds of the numeric options, inclusive (0 always means off or the default).
constexpr std::int32_t MaxKeepAlive = 32767;       // TCP_KEEPIDLE's own limit
constexpr std::int32_t MaxConnectTimeout = 3600;
constexpr std::int32_t MaxHalfClose = 86400;
/// Alarm times in minutes: one at least, a year at most.
constexpr std::int32_t MinAlarm = 1;
constexpr std::int32_t MaxAlarm = 525600;
/// The longest rule name, in characters.
constexpr std::size_t MaxNameLength = 64;
/// The most entries an allow-list may hold.
constexpr std::size_t MaxAllowEntries = 1024;

/// The keepalive time a new rule's listening sockets get (the field defaults below).
constexpr std::int32_t FieldKeepAlive = 60;
/// What a field link needs, for a rule the operator creates (the editor, ctl add): on each listening
/// socket (listens1, listens2) a returning client takes the held one's place (ReplaceClient) and a peer
/// gone silent without closing is found by keepalive (KeepAlive, FieldKeepAlive unless already set).
/// Rules read from the settings file never get them: they keep what they have.
RuleOptions WithFieldDefaults(RuleOptions options, bool listens1, bool listens2);

/// The language of the reasons the option readers give: the window's and the journal's, or that of the control
/// socket, whose messages are English throughout (for ctl and scripts).
enum class ErrorLanguage { Russian, English };

/// Reads an IPv4 or IPv6 literal (an IPv4-mapped IPv6 address reads as IPv4) into a full-length range.
/// False when text is not an address literal.
bool ParseAddress(std::string_view text, SourceRange& out);
/// Reads an allow-list: entries "address" or "address/prefix", separated by commas, semicolons or blanks.
/// An empty text is the empty list. On failure returns false with the reason in error (naming the entry, in
/// language) and leaves out unchanged.
bool ParseAllowList(std::string_view text, std::vector<SourceRange>& out, std::string& error,
                    ErrorLanguage language = ErrorLanguage::Russian);
/// Whether the source address of a client is in the list (an empty list lets everyone in). IPv4-mapped
/// IPv6 sources are matched as IPv4.
bool SourceAllowed(const std::vector<SourceRange>& list, const sockaddr* source);
/// Checks a bind address: empty, or an IPv4 or IPv6 literal. False with the reason in error otherwise.
bool CheckBindAddress(std::string_view text, std::string& error, ErrorLanguage language = ErrorLanguage::Russian);
