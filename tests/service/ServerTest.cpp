// The control server driven by a poll loop of its own: framing, errors, bounds and hostile clients.
#include "ControlServer.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ControlTestSupport.h"

using control::Json;
using svctest::Client;
using svctest::Eventually;

namespace {

/// Answers "echo" with its body and counts what it was asked; journal lines are recorded.
class FakeHandler : public control::IControlHandler {
public:
    Json Handle(const control::Request& request) override {
        ++Served;
        if (request.Name == "echo") {
            Json answer = control::OkAnswer(request.Id);
            answer["body"] = request.Body;
            return answer;
        }
        if (request.Name == "big") {
            Json answer = control::OkAnswer(request.Id);
            answer["data"] = std::string(200000, 'x');
            return answer;
        }
        throw control::RequestError("unknown-request", "no such request");
    }
    void Journal(const std::string& text) override {
        std::lock_guard<std::mutex> lock(Lock);
        Lines.push_back(text);
    }
    std::vector<std::string> JournalLines() {
        std::lock_guard<std::mutex> lock(Lock);
        return Lines;
    }
    std::atomic<int> Served{0};

private:
    std::mutex Lock;
    std::vector<std::string> Lines;
};

/// The server on a thread of its own, as a service's main loop runs it; tasks run on that thread.
class ServerLoop {
public:
    ServerLoop(const std::string& path, control::ControlLimits limits = {}, mode_t mode = 0600)
        : Server(Handler, Ring, limits), WakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        Server.Listen(path, mode);
        Thread = std::thread([this] { Run(); });
    }
    ~ServerLoop() {
        Stop = true;
        Wake();
        Thread.join();
        ::close(WakeFd);
    }
    /// Runs task on the server's thread and waits for it.
    void Call(std::function<void()> task) {
        std::atomic<bool> done{false};
        {
            std::lock_guard<std::mutex> lock(TaskLock);
            Tasks.push_back([&] {
                task();
                done = true;
            });
        }
        Wake();
        ASSERT_TRUE(Eventually([&] { return done.load(); }, 10000));
    }
    void Publish(const std::string& text, std::uint32_t color = 0) {
        Call([&] { Server.Publish(Ring.Add("14.12.2026 9:00:00", color, text)); });
    }
    std::size_t Clients() {
        std::size_t n = 0;
        Call([&] { n = Server.ClientCount(); });
        return n;
    }

    FakeHandler Handler;
    control::JournalRing Ring;
    control::ControlServer Server;

private:
    void Wake() {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(WakeFd, &one, sizeof one);
        (void)ignored;
    }
    void Run() {
        std::vector<pollfd> fds;
        while (!Stop) {
            fds.clear();
            fds.push_back(pollfd{WakeFd, POLLIN, 0});
            Server.CollectPoll(fds);
            ::poll(fds.data(), fds.size(), 20);
            if (fds[0].revents) {
                std::uint64_t n;
                ssize_t ignored = ::read(WakeFd, &n, sizeof n);
                (void)ignored;
            }
            std::vector<std::function<void()>> tasks;
            {
                std::lock_guard<std::mutex> lock(TaskLock);
                tasks.swap(Tasks);
            }
            for (auto& t : tasks) t();
            for (std::size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents) Server.OnReady(fds[i].fd, fds[i].revents);
            Server.Tick();
        }
        Server.Close();
    }

    int WakeFd;
    std::atomic<bool> Stop{false};
    std::mutex TaskLock;
    std::vector<std::function<void()>> Tasks;
    std::thread Thread;
};

Json Answer(Client& c, int timeoutMs = 5000) {
    bool ok = false;
    std::string line = c.Line(ok, timeoutMs);
    if (!ok) return Json();
    return control::ParseAnswer(line, control::MaxLineBytes, control::OldestProtocolVersion);
}

class ControlServerTest : public ::testing::Test {
protected:
    svctest::TempDir Dir;
    std::string Path = Dir / "run/control";
};

TEST_F(ControlServerTest, AnswersEachLineInOrderAndKeepsTheConnectionAfterAnError) {
    ServerLoop loop(Path);
    Client c = Client::Unix(Path);
    ASSERT_TRUE(c.Valid());
    // Two requests in one write, a bad line between them, and a request split over two writes.
    ASSERT_TRUE(c.Send("{\"id\":1,\"request\":\"echo\"}\nnot json\n{\"id\":2,\"request\":\"nope\"}\n\n{\"id\":3,\"req"));
    ASSERT_TRUE(c.Send("uest\":\"echo\"}\r\n"));
    Json a = Answer(c);
    EXPECT_EQ(a["id"], 1);
    EXPECT_TRUE(a["ok"].get<bool>());
    a = Answer(c);
    EXPECT_EQ(a["error"], "bad-json");
    a = Answer(c);
    EXPECT_EQ(a["id"], 2);
    EXPECT_EQ(a["error"], "unknown-request");
    a = Answer(c);
    EXPECT_EQ(a["id"], 3);
    EXPECT_TRUE(a["ok"].get<bool>()) << "a CR before the newline is accepted";
}

TEST_F(ControlServerTest, TheSocketFileIsPrivateOrGroupWideAndGoesAtClose) {
    {
        ServerLoop loop(Path);
        struct stat st {};
        ASSERT_EQ(::stat(Path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat((Dir / "run").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder made for the socket is private";
    }
    EXPECT_FALSE(std::filesystem::exists(Path));
    ServerLoop group(Path, {}, 0660);
    struct stat st {};
    ASSERT_EQ(::stat(Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(ControlServerTest, AStaleSocketFileIsReplacedAndALiveOneIsNot) {
    // A socket file nobody listens on, as a killed service leaves it.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::filesystem::create_directories(Dir / "run");
        std::strncpy(address.sun_path, Path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_TRUE(std::filesystem::exists(Path));
    ServerLoop loop(Path);
    Client c = Client::Unix(Path);
    ASSERT_TRUE(c.Send("{\"request\":\"echo\"}\n"));
    EXPECT_TRUE(Answer(c)["ok"].get<bool>());

    FakeHandler other;
    control::JournalRing ring;
    control::ControlServer second(other, ring);
    EXPECT_THROW(second.Listen(Path, 0600), std::runtime_error);
    EXPECT_TRUE(std::filesystem::exists(Path)) << "the live service's socket stays";
    // A path that is not a socket is never removed.
    std::string plain = Dir / "plain";
    { std::FILE* f = std::fopen(plain.c_str(), "w"); std::fclose(f); }
    EXPECT_THROW(second.Listen(plain, 0600), std::runtime_error);
    EXPECT_TRUE(std::filesystem::exists(plain));
}

TEST_F(ControlServerTest, ALineOverTheBoundIsRefusedAndTheClientClosed) {
    ServerLoop loop(Path);
    Client c = Client::Unix(Path);
    // Sent in pieces without a newline: the server must not wait for one for ever.
    std::string chunk(64 * 1024, 'a');
    for (int i = 0; i < 17 && c.Send(chunk, 2000); ++i) {
    }
    Json a = Answer(c);
    EXPECT_EQ(a["error"], "line-too-long");
    EXPECT_TRUE(c.Closed());
    Client d = Client::Unix(Path);
    ASSERT_TRUE(d.Send("{\"request\":\"echo\"}\n"));
    EXPECT_TRUE(Answer(d)["ok"].get<bool>()) << "others are served as before";
}

TEST_F(ControlServerTest, HalfALineThenSilenceEndsInATimeout) {
    control::ControlLimits limits;
    limits.PartialLineTimeout = std::chrono::milliseconds(300);
    ServerLoop loop(Path, limits);
    Client c = Client::Unix(Path);
    ASSERT_TRUE(c.Send("{\"request\":\"ec"));
    Json a = Answer(c, 5000);
    EXPECT_EQ(a["error"], "timeout");
    EXPECT_TRUE(c.Closed());
}

TEST_F(ControlServerTest, AClientThatShutsItsSideIsStillAnswered) {
    ServerLoop loop(Path);
    Client c = Client::Unix(Path);
    ASSERT_TRUE(c.Send("{\"id\":7,\"request\":\"echo\"}\n{\"id\":8,\"request\":\"echo\"}\n"));
    ::shutdown(c.Descriptor(), SHUT_WR);
    EXPECT_EQ(Answer(c)["id"], 7);
    EXPECT_EQ(Answer(c)["id"], 8);
    EXPECT_TRUE(c.Closed());
    EXPECT_TRUE(Eventually([&] { return loop.Clients() == 0; }));
}

TEST_F(ControlServerTest, JournalGivesTheRingThenFollows) {
    ServerLoop loop(Path);
    for (int i = 1; i <= 5; ++i) loop.Publish("old " + std::to_string(i));
    Client c = Client::Unix(Path);
    ASSERT_TRUE(c.Send("{\"id\":1,\"request\":\"journal\",\"lines\":2,\"follow\":true}\n"));
    Json a = Answer(c);
    ASSERT_TRUE(a["ok"].get<bool>());
    ASSERT_EQ(a["lines"].size(), 2u);
    EXPECT_EQ(a["lines"][0]["text"], "old 4");
    EXPECT_EQ(a["lines"][1]["seq"], 5);
    EXPECT_EQ(a["last"], 5);
    loop.Publish("new", 255);
    Json e = Answer(c);
    EXPECT_EQ(e["event"], "line");
    EXPECT_EQ(e["text"], "new");
    EXPECT_EQ(e["color"], 255);
    EXPECT_EQ(e["seq"], 6);
    // Catching up after a gap: only what came after the last line seen.
    Client d = Client::Unix(Path);
    ASSERT_TRUE(d.Send("{\"request\":\"journal\",\"lines\":100,\"after\":4}\n"));
    a = Answer(d);
    ASSERT_EQ(a["lines"].size(), 2u);
    EXPECT_EQ(a["lines"][0]["text"], "old 5");
    EXPECT_FALSE(a["follow"].get<bool>());
    loop.Publish("not for d");
    bool ok = true;
    d.Line(ok, 300);
    EXPECT_FALSE(ok) << "a client that did not ask to follow gets no lines";
}

TEST_F(ControlServerTest, AFollowerThatNeverReadsCostsABoundedQueueAndLearnsWhatItMissed) {
    control::ControlLimits limits;
    limits.FollowBytes = 256 * 1024;
    ServerLoop loop(Path, limits);
    Client c = Client::Unix(Path);
    int size = 4096;
    ::setsockopt(c.Descriptor(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ASSERT_TRUE(c.Send("{\"request\":\"journal\",\"lines\":0,\"follow\":true}\n"));
    ASSERT_TRUE(Answer(c)["ok"].get<bool>());
    const std::string text(1000, 'h');
    loop.Call([&] {
        for (int i = 0; i < 3000; ++i) loop.Server.Publish(loop.Ring.Add("t", 0, text));  // 3 MB of lines
    });
    // A well-behaved client meanwhile is served at once.
    Client other = Client::Unix(Path);
    ASSERT_TRUE(other.Send("{\"request\":\"echo\"}\n"));
    EXPECT_TRUE(Answer(other, 2000)["ok"].get<bool>());
    // The follower reads what was queued; the next line comes after a count of what it missed.
    std::uint64_t lines = 0, skipped = 0;
    auto readAll = [&](int timeoutMs) {
        for (;;) {
            bool ok = false;
            std::string line = c.Line(ok, timeoutMs);
            if (!ok) return false;
            Json e = control::ParseAnswer(line, control::MaxLineBytes, control::OldestProtocolVersion);
            if (e["event"] == "skipped") skipped += e["lines"].get<std::uint64_t>();
            if (e["event"] == "line" && e["text"] == "after") return true;
            if (e["event"] == "line") ++lines;
        }
    };
    readAll(500);
    EXPECT_EQ(skipped, 0u);
    loop.Publish("after");
    EXPECT_TRUE(readAll(2000));
    EXPECT_GT(skipped, 0u);
    EXPECT_LT(lines, 1000u) << "the queue held at most its bound";
    EXPECT_EQ(lines + skipped, 3000u);
}

TEST_F(ControlServerTest, RequestsOfAClientThatDoesNotReadWaitInsteadOfPilingUp) {
    ServerLoop loop(Path);
    Client c = Client::Unix(Path);
    int size = 4096;
    ::setsockopt(c.Descriptor(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    std::string many;
    for (int i = 0; i < 200; ++i) many += "{\"request\":\"big\"}\n";  // 40 MB of answers asked for
    c.Send(many, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(loop.Handler.Served.load(), 5) << "answers wait for the client to read";
    Client other = Client::Unix(Path);
    ASSERT_TRUE(other.Send("{\"request\":\"echo\"}\n"));
    EXPECT_TRUE(Answer(other, 2000)["ok"].get<bool>());
    // Reading drains them all, in order.
    int answers = 0;
    while (answers < 200 && Answer(c, 5000).is_object()) ++answers;
    EXPECT_EQ(answers, 200);
}

TEST_F(ControlServerTest, PastTheClientBoundNewcomersAreToldBusyAndOthersGoOn) {
    control::ControlLimits limits;
    limits.MaxClients = 8;
    ServerLoop loop(Path, limits);
    Client first = Client::Unix(Path);
    ASSERT_TRUE(first.Send("{\"request\":\"echo\"}\n"));
    ASSERT_TRUE(Answer(first)["ok"].get<bool>());
    std::vector<Client> crowd;
    for (int i = 0; i < 1000; ++i) crowd.push_back(Client::Unix(Path));
    int busy = 0, valid = 0;
    for (Client& c : crowd) {
        if (!c.Valid()) continue;
        ++valid;
        bool ok = false;
        std::string line = c.Line(ok, 50);
        if (ok && control::ParseAnswer(line, control::MaxLineBytes, control::OldestProtocolVersion)["error"] == "busy") ++busy;
    }
    EXPECT_GE(busy, valid - 8) << "all but the free places are told";
    EXPECT_LE(loop.Clients(), 8u);
    ASSERT_TRUE(first.Send("{\"request\":\"echo\"}\n"));
    EXPECT_TRUE(Answer(first)["ok"].get<bool>());
}

TEST_F(ControlServerTest, ARefusedPeerIsClosedWithoutAWordAndJournalledOnce) {
    ServerLoop loop(Path);
    loop.Call([&] { loop.Server.PeerAllowed = [](uid_t, gid_t) { return false; }; });
    Client c = Client::Unix(Path);
    ASSERT_TRUE(c.Valid());
    c.Send("{\"request\":\"echo\"}\n", 500);
    EXPECT_EQ(c.Bytes(1, 2000), "");
    EXPECT_TRUE(c.Closed());
    ASSERT_TRUE(Eventually([&] { return loop.Handler.JournalLines().size() == 1; }));
    EXPECT_NE(loop.Handler.JournalLines()[0].find(std::to_string(::getuid())), std::string::npos);
    EXPECT_EQ(loop.Handler.Served.load(), 0);
}

TEST(ControlPeers, RootTheOwnUserAndTheOwnGroupAreAllowed) {
    EXPECT_TRUE(control::DefaultPeerAllowed(0, 12345));
    EXPECT_TRUE(control::DefaultPeerAllowed(::geteuid(), 12345));
    EXPECT_TRUE(control::DefaultPeerAllowed(54321, ::getegid()));
    if (::geteuid() != 54321 && ::getegid() != 54321) {
        EXPECT_FALSE(control::DefaultPeerAllowed(54321, 54321)) << "an unknown user outside the group";
    }
}

}  // namespace
