// The stored fields of a rule: what App.ini, the editor and the control socket describe, copied as one.
#pragma once

#include <cstdint>
#include <string_view>

#include "MString.h"
#include "RuleOptions.h"
#include "SysTypes.h"

/// The stored fields of one rule, with the defaults a missing or invalid key takes in App.ini.
struct RuleRecord {
    std::int32_t Port1 = 5001;
    std::int32_t Port2 = 5002;
    MString Host1;  // empty: socket 1 listens
    MString Host2;  // empty: socket 2 listens
    TColor Color = 0;
    bool AsHex = false;
    RuleOptions Options;  // all at their defaults: the plain relay
    friend bool operator==(const RuleRecord&, const RuleRecord&) = default;
};

/// Whether c is a control character: C0 (U+0000..U+001F), DEL or C1 (U+0080..U+009F).
constexpr bool IsControlCharacter(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

/// The first control character of text, 0 when it holds none (a U+0000 in it gives 0 as well).
constexpr char16_t FirstControlCharacter(std::u16string_view text) {
    for (char16_t c : text)
        if (IsControlCharacter(c)) return c;
    return 0;
}

/// Whether text holds a control character (IsControlCharacter).
constexpr bool HasControlCharacter(std::u16string_view text) {
    for (char16_t c : text)
        if (IsControlCharacter(c)) return true;
    return false;
}

/// Whether a socket can use this port: 1..65535. The relay builds nothing for other ports (a port is never
/// cut to its low 16 bits).
constexpr bool PortUsable(std::int32_t port) { return port >= 1 && port <= 65535; }
/// Whether a socket can use this host: no control character in it (an empty host listens).
inline bool HostUsable(const MString& host) { return !HasControlCharacter(host.View()); }
/// Whether a socket can be built on this port and host: both usable. The relay builds nothing for a rule
/// one of whose sockets cannot.
inline bool SocketUsable(std::int32_t port, const MString& host) { return PortUsable(port) && HostUsable(host); }

/// Whether two records describe the same two sockets: each one's kind, host, port and bind address. What
/// else differs (colour, presentation, the other options) a running pair can take without a rebuild.
inline bool SameSockets(const RuleRecord& a, const RuleRecord& b) {
    return a.Port1 == b.Port1 && a.Port2 == b.Port2 && a.Host1 == b.Host1 && a.Host2 == b.Host2 &&
           a.Options.Sides[0].Bind == b.Options.Sides[0].Bind && a.Options.Sides[1].Bind == b.Options.Sides[1].Bind;
}
