// A change of the rules refused before anything changed, for a reason the operator can mend.
#pragma once

#include <string>
#include <utility>

#include "Exception.h"
#include "MString.h"

/// Raised instead of making a change: Message says why in Russian (the journal, the window's error box),
/// Code names the reason for the control socket ("file-changed", "file-unreadable", "too-many-rules") and
/// Reason says it in English, as the control socket's answers do.
class RefusedChange : public Exception {
public:
    RefusedChange(std::string code, std::string reason, const MString& text)
        : Exception(text), Code(std::move(code)), Reason(std::move(reason)) {}
    std::string Code;
    std::string Reason;
};
