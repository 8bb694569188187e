// One rule as every answer of the control socket gives it: the field set of status, show and the events.
#pragma once

#include <cstdint>
#include <string>

#include "ControlProtocol.h"
#include "RuleData.h"
#include "SysTypes.h"

namespace control {

/// Seconds since 1970 of a local date-time, 0 for 0 (never).
std::int64_t EpochSeconds(TDateTime value);

/// Appends rule as one JSON object to out: number is its number (1 is the first), version the protocol
/// version the client speaks (the first version gave the last activity as a text and as a day number).
/// Written straight into text: a status of 10 000 rules is built from it. Main thread (the rule's stored
/// fields are the main thread's; its counters and states may change meanwhile and are read once each).
void AppendRuleJson(std::string& out, const RuleData& rule, std::int32_t number, int version = ProtocolVersion);

}  // namespace control
