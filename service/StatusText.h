// The status as "pairlane ctl status" prints it: a table that fits the terminal it goes to.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ControlProtocol.h"

namespace control {

/// How the table is printed.
struct StatusLook {
    std::size_t Width = 0;  // columns a line may take; 0: no bound (output that is not a terminal)
    bool Colour = false;    // states in colour (a terminal that wants it)
};

/// The look for output to fd: a terminal's width (COLUMNS when set, else the terminal's own size, else 80)
/// and colour unless NO_COLOR is set or TERM is "dumb"; for anything else (a pipe, a file) no bound and no
/// colour, as systemctl does. full: no bound on a terminal either.
StatusLook LookFor(int fd, bool full = false);

/// The rules of a status answer (protocol version 2) as the lines to print, each ending in a newline:
/// number, name (when any rule has one), both sockets, the counters, the age of the last data and of what
/// each socket last heard from its far end, each socket's state, then the options. Within look.Width, long names, hosts, states and options are shortened with
/// "…" (a host keeps its port): the options first, left out when they do not fit at all, then the widest
/// of names, hosts and states; when those would lose more than a comfortable width, the counters are
/// written short ("4.29G") to make room. Texts from
/// the service cannot reach the terminal as control characters.
std::string StatusTable(const Json& answer, const StatusLook& look);

/// The columns UTF-8 text takes on a terminal: East Asian wide characters two, combining marks none.
std::size_t DisplayWidth(std::string_view utf8);

/// A socket as the journal names it: "host:port", an IPv6 literal in brackets ("[::1]:5502"); an empty
/// host is a listening socket: "Srv 5001".
std::string SocketText(const std::string& host, std::int64_t port);

}  // namespace control
