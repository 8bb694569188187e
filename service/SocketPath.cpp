// Default places of the control socket.
#include "SocketPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace control {

namespace {

constexpr const char* SystemSocket = "/run/pairlane/control";

std::string UserSocket() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return std::string();
    return std::string(runtime) + "/pairlane/control";
}

}  // namespace

std::string ServiceSocketPath() {
    if (const char* dir = std::getenv("RUNTIME_DIRECTORY"); dir != nullptr && dir[0] == '/') {
        std::string first(dir);
        // systemd lists several folders separated by colons when the unit names several.
        first = first.substr(0, first.find(':'));
        return first + "/control";
    }
    if (::geteuid() == 0) return SystemSocket;
    return UserSocket();
}

std::string ClientSocketPath() {
    std::string user = UserSocket();
    struct stat st {};
    if (!user.empty() && ::stat(user.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return user;
    return SystemSocket;
}

}  // namespace control

namespace control {

std::string UserSocketPath() { return UserSocket(); }

std::string SystemSocketPath() { return SystemSocket; }

}  // namespace control
