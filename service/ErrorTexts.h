// The system's error texts in Russian, for what the window shows: socket states, the link to a service.
#pragma once

#include <string>
#include <string_view>

namespace control {

/// The Russian text of a system error number (errno), as strerror gives it in English.
std::string SystemErrorText(int error);

/// A failure message of the relay or the system in Russian: a known English system text ("Connection
/// refused", "Name or service not known"), alone or ending a message of a known form ("Could not bind
/// socket to port 5001: Address already in use"), is translated; any other text is returned as it is.
std::string RussianErrorText(std::string_view text);

}  // namespace control
