// The rule grid's texts: the header row and the five cells of a rule's row.
#pragma once

#include <cstdint>

#include "MString.h"
#include "RuleData.h"

/// Number of columns of the rule grid.
constexpr int GridColumnCount = 5;

/// Header text of a column (row 0); empty for a column out of range.
MString GridHeaderText(int column);
/// A socket as the grid shows it: "host:port" for a client, "Srv port N" for a listening socket.
MString SocketCellText(const MString& host, std::int32_t port);
/// Text of one cell of a rule's row. Reads counters and LastActivity without a lock; main thread.
MString RuleCellText(const RuleData& rule, int column);
