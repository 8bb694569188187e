// The service's program: "--service" runs the rules without a window, "ctl" talks to a running service.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ProcessLimits.h"
#include "Service.h"
#include "Usage.h"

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
    if (first.empty()) {
        std::fputs("pairlane-service: say --service or ctl; try 'pairlane --help'\n", stderr);
        return 2;
    }
    std::fprintf(stderr, "pairlane: unknown argument '%s'; try 'pairlane --help'\n", first.c_str());
    return 2;
}
