// The command line's help text and version, shared by the window's program and the service's.
#pragma once

#include <cstdio>
#include <string_view>

#ifndef PAIRLANE_VERSION
// Used only when the build does not define PAIRLANE_VERSION itself; the #ifndef lets a definition
// from the compiler's command line win. The value has to be a quoted string literal, because
// VersionText joins it to its neighbours by placing them side by side: a bare 1.2 would not
// compile there. Every source file of one program needs the same value, since VersionText is an
// inline variable and its definitions must agree.
#define PAIRLANE_VERSION "0"
#endif

namespace control {

// The three adjacent literals become one string at compile time, so with the fallback version this
// is "pairlane 0" and a newline. The newline belongs to the text because fputs adds none.
inline constexpr const char* VersionText = "pairlane " PAIRLANE_VERSION "\n";

/// The window's program, beside the service's (its own package on Debian: pairlane-gui).
inline constexpr const char* WindowProgramName = "pairlane";

/// What the command says when the window is asked for and not installed.
inline constexpr const char* NoWindowText =
    "pairlane: the window is not installed; it comes with the package pairlane-gui\n"
    "  (sudo apt-get install pairlane-gui). Without it, this program still runs the rules as a service\n"
    "  (pairlane --service, systemctl enable --now pairlane) and watches them (pairlane ctl status).\n";

// One string built from adjacent literals, so each piece needs its own \n or two help lines run
// together. The default socket paths are written out by hand in the order ServiceSocketPath tries
// them: RUNTIME_DIRECTORY, then root's path, then XDG_RUNTIME_DIR. A change to that order or to
// the paths has to be repeated here. Likewise, what is said of --full and NO_COLOR describes what
// LookFor does.
inline constexpr const char* UsageText =
    "Usage: pairlane                     start the window (attached to a running service if there is one)\n"
    "       pairlane --attach PATH       start the window attached to the service at control socket PATH\n"
    "       pairlane --service [OPTION]  relay the rules of App.ini without a window\n"
    "       pairlane ctl COMMAND [ARG]   watch and change a running service\n"
    "       pairlane --help | --version\n"
    "\n"
    "Service options:\n"
    "  --socket PATH        the control socket (default: $RUNTIME_DIRECTORY/control under systemd,\n"
    "                       /run/pairlane/control for root, else $XDG_RUNTIME_DIR/pairlane/control)\n"
    "  --socket-mode MODE   the socket file's mode in octal, 0600 (default) or 0660 (the service's group)\n"
    "  --metrics ADDR:PORT  serve the figures for Prometheus at http://ADDR:PORT/metrics (off by default);\n"
    "                       ADDR is the address to listen on: 127.0.0.1:9464, [::1]:9464\n"
    "\n"
    "Control commands (options: --socket PATH, --json for the raw answers). A RULE is its number (as\n"
    "status numbers them), its name, or one of its sockets: HOST:PORT, or :PORT for a listening one:\n"
    "  status [--full]                          the rules, their counters and each socket's state, fitted\n"
    "                                           to the terminal unless --full (NO_COLOR: no colour)\n"
    "  show RULE                                every field and option of a rule, as KEY=VALUE lines\n"
    "  add [HOST1:]PORT1 [HOST2:]PORT2 [--hex] [--color RRGGBB] [--name NAME] [--option KEY=VALUE]...\n"
    "      [--no-field-defaults]                add a rule, or change the one sharing a socket\n"
    "                                           (a bare port listens, HOST:PORT connects); options\n"
    "                                           by their App.ini keys: ReplaceClient1, KeepAlive1,\n"
    "                                           KeepPeer1, ConnectTimeout1, Bind1, Allow1, Alarm1\n"
    "                                           (and the same with 2 for socket 2), HalfClose, Log,\n"
    "                                           Text; each listening socket gets ReplaceClient=1 and\n"
    "                                           KeepAlive=60 unless given (0 turns them off) or\n"
    "                                           --no-field-defaults; a rule as it is says 'unchanged'\n"
    "  set RULE KEY=VALUE...                    change fields or options by their App.ini keys (Port1,\n"
    "                                           Host2, Color, AsHex, KeepAlive1, Name, ...); KEY= gives\n"
    "                                           an option its default. Only another port, host or bind\n"
    "                                           address restarts the rule's pair; the rest keeps its\n"
    "                                           connections\n"
    "  enable RULE | disable RULE               a disabled rule keeps its place and runs nothing\n"
    "  delete RULE | delete [HOST1:]PORT1 [HOST2:]PORT2\n"
    "                                           delete a rule (the second form: the one with both sockets)\n"
    "  clear [RULE]                             zero the byte counters of a rule, or of every rule\n"
    "  journal [-n LINES] [-f]                  the last journal lines; -f keeps following\n"
    "  reload                                   read App.ini again (as SIGHUP does)\n"
    "  --expect KEY=VALUE (with set, enable, disable, delete; repeatable, or the lines ctl show printed):\n"
    "                                           change nothing unless the rule still has these values\n";

/// Answers "--help"/"-h" and "--version" on standard output: true (exit with status 0) when first is one
/// of them, false for any other argument.
inline bool AnswerInfoArgument(std::string_view first) {
    // The comparison is by content and covers the whole argument, so "--help=all", "ctl" and an
    // empty argument do not match.
    if (first == "--help" || first == "-h") {
        // fputs writes the text as it stands, so a percent sign added to the help needs no
        // doubling, as it would in a printf format.
        std::fputs(UsageText, stdout);
        // The function only reports that it has answered; ending the program is left to the
        // caller.
        return true;
    }
    // Unlike the help, the version has no short form here: "-v" gives false.
    if (first == "--version") {
        std::fputs(VersionText, stdout);
        return true;
    }
    // Nothing has been printed on this path, so the caller can still interpret the argument as
    // something else.
    return false;
}

}  // namespace control
