// The control server driven by a poll loop of its own: framing, errors, bounds and hostile clients.
#include "ControlServer.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ControlTestSupport.h"

using control::Json;
using svctest::Client;
using svctest::Eventually;

namespace {

/// "many": an answer of "count" numbered items of "size" bytes each, written as a stream.
class ItemsAnswer : public control::AnswerStream {
public:
    // Reads from the request how many items to send and of what size, 0 items of 10 bytes if it
    // does not say. The counter is raised here and lowered in the destructor, so a test can tell
    // whether the server let go of its streams.
    ItemsAnswer(const control::Request& request, std::size_t& open) : Open(open) {
        Count = static_cast<std::size_t>(request.Body.value("count", 0));
        Size = static_cast<std::size_t>(request.Body.value("size", 10));
        // The id is copied now as JSON text. For id 5 the head is {"id":5,"items":[ and for a
        // request without an id just {"items":[.
        Head = "{" + (request.Id.is_null() ? std::string() : "\"id\":" + request.Id.dump() + ",") + "\"items\":[";
        ++Open;
    }
    ~ItemsAnswer() override { --Open; }
    // Item(7, 4) is 7xxx; a number longer than size is left whole, so Item(12345, 3) is 12345.
    // Static, so that a test can work out the expected items itself.
    static std::string Item(std::size_t i, std::size_t size) {
        std::string item = std::to_string(i);
        item.resize(std::max(size, item.size()), 'x');
        return item;
    }
    // Adds the next piece of the answer to out and returns true while more is to come. The budget
    // is checked after an item is added, so a piece can pass it by about one item, but even a tiny
    // budget moves the answer on. After the last item it can still return true; the following call
    // then writes just the end.
    bool Next(std::string& out, std::size_t budget) override {
        const std::size_t start = out.size();
        out += Head;
        Head.clear();
        while (At < Count) {
            if (At != 0) out += ',';
            out += '"' + Item(At++, Size) + '"';
            if (out.size() - start >= budget) return true;
        }
        out += "],\"ok\":true,\"v\":1}\n";
        return false;
    }

private:
    std::size_t& Open;
    std::string Head;
    std::size_t Count = 0, Size = 0, At = 0;
};

/// Answers "echo" with its body and counts what it was asked; journal lines are recorded.
class FakeHandler : public control::IControlHandler {
public:
    // Takes many and nothing else; a null return leaves the request to Handle, which in turn does
    // not know many and would refuse it.
    std::unique_ptr<control::AnswerStream> StreamAnswer(const control::Request& request) override {
        if (request.Name != "many") return nullptr;
        ++Served;
        return std::make_unique<ItemsAnswer>(request, OpenStreams);
    }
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
        // Listen may journal from the test's thread and the running server from its own, while
        // tests read the lines; JournalLines therefore hands out a copy made under the same lock.
        std::lock_guard<std::mutex> lock(Lock);
        Lines.push_back(text);
    }
    std::vector<std::string> JournalLines() {
        std::lock_guard<std::mutex> lock(Lock);
        return Lines;
    }
    std::atomic<int> Served{0};
    std::size_t OpenStreams = 0;  // the server's thread only

private:
    std::mutex Lock;
    std::vector<std::string> Lines;
};

/// The server on a thread of its own, as a service's main loop runs it; tasks run on that thread.
class ServerLoop {
public:
    ServerLoop(const std::string& path, control::ControlLimits limits = {}, mode_t mode = 0600,
               std::size_t ringLines = 10000)
        : Ring(ringLines), Server(Handler, Ring, limits), WakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // Listening starts on the caller's thread, before the loop runs: when the constructor
        // returns a client can connect, and the umask the caller has set is the one in force.
        Server.Listen(path, mode);
        Thread = std::thread([this] { Run(); });
    }
    ~ServerLoop() {
        // Stop is set before the wake so that the loop sees it when poll returns, and the
        // descriptor is closed after the join because Run polls it until then.
        Stop = true;
        Wake();
        Thread.join();
        ::close(WakeFd);
    }
    /// Runs task on the server's thread and waits for it.
    void Call(std::function<void()> task) {
        // The task is queued and the caller waits up to 10 seconds for done. Call must not be used
        // from inside a task: the server's thread would be waiting for itself.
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
        // Ring and server are used on the loop's thread, so both steps run there: Add gives the
        // line its seq and Publish passes it to followers. On return the line has been published.
        Call([&] { Server.Publish(Ring.Add("14.12.2026 9:00:00", color, text)); });
    }
    std::size_t Clients() {
        std::size_t n = 0;
        Call([&] { n = Server.ClientCount(); });
        return n;
    }
    std::size_t Unsent() {
        std::size_t n = 0;
        Call([&] { n = Server.UnsentBytes(); });
        return n;
    }

    // Server is built from Handler and Ring, so both are declared before it and destroyed after
    // it.
    FakeHandler Handler;
    control::JournalRing Ring;
    control::ControlServer Server;

private:
    void Wake() {
        // An eventfd takes 8-byte writes and adds them to its counter, which makes it readable and
        // ends the poll at once.
        std::uint64_t one = 1;
        ssize_t ignored = ::write(WakeFd, &one, sizeof one);
        (void)ignored;
    }
    // One round: collect descriptors, poll for at most 20 ms, run queued tasks, hand ready
    // descriptors to the server, then Tick. The short wait lets Tick run when nothing arrives, so
    // that a time bound can be noticed on a quiet connection.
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
                // The list is taken under the lock and run without it, so Call can queue another
                // task while one is running.
                tasks.swap(Tasks);
            }
            for (auto& t : tasks) t();
            for (std::size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents) Server.OnReady(fds[i].fd, fds[i].revents);
            Server.Tick();
        }
        // Closed on the thread that used it; the destructor's join waits for this, so the socket
        // file is gone once the loop object is.
        Server.Close();
    }

    int WakeFd;
    std::atomic<bool> Stop{false};
    std::mutex TaskLock;
    std::vector<std::function<void()>> Tasks;
    std::thread Thread;
};

// Gives back null JSON when no line came in time or the connection ended. The oldest version is
// accepted because the requests in these tests carry no v, which counts as the first version.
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
    // Ends the id 3 request, begun in the write before, with CR LF. Together five lines arrive,
    // one of them empty, and four answers are read: id 1, bad-json, id 2 and id 3. The empty line
    // gets none.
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

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder that Listen makes follows the socket's mode: 0600 gives 0700 and 0660 gives 0750, even
// under umask 077, which would cut 0750 to 0700. A folder that was there keeps its mode. One row
// expects a warning: a 0660 socket in a 0700 folder cannot be reached by its group.
TEST_F(ControlServerTest, TheSocketAndTheFoldersMadeForItLetInWhomTheModeSaysAndNoFolderIsLoosened) {
    struct Case {
        const char* Name;
        mode_t Socket;
        mode_t Existing;  // the socket's folder before, made by someone else; 0: missing
        mode_t Umask;
        mode_t Folder;    // the socket's folder after
        bool Warned;      // the journal says the group cannot get in
    } cases[] = {
        {"private socket, folder made", 0600, 0, 022, 0700, false},
        {"group socket, folder made: the group may enter, not change it", 0660, 0, 022, 0750, false},
        {"group socket under a strict umask", 0660, 0, 077, 0750, false},
        {"group socket, a private folder that was there stays private", 0660, 0700, 022, 0700, true},
        {"group socket, an open folder that was there stays open", 0660, 0755, 022, 0755, false},
        {"private socket, an open folder that was there is not narrowed", 0600, 0755, 022, 0755, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        svctest::TempDir dir;
        const std::string folder = dir / "a/b", path = folder + "/control";
        if (c.Existing != 0) {
            std::filesystem::create_directories(folder);
            ::chmod(folder.c_str(), c.Existing);
        }
        // The umask belongs to the whole process. It is set just around the constructor, where
        // Listen makes the socket and its folders, and put back before anything else makes files.
        const mode_t old = ::umask(c.Umask);
        auto loop = std::make_unique<ServerLoop>(path, control::ControlLimits{}, c.Socket);
        ::umask(old);
        EXPECT_TRUE(S_ISSOCK([&] { struct stat st {}; ::lstat(path.c_str(), &st); return st.st_mode; }()));
        EXPECT_EQ(ModeOf(path), c.Socket);
        EXPECT_EQ(ModeOf(folder), c.Folder);
        if (c.Existing == 0) {
            EXPECT_EQ(ModeOf(dir / "a"), c.Folder) << "a parent made on the way has the same mode";
        }
        const auto lines = loop->Handler.JournalLines();
        EXPECT_EQ(lines.size(), c.Warned ? 1u : 0u);
        if (c.Warned && !lines.empty()) {
            EXPECT_NE(lines[0].find(folder), std::string::npos) << lines[0];
        }
        // Destroying the loop joins its thread, which has called Close by then, so the checks
        // below see the final state.
        loop.reset();
        EXPECT_FALSE(std::filesystem::exists(path)) << "the socket goes at close";
        EXPECT_TRUE(std::filesystem::exists(folder)) << "its folder stays";
    }
}

TEST_F(ControlServerTest, AStaleSocketFileIsReplacedAndALiveOneIsNot) {
    // A socket file nobody listens on, as a killed service leaves it.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::filesystem::create_directories(Dir / "run");
        std::strncpy(address.sun_path, Path.c_str(), sizeof address.sun_path - 1);
        // bind makes the file and closing the descriptor does not remove it, so what is left is a
        // socket file that refuses connections.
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
    // Both requests were sent before the write side was shut, so the end of input must not drop
    // answers that are still owed; the server closes after the second one.
    EXPECT_EQ(Answer(c)["id"], 7);
    EXPECT_EQ(Answer(c)["id"], 8);
    EXPECT_TRUE(c.Closed());
    EXPECT_TRUE(Eventually([&] { return loop.Clients() == 0; }));
}

TEST_F(ControlServerTest, JournalGivesTheRingThenFollows) {
    ServerLoop loop(Path);
    for (int i = 1; i <= 5; ++i) loop.Publish("old " + std::to_string(i));
    Client c = Client::Unix(Path);
    // Of five lines the last two are asked for: old 4 and old 5, with last at 5. The first event
    // must then be seq 6, so nothing falls between the answer and the events.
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

/// Reads a follower's events until the line with text last: the lines' seqs must run on without a gap except
/// where a "skipped" event said how many are missing, right before the next line.
struct FollowedLines {
    // Lines leaves out the final line that ends the read, so Lines + Skipped can be compared with
    // the number published before it. Events counts both kinds.
    std::uint64_t Lines = 0, Skipped = 0, Events = 0;
    bool InOrder = true;
    // nextSeq is the seq expected next, or 0 when it is not known; it moves on with each line, so
    // a later call can carry on from there. Returns false when no line comes within the timeout.
    bool Read(Client& c, const std::string& last, std::uint64_t& nextSeq, int timeoutMs = 5000) {
        std::uint64_t pendingSkip = 0;
        for (;;) {
            bool ok = false;
            std::string line = c.Line(ok, timeoutMs);
            if (!ok) return false;
            Json e = control::ParseAnswer(line, control::MaxLineBytes, control::OldestProtocolVersion);
            if (!e.contains("event")) continue;
            ++Events;
            if (e["event"] == "skipped") {
                pendingSkip += e["lines"].get<std::uint64_t>();
                continue;
            }
            const auto seq = e["seq"].get<std::uint64_t>();
            // With nextSeq at 11 and a skip of 4 announced, seqs 11 to 14 are the ones left out
            // and the next line must be 15.
            if (nextSeq != 0 && seq != nextSeq + pendingSkip) InOrder = false;
            Skipped += pendingSkip;
            pendingSkip = 0;
            nextSeq = seq + 1;
            if (e["text"] == last) return true;
            ++Lines;
        }
    }
};

TEST_F(ControlServerTest, AFollowerThatNeverReadsCostsABoundedQueueAndLearnsWhatItMissed) {
    control::ControlLimits limits;
    limits.FollowBytes = 256 * 1024;
    // The lines a slow follower has not got yet wait in the ring; 500 of them are kept.
    ServerLoop loop(Path, limits, 0600, 500);
    Client c = Client::Unix(Path);
    // A small receive buffer makes the kernel hold little for this client, so unread bytes soon
    // back up into the server's own queue.
    int size = 4096;
    ::setsockopt(c.Descriptor(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ASSERT_TRUE(c.Send("{\"request\":\"journal\",\"lines\":0,\"follow\":true}\n"));
    Json a = Answer(c);
    ASSERT_TRUE(a["ok"].get<bool>());
    std::uint64_t next = a["last"].get<std::uint64_t>() + 1;
    const std::string text(1000, 'h');
    loop.Call([&] {
        // One task adds all the lines, so no poll round comes between them. 3 MB goes far past
        // both the 256 KiB queue and the ring's 500 lines.
        for (int i = 0; i < 3000; ++i) loop.Server.Publish(loop.Ring.Add("t", 0, text));  // 3 MB of lines
    });
    EXPECT_LE(loop.Unsent(), limits.FollowBytes + 2000) << "the queue held at most its bound";
    // A well-behaved client meanwhile is served at once.
    Client other = Client::Unix(Path);
    ASSERT_TRUE(other.Send("{\"request\":\"echo\"}\n"));
    EXPECT_TRUE(Answer(other, 2000)["ok"].get<bool>());
    // The follower reads what was queued, then a count of what the ring dropped, then the ring's lines.
    loop.Publish("after");
    FollowedLines got;
    ASSERT_TRUE(got.Read(c, "after", next));
    EXPECT_TRUE(got.InOrder) << "every gap is announced by its count";
    EXPECT_GT(got.Skipped, 0u);
    // The queue holds some 262 lines of 1000 bytes and the ring 500, about 762 in all; the rest up
    // to 1000 is room for socket buffers.
    EXPECT_LT(got.Lines, 1000u);
    EXPECT_EQ(got.Lines + got.Skipped, 3000u);
}

TEST_F(ControlServerTest, FollowersThatReadNothingShareOneBoundAndOneThatReadsMissesNothing) {
    control::ControlLimits limits;
    // Eight followers may queue 1 MiB each by FollowBytes, but OutputBytes sets 1 MiB for the
    // clients together; the test needs that second bound to take hold.
    limits.MaxClients = 8;
    limits.OutputBytes = 1u << 20;
    limits.FollowBytes = 1u << 20;
    ServerLoop loop(Path, limits);
    std::vector<Client> followers;
    std::vector<std::uint64_t> next;
    for (int i = 0; i < 8; ++i) {
        followers.push_back(Client::Unix(Path));
        int size = 4096;
        ::setsockopt(followers.back().Descriptor(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ASSERT_TRUE(followers.back().Send("{\"request\":\"journal\",\"lines\":0,\"follow\":true}\n"));
        Json a = Answer(followers.back());
        ASSERT_TRUE(a["ok"].get<bool>());
        next.push_back(a["last"].get<std::uint64_t>() + 1);
    }
    const std::string text(1000, 'f');
    loop.Call([&] {
        for (int i = 0; i < 4000; ++i) loop.Server.Publish(loop.Ring.Add("t", 0, text));  // 4 MB, 32 MB for all
    });
    // Alone, each would have held its own 1 MiB; together they stay within the bound and their shares.
    const std::size_t share = limits.OutputBytes / limits.MaxClients;
    // With a share of 1 MiB / 8 = 131072 bytes the limit is 1048576 + 8 * 132172 = 2105952 bytes,
    // against 8 MiB if each queue filled on its own; the 1100 leaves room for one line past the
    // share.
    EXPECT_LE(loop.Unsent(), limits.OutputBytes + limits.MaxClients * (share + 1100));
    loop.Publish("end");
    // The ring holds every line, so each follower, reading now, gets all of them in order.
    for (std::size_t i = 0; i < followers.size(); ++i) {
        SCOPED_TRACE(i);
        FollowedLines got;
        ASSERT_TRUE(got.Read(followers[i], "end", next[i]));
        EXPECT_EQ(got.Lines, 4000u);
        EXPECT_EQ(got.Skipped, 0u);
        EXPECT_TRUE(got.InOrder);
    }
}

TEST_F(ControlServerTest, LongAnswersCostAPieceForClientsThatReadNothingAndComeWholeToOneThatReads) {
    struct Case {
        const char* Name;
        std::string Request;
        std::size_t Item;  // the largest item of the answer, in bytes
    } cases[] = {
        {"the journal's 10000 lines of 2000 bytes", R"({"request":"journal","lines":100000})", 2100},
        {"a streamed answer of 20000 items", R"({"request":"many","count":20000,"size":1000})", 1100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        control::ControlLimits limits;
        ServerLoop loop(Path);
        loop.Call([&] {
            for (int i = 1; i <= 10000; ++i)
                loop.Ring.Add("14.12.2026 9:00:00", 0, std::to_string(i) + std::string(1995, 'j'));
        });
        // 20 MB an answer: whole, the crowd's answers would cost the server 1.3 GB.
        std::vector<Client> crowd;
        for (int i = 0; i < 63; ++i) {
            crowd.push_back(Client::Unix(Path));
            ASSERT_TRUE(crowd.back().Send(c.Request + "\n"));
        }
        Client reader = Client::Unix(Path);
        // Cuts the closing brace and adds an id, so the second request ends in
        // "size":1000,"id":5}. The crowd's requests have none.
        ASSERT_TRUE(reader.Send(c.Request.substr(0, c.Request.size() - 1) + ",\"id\":5}\n"));
        // The reader gets its answer whole, and in time, whatever the crowd does.
        bool ok = false;
        std::string line = reader.Line(ok, 20000);
        ASSERT_TRUE(ok);
        Json answer = control::ParseAnswer(line, 64u << 20, control::OldestProtocolVersion);
        EXPECT_EQ(answer["id"], 5);
        EXPECT_TRUE(answer["ok"].get<bool>());
        EXPECT_FALSE(answer.contains("skipped"));
        if (answer.contains("lines")) {
            ASSERT_EQ(answer["lines"].size(), 10000u);
            EXPECT_EQ(answer["last"], 10000);
            for (std::size_t i = 0; i < 10000; ++i) {
                const Json& l = answer["lines"][i];
                ASSERT_EQ(l["seq"], i + 1);
                ASSERT_EQ(l["text"], std::to_string(i + 1) + std::string(1995, 'j'));
                ASSERT_EQ(l["time"], "14.12.2026 9:00:00");
                ASSERT_EQ(l["color"], 0);
            }
        } else {
            ASSERT_EQ(answer["items"].size(), 20000u);
            for (std::size_t i = 0; i < 20000; ++i) ASSERT_EQ(answer["items"][i], ItemsAnswer::Item(i, 1000));
        }
        EXPECT_EQ(loop.Clients(), 64u);
        // A stream stops after the item that reaches its budget, so a waiting client may cost
        // AnswerBytes plus one item; 63 clients times that is the limit.
        EXPECT_LE(loop.Unsent(), 63 * (limits.AnswerBytes + c.Item)) << "a piece each, not the answer";
        std::printf("[ figures ] %s: 63 clients that read nothing hold %zu bytes unsent\n", c.Name, loop.Unsent());
        // The next request of a client waits for its long answer; once the crowd goes, nothing is left.
        crowd.clear();
        EXPECT_TRUE(Eventually([&] { return loop.Clients() == 1; }));
        // Starts at 1 so that a call which did not run cannot pass for 0 open streams.
        std::size_t open = 1;
        loop.Call([&] { open = loop.Handler.OpenStreams; });
        EXPECT_EQ(open, 0u);
        EXPECT_EQ(loop.Unsent(), 0u);
    }
}

TEST_F(ControlServerTest, AnAnswerUnderWayHoldsBackEventsAndLaterRequestsWhichThenFollowInOrder) {
    ServerLoop loop(Path);
    loop.Call([&] {
        for (int i = 1; i <= 10000; ++i) loop.Ring.Add("t", 0, "old " + std::to_string(i) + std::string(1000, 'o'));
    });
    Client c = Client::Unix(Path);
    int size = 4096;
    ::setsockopt(c.Descriptor(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ASSERT_TRUE(c.Send("{\"id\":1,\"request\":\"journal\",\"lines\":10000,\"follow\":true}\n"
                       "{\"id\":2,\"request\":\"many\",\"count\":3000,\"size\":1000}\n{\"id\":3,\"request\":\"echo\"}\n"));
    // Unsent bytes show that the first answer has begun and is stuck at the client; lines
    // published before that would not test the wait.
    ASSERT_TRUE(Eventually([&] { return loop.Unsent() > 0; }));
    // Lines come while the answer waits for the client: they must come after it, none lost, none twice.
    for (int i = 1; i <= 100; ++i) loop.Publish("new " + std::to_string(i));
    std::vector<Json> ids;
    std::uint64_t nextSeq = 10001;
    std::uint64_t events = 0;
    bool inOrder = true;
    // Events may come between the later answers or after them, so the loop runs until it has 3
    // answers and 100 events, in whatever mix.
    while (ids.size() < 3 || events < 100) {
        bool ok = false;
        std::string line = c.Line(ok, 10000);
        ASSERT_TRUE(ok) << ids.size() << " answers, " << events << " events";
        Json m = control::ParseAnswer(line, 64u << 20, control::OldestProtocolVersion);
        if (m.contains("event")) {
            EXPECT_EQ(m["event"], "line");
            if (m["seq"] != nextSeq++) inOrder = false;
            ++events;
            continue;
        }
        if (ids.empty()) {
            // The ring keeps 10000 lines, so the 100 new ones push out seqs 1 to 100. All 10000
            // can be in the answer only if those had been taken from the ring before that.
            ASSERT_EQ(m["lines"].size(), 10000u);
            EXPECT_EQ(m["last"], 10000);
            EXPECT_EQ(m["lines"][9999]["seq"], 10000);
            EXPECT_EQ(events, 0u) << "no event before the answer ends";
        }
        ids.push_back(m["id"]);
    }
    EXPECT_EQ(ids, (std::vector<Json>{1, 2, 3})) << "answers in the order asked";
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(events, 100u);
}

TEST_F(ControlServerTest, ASlowReaderOfTheJournalLearnsHowManyLinesTheRingDroppedBeforeTheirTurn) {
    ServerLoop loop(Path, {}, 0600, 1000);
    loop.Call([&] {
        for (int i = 1; i <= 1000; ++i) loop.Ring.Add("t", 0, std::string(1000, 's'));
    });
    Client c = Client::Unix(Path);
    int size = 4096;
    ::setsockopt(c.Descriptor(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ASSERT_TRUE(c.Send("{\"request\":\"journal\",\"lines\":1000}\n"));
    ASSERT_TRUE(Eventually([&] { return loop.Unsent() > 0; }));
    // The journal turns the ring over before the reader takes its answer.
    loop.Call([&] {
        // 2000 lines into a ring of 1000 push out all the old ones, so what the answer had not yet
        // taken is gone and must be counted in skipped.
        for (int i = 0; i < 2000; ++i) loop.Server.Publish(loop.Ring.Add("t", 0, "newer"));
    });
    Json a = Answer(c);
    ASSERT_TRUE(a["ok"].get<bool>());
    // The answer keeps the end the ring had when it was asked; seqs 1001 to 3000 came later and
    // must not show in it.
    EXPECT_EQ(a["last"], 1000);
    ASSERT_TRUE(a.contains("skipped"));
    const auto skipped = a["skipped"].get<std::uint64_t>();
    EXPECT_GT(skipped, 0u);
    EXPECT_EQ(a["lines"].size() + skipped, 1000u);
    std::uint64_t previous = 0;
    for (const Json& l : a["lines"]) {
        EXPECT_GT(l["seq"].get<std::uint64_t>(), previous);
        EXPECT_LE(l["seq"].get<std::uint64_t>(), 1000u) << "only lines of the answer's time";
        previous = l["seq"].get<std::uint64_t>();
    }
}

TEST_F(ControlServerTest, RequestsOfAClientThatDoesNotReadWaitInsteadOfPilingUp) {
    ServerLoop loop(Path);
    Client c = Client::Unix(Path);
    int size = 4096;
    ::setsockopt(c.Descriptor(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    std::string many;
    for (int i = 0; i < 200; ++i) many += "{\"request\":\"big\"}\n";  // 40 MB of answers asked for
    c.Send(many, 1000);
    // Gives a server that would run ahead the time to do so before Served is read; at 200000 bytes
    // each, 5 answers are already 1 MB.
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
        // An admitted client is told nothing and runs into the 50 ms wait; a refused one has a
        // line to read.
        std::string line = c.Line(ok, 50);
        if (ok && control::ParseAnswer(line, control::MaxLineBytes, control::OldestProtocolVersion)["error"] == "busy") ++busy;
    }
    // Seven places are free besides the first client's, and 8 allows for one more. Connections
    // that failed are not in valid.
    EXPECT_GE(busy, valid - 8) << "all but the free places are told";
    EXPECT_LE(loop.Clients(), 8u);
    ASSERT_TRUE(first.Send("{\"request\":\"echo\"}\n"));
    EXPECT_TRUE(Answer(first)["ok"].get<bool>());
}

TEST_F(ControlServerTest, ARefusedPeerIsClosedWithoutAWordAndJournalledOnce) {
    ServerLoop loop(Path);
    // Set in a task so that it changes on the server's own thread, and before the client connects.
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
    // These three calls each meet one ground alone: user 0, the process's own user, and its own
    // group. 12345 and 54321 are there as ids that match nothing.
    EXPECT_TRUE(control::DefaultPeerAllowed(0, 12345));
    EXPECT_TRUE(control::DefaultPeerAllowed(::geteuid(), 12345));
    EXPECT_TRUE(control::DefaultPeerAllowed(54321, ::getegid()));
    // Left out when the process itself runs as user or group 54321, since the call would then be
    // allowed.
    if (::geteuid() != 54321 && ::getegid() != 54321) {
        EXPECT_FALSE(control::DefaultPeerAllowed(54321, 54321)) << "an unknown user outside the group";
    }
}

}  // namespace
