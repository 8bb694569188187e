// The two command-line programs of the service's executable: the service itself and its control client.
#pragma once

#include <string>
#include <vector>

namespace control {

/// Runs the service with the arguments after "--service"; returns the exit status.
int RunService(const std::vector<std::string>& args);
/// Runs "ctl" with the arguments after it; returns the exit status.
int RunCtl(const std::vector<std::string>& args);

}  // namespace control
