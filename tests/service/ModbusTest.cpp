// End to end with the field's own tools: Debian's mbpoll (a Modbus master) polls a Modbus server from
// pymodbus that dials into the service's listen-listen rule, as a field controller without a fixed address
// does.
#include "ServiceProcess.h"

#include <gtest/gtest.h>

#include <regex>

using control::Json;
using svctest::ServiceProcess;

namespace {

constexpr const char* Mbpoll = "/usr/bin/mbpoll";
constexpr const char* Python = "/usr/bin/python3";

std::string Missing() {
    if (::access(Mbpoll, X_OK) != 0) return "mbpoll is not installed";
    if (::access(Python, X_OK) != 0) return "/usr/bin/python3 is missing";
    auto probe = svctest::RunCommand({Python, "-c", "import pymodbus.server.async_io, serial_asyncio"});
    if (probe.Status != 0) return "python3-pymodbus or python3-serial-asyncio is not installed: " + probe.Err;
    return ServiceProcess::Unusable();
}

svctest::Run Poll(std::uint16_t port, const std::vector<std::string>& args) {
    std::vector<std::string> argv{Mbpoll, "-m", "tcp", "-p", std::to_string(port), "-a", "1", "-t", "4", "-1", "-o", "3"};
    argv.insert(argv.end(), args.begin(), args.end());
    return svctest::RunCommand(argv, {}, 20000);
}

TEST(ServiceModbus, MbpollReadsAndWritesRegistersOfAControllerThatDialsIn) {
    std::string why = Missing();
    if (!why.empty()) GTEST_SKIP() << why;
    ServiceProcess service;
    ASSERT_TRUE(service.Start());
    const std::vector<std::uint16_t> ports = svctest::FreePorts(2);
    // The polling software's side first, the controller's second; every chunk journalled in hex.
    ASSERT_EQ(service.Ctl({"add", std::to_string(ports[0]), std::to_string(ports[1]), "--hex"}).Status, 0);
    svctest::Background device({Python, PAIRLANE_TEST_DIR "/modbus_device.py", std::to_string(ports[1])});
    ASSERT_TRUE(svctest::Eventually([&] { return device.Output().find("connected") != std::string::npos; }, 30000))
        << device.Output();
    auto read = Poll(ports[0], {"-r", "1", "-c", "5", "127.0.0.1"});
    ASSERT_EQ(read.Status, 0) << read.Out << read.Err;
    for (int r = 1; r <= 5; ++r)
        EXPECT_TRUE(std::regex_search(read.Out, std::regex("\\[" + std::to_string(r) + "\\]:\\s+" + std::to_string(1000 + r) + "\\b")))
            << read.Out;

    auto write = Poll(ports[0], {"-r", "10", "127.0.0.1", "4242"});
    ASSERT_EQ(write.Status, 0) << write.Out << write.Err;
    auto back = Poll(ports[0], {"-r", "9", "-c", "3", "127.0.0.1"});
    ASSERT_EQ(back.Status, 0) << back.Out << back.Err;
    EXPECT_TRUE(std::regex_search(back.Out, std::regex("\\[9\\]:\\s+1009\\b[^]*\\[10\\]:\\s+4242\\b[^]*\\[11\\]:\\s+1011\\b")))
        << back.Out;

    // The journal shows the request and the answer of the first poll in hex: read 5 holding registers from
    // address 0 (function 03), and 10 bytes of register values back.
    const std::regex request("Srv " + std::to_string(ports[0]) + "->Srv " + std::to_string(ports[1]) +
                             ": [0-9A-F]{4}00000006010300000005");
    const std::regex answer("Srv " + std::to_string(ports[1]) + "->Srv " + std::to_string(ports[0]) +
                            ": [0-9A-F]{4}0000000D01030A03E9");
    std::string journal;
    EXPECT_TRUE(svctest::Eventually([&] {
        journal = service.Ctl({"journal", "-n", "200"}).Out;  // lines arrive with the next pass
        return std::regex_search(journal, request) && std::regex_search(journal, answer);
    }, 5000)) << journal;
    EXPECT_EQ(service.Terminate(5000), 0);
}

}  // namespace
