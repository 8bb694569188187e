// The alarm command: how its value is split, what it is told, and the one journal line of each run.
#include "Alarms.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "Files.h"
#include "RulesTestSupport.h"

using namespace rulestest;

namespace {

// Longest wait for commands to end. It is far below the 300 s that the hanging and forking scripts
// sleep, so a process that is not stopped fails the wait instead of merely slowing the test.
constexpr std::chrono::seconds Patience{60};

class AlarmCommandTest : public FreshRules {
protected:
    // The command, its limit and its pending runs are set through free functions and outlive the
    // fixture, so each test puts them back. Runs are stopped first, while Folder and the scripts
    // in it still exist: members are destroyed only after TearDown.
    void TearDown() override {
        StopAlarmCommands();
        SetAlarmCommandLimit(AlarmCommandLimitMs);
        SetAlarmCommand(MString());
        FreshRules::TearDown();
    }

    // Returns the path of a script that can be started directly: the mode set here is what the
    // "not executable" case leaves out. Callers append a blank and an argument to the path, and
    // since a command value is split at blanks, neither may contain one.
    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = Folder / name;
        testsupport::WriteWholeFile(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Waits until every command has ended, then journals their lines and returns the journal.
    static std::vector<JournalLine> JournalWhenDone() {
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value; after a timeout the journal is still collected and returned.
        EXPECT_TRUE(Eventually([] { return AlarmCommandsPending() == 0; }, Patience));
        JournalAlarmCommands();
        return TakeJournal();
    }

    // Host1, Name and Seconds keep their defaults; a test that needs a name or a duration sets it
    // on the result.
    static AlarmEvent Event(std::int32_t rule, int socket, bool start) {
        AlarmEvent e;
        // Events of one rule share a queue whatever their socket, which the order test below
        // relies on.
        e.Queue = static_cast<std::uint64_t>(rule);
        e.Rule = rule;
        e.Socket = socket;
        e.Start = start;
        e.Port1 = 5001;
        e.Port2 = 502;
        e.Host2 = u"10.0.0.7";
        return e;
    }

    testsupport::TempFolder Folder{"pairlane-alarm"};
};

}  // namespace

// The first word must begin with a slash, while a blank value is valid and gives no words. Quotes,
// $(), ~ and ; have no shell meaning: 'a b' becomes the two words 'a and b', quotes included.
TEST(AlarmCommandValue, IsSplitAtBlanksAndNothingElse) {
    const struct {
        const char* Text;
        bool Ok;
        std::vector<std::string> Argv;
    } cases[] = {
        {"", true, {}},
        {" \t ", true, {}},
        {"/usr/local/bin/sms", true, {"/usr/local/bin/sms"}},
        {"  /usr/local/bin/sms  +7900\t--quiet ", true, {"/usr/local/bin/sms", "+7900", "--quiet"}},
        {"/bin/x $(id) 'a b' ;rm", true, {"/bin/x", "$(id)", "'a", "b'", ";rm"}},
        {"sms +7900", false, {}},
        {"~/bin/sms", false, {}},
        {"$HOME/bin/sms", false, {}},
        {"./sms", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        // The seed checks both outcomes: a refused value must leave it in place, and an accepted
        // one must replace it, even with an empty list.
        std::vector<std::string> argv{"left alone on failure"};
        std::string error;
        EXPECT_EQ(ParseAlarmCommand(c.Text, argv, error), c.Ok);
        if (c.Ok) EXPECT_EQ(argv, c.Argv);
        else {
            EXPECT_EQ(argv, std::vector<std::string>{"left alone on failure"});
            EXPECT_NE(error.find("полный путь"), std::string::npos) << error;
        }
    }
}

TEST_F(AlarmCommandTest, TheCommandIsToldOfTheAlarmInItsEnvironment) {
    const std::string out = Folder / "env";
    // The second word of the value reaches the script as $1, the file that receives its
    // environment; the echoed text goes to the output that the journal line quotes.
    SetAlarmCommand(MString::FromUtf8(Script("env.sh", "env > \"$1\"\necho 'sent to +7900'\n") + " " + out));
    EXPECT_TRUE(TakeJournal().empty());  // a usable command is taken without a word
    AlarmEvent e = Event(3, 1, true);
    // Blanks, quotes and $(id) must arrive in PAIRLANE_NAME unchanged, neither split nor expanded.
    e.Name = u"Насос $(id) \"№2\"";
    e.Seconds = 900;
    RunAlarmCommand(e);
    const std::vector<JournalLine> journal = JournalWhenDone();

    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].Color, AlarmCommandColor);
    // rfind with position 0 tests for a prefix; the time taken follows it and varies, so the whole
    // line cannot be compared.
    EXPECT_EQ(journal[0].Text.rfind("Правило 3, сокет 1: команда тревоги (начало) выполнена за ", 0), 0u) << journal[0].Text;
    EXPECT_NE(journal[0].Text.find("; вывод: «sent to +7900»"), std::string::npos) << journal[0].Text;
    const std::string env = testsupport::ReadWholeFile(out);
    const char* expected[] = {
        "PAIRLANE_RULE=3\n",        "PAIRLANE_NAME=Насос $(id) \"№2\"\n", "PAIRLANE_SOCKET=1\n",
        "PAIRLANE_PORT1=5001\n",    "PAIRLANE_HOST1=\n",                  "PAIRLANE_PORT2=502\n",
        "PAIRLANE_HOST2=10.0.0.7\n", "PAIRLANE_EVENT=start\n",             "PAIRLANE_DURATION=900\n",
    };
    for (const char* line : expected) {
        SCOPED_TRACE(line);
        // The leading line break ties the match to the start of a variable, and the trailing one
        // to the end of its value, so PAIRLANE_HOST1 must be present and empty.
        EXPECT_NE(env.find(std::string("\n") + line), std::string::npos) << env;
    }
}

TEST_F(AlarmCommandTest, StartAndEndOfOneRuleRunOneAfterTheOtherInTheirOrder) {
    const std::string log = Folder / "log";
    // The pause between the two lines exposes overlap: if runs were parallel, "start 2 begin"
    // would land before "start 1 done".
    SetAlarmCommand(MString::FromUtf8(Script("log.sh", "echo \"$PAIRLANE_EVENT $PAIRLANE_SOCKET begin\" >> \"$1\"\nsleep 0.2\n"
                                                       "echo \"$PAIRLANE_EVENT $PAIRLANE_SOCKET done\" >> \"$1\"\n") +
                                    " " + log));
    RunAlarmCommand(Event(1, 1, true));
    RunAlarmCommand(Event(1, 2, true));
    AlarmEvent end = Event(1, 1, false);
    end.Seconds = 60;
    RunAlarmCommand(end);
    const std::vector<JournalLine> journal = JournalWhenDone();
    EXPECT_EQ(testsupport::ReadWholeFile(log), "start 1 begin\nstart 1 done\nstart 2 begin\nstart 2 done\nend 1 begin\nend 1 done\n");
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[2].Text.rfind("Правило 1, сокет 1: команда тревоги (конец) выполнена", 0), 0u) << journal[2].Text;
}

TEST_F(AlarmCommandTest, EveryRunGetsOneLineAndAFailingOneARedLine) {
    const std::string missing = Folder / "missing";
    const std::string plain = Folder / "plain";
    testsupport::WriteWholeFile(plain, "#!/bin/sh\n");
    // A run is red not only for a bad exit: fork.sh itself ends at once, but the sleep it leaves
    // behind makes its line an error. In the escapes case the two ESC bytes and the BEL each
    // become "?", and the final line break is not quoted.
    const struct {
        const char* Name;
        std::string Command;
        std::string Says;
        TColor Color;
    } cases[] = {
        {"missing", missing, "не запущена: ", ErrorColor},
        {"not executable", plain, "не запущена: ", ErrorColor},
        {"failing", Script("fail.sh", "echo 'no modem' >&2\nexit 4\n"), "завершилась с кодом 4 за ", ErrorColor},
        {"hanging", Script("hang.sh", "echo waiting\nexec sleep 300\n"), "не завершилась за 1 с и остановлена", ErrorColor},
        {"forking", Script("fork.sh", "sleep 300 &\n"), "; оставленные ею процессы остановлены", ErrorColor},
        {"megabytes", Script("chatty.sh", "yes 'line' | head -c 5000000\n"), "; вывод: «line» (всего 5000000 байт)", ErrorColor},
        {"a few lines", Script("lines.sh", "echo one\necho two\n"), "выполнена за ", AlarmCommandColor},
        {"escapes", Script("escape.sh", "printf '\\033[2J\\033]0;owned\\007gone\\n'\n"), "; вывод: «?[2J?]0;owned?gone»",
         AlarmCommandColor},
    };
    // In milliseconds; it yields the "1 с" in the hanging case's text and bounds the other scripts
    // too.
    SetAlarmCommandLimit(1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetAlarmCommand(MString::FromUtf8(c.Command));
        // Setting a command that cannot be started journals a line of its own; dropping it here
        // leaves just the run's line to count.
        TakeJournal();
        RunAlarmCommand(Event(2, 2, false));
        const std::vector<JournalLine> journal = JournalWhenDone();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].Color, c.Color);
        EXPECT_EQ(journal[0].Text.rfind("Правило 2, сокет 2: команда тревоги (конец) ", 0), 0u) << journal[0].Text;
        EXPECT_NE(journal[0].Text.find(c.Says), std::string::npos) << journal[0].Text;
        if (c.Command == missing) {
            EXPECT_NE(journal[0].Text.find(missing + ": нет такого файла"), std::string::npos);
        }
    }
}

// A malformed value is reported and never run, whereas a full path that cannot be started now is
// reported and still tried at each alarm, since the file may appear later.
TEST_F(AlarmCommandTest, AValueThatCannotBeRunIsSaidAtOnce) {
    const struct {
        const char* Name;
        std::string Value;
        std::string Says;
        bool Kept;  // tried at each alarm all the same
    } cases[] = {
        {"not a path", "sms +7900", "'sms' не полный путь к программе", false},
        {"missing now", Folder / "later.sh", Folder / "later.sh" + " сейчас не запустить: нет такого файла", true},
        {"a folder", Folder.Path.string(), "сейчас не запустить: нет права на запуск", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetAlarmCommand(MString::FromUtf8(c.Value));
        const std::vector<JournalLine> journal = TakeJournal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].Color, ErrorColor);
        EXPECT_EQ(journal[0].Text.rfind("AlarmCommand: ", 0), 0u) << journal[0].Text;
        EXPECT_NE(journal[0].Text.find(c.Says), std::string::npos) << journal[0].Text;
        // The text stays as it was given, even when the value is refused.
        EXPECT_EQ(AlarmCommandText().ToUtf8(), c.Value);
        RunAlarmCommand(Event(1, 1, true));
        // A kept command fails to start and so journals one line for the run; a refused one starts
        // nothing and adds none.
        EXPECT_EQ(JournalWhenDone().size(), c.Kept ? 1u : 0u);
    }
}
