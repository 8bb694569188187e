// The metrics port in this process: its document from the rules, its address, and clients that send too
// much, too slowly, the wrong thing, or read nothing.
#include "MetricsServer.h"
#include "MetricsText.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "ControlTestSupport.h"
#include "Rules.h"

using control::MetricsLimits;
using control::MetricsServer;
using svctest::Client;
using svctest::HttpAsk;
using svctest::HttpBody;
using svctest::HttpStatusLine;
using svctest::Eventually;

namespace {

// The server on a loop of its own, as the service's main loop drives it; only that thread touches it.
class ServerLoop {
public:
    // The listener is bound and its port read before the loop's thread exists, so a bind error
    // surfaces in the test's own thread and the test may read Port without a lock.
    ServerLoop(std::function<std::string()> document, MetricsLimits limits) : Server(std::move(document), limits) {
        // Port 0 asks the kernel for any free port, so tests running side by side don't collide;
        // the next line reads back which one it chose.
        Server.Listen("127.0.0.1", 0);
        Port = Server.Port();
        if (::pipe(Wake) != 0) throw std::runtime_error("no pipe");
        // Started last, because Run uses Server and Wake as soon as it begins.
        Thread = std::thread([this] { Run(); });
    }
    // Ends the loop in a fixed order: flag, wake-up byte, join, then the pipe.
    ~ServerLoop() {
        // Set before the byte is written, so that a loop woken by the byte finds the flag set at
        // its next test.
        Stop.store(true);
        char c = 0;
        ssize_t ignored = ::write(Wake[1], &c, 1);
        (void)ignored;
        // The pipe may be closed only after the join: until then Run still polls Wake[0], and a
        // closed descriptor's number could be reused for something else.
        Thread.join();
        ::close(Wake[0]);
        ::close(Wake[1]);
    }
    std::uint16_t Port = 0;

private:
    // One pass ticks the server when that is due, gathers the descriptors anew, waits at most 20
    // ms and hands over those that are ready.
    void Run() {
        auto nextTick = std::chrono::steady_clock::now();
        std::vector<pollfd> fds;
        while (!Stop.load()) {
            if (std::chrono::steady_clock::now() >= nextTick) {
                Server.Tick();
                // Counted from the time the tick was due, not from now, so late ticks are made up:
                // a pass 250 ms late is followed at once by two more, for the ticks due at 0, 100
                // and 200 ms.
                nextTick += std::chrono::milliseconds(100);
            }
            // Rebuilt on each pass, since the server's set of sockets changes as clients come and
            // go.
            fds.clear();
            // The wake pipe takes index 0, which is why the loop over the server's own descriptors
            // begins at 1.
            fds.push_back(pollfd{Wake[0], POLLIN, 0});
            Server.CollectPoll(fds);
            // A timeout and a failed poll are treated alike: go round again, test Stop and see
            // whether a tick is due.
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            // Ownership is asked again for each entry, because handling one descriptor could make
            // the server give up another that is still in this list.
            for (std::size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents != 0 && Server.Owns(fds[i].fd)) Server.OnReady(fds[i].fd, fds[i].revents);
        }
        // Closed on the loop's own thread, so the server's sockets are gone by the time the
        // destructor's join returns.
        Server.Close();
    }
    MetricsServer Server;
    // Atomic because the test's thread writes it while the loop's thread reads it.
    std::atomic<bool> Stop{false};
    int Wake[2] = {-1, -1};
    std::thread Thread;
};

// Everything a client receives until the server closes (at most timeoutMs).
std::string Everything(Client& client, int timeoutMs = 5000) { return client.Bytes(std::size_t{1} << 28, timeoutMs); }

// Narrower than the format, which also allows capitals and digits: a metric or label name using
// those makes SampleName give an empty result.
bool NameChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

// The metric's name of a sample line "name{label="value",...} 123", or empty when the line is not one:
// names of letters and underscores, values with only \\, \" and \n escaped, a whole number after a blank.
std::string SampleName(const std::string& line) {
    // The cursor for the whole parse; each step leaves it on the first character not yet consumed.
    std::size_t i = 0;
    while (i < line.size() && NameChar(line[i])) ++i;
    const std::string name = line.substr(0, i);
    if (name.empty()) return std::string();
    // Labels are optional: "pairlane_rules 4" goes straight on to the blank.
    if (i < line.size() && line[i] == '{') {
        ++i;
        while (i < line.size() && line[i] != '}') {
            const std::size_t start = i;
            while (i < line.size() && NameChar(line[i])) ++i;
            // A label needs at least one letter before its equals sign and quote. At the end of
            // the line compare sees a shorter tail, which is unequal, so nothing is read past the
            // end.
            if (i == start || line.compare(i, 2, "=\"") != 0) return std::string();
            for (i += 2; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\n') return std::string();
                if (line[i] == '\\') {
                    // The character after a backslash is checked here and then stepped over, so
                    // the \" in "pump \"north\"" does not end the value.
                    if (i + 1 >= line.size() || std::string("\\\"n").find(line[i + 1]) == std::string::npos) return std::string();
                    ++i;
                }
            }
            // The line ran out before the closing quote.
            if (i >= line.size()) return std::string();
            ++i;  // the closing quote
            if (i < line.size() && line[i] == ',') ++i;
        }
        if (i >= line.size()) return std::string();
        ++i;  // the closing brace
    }
    // The second half refuses a line that ends with the blank and has no value.
    if (i >= line.size() || line[i] != ' ' || i + 1 >= line.size()) return std::string();
    // Digits alone: a sign, a decimal point, an exponent or a trailing timestamp makes the line
    // malformed, so times must come out as whole seconds.
    for (++i; i < line.size(); ++i)
        if (line[i] < '0' || line[i] > '9') return std::string();
    return name;
}

TEST(MetricsServer, AnswersGetMetricsAndNothingElse) {
    // Atomic because the document is built on the loop's thread and the count is read on this one.
    std::atomic<int> builds{0};
    ServerLoop loop([&] { ++builds; return std::string("pairlane_rules 3\n"); }, MetricsLimits{});
    const struct {
        const char* Name;
        std::string Request;
        const char* Status;
        const char* Body;  // nullptr: not checked
    } cases[] = {
        {"GET /metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "pairlane_rules 3\n"},
        {"HTTP/1.0, bare line ends", "GET /metrics HTTP/1.0\n\n", "HTTP/1.1 200 OK", "pairlane_rules 3\n"},
        {"a query string", "GET /metrics?name[]=x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "pairlane_rules 3\n"},
        {"HEAD: the headers alone", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
        {"another path", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", nullptr},
        {"a path beside it", "GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", nullptr},
        {"a path under it", "GET /metrics/../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", nullptr},
        {"POST", "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 405 Method Not Allowed", nullptr},
        {"HTTP/0.9", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
        {"HTTP/2", "GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
        {"not HTTP", "\x16\x03\x01\x02\x01\x01\xfc\x03\x03\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string answer = HttpAsk(loop.Port, c.Request);
        EXPECT_EQ(HttpStatusLine(answer), c.Status) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
        if (c.Body) {
            EXPECT_EQ(HttpBody(answer), c.Body);
        }
        if (std::string(c.Status).find("200") != std::string::npos) {
            EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
            // 17 is the document's length: 14 characters of name, a blank, the digit and the line
            // end.
            EXPECT_NE(answer.find("Content-Length: 17\r\n"), std::string::npos) << "HEAD says the length of GET's body";
        }
    }
    EXPECT_NE(HttpAsk(loop.Port, "DELETE /metrics HTTP/1.1\r\n\r\n").find("Allow: GET, HEAD\r\n"), std::string::npos);
    // Four requests in the table are answered with 200. Two builds are allowed rather than one, as
    // the run may outlast the time for which a document is reused.
    EXPECT_LE(builds.load(), 2) << "answers within a second share one document";
}

TEST(MetricsServer, ATooLongRequestIsRefusedAndCostsNoMore) {
    MetricsLimits limits;
    // Each request below exceeds this in a different place: 1 MiB of headers with no blank line,
    // one header of 8192 bytes, and a request line of over 100000.
    limits.MaxRequestBytes = 4096;
    ServerLoop loop([] { return std::string("pairlane_rules 0\n"); }, limits);
    const struct {
        const char* Name;
        std::string Request;
    } cases[] = {
        {"headers without end", "GET /metrics HTTP/1.1\r\n" + std::string(1 << 20, 'a')},
        {"one huge header", "GET /metrics HTTP/1.1\r\nX: " + std::string(8192, 'b') + "\r\n\r\n"},
        {"a huge request line", "GET /" + std::string(100000, 'c') + " HTTP/1.1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Client client = Client::Tcp(loop.Port);
        ASSERT_TRUE(client.Valid());
        client.Send(c.Request, 2000);  // the server stops reading, so the rest may never go
        const std::string answer = Everything(client);
        EXPECT_EQ(HttpStatusLine(answer), "HTTP/1.1 431 Request Header Fields Too Large") << answer.substr(0, 200);
    }
    EXPECT_EQ(HttpStatusLine(HttpAsk(loop.Port, "GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK") << "the next client is served";
}

TEST(MetricsServer, SlowAndSilentClientsAreBoundedInNumberAndTime) {
    MetricsLimits limits;
    limits.MaxClients = 4;
    limits.RequestTimeout = std::chrono::milliseconds(600);
    ServerLoop loop([] { return std::string("pairlane_rules 0\n"); }, limits);
    // Four that hold their places: one says nothing, three send a byte now and then (slowloris).
    std::vector<Client> slow;
    for (int i = 0; i < 4; ++i) slow.push_back(Client::Tcp(loop.Port));
    slow[0].Send("");
    for (int i = 1; i < 4; ++i) slow[static_cast<std::size_t>(i)].Send("G");
    // The fifth client sends no request, so the 503 can come only from the number of clients. It
    // is tried again until the answer is seen.
    ASSERT_TRUE(Eventually([&] {
        Client fifth = Client::Tcp(loop.Port);
        return HttpStatusLine(Everything(fifth, 1000)) == "HTTP/1.1 503 Service Unavailable";
    }, 3000)) << "a fifth client is turned away at once while four are held";
    const auto start = std::chrono::steady_clock::now();
    // Thirty rounds of 50 ms make about 1.5 s of trickling, well past the 600 ms limit; a limit
    // that began anew with each byte would not have run out by then.
    for (int n = 0; n < 30 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3); ++n) {
        for (int i = 1; i < 4; ++i) slow[static_cast<std::size_t>(i)].Send("E");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::size_t i = 0; i < slow.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string said = Everything(slow[i], 3000);
        // Nothing at all is accepted too: bytes sent after the server closed can bring a reset,
        // which may discard a 408 not yet read.
        EXPECT_TRUE(said.empty() || HttpStatusLine(said) == "HTTP/1.1 408 Request Timeout") << said;
        EXPECT_TRUE(slow[i].Closed(100)) << "ended by the request's time limit, however slowly it trickles";
    }
    EXPECT_EQ(HttpStatusLine(HttpAsk(loop.Port, "GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK") << "places free again";
}

TEST(MetricsServer, ReadersThatTakeNothingHoldAtMostTwoDocumentsAndAreEnded) {
    MetricsLimits limits;
    limits.ResponseTimeout = std::chrono::milliseconds(800);
    limits.Reuse = std::chrono::milliseconds(0);  // every request would build a document of its own
    std::atomic<int> builds{0};
    const std::string big(32u << 20, 'x');  // far more than the sockets' buffers hold
    ServerLoop loop([&] { ++builds; return big; }, limits);
    std::vector<Client> readers;
    // The readers come 20 ms apart, so later requests arrive while earlier answers are still stuck
    // in full buffers.
    for (int i = 0; i < 8; ++i) {
        readers.push_back(Client::Tcp(loop.Port));
        ASSERT_TRUE(readers.back().Send("GET /metrics HTTP/1.1\r\n\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // With no reuse, eight requests could mean eight documents of 32 MiB, 256 MiB in all; two keep
    // it to 64 MiB.
    EXPECT_LE(builds.load(), 2) << "slow readers of older documents make the newest one be sent again";
    // Past the answer's time limit, what a reader finds is what the buffers held when it was ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    for (Client& r : readers) {
        const std::string got = Everything(r, 3000);
        EXPECT_TRUE(r.Closed(100));
        EXPECT_LT(got.size(), big.size()) << "a reader that takes nothing is ended after the answer's time limit";
    }
    const std::string answer = HttpAsk(loop.Port, "GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(HttpBody(answer).size(), big.size()) << "a reader that reads gets all of it";
}

// Port 0 and 65536 stand just outside the accepted range of 1 to 65535; ServerLoop can still use 0
// because it calls Listen without this parser.
TEST(MetricsAddress, IsALiteralAddressAndAPort) {
    const struct {
        const char* Text;
        const char* Address;  // nullptr: refused
        std::uint16_t Port;
    } cases[] = {
        {"127.0.0.1:9464", "127.0.0.1", 9464},
        {"0.0.0.0:9464", "0.0.0.0", 9464},
        {"[::1]:9464", "::1", 9464},
        {"[::]:1", "::", 1},
        {"::1:9464", nullptr, 0},            // IPv6 without brackets: which part is the port?
        {"9464", nullptr, 0},                // an address is required
        {":9464", nullptr, 0},
        {"localhost:9464", nullptr, 0},      // a name would need a look-up
        {"127.0.0.1:0", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:94x4", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"[::1]9464", nullptr, 0},
        {"[::1", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        std::string address, error;
        std::uint16_t port = 0;
        const bool ok = control::ParseMetricsAddress(c.Text, address, port, error);
        ASSERT_EQ(ok, c.Address != nullptr) << error;
        // A refusal must give its reason; the address and port are then not looked at.
        if (!ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        // Brackets belong to the text form only: "[::1]:9464" gives "::1" and 9464.
        EXPECT_EQ(address, c.Address);
        EXPECT_EQ(port, c.Port);
    }
}

// The document's lines: every sample belongs to the family announced before it, names and labels are
// written as the format wants them, and what the rules hold comes out exactly.
TEST(MetricsText, GivesEveryRulesFiguresWithLabelsEscaped) {
    // Rules is shared by the whole process, so it is emptied here of what other tests left and
    // again once the text has been taken.
    Rules.Clear();
    // One name for each case of label writing: empty, quotes, a backslash with a line end, and
    // letters beyond ASCII, which must pass through unchanged.
    const char* names[] = {"", "pump \"north\"", "back\\slash\nnew line", "насос 3"};
    for (int i = 0; i < 4; ++i) {
        RuleData* rule = Rules.Add();
        rule->Port1 = 5001 + i;
        rule->Port2 = 502;
        rule->Host2 = i == 3 ? MString(u"2001:db8::1") : MString(u"10.0.0.5");
        rule->Options.Name = MString::FromUtf8(names[i]);
        // The first rule gets exactly 8589934592, which a 32-bit counter would show as 0.
        rule->RxTotal1 = (std::uint64_t{1} << 33) + static_cast<std::uint64_t>(i);  // past 32 bits
        rule->RxTotal2 = 7;
        // Sides count from 0 here but sockets from 1 in the text: side 0 is socket="1". One report
        // of each state makes the connection and failure counts below 1.
        rule->ReportSide(0, SideState::Connected, MString(u"127.0.0.1:40000"));
        rule->ReportSide(1, SideState::Failing, MString(u"Connection refused"));
    }
    // Indexes are zero-based as well: At(2) with side 1 comes out as rule="3", socket="2".
    Rules.At(2)->AlarmSince[1] = 1797260000;
    // The half second must not reach the text: the stamp is expected as 1797260000 and its age,
    // against the 1797260100 passed below, as 100.
    Rules.At(1)->StampHeard(0, 1797260000.5);
    const std::string text = control::MetricsText(control::ProcessFigures{5, 9}, 1797260100);
    Rules.Clear();

    std::istringstream in(text);
    std::string family;
    std::set<std::string> seen;
    // An escaped line end inside a label stays two characters, so it doesn't split the line; a raw
    // one would, leaving a malformed sample.
    for (std::string line; std::getline(in, line);) {
        SCOPED_TRACE(line);
        if (line.rfind("# HELP ", 0) == 0) continue;
        if (line.rfind("# TYPE ", 0) == 0) {
            // 7 is the length of "# TYPE ". For "# TYPE pairlane_rules gauge" the family is the 14
            // characters from there, and the type starts at 22.
            family = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(seen.insert(family).second) << "each family once, its samples together";
            const std::string type = line.substr(7 + family.size() + 1);
            EXPECT_EQ(family.rfind("pairlane_", 0), 0u);
            EXPECT_TRUE(type == "gauge" || type == "counter") << type;
            if (type == "counter") {
                EXPECT_EQ(family.substr(family.size() - 6), "_total");
            }
            continue;
        }
        // After a TYPE line, a malformed sample fails here as well, since its empty name differs
        // from the family.
        EXPECT_EQ(SampleName(line), family) << "a well-formed sample of the family announced before it";
    }
    const struct {
        const char* Line;
    } expected[] = {
        {"pairlane_rules 4"},
        {"pairlane_pairs_running 0"},
        {R"(pairlane_journal_lines_left_out_total{stage="journal"} 5)"},
        {R"(pairlane_journal_lines_left_out_total{stage="stdout"} 9)"},
        {R"(pairlane_socket_received_bytes_total{rule="1",name="",socket="1"} 8589934592)"},
        {R"(pairlane_socket_received_bytes_total{rule="2",name="pump \"north\"",socket="2"} 7)"},
        {R"(pairlane_socket_connections_total{rule="3",name="back\\slash\nnew line",socket="1"} 1)"},
        {R"(pairlane_socket_failures_total{rule="4",name="насос 3",socket="2"} 1)"},
        {R"(pairlane_socket_state{rule="4",name="насос 3",socket="2",state="failing"} 1)"},
        {R"(pairlane_socket_connected{rule="1",name="",socket="1"} 1)"},
        {R"(pairlane_socket_info{rule="4",name="насос 3",socket="2",kind="connecting",address="[2001:db8::1]:502"} 1)"},
        {R"(pairlane_socket_info{rule="1",name="",socket="1",kind="listening",address="Srv 5001"} 1)"},
        {R"(pairlane_rule_last_data_timestamp_seconds{rule="1",name=""} 0)"},
        {R"(pairlane_socket_alarm{rule="3",name="back\\slash\nnew line",socket="2"} 1)"},
        {R"(pairlane_socket_heard_timestamp_seconds{rule="2",name="pump \"north\"",socket="1"} 1797260000)"},
        {R"(pairlane_socket_heard_age_seconds{rule="2",name="pump \"north\"",socket="1"} 100)"},
        {R"(pairlane_socket_heard_timestamp_seconds{rule="1",name="",socket="1"} 0)"},
        {R"(pairlane_socket_refusals_total{rule="1",name="",socket="1"} 0)"},
        {R"(pairlane_socket_alarm{rule="3",name="back\\slash\nnew line",socket="1"} 0)"},
        {R"(pairlane_socket_alarm_since_timestamp_seconds{rule="3",name="back\\slash\nnew line",socket="2"} 1797260000)"},
    };
    // The added line end pins the value's last digit, so an expected 1 is not found in a 10.
    for (const auto& e : expected) EXPECT_NE(text.find(std::string(e.Line) + "\n"), std::string::npos) << e.Line;
}

}  // namespace
