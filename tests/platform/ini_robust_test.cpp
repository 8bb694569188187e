// The INI file against hostile input: NUL bytes, invalid UTF-8, 10 MB lines and 50 MB files load whole,
// and the memory they cost stays within a few times their size.
#include "Files.h"
#include "TMemIniFile.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer sets both macros: PAIRLANE_SANITIZED leaves out the peak memory check, and
// PAIRLANE_SLOW_SANITIZER picks the 4 MB file.
#define PAIRLANE_SANITIZED 1
#define PAIRLANE_SLOW_SANITIZER 1
#elif defined(__SANITIZE_ADDRESS__)
#define PAIRLANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PAIRLANE_SANITIZED 1
#define PAIRLANE_SLOW_SANITIZER 1
#elif __has_feature(address_sanitizer)
#define PAIRLANE_SANITIZED 1
#endif
#endif

namespace {

// Sanitizers multiply time and memory several times over; smaller files take the same paths.
#if defined(PAIRLANE_SLOW_SANITIZER)
constexpr std::size_t FileSize = 4u << 20;
#elif defined(PAIRLANE_SANITIZED)
constexpr std::size_t FileSize = 12u << 20;
#else
constexpr std::size_t FileSize = 50u << 20;
#endif
// The same in every build, so the long-line test writes a file of about 40 MB even under a
// sanitizer.
constexpr std::size_t LongLine = 10u << 20;

// Writes the file piece by piece so the test process itself stays small.
class FileWriter {
public:
    // Truncates, so each shape replaces the one before it under the same path. The writer must go
    // out of scope before the load: its destructor flushes and closes the stream.
    explicit FileWriter(const fs::path& p) : Out(p, std::ios::binary | std::ios::trunc) {}
    void Put(std::string_view s) {
        Out.write(s.data(), static_cast<std::streamsize>(s.size()));
        Size += s.size();
    }
    // upTo bounds the size of the whole file, not the bytes added, and a unit is never split. For
    // "[]\n" the block grows to 65538 bytes; 799 blocks and 21312 single units then bring a new
    // file to 52428798 of 52428800 bytes. The unit must not be empty, or the first loop never
    // ends.
    void Repeat(std::string_view unit, std::size_t upTo) {
        std::string block;
        while (block.size() < 65536) block += unit;
        while (Size + block.size() <= upTo) Put(block);
        while (Size + unit.size() <= upTo) Put(unit);
    }
    std::ofstream Out;
    std::size_t Size = 0;
};

std::size_t ResidentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        // The second field of statm counts resident pages. If it can't be read the result is 0,
        // and the child's whole peak is then charged to the load.
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Crosses the pipe as raw bytes, so it must stay free of pointers and of members that own memory.
struct Outcome {
    int Checked = 0;         // 1 when the loaded content was as expected
    std::size_t Peak = 0;    // peak resident bytes the load added
};

// Loads the file in a child process, so that its peak memory is measured alone, and runs check there.
Outcome LoadInChild(const fs::path& file, const std::function<bool(TMemIniFile&)>& check) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    std::fflush(nullptr);  // a child must not write out what the parent has buffered
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Outcome o;
        // Taken before the load, so that what the child inherited from the test process is
        // subtracted from the peak.
        std::size_t before = ResidentBytes();
        {
            TMemIniFile ini(MString::FromUtf8(file.string()));
            // Runs before the peak is read, so memory that the check itself takes counts too.
            o.Checked = check(ini) ? 1 : 0;
            struct rusage ru {};
            ::getrusage(RUSAGE_SELF, &ru);
            // Linux gives ru_maxrss in kilobytes.
            std::size_t peak = static_cast<std::size_t>(ru.ru_maxrss) * 1024;
            o.Peak = peak > before ? peak - before : 0;
        }
        // The result goes out before _exit, which skips the static destructors and exit handlers
        // inherited from the test process.
        ssize_t w = ::write(fds[1], &o, sizeof o);
        ::_exit(w == static_cast<ssize_t>(sizeof o) ? 0 : 1);
    }
    ::close(fds[1]);
    Outcome o;
    // Stands for "no answer", as opposed to 0, where the check ran and said no.
    o.Checked = -1;
    if (pid > 0) {
        // The parent has closed its own write end by now. If the child dies early, the read
        // therefore sees the end of the pipe and returns 0 instead of waiting forever.
        if (::read(fds[0], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) o.Checked = -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(fds[0]);
    return o;
}

class IniRobust : public ::testing::Test {
protected:
    void SetUp() override { File = Temp.Path / "App.ini"; }
    // The check runs in the child: only its bool comes back, and changes it makes to captured
    // variables are lost.
    void ExpectLoads(const char* shape, const std::function<bool(TMemIniFile&)>& check) {
        SCOPED_TRACE(shape);
        std::size_t size = fs::file_size(File);
        const auto t0 = std::chrono::steady_clock::now();
        Outcome o = LoadInChild(File, check);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_EQ(o.Checked, 1) << "content not as expected, or the load crashed";
#ifndef PAIRLANE_SANITIZED
        // The worst shape (nothing but empty section headers) costs about 6 times its size.
        EXPECT_LE(o.Peak, 7 * size) << "peak " << (o.Peak >> 20) << " MB for " << (size >> 20) << " MB";
#endif
        // The shifts round down: the 52428798 bytes of section headers print as 49 MB.
        std::printf("[ shape    ] %-28s %4zu MB file, %5zu MB peak, %6lld ms\n", shape, size >> 20, o.Peak >> 20,
                    static_cast<long long>(ms.count()));
    }
    testsupport::TempFolder Temp{"pairlane-big"};
    fs::path File;
};

}  // namespace

TEST_F(IniRobust, FiftyMegabyteShapes) {
    {
        FileWriter w(File);
        w.Repeat("[]\n", FileSize);
    }
    ExpectLoads("section headers only", [](TMemIniFile& ini) {
        // The millions of equal headers answer as one section with an empty name, and a key
        // missing from it gives the default.
        return ini.SectionExists(u"") && ini.ReadString(u"", u"k", u"d") == MString(u"d");
    });

    {
        FileWriter w(File);
        w.Put("[s]\n");
        w.Repeat("=\n", FileSize - 2);
        // The only real key stands last, so it is found only if the load got through all the empty
        // ones.
        w.Put("k=9\n");
    }
    ExpectLoads("empty keys", [](TMemIniFile& ini) {
        return ini.ReadString(u"s", u"", u"d").IsEmpty() && ini.ReadInteger(u"S", u"K", 0) == 9;
    });

    {
        FileWriter w(File);
        w.Put("[s]\n");
        w.Repeat("a\n", FileSize);
    }
    ExpectLoads("short text lines", [](TMemIniFile& ini) { return ini.ReadSection(u"s").empty(); });

    {
        FileWriter w(File);
        // The length is given because a view made from the bare literal would stop at the NUL and
        // be empty.
        w.Repeat(std::string_view("\0", 1), FileSize);
    }
    ExpectLoads("NUL bytes", [](TMemIniFile& ini) { return ini.ReadSections().empty(); });

    {
        FileWriter w(File);
        // A fixed seed gives the same bytes on each run, so a failure can be repeated.
        std::mt19937 random(20170207);
        std::string block(1 << 16, '\0');
        while (w.Size < FileSize) {
            for (char& c : block) c = static_cast<char>(random() & 0xFF);
            w.Put(block);
        }
    }
    ExpectLoads("random bytes", [](TMemIniFile& ini) {
        // Whatever was read writes out to a text that reads back the same.
        std::string text = ini.GetText();
        TMemIniFile again(u"", text);
        return again.GetText() == text;
    });

    {
        FileWriter w(File);
        // The 200 bytes kept back leave room for [Common]. A section with a five-digit number
        // takes 76 bytes, so even a 4 MB file reaches Rule40000, which the check reads.
        for (int i = 0; w.Size < FileSize - 200; ++i) {
            std::string s = "[Rule" + std::to_string(i) + "]\r\nPort1=5001\r\nPort2=5002\r\nHost1=\r\nHost2=h\r\n"
                            "Color=255\r\nAsHex=0\r\n\r\n";
            w.Put(s);
        }
        w.Put("[Common]\r\nCount=7\r\n");
    }
    ExpectLoads("ordinary rules", [](TMemIniFile& ini) {
        return ini.ReadInteger(u"Common", u"Count", 0) == 7 && ini.ReadInteger(u"Rule40000", u"Port1", 0) == 5001 &&
               ini.ReadString(u"rule3", u"host2", u"") == MString(u"h");
    });
}

TEST_F(IniRobust, TenMegabyteLines) {
    {
        FileWriter w(File);
        w.Put("[Long]\n");
        w.Put("Value=");
        w.Put(std::string(LongLine, 'v'));
        w.Put("\nBad=");
        // The byte 0xFF never occurs in valid UTF-8, so the value must read back as nothing but
        // U+FFFD.
        w.Put(std::string(LongLine, '\xFF'));
        w.Put("\n");
        w.Put(std::string(LongLine, 'x'));  // text without '='
        w.Put("\n[");
        w.Put(std::string(LongLine, 'n'));
        w.Put("]\nk=1\nLast=ok\n");
    }
    ExpectLoads("10 MB lines", [](TMemIniFile& ini) {
        // ReadSection counts two keys, Value and Bad: the line of x has no '='. The upper-case
        // name must find the lower-case section.
        return ini.ReadString(u"Long", u"Value", u"").Length() == static_cast<std::int32_t>(LongLine) &&
               ini.ReadString(u"Long", u"Bad", u"").View().find_first_not_of(u'\uFFFD') == std::u16string_view::npos &&
               ini.ReadSection(u"Long").size() == 2 &&
               ini.ReadInteger(MString(std::u16string(LongLine, u'n')), u"k", 0) == 1 &&
               ini.ReadString(MString(std::u16string(LongLine, u'N')), u"Last", u"") == MString(u"ok");
    });
}
