// The control protocol's parser, its answers, the journal ring and the one-line form of journal texts.
#include "ControlProtocol.h"

#include <gtest/gtest.h>

#include <string>

#include "JournalRing.h"
#include "JournalSink.h"

using control::Json;
using control::RequestError;

namespace {

// Runs the control protocol's parsing and writing, the journal ring and the journal sink on fixed
// inputs, without a server. Table tests put the name of each row in the trace, so a failure names
// its row, and for a refused row they compare the code of the thrown RequestError too. What a
// writer puts out is checked by parsing it again. The sink tests follow a journal line on its way:
// AppendRuns queues it, and Drain later hands it to OnLine and the ring.
struct LineCase {
    const char* Name;
    std::string Line;
    const char* Error;   // expected code; nullptr when the line parses
    const char* Request; // expected request name when it parses
    int Version = 0;     // the version it speaks, when it parses and that matters
};

// The arrays sit inside the request object, so depth brackets make depth + 1 levels:
// Nested(MaxNesting - 1) lands exactly on the bound and must parse, while Nested(5000) must be
// refused as bad-json.
std::string Nested(int depth) { return "{\"request\":\"status\",\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

TEST(ControlProtocol, RequestLinesParseOrNameTheirFault) {
    const LineCase cases[] = {
        {"plain", R"({"v":1,"request":"status"})", nullptr, "status", 1},
        {"without version: the first", R"({"request":"reload"})", nullptr, "reload", 1},
        {"the current version", R"({"v":2,"request":"status"})", nullptr, "status", 2},
        {"unknown keys ignored", R"({"v":1,"request":"status","future":[1,2]})", nullptr, "status"},
        {"not json", "status please", "bad-json", nullptr},
        {"truncated", R"({"v":1,"request":"sta)", "bad-json", nullptr},
        {"array", R"(["status"])", "bad-json", nullptr},
        {"string", R"("status")", "bad-json", nullptr},
        {"invalid utf-8", "{\"request\":\"st\xff\xfe\"}", "bad-json", nullptr},
        {"a later version", R"({"v":3,"request":"status"})", "unsupported-version", nullptr},
        {"version 0", R"({"v":0,"request":"status"})", "unsupported-version", nullptr},
        {"version as text", R"({"v":"1","request":"status"})", "unsupported-version", nullptr},
        {"no request", R"({"v":1})", "bad-request", nullptr},
        {"request not text", R"({"v":1,"request":5})", "bad-request", nullptr},
        {"id an object", R"({"v":1,"id":{"a":1},"request":"status"})", "bad-request", nullptr},
        {"deep nesting", Nested(5000), "bad-json", nullptr},
        {"nesting at the bound", Nested(control::MaxNesting - 1), nullptr, "status"},
        {"brackets inside a string do not nest", "{\"request\":\"status\",\"x\":\"" + std::string(100, '[') + "\"}", nullptr, "status"},
        {"too long", std::string(control::MaxLineBytes + 1, ' '), "line-too-long", nullptr},
        {"huge number", R"({"request":"status","x":1e999999})", "bad-json", nullptr},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Json id;
        try {
            control::Request r = control::ParseRequest(c.Line, id);
            ASSERT_EQ(c.Error, nullptr) << "parsed as " << r.Name;
            EXPECT_EQ(r.Name, c.Request);
            if (c.Version != 0) {
                EXPECT_EQ(r.Version, c.Version);
            }
        } catch (const RequestError& e) {
            ASSERT_NE(c.Error, nullptr) << e.what();
            EXPECT_EQ(e.Code, c.Error) << e.what();
        }
    }
}

TEST(ControlProtocol, TheIdComesBackEvenWhenTheRequestIsRefused) {
    Json id;
    // The id must be in the caller's variable by the time the version is refused, because a call
    // that throws returns nothing and the error answer still has to name its request.
    EXPECT_THROW(control::ParseRequest(R"({"v":9,"id":"abc","request":"status"})", id), RequestError);
    EXPECT_EQ(id, "abc");
    Json answer = control::ErrorAnswer(id, "unsupported-version", "no");
    EXPECT_EQ(answer["id"], "abc");
    EXPECT_EQ(answer["v"], control::ProtocolVersion);
    EXPECT_FALSE(answer["ok"].get<bool>());
    EXPECT_FALSE(control::OkAnswer(nullptr).contains("id"));
}

// Rows try the edges: ports 1 and 65535 pass while 0, -1 and 65536 do not, and colour 16777216 is
// 2^24, one past the largest 24-bit value. A name beside an option Name passes as long as both say
// the same.
TEST(ControlProtocol, RuleFieldsAreCheckedOneByOne) {
    struct Case {
        const char* Name;
        std::string Rule;
        bool Valid;
    } cases[] = {
        {"listen-listen", R"({"port1":5001,"port2":5002})", true},
        {"full", R"({"port1":5001,"host2":"10.0.0.5","port2":502,"color":255,"hex":true})", true},
        {"ports 1 and 65535", R"({"port1":1,"port2":65535})", true},
        {"port 0", R"({"port1":0,"port2":5002})", false},
        {"port 2 is 0", R"({"port1":5001,"port2":0})", false},
        {"port too high", R"({"port1":65536,"port2":1})", false},
        {"name beside the options", R"({"port1":1,"port2":2,"name":"pump","options":{"Name":"pump"}})", true},
        {"name and option Name differ", R"({"port1":1,"port2":2,"name":"a","options":{"Name":"b"}})", false},
        {"negative port", R"({"port1":-1,"port2":1})", false},
        {"port as text", R"({"port1":"5001","port2":1})", false},
        {"port fraction", R"({"port1":50.5,"port2":1})", false},
        {"missing port2", R"({"port1":5001})", false},
        {"host not text", R"({"port1":1,"port2":2,"host1":7})", false},
        {"host too long", std::string(R"({"port1":1,"port2":2,"host1":")") + std::string(300, 'a') + "\"}", false},
        {"colour past 24 bits", R"({"port1":1,"port2":2,"color":16777216})", false},
        {"hex not boolean", R"({"port1":1,"port2":2,"hex":1})", false},
        {"not an object", R"([1,2])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Json rule = Json::parse(c.Rule);
        if (c.Valid) {
            control::RuleFields f = control::ParseRuleFields(rule);
            EXPECT_EQ(control::ParseRuleFields(control::RuleFieldsToJson(f)).Port1, f.Port1);
        } else {
            try {
                control::ParseRuleFields(rule);
                ADD_FAILURE() << "accepted";
            } catch (const RequestError& e) {
                EXPECT_EQ(e.Code, "bad-rule");
            }
        }
    }
    control::RuleFields f = control::ParseRuleFields(Json::parse(R"({"port1":5001,"host2":"h","port2":502,"color":255,"hex":true})"));
    EXPECT_EQ(f.Port1, 5001);
    EXPECT_EQ(f.Host1, "");
    EXPECT_EQ(f.Host2, "h");
    EXPECT_EQ(f.Color, 255u);
    EXPECT_TRUE(f.Hex);
}

TEST(ControlProtocol, AnswersAreOneLineAndSurviveTextThatIsNotUtf8) {
    Json event = control::EventLine("line");
    event["text"] = std::string("a\nb\xff");
    std::string line = control::ToLine(event);
    // The newline inside the text must have been escaped, so that the first one found is the
    // terminator at the end; a raw one would split the answer in two for whoever reads by lines.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    Json back = control::ParseAnswer(line.substr(0, line.size() - 1));
    EXPECT_EQ(back["text"].get<std::string>().substr(0, 3), "a\nb");
    EXPECT_THROW(control::ParseAnswer(R"({"v":3,"ok":true})"), RequestError);
    EXPECT_THROW(control::ParseAnswer(R"({"v":1,"ok":true})"), RequestError) << "a client of this version expects it back";
    // The last argument is the oldest version the caller accepts: left out, version 1 is refused,
    // and with 1 it passes.
    EXPECT_NO_THROW(control::ParseAnswer(R"({"v":1,"ok":true})", control::MaxLineBytes, 1));
    EXPECT_THROW(control::ParseAnswer(R"({"ok":true})"), RequestError);
}

TEST(JournalRing, KeepsTheNewestLinesWithinItsCountAndSize) {
    control::JournalRing ring(3, 1000);
    for (int i = 1; i <= 5; ++i) ring.Add("t", 0, "line " + std::to_string(i));
    ASSERT_EQ(ring.Size(), 3u);
    auto last = ring.Last(10);
    ASSERT_EQ(last.size(), 3u);
    EXPECT_EQ(last.front()->Text, "line 3");
    EXPECT_EQ(last.back()->Seq, 5u);
    EXPECT_EQ(ring.Last(2).front()->Text, "line 4");
    EXPECT_EQ(ring.Last(10, 4).size(), 1u) << "only lines after seq 4";

    // Here the size decides: of texts of 20 bytes at most two fit in 50, long before the count of
    // 100 matters.
    control::JournalRing small(100, 50);
    for (int i = 0; i < 10; ++i) small.Add("t", 0, std::string(20, 'x'));
    EXPECT_LE(small.Bytes(), 50u);
    small.Add("t", 0, std::string(500, 'y'));
    EXPECT_EQ(small.Size(), 1u) << "the newest line stays even when it alone is past the size";
}

TEST(JournalSink, ControlCharactersCannotForgeALine) {
    // The line end at the very end is dropped, while the same pair inside the text becomes two
    // visible symbols, so one journal text cannot look like two lines.
    EXPECT_EQ(control::OneLine(MString(u"a\r\nb\r\n")), "a\u240D\u240Ab");
    EXPECT_EQ(control::OneLine(MString(u"tab\there")), "tab␉here");
    // Escape gets its picture symbol; U+0098 and the right-to-left override U+202E are spelled out
    // as a backslash, u and four hex digits, so neither reaches a terminal as a control.
    EXPECT_EQ(control::OneLine(MString(u"\x1b[2J\u0098\u202Eend")), "␛[2J\\u0098\\u202Eend");
    EXPECT_EQ(control::OneLine(MString(u"Привет")), "Привет");
}

TEST(JournalSink, StampAndLineRunsBecomeOneEntry) {
    control::JournalRing ring;
    control::JournalSink sink(ring, nullptr);
    std::vector<control::JournalEntry> seen;
    sink.OnLine = [&](const control::JournalEntry& e) { seen.push_back(e); };
    std::size_t inserted = 0;
    // A run is a colour and a text. The stamp's run gives the time and the run after it gives
    // colour and text, so 255 wins over the stamp's 0. In the second pair both runs are 0 and the
    // text ends in " > " as a stamp does, yet it must stay a text.
    sink.AppendRuns({{0, MString(u"14.12.2026 9:05:03 > ")}, {255, MString(u"text\r\n")},
                     {0, MString(u"14.12.2026 9:05:04 > ")}, {0, MString(u"black text ends in > \r\n")}},
                    inserted);
    EXPECT_EQ(inserted, 4u);
    EXPECT_TRUE(seen.empty()) << "a flush only queues its lines";
    EXPECT_TRUE(sink.HasPending());
    sink.Drain(1);
    EXPECT_EQ(seen.size(), 1u) << "one line per slice of one byte";
    sink.Drain(SIZE_MAX);
    EXPECT_FALSE(sink.HasPending());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Time, "14.12.2026 9:05:03");
    EXPECT_EQ(seen[0].Color, 255u);
    EXPECT_EQ(seen[0].Text, "text");
    EXPECT_EQ(seen[1].Text, "black text ends in > ");
}

}  // namespace

namespace {

TEST(JournalSink, PastItsBoundLinesAreCountedInOneLineOfTheirOwn) {
    // The ring has room for 100 lines and 1 GiB, so whatever is not there at the end was dropped
    // by the sink and not by the ring.
    control::JournalRing ring(100, 1u << 30);
    control::JournalSink sink(ring, nullptr);
    std::vector<TJournalRun> runs;
    const MString big(std::u16string(1u << 20, u'A'));  // 2 MiB of text a line
    for (int i = 0; i < 20; ++i) {
        runs.push_back({0, MString(u"14.12.2026 9:05:03 > ")});
        runs.push_back({255, big});
    }
    std::size_t inserted = 0;
    sink.AppendRuns(runs, inserted);
    sink.Drain(SIZE_MAX);
    const auto lines = ring.Last(100);
    // 32 MiB / 2 MiB = 16 lines are kept, the other 20 - 16 = 4 are only counted, and the count
    // comes as a line after them: 17.
    ASSERT_EQ(lines.size(), 17u) << "16 lines fill the 32 MiB bound, then one count";
    EXPECT_EQ(lines.back()->Color, 255u);
    EXPECT_NE(lines.back()->Text.find("пропущено 4 строк"), std::string::npos) << lines.back()->Text;
}

}  // namespace

namespace {

TEST(ControlProtocol, WrittenStringsReadBackAsTheyWere) {
    const std::string cases[] = {"", "plain", "q\"b\\s", std::string("ctl\x01\x1f\x7f\n\r\t", 8), "Привет ␍",
                                 std::string("bad\xff\xfeutf8")};
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        std::string out = "{\"s\":";
        // AppendJsonString adds the value with its quotes and escapes straight to the text, so
        // wrapping it in an object and parsing that tells whether the result is valid JSON.
        control::AppendJsonString(out, text);
        out += "}";
        Json back = Json::parse(out);
        if (text.find('\xff') == std::string::npos)
            EXPECT_EQ(back["s"].get<std::string>(), text);
        else
            EXPECT_EQ(back["s"].get<std::string>().substr(0, 3), "bad") << "replaced, not raised";
    }
}

}  // namespace
