// The metrics port of a live service: checked by Prometheus' own promtool, counting what the service
// relays, and standing up to clients that send too much, too slowly or ask for the wrong thing.
#include "ServiceProcess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

using control::Json;
using svctest::Client;
using svctest::HttpAsk;
using svctest::HttpBody;
using svctest::HttpStatusLine;
using svctest::Eventually;
using svctest::Ms;
using svctest::ServiceProcess;

namespace {

// An absolute path, because access does not search PATH; the shell command below uses the same
// one.
constexpr const char* Promtool = "/usr/bin/promtool";

// Gives the reason to skip, or an empty string when the tests can run. The general reasons of
// ServiceProcess come first.
std::string Unusable() {
    std::string why = ServiceProcess::Unusable();
    if (!why.empty()) return why;
    if (::access(Promtool, X_OK) != 0) return "promtool is not installed (Debian's package prometheus)";
    return std::string();
}

// Also skipped without promtool, which judges the metrics.
#define SKIP_IF_UNUSABLE_OR_NO_PROMTOOL()       \
    do {                                        \
        std::string why = Unusable();           \
        if (!why.empty()) GTEST_SKIP() << why;  \
    } while (0)

// Connects to the IPv6 loopback. On failure the descriptor is closed and an empty Client returned,
// so callers check Valid before they use it.
Client Ipv6(std::uint16_t port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return Client();
    }
    return Client(fd);
}

TEST(ServiceMetrics, ALiveServicesMetricsPassPromtoolAndCountWhatItRelays) {
    SKIP_IF_UNUSABLE_OR_NO_PROMTOOL();
    // Two ports for each of the two rules and the fifth for the metrics.
    const std::vector<std::uint16_t> p = svctest::FreePorts(5);
    ServiceProcess service;
    // The quotes and the backslash in the first name have to come out escaped in the label, and
    // the second rule's IPv6 address in brackets.
    service.WriteIni(svctest::IniText({
        {p[0], "", p[1], "", "Name=pump \"north\" \\ 1\r\n"},
        {p[2], "", p[3], "::1", "", true},
    }));
    ASSERT_TRUE(service.Start({"--metrics", "127.0.0.1:" + std::to_string(p[4])})) << service.Errors();
    svctest::Joined j;
    ASSERT_TRUE(svctest::Join(j, p[0], p[1], "hello", false));
    // Goes in at the rule's second port, so it is socket 2 that receives exactly 2 bytes, the
    // value looked for below.
    ASSERT_TRUE(j.B.Send("ok"));
    ASSERT_EQ(j.A.Bytes(2), "ok");

    std::string body;
    // The counters may show a moment after the bytes have arrived, so the page is asked for again
    // until the value is there. The checks that follow use this last body.
    ASSERT_TRUE(Eventually([&] {
        body = HttpBody(HttpAsk(p[4], "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        return body.find(R"(pairlane_socket_received_bytes_total{rule="1",name="pump \"north\" \\ 1",socket="2"} 2)") !=
               std::string::npos;
    }, Ms(5000))) << body;
    EXPECT_NE(body.find(R"(pairlane_socket_received_bytes_total{rule="1",name="pump \"north\" \\ 1",socket="1"} )"),
              std::string::npos);
    EXPECT_NE(body.find(R"(pairlane_socket_connected{rule="1",name="pump \"north\" \\ 1",socket="2"} 1)"),
              std::string::npos);
    // The line break ends the number, so that 20 or 21 rules would not pass for 2.
    EXPECT_NE(body.find("pairlane_rules 2\n"), std::string::npos);
    EXPECT_NE(body.find("address=\"[::1]:" + std::to_string(p[3]) + "\""), std::string::npos) << body;
    // The label is part of the search, so the metric's HELP and TYPE lines, which have none, are
    // passed over.
    const std::size_t lastData = body.find("pairlane_rule_last_data_timestamp_seconds{rule=\"1\",");
    ASSERT_NE(lastData, std::string::npos) << body;
    // The value stands between the "} " that closes the labels, hence the 2 characters skipped,
    // and the end of the line.
    const std::size_t value = body.find("} ", lastData) + 2;
    EXPECT_GT(std::stoll(body.substr(value, body.find('\n', value) - value)), 1700000000) << "when it relayed, in seconds";

    // Prometheus' own checker reads the exposition, its lint included.
    const std::string file = service.Folder / "metrics.txt";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before promtool reads it.
    std::ofstream(file, std::ios::binary) << body;
    // The shell is needed for the redirections: promtool reads the exposition from its standard
    // input, and its complaints are joined to the output, which has to stay empty.
    const svctest::Run check = svctest::RunCommand({"/bin/sh", "-c", std::string(Promtool) + " check metrics < " + file + " 2>&1"});
    EXPECT_EQ(check.Status, 0) << check.Out << check.Err;
    EXPECT_EQ(check.Out, "") << "no lint problems";
}

TEST(ServiceMetrics, StandsUpToClientsThatAskWronglyTooMuchOrTooSlowly) {
    SKIP_IF_UNUSABLE_OR_NO_PROMTOOL();
    const std::vector<std::uint16_t> p = svctest::FreePorts(3);
    ServiceProcess service;
    service.WriteIni(svctest::IniText({{p[0], "", p[1], "", ""}}));
    ASSERT_TRUE(service.Start({"--metrics", "127.0.0.1:" + std::to_string(p[2])})) << service.Errors();
    const std::uint16_t port = p[2];

    EXPECT_EQ(HttpStatusLine(HttpAsk(port, "GET /admin HTTP/1.1\r\n\r\n")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(HttpStatusLine(HttpAsk(port, "PUT /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 405 Method Not Allowed");
    Client huge = Client::Tcp(port);
    // The header is 4 MiB long, and the refusal has to reach the client even though it sends far
    // more than the service is willing to take.
    EXPECT_EQ(HttpStatusLine(HttpAsk(huge, "GET /metrics HTTP/1.1\r\nCookie: " + std::string(4 << 20, 'c') + "\r\n\r\n", 3000)),
              "HTTP/1.1 431 Request Header Fields Too Large");

    // More silent clients than places: the rest are turned away at once, and the service goes on serving
    // its control socket and relaying meanwhile.
    std::vector<Client> silent;
    // Of 24 connections 16 may hold a place, so at least 24 - 16 = 8 have to be refused.
    for (int i = 0; i < 24; ++i) silent.push_back(Client::Tcp(port));
    int busy = 0;
    for (Client& c : silent) {
        bool ok = false;
        // A client that holds a place hears nothing, and its read ends after 300 ms with ok false.
        // Line takes off the line feed alone, so the carriage return is part of the comparison.
        const std::string line = c.Line(ok, 300);
        if (ok && line == "HTTP/1.1 503 Service Unavailable\r") ++busy;
    }
    EXPECT_GE(busy, 8) << "16 places at most";
    EXPECT_TRUE(service.Request({{"v", 2}, {"request", "status"}})["ok"] == true);
    svctest::Joined j;
    EXPECT_TRUE(svctest::Join(j, p[0], p[1], "x", false));
    // Held places are given back after the request's time limit (5 s).
    EXPECT_TRUE(Eventually([&] { return HttpStatusLine(HttpAsk(port, "GET /metrics HTTP/1.0\r\n\r\n")) == "HTTP/1.1 200 OK"; },
                           Ms(10000)));
    // The silent clients, both those refused and those that ran out of time, have to find their
    // connections closed by the service.
    for (Client& c : silent) EXPECT_TRUE(c.Closed(Ms(3000)));
    ASSERT_EQ(service.Terminate(Ms(5000)), 0);
}

TEST(ServiceMetrics, TheAddressIsRequiredAndAnIpv6LiteralTakesBrackets) {
    SKIP_IF_UNUSABLE_OR_NO_PROMTOOL();
    // Status 2 stands for an address refused as an argument; the taken port further down is a good
    // address that fails at the start and gives 1.
    const struct {
        const char* Name;
        std::string Address;
        int Status;
        const char* Said;
    } refused[] = {
        {"a port alone", "9464", 2, "--metrics"},
        {"a name", "localhost:9464", 2, "not an IPv4 or IPv6 address"},
        {"IPv6 without brackets", "::1:9464", 2, "brackets"},
        {"no port", "127.0.0.1", 2, "port"},
    };
    // The service's program to its end with the given --metrics.
    auto run = [](const ServiceProcess& service, const std::string& address) {
        // The ServiceProcess is never started here; it lends its socket path and environment to a
        // program that is expected to end by itself, so its status and error text can be read.
        return svctest::RunCommand({PAIRLANE_SERVICE_EXE, "--service", "--socket", service.Socket, "--metrics", address},
                                   service.Env, Ms(10000));
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Name);
        ServiceProcess service;
        const svctest::Run r = run(service, c.Address);
        EXPECT_EQ(r.Status, c.Status);
        EXPECT_NE(r.Err.find(c.Said), std::string::npos) << r.Err;
    }
    {
        // A port that is taken: the service does not start (a metrics port that silently is not there
        // would go unnoticed until it is needed).
        const std::uint16_t taken = svctest::FreePort();
        // The test itself listens on the port for as long as the service tries, so the service's
        // own bind has to fail.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(taken);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(fd, 1), 0);
        ServiceProcess service;
        const svctest::Run r = run(service, "127.0.0.1:" + std::to_string(taken));
        EXPECT_EQ(r.Status, 1);
        EXPECT_NE(r.Err.find("cannot serve the metrics at http://127.0.0.1:" + std::to_string(taken)), std::string::npos)
            << r.Err;
        EXPECT_FALSE(Client::Unix(service.Socket).Valid()) << "and its control socket is gone with it";
        ::close(fd);
    }
    const std::uint16_t port = svctest::FreePort();
    ServiceProcess service;
    // A failed start is taken as a machine without IPv6 loopback and skips the rest, with the
    // service's errors as the reason.
    if (!service.Start({"--metrics", "[::1]:" + std::to_string(port)})) GTEST_SKIP() << "no IPv6 loopback here: " << service.Errors();
    Client v6 = Ipv6(port);
    ASSERT_TRUE(v6.Valid());
    EXPECT_EQ(HttpStatusLine(HttpAsk(v6, "GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
    // The same port over IPv4 has to refuse, which shows that the service listens on ::1 alone.
    EXPECT_FALSE(Client::Tcp(port).Valid()) << "only the address given";
    // The service also announces the address on its output, with the brackets a URL needs around
    // an IPv6 literal.
    const std::string said = "метрики http://[::1]:" + std::to_string(port) + "/metrics";
    EXPECT_TRUE(Eventually([&] { return service.Output().find(said) != std::string::npos; }, Ms(5000)))
        << service.Output();
}

}  // namespace
