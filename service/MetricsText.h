// The rules' figures in the Prometheus text exposition format, for the service's metrics port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace control {

/// The figures of the process beside the rules'.
struct ProcessFigures {
    std::uint64_t JournalLeftOut = 0;  // lines the journal itself left out (its queue's bounds): nobody got them
    std::uint64_t StdoutLeftOut = 0;   // lines left out of standard output only (a slow reader of it)
};

/// Every rule of Rules and the process figures as one exposition (text format 0.0.4): per rule and socket
/// (labels rule, name, socket) the bytes received (64-bit totals), connections, failures, refusals, state,
/// when the far end was last heard and alarm; per
/// rule whether its pair runs and when it last relayed; the rules, the running pairs and the journal lines
/// left out. Main thread (reads the registry as status does).
/// now: the clock's seconds since 1970, for the ages.
std::string MetricsText(const ProcessFigures& process, std::int64_t now);

/// A label value as the format writes it between its quotes: backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view value);

}  // namespace control
