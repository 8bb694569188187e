// The command line's help text and version, shared by the window's program and the service's.
#pragma once

#include <cstdio>
#include <string_view>

#ifndef PAIRLANE_VERSION
#define PAIRLANE_VERSION "0"
#endif

namespace control {

inline constexpr const char* VersionText = "pairlane " PAIRLANE_VERSION "\n";

/// The window's program, beside the service's (its own package on Debian: pairlane-gui).
inline constexpr const char* WindowProgramName = "pairlane";

/// What the command says when the window is asked for and not installed.
inline constexpr const char* NoWindowText =
    "pairlane: the window is not installed; it comes with the package pairlane-gui\n"
    "  (sudo apt-get install pairlane-gui). Without it, this program still runs the rules as a service\n"
    "  (pairlane --service, systemctl enable --now pairlane) and watches them (pairlane ctl status).\n";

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
    "\n"
    "Control commands (options: --socket PATH, --json for the raw answers):\n"
    "  status                                   the rules, their counters and each socket's state\n"
    "  add [HOST1:]PORT1 [HOST2:]PORT2 [--hex] [--color RRGGBB] [--option KEY=VALUE]...\n"
    "      [--no-field-defaults]                add a rule, or replace the one sharing a socket\n"
    "                                           (a bare port listens, HOST:PORT connects); options\n"
    "                                           by their App.ini keys: ReplaceClient1, KeepAlive1,\n"
    "                                           KeepPeer1, ConnectTimeout1, Bind1, Allow1, Alarm1\n"
    "                                           (and the same with 2 for socket 2), HalfClose; each\n"
    "                                           listening socket gets ReplaceClient=1 and\n"
    "                                           KeepAlive=60 unless given (0 turns them off) or\n"
    "                                           --no-field-defaults\n"
    "  delete N                                 delete rule N (as numbered by status)\n"
    "  clear [N]                                zero the byte counters of rule N, or of every rule\n"
    "  journal [-n LINES] [-f]                  the last journal lines; -f keeps following\n"
    "  reload                                   read App.ini again (as SIGHUP does)\n";

/// Answers "--help"/"-h" and "--version" on standard output: true (exit with status 0) when first is one
/// of them, false for any other argument.
inline bool AnswerInfoArgument(std::string_view first) {
    if (first == "--help" || first == "-h") {
        std::fputs(UsageText, stdout);
        return true;
    }
    if (first == "--version") {
        std::fputs(VersionText, stdout);
        return true;
    }
    return false;
}

}  // namespace control
