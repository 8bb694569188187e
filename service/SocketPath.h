// Where the control socket lives by default, for the service and for its clients.
#pragma once

#include <string>

namespace control {

/// The service's socket: $RUNTIME_DIRECTORY/control (systemd's RuntimeDirectory=), /run/pairlane/control for
/// root, else $XDG_RUNTIME_DIR/pairlane/control. Empty when none of them is known.
std::string ServiceSocketPath();
/// The socket a client tries: the user's service's when its file exists, else the system service's.
std::string ClientSocketPath();
/// The user's service's socket ($XDG_RUNTIME_DIR/pairlane/control), empty when XDG_RUNTIME_DIR is not set.
/// A window without a service serves its control socket there too.
std::string UserSocketPath();
/// The system service's socket, /run/pairlane/control.
std::string SystemSocketPath();

}  // namespace control
