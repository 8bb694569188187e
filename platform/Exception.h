// The platform's base exception: every failure of a platform component carries a message text.
#pragma once

#include <stdexcept>
#include <string>

#include "MString.h"

/// A failure with a message; thrown by platform components, caught where the system journals it.
class Exception : public std::runtime_error {
public:
    explicit Exception(const MString& message) : std::runtime_error(message.ToUtf8()), Message(message) {}
    explicit Exception(const std::string& utf8) : std::runtime_error(utf8), Message(MString::FromUtf8(utf8)) {}
    explicit Exception(const char* utf8) : Exception(std::string(utf8)) {}
    MString Message;
};
