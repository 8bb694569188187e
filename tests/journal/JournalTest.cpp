// The journal: flushing into the view, page clearing, the archive, the queue's bound and failures.
#include "Files.h"
#include "Richlogclass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Clock.h"
#include "Exception.h"
#include "Formats.h"
#include "RecordingView.h"
#include "RtfTestReader.h"

namespace {

// The tests queue lines in a RELog, call Flush by hand and inspect what reached a RecordingView.
// Time comes from a fake clock, so stamps, the 90-second archive step and archive file names are
// exact. A line shows up in the view as two insertions, a black stamp and then the coloured text,
// and the checks lean on that pairing. The fixture installs the clock and a fresh archive folder;
// the concurrency test at the end uses neither and runs real threads.
constexpr TColor Green = 0x00FF00, Blue = 0xFF0000, Olive = 0x008080;
const std::u16string Stamp0 = u"07.02.2017 9:05:03 > ";  // the fake clock's start, as stamped

// The random number keeps simultaneous runs apart and the test name keeps tests apart; anything
// left under the same name is removed first.
std::filesystem::path FreshDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("pairlane-journal-" + std::to_string(std::random_device{}()) + "-" + info->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

bool IsEmptyDir(const std::filesystem::path& dir) {
    // A default-constructed iterator is the end iterator, so equality means no entries. The folder
    // itself must exist, or the constructor throws.
    return std::filesystem::directory_iterator(dir) == std::filesystem::directory_iterator();
}

void ExpectSameRuns(const std::vector<RtfRun>& got, const std::vector<RtfRun>& want) {
    // Guards the indexing below. It leaves only this helper, so the calling test goes on after a
    // mismatch.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].color, want[i].color) << "run " << i;
        EXPECT_TRUE(got[i].text.Str() == want[i].text.Str()) << "run " << i << ": " << got[i].text.ToUtf8();
    }
}

// A clock that moves on by a fixed step every time it is read, and remembers what it said.
class TickingClock : public IClock {
public:
    TickingClock(double start, double step) : Unix(start), Step(step) {}
    double UnixSeconds() override {
        // The value is recorded before the step is added, so Said holds exactly what callers were
        // given.
        Said.push_back(Unix);
        double now = Unix;
        Unix += Step;
        return now;
    }
    std::int64_t LocalOffset(double) override { return 0; }
    std::vector<double> Said;

private:
    double Unix, Step;
};

}  // namespace

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Log is a member and is already constructed by now, so nothing its constructor read came
        // from the fake clock.
        SetClock(&Clock);
        Dir = FreshDir();
        // The folder is handed over with its trailing slash, and tests that choose another folder
        // do the same.
        Log.ArchiveFolder = MString::FromUtf8(Dir.string() + "/");
    }
    void TearDown() override {
        // The clock is a member of the fixture and dies with it, so it has to be uninstalled here
        // first.
        SetClock(nullptr);
        std::filesystem::remove_all(Dir);
    }

    std::size_t Queued() {
        // Producers may add to the queue from other threads, so even a size is read under the
        // lock.
        MAutoLock lock(Log.Lock);
        return Log.Queue.size();
    }
    // The texts the view received in a colour other than black: the messages, without stamps.
    std::vector<std::u16string> Messages() const {
        std::vector<std::u16string> out;
        for (const auto& ins : View.Inserts)
            if (ins.Color != clBlack) out.push_back(ins.Text);
        return out;
    }

    FakeClock Clock;  // 07.02.2017 9:05:03, local time = UTC
    RELog Log;
    RecordingView View;
    std::filesystem::path Dir;
};

TEST_F(JournalTest, FlushInsertsQueuedLinesInOrderWithBlackStampsAtTheEnd) {
    View.Fill(2);
    View.Caret = 3;  // the user's selection somewhere in the text
    Log.SetView(&View);
    struct Line {
        TColor color;
        std::u16string text;
    } lines[] = {
        {clRed, u"Клиент подключен"},
        {Blue, u""},
        {Green, u"two\r\nparts stay one line"},
        {Olive, u"a{b}\\c"},
    };
    for (const Line& l : lines) Log.AddLine(l.color, MString(l.text));

    Log.Flush();

    std::vector<RecordingView::Insert> want;
    for (const Line& l : lines) {
        want.push_back({clBlack, Stamp0});
        // Only the closing CR LF is added by the journal. A break inside the text stays within the
        // same insertion, and an empty text still gets its stamp and line end.
        want.push_back({l.color, l.text + u"\r\n"});
    }
    ASSERT_EQ(View.Inserts.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(View.Inserts[i].Color, want[i].Color) << i;
        EXPECT_TRUE(View.Inserts[i].Text == want[i].Text) << i;
    }
    // Two filled lines of eight characters each, line end included, make the 16 compared here.
    EXPECT_EQ(View.Text.substr(0, 16), u"line 0\r\nline 1\r\n");  // appended, not put at the old caret
    EXPECT_EQ(View.Caret, View.GetTextLen());
    EXPECT_EQ(View.Changes, 1 + 4 * 4);  // one caret move, then two colours and two insertions a line
    EXPECT_EQ(Queued(), 0u);
}

TEST_F(JournalTest, EmptyQueueLeavesTheViewAndItsCaretAlone) {
    View.Fill(3);
    View.Caret = 5;
    Log.SetView(&View);
    const std::u16string before = View.Text;
    Log.Flush();
    // Passes the 90-second mark, so the next flush runs the periodic step with an empty queue.
    Clock.Advance(100);  // a periodic archive step too
    Log.Flush();
    EXPECT_EQ(View.Changes, 0);
    EXPECT_EQ(View.Caret, 5);
    EXPECT_TRUE(View.Text == before);
}

TEST_F(JournalTest, EachLineIsStampedWithTheTimeItIsShown) {
    Log.SetView(&View);
    for (int i = 0; i < 12; ++i) Log.AddLine(Green, MString(static_cast<std::int64_t>(i)));
    // With one reading a line, twelve readings run from .9 of second 303 to .3 of second 308 and
    // touch six different seconds.
    TickingClock ticking(1486458303.9, 0.4);
    SetClock(&ticking);
    Log.Flush();
    // The ticking clock is a local of this test, so the fixture's clock goes back before it is
    // destroyed.
    SetClock(&Clock);

    std::set<std::u16string> possible;
    // The journal may read the clock more often than once a line, so a stamp has to match one of
    // the readings, not a particular one. The offset is zero, which lets the UTC value stand for
    // local time.
    for (double t : ticking.Said) possible.insert((DateTimeToStr(UnixToDateTime(t)) + u" > ").Str());
    std::vector<std::u16string> stamps;
    for (const auto& ins : View.Inserts)
        if (ins.Color == clBlack) stamps.push_back(ins.Text);
    ASSERT_EQ(stamps.size(), 12u);
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        EXPECT_EQ(possible.count(stamps[i]), 1u) << MString(stamps[i]).ToUtf8();
        if (i > 0) {
            EXPECT_LE(stamps[i - 1], stamps[i]);  // one date, so text order is time order
        }
    }
    // A single stamp taken for the whole flush would give one distinct text. Four leaves room for
    // readings that do not end up in a stamp.
    EXPECT_GE(std::set<std::u16string>(stamps.begin(), stamps.end()).size(), 4u);
}

TEST_F(JournalTest, AFullPageIsClearedOnlyWhenSomethingWasAdded) {
    // The limit is tested against the lines present before the queued ones go in: 10000 plus one
    // queued stays and ends at 10001, while 10001 plus one queued is cleared.
    struct Case {
        const char* name;
        int viewLines;
        bool addLine;
        bool cleared;
    } cases[] = {
        {"10001 lines and one queued", 10001, true, true},
        {"10000 lines and one queued", 10000, true, false},
        {"10001 lines, nothing added", 10001, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RELog log;
        log.ArchiveEnabled = false;
        RecordingView view;
        view.Fill(c.viewLines);
        log.SetView(&view);
        const TDateTime begun = log.PageStart;
        // Separates the page's start from the time of the flush, so a changed PageStart can be
        // told from an unchanged one.
        Clock.Advance(10);
        if (c.addLine) log.AddLine(clRed, MString(u"new"));
        log.Flush();
        EXPECT_EQ(view.Clears, c.cleared ? 1 : 0);
        if (c.cleared) {
            EXPECT_EQ(view.LineCount(), 1);
            // The page is cleared first and the queued line inserted afterwards, so the new line
            // survives as the only one.
            EXPECT_TRUE(view.Text == (DateTimeToStr(Now()) + u" > new\r\n").Str());
            EXPECT_EQ(log.PageStart, Now());
        } else {
            EXPECT_EQ(view.LineCount(), c.viewLines + (c.addLine ? 1 : 0));
            EXPECT_EQ(log.PageStart, begun);
        }
    }
}

TEST_F(JournalTest, APeriodicArchiveStepAlsoHoldsOffTheClearing) {
    Log.ArchiveEnabled = false;
    View.Fill(9000);
    Log.SetView(&View);
    Log.AddLine(clRed, MString(u"first"));
    Log.Flush();  // the first flush runs the periodic step: nothing is new afterwards
    // Makes 9000 + 1 + 1001 = 10002 lines, over the limit, but Fill bypasses the journal and does
    // not count as something added.
    View.Fill(1001);
    Log.Flush();
    EXPECT_EQ(View.Clears, 0);
    EXPECT_EQ(View.LineCount(), 10002);

    // One new line is enough to release the clearing that was held off, and it is then the only
    // line on the fresh page.
    Log.AddLine(clRed, MString(u"second"));
    Log.Flush();
    EXPECT_EQ(View.Clears, 1);
    EXPECT_EQ(View.LineCount(), 1);
}

TEST_F(JournalTest, ArchiveSavesEachPageUnderTheTimeItBegan) {
    Log.ArchiveEnabled = true;
    Log.SetView(&View);
    Log.AddLine(clRed, MString(u"Клиент {1} подключен"));
    Log.AddLine(Blue, MString(u"data\\x"));
    Log.Flush();  // the periodic step finds the view empty: nothing to save yet
    Clock.Advance(30);
    Log.AddLine(Green, MString(u"third"));
    Log.Flush();  // within 90 s of the last step
    EXPECT_EQ(View.Saves, 0);
    EXPECT_TRUE(IsEmptyDir(Dir));

    // Now 30 + 61 = 91 seconds after the first step, so the periodic save is due.
    Clock.Advance(61);
    // Taken before the flush, because the saved file must hold the page without the line queued
    // next.
    const std::vector<RtfRun> shown = View.Runs();
    Log.AddLine(Green, MString(u"fourth"));
    Log.Flush();
    // The date names the folder, and the page's starting time names the file, with underscores for
    // colons. It is the start at 9:05:03, not the moment of saving at 9:06:34.
    const std::filesystem::path first = Dir / "07.02.2017" / "07.02.2017 9_05_03.rtf";
    ASSERT_EQ(View.Saves, 1);
    ASSERT_TRUE(std::filesystem::is_regular_file(first));
    ExpectSameRuns(ReadRtfRuns(testsupport::ReadWholeFile(first)), shown);  // saved before this flush's lines went in
    EXPECT_EQ(SplitLines(View.Text).size(), 4u);

    // At the page's limit the page is saved once more, to the same file, then cleared.
    View.Fill(10000);
    // Only five seconds after the periodic save, so the save that follows is caused by the full
    // page and not by the clock.
    Clock.Advance(5);
    Log.AddLine(clRed, MString(u"fifth"));
    // Queuing a line does not touch the view, so this is still the page as it must be written
    // before it is cleared.
    const std::vector<RtfRun> fullPage = View.Runs();
    Log.Flush();
    EXPECT_EQ(View.Saves, 2);
    EXPECT_EQ(View.Clears, 1);
    ExpectSameRuns(ReadRtfRuns(testsupport::ReadWholeFile(first)), fullPage);
    // The start moves to the flush that cleared the page: 9:05:03 plus 30, 61 and 5 seconds.
    EXPECT_EQ(DateTimeToStr(Log.PageStart), MString(u"07.02.2017 9:06:39"));

    Clock.Advance(91);
    Log.AddLine(clRed, MString(u"sixth"));
    Log.Flush();
    const std::filesystem::path second = Dir / "07.02.2017" / "07.02.2017 9_06_39.rtf";
    ASSERT_TRUE(std::filesystem::is_regular_file(second));
    std::vector<RtfRun> page2 = ReadRtfRuns(testsupport::ReadWholeFile(second));
    // The stamp and the message of the fifth line; the sixth was inserted after this save.
    ASSERT_EQ(page2.size(), 2u);
    EXPECT_TRUE(page2[1].text.Str() == u"fifth\r\n");
}

TEST_F(JournalTest, WithTheArchiveOffNoFolderOrFileAppears) {
    Log.ArchiveEnabled = false;
    Log.SetView(&View);
    // The first flush of each round meets a page over the limit and clears it. The second comes
    // 100 seconds later, so the periodic step is due too, and it must not create anything either.
    for (int round = 0; round < 3; ++round) {
        View.Fill(10001);
        Log.AddLine(clRed, MString(u"line"));
        Log.Flush();
        Clock.Advance(100);
        Log.AddLine(clRed, MString(u"line"));
        Log.Flush();
    }
    EXPECT_EQ(View.Clears, 3);
    EXPECT_EQ(View.Saves, 0);
    EXPECT_TRUE(IsEmptyDir(Dir));
}

TEST_F(JournalTest, AFailedSaveIsDroppedAndLeavesThePageUncleared) {
    struct Case {
        const char* name;
        bool viewFails;
        bool folderUnderAFile;
    } cases[] = {
        {"the view cannot save", true, false},
        {"the folder cannot be made", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RELog log;
        RecordingView view;
        log.ArchiveEnabled = true;
        log.ArchiveFolder = Log.ArchiveFolder;
        if (c.folderUnderAFile) {
            // A regular file where a folder is needed makes creating the archive folder fail. The
            // temporary stream closes at the end of the statement.
            std::ofstream(Dir / "plain") << "x";
            log.ArchiveFolder = MString::FromUtf8((Dir / "plain").string() + "/");
        }
        view.FailSave = c.viewFails;
        view.Fill(10001);
        log.SetView(&view);
        log.AddLine(clRed, MString(u"new"));
        // A failed save stays inside Flush, and the queued line is still shown, as the count of
        // 10002 confirms.
        EXPECT_NO_THROW(log.Flush());
        EXPECT_EQ(view.Clears, 0);
        EXPECT_EQ(view.LineCount(), 10002);
        EXPECT_EQ(view.Saves, 0);

        // The failed step used up the news: the next save waits for the next line.
        view.FailSave = false;
        log.ArchiveFolder = Log.ArchiveFolder;
        // The archive works again here, but no line was added since the failure, so neither a save
        // nor a clearing is tried.
        log.Flush();
        EXPECT_EQ(view.Clears, 0);
        log.AddLine(clRed, MString(u"newer"));
        log.Flush();
        EXPECT_EQ(view.Saves, 1);
        EXPECT_EQ(view.Clears, 1);
        // Clears the way for the next case; removing a file that does not exist is not an error.
        std::filesystem::remove_all(Dir / "07.02.2017");
        std::filesystem::remove(Dir / "plain");
    }
}

TEST_F(JournalTest, LinesLeftOutByTheBoundAreReportedOncePerFlush) {
    // The bound is in bytes of UTF-16 text without the stamp: ten characters take 20 bytes, so
    // three lines fill 60 and the other seven are counted as 140.
    Log.SetQueueLimit(60);  // three lines of ten characters
    const MString ten(u"0123456789");
    for (int i = 0; i < 10; ++i) Log.AddLine(Green, ten);
    EXPECT_TRUE(Log.QueueFull());
    Log.Flush();  // no view yet: the lines wait and the count stays
    EXPECT_TRUE(Log.QueueFull());
    EXPECT_EQ(Queued(), 3u);

    Log.SetView(&View);
    Log.Flush();
    EXPECT_FALSE(Log.QueueFull());
    std::vector<std::u16string> want(3, u"0123456789\r\n");
    want.push_back(u"Журнал переполнен: пропущено 7 строк (140 байт)\r\n");
    EXPECT_EQ(Messages(), want);
    EXPECT_EQ(View.Inserts.back().Color, clRed);
    EXPECT_TRUE(View.Inserts[View.Inserts.size() - 2].Text == Stamp0);

    for (int i = 0; i < 4; ++i) Log.AddLine(Green, ten);
    // Adds one line and 100 bytes to the count. With the fourth line above, left out at 20 bytes,
    // the report reads 2 lines and 120 bytes.
    Log.CountLeftOut(100);  // a producer that saw the queue full and built no line
    Log.Flush();
    want.insert(want.end(), 3, u"0123456789\r\n");
    want.push_back(u"Журнал переполнен: пропущено 2 строк (120 байт)\r\n");
    EXPECT_EQ(Messages(), want);

    // The report used up the count, so a flush with nothing new must not repeat it.
    Log.Flush();
    EXPECT_EQ(Messages(), want);
}

TEST_F(JournalTest, AFailedInsertPutsTheRestBackAheadOfNewerLines) {
    // Runs of the first flush: 0 stamp A, 1 A, 2 stamp B, 3 B, 4 stamp C, 5 C, 6 stamp report, 7 report.
    for (int failAt : {0, 1, 2, 3, 5, 6, 7}) {
        SCOPED_TRACE("insertion " + std::to_string(failAt) + " fails");
        RELog log;
        RecordingView view;
        log.ArchiveEnabled = false;
        // Three one-letter lines of two bytes each fill the bound, so the fourth is left out and
        // counted as 2 bytes.
        log.SetQueueLimit(6);
        log.SetView(&view);
        for (const char16_t* t : {u"A", u"B", u"C", u"E"}) log.AddLine(Green, MString(t));  // E is left out
        view.FailAtInsert = failAt;
        bool added = false;
        view.OnInsert = [&] {
            // D arrives at the first insertion, when Flush has already taken the older lines off
            // the queue and there is room. Lines put back after the failure must go ahead of it,
            // and none may be dropped although A, B, C and D together need 8 bytes.
            if (!added) log.AddLine(Blue, MString(u"D"));  // a producer during the flush
            added = true;
        };
        EXPECT_THROW(log.Flush(), Exception);
        view.OnInsert = nullptr;
        // The view disarms its failure after throwing once, so this flush completes. The report
        // must come last and still carry its count.
        log.Flush();

        std::vector<std::u16string> messages;
        for (const auto& ins : view.Inserts)
            if (ins.Color != clBlack) messages.push_back(ins.Text);
        std::vector<std::u16string> want{u"A\r\n", u"B\r\n", u"C\r\n", u"D\r\n",
                                         u"Журнал переполнен: пропущено 1 строк (2 байт)\r\n"};
        EXPECT_EQ(messages, want);
        MAutoLock lock(log.Lock);
        EXPECT_TRUE(log.Queue.empty());
    }
}

TEST_F(JournalTest, ALineWithAStampOfItsOwnKeepsItThroughAFailedInsert) {
    // Lines another process journalled come with its time; the others get the flush's time.
    Log.SetView(&View);
    Log.AddStampedLine(Green, MString(u"01.01.2020 1:02:03 > "), MString(u"remote"), TLineTag{});
    Log.AddLine(Blue, MString(u"local"));
    View.FailAtInsert = 0;
    EXPECT_THROW(Log.Flush(), Exception);
    View.FailAtInsert = -1;
    Clock.Advance(2.0);
    Log.Flush();
    ASSERT_EQ(View.Inserts.size(), 4u);
    EXPECT_TRUE(View.Inserts[0].Text == u"01.01.2020 1:02:03 > ");
    EXPECT_TRUE(View.Inserts[1].Text == u"remote\r\n");
    EXPECT_TRUE(View.Inserts[2].Text != Stamp0) << "a local line put back is stamped when it is shown";
    EXPECT_TRUE(View.Inserts[3].Text == u"local\r\n");
}

TEST_F(JournalTest, BeforeAViewIsAttachedLinesStayQueued) {
    for (int i = 0; i < 3; ++i) Log.AddLine(Green, MString(static_cast<std::int64_t>(i)));
    for (int i = 0; i < 3; ++i) {
        // Each round passes the 90-second mark, so the periodic step is due while there is no view
        // to save or to insert into.
        Clock.Advance(100);
        Log.Flush();
    }
    EXPECT_EQ(Queued(), 3u);
    {
        MAutoLock lock(Log.Lock);
        EXPECT_FALSE(Log.Dirty);  // the periodic step ran all the same
    }
    Log.SetView(&View);
    Log.Flush();
    EXPECT_EQ(Messages(), (std::vector<std::u16string>{u"0\r\n", u"1\r\n", u"2\r\n"}));
}

TEST(JournalConcurrencyTest, ProducersKeepTheirOrderWhileTheMainThreadFlushes) {
    struct Case {
        const char* name;
        // The longest line, such as "t3 2999", takes 14 bytes, so 12000 lines need at most 168000
        // and the large limit is never reached. The small one holds about 142 such lines.
        std::size_t limit;
    } cases[] = {
        {"unbounded in practice", 16u << 20},
        {"a small bound that leaves lines out", 2000},
    };
    constexpr int Threads = 4, PerThread = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RELog log;
        log.ArchiveEnabled = false;
        log.SetQueueLimit(c.limit);
        RecordingView view;
        log.SetView(&view);
        std::atomic<int> done{0};
        std::vector<std::thread> producers;
        for (int t = 0; t < Threads; ++t) {
            // The thread number is captured by value because the loop variable changes; the log
            // and the counter are shared and outlive the threads, which are joined below.
            producers.emplace_back([&log, &done, t] {
                for (int i = 0; i < PerThread; ++i) {
                    MString text = MString(u"t") + MString(static_cast<std::int64_t>(t)) + u" " +
                                   MString(static_cast<std::int64_t>(i));
                    log.AddLine(Green, text);
                }
                done.fetch_add(1);
            });
        }
        // Bounds the flushing loop only; the joins after it still wait for the producers. The view
        // has no lock of its own, so only this thread flushes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (done.load() < Threads && std::chrono::steady_clock::now() < deadline) log.Flush();
        for (auto& p : producers) p.join();
        // Picks up lines queued after the loop's last flush. Without it the final sum could fall
        // short.
        log.Flush();

        // Starts at -1 so that index 0 counts as the next line. The four initial values go with
        // Threads.
        int last[Threads] = {-1, -1, -1, -1};
        long kept = 0, leftOut = 0;
        const std::u16string report = u"Журнал переполнен: пропущено ";
        for (const auto& ins : view.Inserts) {
            if (ins.Color == clBlack) continue;
            if (ins.Text.rfind(report, 0) == 0) {
                // The text after the prefix starts with the number of lines, and stol stops at the
                // blank behind it.
                leftOut += std::stol(MString(ins.Text.substr(report.size())).ToUtf8());
                continue;
            }
            // A message reads "t<thread> <index>", so the thread is the single digit at position 1
            // and the index starts at position 3. Ten or more threads would break this.
            int t = ins.Text[1] - u'0';
            int i = std::stoi(MString(ins.Text.substr(3)).ToUtf8());
            ASSERT_GT(i, last[t]) << "thread " << t;
            if (c.limit > 1000000) {
                ASSERT_EQ(i, last[t] + 1) << "thread " << t;
            }
            last[t] = i;
            ++kept;
        }
        // Lines left out may leave gaps in a thread's sequence, but each of the 12000 must be
        // either shown or counted in a report.
        EXPECT_EQ(kept + leftOut, long{Threads} * PerThread);
        if (c.limit > 1000000) {
            EXPECT_EQ(leftOut, 0);
        }
    }
}

namespace {

// Hands each flush's runs on as they come; the first flush fails after its first run.
class TagView : public RecordingView {
public:
    void AppendRuns(const std::vector<TJournalRun>& runs, std::size_t& inserted) override {
        if (Fail) {
            Fail = false;
            inserted = 1;
            throw Exception("the view is full");
        }
        for (const TJournalRun& run : runs) {
            if (run.Color != clBlack) Tags.emplace_back(run.Text.Str(), run.Tag);
            ++inserted;
        }
    }
    bool Fail = true;
    std::vector<std::pair<std::u16string, TLineTag>> Tags;
};

TEST(JournalTagTest, ALinesTagGoesWithItsMessageRunThroughAFailedInsert) {
    RELog log;
    TagView view;
    log.ArchiveEnabled = false;
    log.SetView(&view);
    const TLineTag chunk{7, 2, TLineKind::Chunk};
    log.AddLine(0x00A000, MString(u"A"), chunk);
    log.AddLine(clRed, MString(u"B"));  // by its colour: an error of no rule
    log.AddLine(0x00A000, MString(u"C"));
    EXPECT_THROW(log.Flush(), Exception);
    log.Flush();
    const std::vector<std::pair<std::u16string, TLineTag>> want{
        {u"A\r\n", chunk}, {u"B\r\n", TLineTag{0, 0, TLineKind::Error}}, {u"C\r\n", TLineTag{}}};
    EXPECT_EQ(view.Tags, want);
}

}  // namespace
