// The command's Qt-free program: "--service" runs the rules without a window, "ctl" talks to a running
// service, and the window (a program of its own beside this one, in its own package) is started from here.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "ProcessLimits.h"
#include "Service.h"
#include "Usage.h"

namespace {

// The window's program lies beside this one: in the build folder, and in /usr/lib/pairlane once installed
// (where /usr/bin/pairlane links to this program).
std::string WindowProgram(const char* argv0) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv0 ? argv0 : "");
    const std::string::size_type slash = path.rfind('/');
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + control::WindowProgramName;
}

// This process becomes the window, with the same arguments. Without the window's program (a server with
// the package pairlane alone) it says where the window comes from.
int StartWindow(char** argv) {
    const std::string window = WindowProgram(argv[0]);
    if (::access(window.c_str(), X_OK) == 0) {
        ::execv(window.c_str(), argv);
        std::fprintf(stderr, "pairlane: cannot start the window %s: %s\n", window.c_str(), std::strerror(errno));
        return 1;
    }
    std::fputs(control::NoWindowText, stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> rest;
    for (int i = 2; i < argc; ++i) rest.emplace_back(argv[i]);
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--service") {
        // Many rules need many descriptors: the soft limit goes up to the hard one, as servers do.
        platform::RaiseDescriptorLimit();
        return control::RunService(rest);
    }
    if (first == "ctl") return control::RunCtl(rest);
    if (control::AnswerInfoArgument(first)) return 0;
    if (first.empty() || first == "--attach") return StartWindow(argv);
    std::fprintf(stderr, "pairlane: unknown argument '%s'; try 'pairlane --help'\n", first.c_str());
    return 2;
}
