// End to end with the field's own tools: Debian's mbpoll (a Modbus master) polls a Modbus server from
// pymodbus that dials into the service's listen-listen rule, as a field controller without a fixed address
// does.
#include "ServiceProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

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

// A master that connects for every poll and leaves after the answer (mbpoll -1, as many SCADA drivers
// poll), through a listen-listen rule whose master socket keeps its peer: the controller's one connection
// carries all ten polls. The polls are further apart than the supervisor's pass, so a rebuild after a
// master's leaving would be seen (a second activation line, the device's connection closed).
TEST(ServiceModbus, AMasterThatConnectsForEveryPollLeavesTheControllersOneConnectionAlone) {
    std::string why = Missing();
    if (!why.empty()) GTEST_SKIP() << why;
    ServiceProcess service;
    ASSERT_TRUE(service.Start());
    const std::vector<std::uint16_t> ports = svctest::FreePorts(2);
    const std::string master = std::to_string(ports[0]), device = std::to_string(ports[1]);
    ASSERT_EQ(service.Ctl({"add", master, device, "--hex", "--option", "KeepPeer1=1"}).Status, 0);
    svctest::Background controller({Python, PAIRLANE_TEST_DIR "/modbus_device.py", device});
    ASSERT_TRUE(svctest::Eventually([&] { return controller.Output().find("connected") != std::string::npos; }, 30000))
        << controller.Output();
    constexpr int Polls = 10;
    for (int poll = 0; poll < Polls; ++poll) {
        SCOPED_TRACE("poll " + std::to_string(poll + 1));
        if (poll > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        auto read = Poll(ports[0], {"-r", "1", "-c", "2", "127.0.0.1"});
        ASSERT_EQ(read.Status, 0) << read.Out << read.Err;
        EXPECT_TRUE(std::regex_search(read.Out, std::regex("\\[1\\]:\\s+1001\\b"))) << read.Out;
    }
    const Json status = service.Request({{"request", "status"}});
    const Json& sides = status["rules"][0]["sides"];
    EXPECT_EQ(sides[1]["connections"], 1) << "one connection of the controller for every poll: " << status.dump();
    EXPECT_EQ(sides[1]["state"], "connected") << status.dump();
    EXPECT_EQ(sides[0]["connections"], Polls) << status.dump();
    std::string journal;
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = journal.find(text); at != std::string::npos; at = journal.find(text, at + 1)) ++n;
        return n;
    };
    const std::string left = "Удаленный клиент отключился от сервера " + master;
    EXPECT_TRUE(svctest::Eventually([&] {
        journal = service.Ctl({"journal", "-n", "1000"}).Out;  // lines arrive with the next pass
        return count(left) == static_cast<std::size_t>(Polls);
    }, 5000)) << journal;
    EXPECT_EQ(count("Активирован прокси между Srv " + master + " и Srv " + device), 1u) << "never rebuilt: " << journal;
    EXPECT_EQ(count("Удаленный клиент отключился от сервера " + device), 0u) << journal;
    EXPECT_EQ(service.Terminate(5000), 0);
}

}  // namespace
