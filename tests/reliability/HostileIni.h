// Settings files that a broken disk, an editor or a prankster could leave: the suite's hostile App.ini set.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace rel {

/// One hostile App.ini. Most carry one valid rule, Rule0, listening on the two ports given.
struct HostileIni {
    std::string Name;
    std::string Text;
    bool HasValidRule = true;  // Rule0 listens on both given ports
    bool Canonical = false;    // written as the program writes: saved back byte for byte
};

/// The names of the set, in order.
std::vector<std::string> HostileIniNames();

/// The set: truncated, random bytes, NUL bytes, invalid UTF-8, a 10 MB line, 50 MB in all,
/// Count=2147483647, out-of-range and malformed ports, a host of 10 000 characters. valid1 and valid2
/// are Rule0's ports; spare holds at least 8 free ports used as the partners of invalid ports.
std::vector<HostileIni> HostileInis(std::uint16_t valid1, std::uint16_t valid2, const std::vector<std::uint16_t>& spare,
                                    bool withHuge);

/// One rule as App.ini holds it.
struct IniRule {
    int Port1 = 5001;
    int Port2 = 5002;
    std::string Host1, Host2;
    std::uint32_t Color = 255;
    bool AsHex = false;
};

/// A rule whose two sockets listen.
inline IniRule ListeningRule(int port1, int port2) {
    IniRule rule;
    rule.Port1 = port1;
    rule.Port2 = port2;
    return rule;
}

/// App.ini as the program writes it for these rules.
std::string IniText(const std::vector<IniRule>& rules);

/// Whether saved is what the program should write back after reading original and changing nothing:
/// the file left as it was (as one that cannot be read to its end is), or the rules it loaded read the
/// same and every other section and key keeps its value. Empty when it is; else what differs.
std::string SavedDifference(const std::string& original, const std::string& saved);

/// The ports the program may listen on for this text: both ports of every rule it loads (as the program
/// reads them, defaults included) whose two ports lie in 1..65535 and whose hosts are both empty, or
/// one of them for a rule with one listening socket.
std::set<std::uint16_t> AllowedListeningPorts(const std::string& text);

}  // namespace rel
