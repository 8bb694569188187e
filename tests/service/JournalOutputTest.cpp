// The service's journal as it leaves the process: plain, prefixed with syslog priorities or as native journal
// messages with the rule's fields; which lines each level lets through; and the rule a line names in the
// control socket's events, by its number when the line is sent.
#include "JournalSink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ControlServer.h"
#include "ControlTestSupport.h"
#include "Rules.h"

using control::Json;
using control::JournalOutput;
using control::LineKind;
using control::OutLine;

namespace {

// A descriptor pair whose read end collects what the writer writes.
struct Pipe {
    // Uses EXPECT because gtest's ASSERT macros return from the function, which a constructor does
    // not allow.
    Pipe() { EXPECT_EQ(::pipe2(Fd, O_CLOEXEC), 0); }
    ~Pipe() {
        ::close(Fd[0]);
        // Fd[1] is -1 once ReadAll has closed it. Closing the old number again could hit a
        // descriptor opened since.
        if (Fd[1] >= 0) ::close(Fd[1]);
    }
    // Everything written until the write end is closed (the writer is gone by then).
    std::string ReadAll() {
        ::close(Fd[1]);
        Fd[1] = -1;
        std::string out;
        char buffer[4096];
        // Read returns 0 only when no write end is open any more, so ReadAll closes its own first;
        // otherwise this loop would block for ever on an empty pipe. An error ends it too.
        for (ssize_t n; (n = ::read(Fd[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    int Fd[2] = {-1, -1};
};

// A datagram socket standing in for journald's.
struct FakeJournal {
    // Binds at once, so the object has to exist before the writer that is to find a socket at this
    // path.
    explicit FakeJournal(const std::string& where) : Path(where) {
        Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, Path.c_str(), Path.size() + 1);
        EXPECT_EQ(::bind(Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    // Closes without unlinking: the path stays in the file system with nobody receiving behind it,
    // and a writer connected to it gets errors from then on.
    ~FakeJournal() { ::close(Fd); }
    // The next message's fields (empty when none came within the time).
    std::map<std::string, std::string> Next(int timeoutMs = 5000) {
        pollfd p{Fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return {};
        // One recv takes one whole datagram, and what does not fit is lost, hence the 65536-byte
        // buffer. The string is then cut to the bytes received; an error leaves it empty and gives
        // no fields.
        std::string message(1 << 16, '\0');
        const ssize_t n = ::recv(Fd, message.data(), message.size(), 0);
        message.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return Fields(message);
    }
    // journald's native format: KEY=value lines, or KEY, a line break, 64-bit length, value, line break.
    static std::map<std::string, std::string> Fields(const std::string& message) {
        // Walks the message field by field, with at on the first byte of the next key. A key that
        // comes twice keeps its last value, and a tail without a line break is dropped.
        std::map<std::string, std::string> fields;
        std::size_t at = 0;
        while (at < message.size()) {
            const std::size_t end = message.find('\n', at);
            if (end == std::string::npos) break;
            const std::string line = message.substr(at, end - at);
            const std::size_t eq = line.find('=');
            // An equals sign before the line break marks the short form. The first one splits the
            // line, so a value may hold more of them. A line without one is a key alone, and its
            // length follows.
            if (eq != std::string::npos) {
                fields[line.substr(0, eq)] = line.substr(eq + 1);
                at = end + 1;
                continue;
            }
            std::uint64_t length = 0;
            // The length is little-endian, so the bytes are taken from the last to the first. For
            // the value "a\nb" they are 3 and seven zeros, and the loop ends with 3.
            for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(message[end + 1 + static_cast<std::size_t>(i)]);
            // The value starts after the line break and the 8 length bytes. For MESSAGE with "t >
            // two\nlines", end is 7, the value takes 13 bytes from 16, and the next key starts at
            // 30, past the closing line break.
            fields[line] = message.substr(end + 9, length);
            at = end + 9 + length + 1;
        }
        return fields;
    }
    std::string Path;
    int Fd = -1;
};

// Builds a line as the sink would hand it to the writer. The kind follows from the priority, 3
// being an error and the rest information, so a test that wants another kind sets it afterwards.
// Rule 0 stands for no rule.
OutLine Line(std::string text, int priority, std::int32_t rule = 0, std::string name = {}, int socket = 0) {
    OutLine line;
    line.Text = std::move(text);
    line.Priority = priority;
    line.Kind = priority == 3 ? LineKind::Error : LineKind::Info;
    line.Rule = rule;
    line.RuleName = std::move(name);
    line.Socket = socket;
    return line;
}

TEST(JournalOutput, TheJournalStreamIsTheOneSystemdNamesForThisDescriptor) {
    Pipe pipe;
    struct stat st {};
    ASSERT_EQ(::fstat(pipe.Fd[1], &st), 0);
    // The expected form is device and inode in decimal with a colon between them, taken here from
    // the pipe's own write end.
    const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const struct {
        std::string Value;
        bool Connected;
    } cases[] = {
        {mine, true},
        {std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1), false},  // another stream: a child's
        {"", false},
        {"garbage", false},
        {mine + "x", false},
        {":" + std::to_string(st.st_ino), false},
    };
    // Just the exact pair may match: a neighbouring inode, an empty or malformed value, trailing
    // text and a missing device all have to be refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        EXPECT_EQ(control::ConnectedToJournal(c.Value.c_str(), pipe.Fd[1]), c.Connected);
    }
    EXPECT_FALSE(control::ConnectedToJournal(nullptr, pipe.Fd[1])) << "not under systemd";
}

TEST(JournalOutput, PlainLinesOnATerminalOrPipePrefixedOnesForJournald) {
    for (JournalOutput output : {JournalOutput::Plain, JournalOutput::Prefixed}) {
        Pipe pipe;
        {
            // The inner scope ends the writer before ReadAll closes the descriptor, so by then
            // everything appended has to be in the pipe.
            control::LineWriter writer(pipe.Fd[1], output);
            writer.Append(Line("14.12.2026 9:00:00 > Exception: taken", 3));
            writer.Append(Line("14.12.2026 9:00:01 > Активирован прокси", 6));
        }
        const std::string out = pipe.ReadAll();
        if (output == JournalOutput::Plain)
            EXPECT_EQ(out, "14.12.2026 9:00:00 > Exception: taken\n14.12.2026 9:00:01 > Активирован прокси\n");
        else
            EXPECT_EQ(out, "<3>14.12.2026 9:00:00 > Exception: taken\n<6>14.12.2026 9:00:01 > Активирован прокси\n");
    }
}

TEST(JournalOutput, NativeMessagesCarryThePriorityAndTheRulesFields) {
    svctest::TempDir dir;
    FakeJournal journal(dir / "socket");
    Pipe pipe;
    {
        control::LineWriter writer(pipe.Fd[1], JournalOutput::Native, 1u << 20, journal.Path);
        // Output tells the form really in use, which may differ from the one asked for. Stopping
        // here avoids waiting for messages that would never come.
        ASSERT_EQ(writer.Output(), JournalOutput::Native);
        writer.Append(Line("t > cTcpClientConnection Exception Connection refused", 3, 3, "насос", 2));
        writer.Append(Line("t > Служба запущена", 6));
        // Both the text and the rule's name hold a line break, so two fields of one message need
        // the length-prefixed form.
        OutLine multi = Line("t > two\nlines", 6, 1, "a\nb", 1);
        multi.Kind = LineKind::Chunk;
        writer.Append(multi);
        // Unix datagrams keep their order and bounds, so each Next returns the message of one
        // Append, in the order of the calls.
        const auto first = journal.Next();
        // Compares the whole map, so a missing field fails the test and so does an additional one.
        EXPECT_EQ(first, (std::map<std::string, std::string>{
                             {"MESSAGE", "t > cTcpClientConnection Exception Connection refused"},
                             {"PRIORITY", "3"},
                             {"SYSLOG_IDENTIFIER", "pairlane"},
                             {"PAIRLANE_KIND", "error"},
                             {"PAIRLANE_RULE", "3"},
                             {"PAIRLANE_RULE_NAME", "насос"},
                             {"PAIRLANE_SOCKET", "2"}}));
        const auto second = journal.Next();
        EXPECT_EQ(second.at("PRIORITY"), "6");
        EXPECT_EQ(second.count("PAIRLANE_RULE"), 0u) << "a line of no rule names none";
        const auto third = journal.Next();
        EXPECT_EQ(third.at("MESSAGE"), "t > two\nlines") << "a value with a line break goes length-prefixed";
        EXPECT_EQ(third.at("PAIRLANE_RULE_NAME"), "a\nb");
        EXPECT_EQ(third.at("PAIRLANE_KIND"), "chunk");
    }
    EXPECT_EQ(pipe.ReadAll(), "") << "nothing on the stream while journald takes the lines";
}

TEST(JournalOutput, WithoutJournaldsSocketTheStreamGetsThePriorities) {
    svctest::TempDir dir;
    Pipe pipe;
    {
        // Nothing was ever bound at this path, so the writer has to fall back while it is being
        // made, before the first line.
        control::LineWriter writer(pipe.Fd[1], JournalOutput::Native, 1u << 20, dir / "no-socket-here");
        EXPECT_EQ(writer.Output(), JournalOutput::Prefixed);
        writer.Append(Line("t > failed", 3, 1, "x", 1));
    }
    EXPECT_EQ(pipe.ReadAll(), "<3>t > failed\n");

    // A socket that goes away while the service runs: the lines it no longer takes go to the stream.
    Pipe second;
    {
        // Held by pointer so that the socket can be closed in the middle of the test while the
        // writer lives on.
        auto journal = std::make_unique<FakeJournal>(dir / "socket");
        control::LineWriter writer(second.Fd[1], JournalOutput::Native, 1u << 20, journal->Path);
        writer.Append(Line("t > one", 6));
        // Waiting for the first line before the socket goes makes sure it was delivered there.
        // Otherwise it could end up on the stream as well and break the last check.
        EXPECT_EQ(journal->Next().at("MESSAGE"), "t > one");
        journal.reset();
        writer.Append(Line("t > two", 3));
    }
    EXPECT_EQ(second.ReadAll(), "<3>t > two\n");
}

// The sink over real rules: each level lets its kinds through to the writer, the ring keeps all, and the
// native fields name a rule by its number when the line is written.
TEST(JournalOutput, TheServiceLevelLimitsTheWriterAndTheFieldsNameTheRuleAsItIsNow) {
    svctest::TempDir dir;
    FakeJournal journal(dir / "socket");
    // Rules is shared by the whole process, so the test empties it before and after its work;
    // rules left by another test would shift the numbers checked below.
    Rules.Clear();
    RuleData* first = Rules.Add();
    RuleData* second = Rules.Add();
    second->Options.Name = u"насос";
    // The Id stays with the rule, while its number is its place in the list plus one. Removing the
    // first rule turns number 2 into number 1 and leaves the Id as it was.
    const std::uint32_t id = second->Id;
    Rules.RemoveAt(0);  // the second rule is rule 1 now
    (void)first;

    const struct {
        JournalLevel Level;
        std::vector<std::string> Written;  // kinds, in order
    } cases[] = {
        {JournalLevel::Chunks, {"info", "chunk", "connection", "error", "alarm"}},
        {JournalLevel::Connections, {"info", "connection", "error", "alarm"}},
        {JournalLevel::Errors, {"error", "alarm"}},
    };
    // Ring, writer and sink are new for each level, but the journal socket is shared, so each
    // round has to take all its messages or the next one would read them.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Level));
        Pipe pipe;
        control::JournalRing ring;
        control::LineWriter writer(pipe.Fd[1], JournalOutput::Native, 1u << 20, journal.Path);
        control::JournalSink sink(ring, &writer);
        sink.WriterLevel = c.Level;
        std::vector<TJournalRun> runs;
        // Each kind gives two runs, the time and then the tagged text, which together make one
        // line: ten runs, five lines in the ring. The information line carries rule Id 0 and so
        // belongs to no rule.
        for (TLineKind kind : {TLineKind::Info, TLineKind::Chunk, TLineKind::Connection, TLineKind::Error, TLineKind::Alarm}) {
            runs.push_back({0, MString(u"14.12.2026 9:05:03 > ")});
            runs.push_back({255, MString(u"line"), TLineTag{kind == TLineKind::Info ? 0u : id, 2, kind}});
        }
        std::size_t inserted = 0;
        sink.AppendRuns(runs, inserted);
        sink.Drain(SIZE_MAX);
        EXPECT_EQ(ring.Size(), 5u) << "the ring and the followers get every line";
        for (const std::string& kind : c.Written) {
            const auto fields = journal.Next();
            ASSERT_FALSE(fields.empty()) << kind;
            EXPECT_EQ(fields.at("PAIRLANE_KIND"), kind);
            // The information line was tagged with no rule, so it has no rule fields to look up,
            // and at() would throw.
            if (kind == "info") continue;
            EXPECT_EQ(fields.at("PAIRLANE_RULE"), "1") << "its number now, not when it was made";
            EXPECT_EQ(fields.at("PAIRLANE_RULE_NAME"), "насос");
            EXPECT_EQ(fields.at("PAIRLANE_SOCKET"), "2");
            EXPECT_EQ(fields.at("PRIORITY"), kind == "error" ? "3" : kind == "alarm" ? "4" : "6");
        }
        // Silence is the expected result here, so the wait is short; the default would cost five
        // seconds for each level.
        EXPECT_TRUE(journal.Next(200).empty()) << "no more than the level keeps";
    }
    Rules.Clear();
}

// A journal line as the socket sends it, in an answer and as an event, names its rule by its number at the
// time it is sent, and the two forms agree.
class RuleNamingHandler : public control::IControlHandler {
public:
    // The handler holds no ring, so the journal lines in the answer below come from the server
    // itself, which asks the handler just for the rule's present number and name.
    Json Handle(const control::Request&) override { return control::OkAnswer(nullptr); }
    void Journal(const std::string&) override {}
    // Knows the single Id 42; any other gets an empty reference. The test changes Now to play a
    // rule that is deleted or comes back.
    control::RuleRef DescribeRule(std::uint32_t id) override { return id == 42 ? Now : control::RuleRef{}; }
    control::RuleRef Now{3, "насос"};
};

TEST(JournalOutput, EventsAndAnswersNameTheRuleAndItsSocket) {
    svctest::TempDir dir;
    RuleNamingHandler handler;
    control::JournalRing ring;
    control::ControlServer server(handler, ring);
    server.Listen(dir / "control", 0600);
    svctest::Client c = svctest::Client::Unix(dir / "control");
    ASSERT_TRUE(c.Valid());
    // The request waits in the socket until the first serve step. The line added to the ring
    // before that step is therefore part of the answer and not an event.
    ASSERT_TRUE(c.Send("{\"v\":2,\"request\":\"journal\",\"lines\":10,\"follow\":true}\n"));
    // One thread plays the service's loop: each step serves what is ready.
    auto serve = [&] {
        // Collected anew at each step, because the server's descriptors change as it accepts the
        // client.
        std::vector<pollfd> fds;
        server.CollectPoll(fds);
        ::poll(fds.data(), fds.size(), 50);
        for (const pollfd& p : fds)
            if (p.revents) server.OnReady(p.fd, p.revents);
    };
    const control::JournalEntry& old = ring.Add("t", 255, "x", control::LineAbout{42, 2, LineKind::Error});
    (void)old;
    bool ok = false;
    std::string answerLine;
    // Accepting, reading and answering may take separate steps, so the loop serves and looks in
    // turn. With 50 ms and 20 ms of waiting at most, 100 rounds give up after about 7 seconds.
    for (int i = 0; i < 100 && !ok; ++i) {
        serve();
        answerLine = c.Line(ok, 20);
    }
    ASSERT_TRUE(ok);
    const Json answer = control::ParseAnswer(answerLine);
    const Json expected{{"seq", 1}, {"time", 0}, {"timeText", "t"}, {"color", 255}, {"text", "x"}, {"kind", "error"},
                        {"rule", 3}, {"ruleId", 42}, {"name", "насос"}, {"socket", 2}};
    EXPECT_EQ(answer["lines"][0], expected);

    handler.Now = control::RuleRef{};  // the rule is deleted: the line keeps its Id, no number
    // No serve step runs between Publish and the reads below, so the events have to leave within
    // Publish.
    server.Publish(ring.Add("t", 0, "y", control::LineAbout{42, 1, LineKind::Chunk}));
    server.Publish(ring.Add("t", 0, "z"));
    const Json gone = control::ParseAnswer(c.Line(ok, 2000));
    // With the rule gone, both its number and its name are left out, while the Id and the socket,
    // kept with the line itself, remain.
    EXPECT_EQ(gone, (Json{{"event", "line"}, {"seq", 2}, {"time", 0}, {"timeText", "t"}, {"color", 0}, {"text", "y"}, {"kind", "chunk"},
                          {"ruleId", 42}, {"socket", 1}, {"v", control::ProtocolVersion}}));
    const Json plain = control::ParseAnswer(c.Line(ok, 2000));
    // A line added without any rule has the kind info and carries no rule, Id, name or socket at
    // all.
    EXPECT_EQ(plain, (Json{{"event", "line"}, {"seq", 3}, {"time", 0}, {"timeText", "t"}, {"color", 0}, {"text", "z"}, {"kind", "info"},
                           {"v", control::ProtocolVersion}}));
    handler.Now = control::RuleRef{3, "насос"};
    server.Publish(ring.Add("t", 255, "x", control::LineAbout{42, 2, LineKind::Error}));
    Json event = control::ParseAnswer(c.Line(ok, 2000));
    // An event wraps the line with its own name and the protocol version, which in an answer do
    // not stand in each line. They are taken off before the comparison.
    event.erase("event");
    event.erase("v");
    Json same = expected;
    // This is the fourth line put into the ring, after x, y and z; apart from the number it
    // repeats the first.
    same["seq"] = 4;
    EXPECT_EQ(event, same) << "an event holds what an answer's line holds";
    server.Close();
}

}  // namespace
