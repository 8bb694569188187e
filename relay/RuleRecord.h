// The stored fields of a rule: what App.ini, the editor and the control socket describe, copied as one.
#pragma once

#include <cstdint>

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
