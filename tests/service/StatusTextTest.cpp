// The status table of ctl: it fits the width it is given, shortens what is long, and shows what matters.
#include "StatusText.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

using control::Json;

namespace {

// Feeds hand-built status answers to control::StatusTable and looks for expected pieces of text in
// the table that comes back; DisplayWidth and SocketText are also checked directly. Side and Rule
// build the JSON of one socket and one rule, and Fixture joins five rules into an answer with a
// fixed time. The main test renders that answer at several widths, splits the output with Lines
// and picks rows with RowOf, so its expectations depend on the fixture's exact numbers.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The line of the table that begins with the rule's number.
std::string RowOf(const std::vector<std::string>& lines, int rule) {
    // The blank after the number keeps rule 1 from matching a row that starts with 10. One leading
    // blank is also accepted, as when numbers are aligned to the right.
    const std::string number = std::to_string(rule) + " ";
    for (const std::string& line : lines)
        if (line.rfind(number, 0) == 0 || line.rfind(" " + number, 0) == 0) return line;
    // An empty row fails every check that a text is present but passes a check that it is absent,
    // so an absence check needs a presence check on the same row beside it.
    return std::string();
}

// The times are absolute seconds, and 0 stands for never or none. The heard value also fills
// "sent", so the two can't be told apart in a table built from this.
Json Side(const char* state, const char* peer = "", const char* error = "", std::int64_t next = 0,
          std::int64_t heard = 0, std::int64_t refused = 0) {
    return Json{{"state", state}, {"alarm", 0},       {"target", ""},        {"peer", peer},
                {"lastError", error}, {"nextAttempt", next}, {"connections", 1}, {"failures", 0},
                {"refused", refused}, {"heard", heard},      {"sent", heard}};
}

// The counters are the same for every rule. rx1 is the largest unsigned 32-bit number, which would
// turn into -1 if it passed through a signed 32-bit integer.
Json Rule(int number, const std::string& name, const std::string& host1, int port1, const std::string& host2, int port2,
          std::int64_t lastData, Json side1, Json side2, Json options = Json::object()) {
    return Json{{"rule", number},   {"name", name},         {"disabled", false},    {"port1", port1},
                {"host1", host1},   {"port2", port2},       {"host2", host2},       {"color", 0},
                {"hex", false},     {"running", true},      {"rx1", 4294967295u},   {"rx2", 12},
                {"rxTotal1", 1},    {"rxTotal2", 2},        {"lastActivity", 1797260000},
                {"lastActivityText", "14.12.2026 15:00:00"}, {"lastData", lastData}, {"options", options},
                {"sides", Json::array({side1, side2})}};
}

// At 87 characters it is wider than a whole 80-column line, so it can't fit there uncut.
const std::string LongHost = "a-very-long-name-of-a-field-controller-behind-a-mobile-network-operator.example.invalid";

// Rules that each show one thing the table must get right.
Json Fixture() {
    // Every age and waiting time is an offset from this value, which travels in the answer as
    // "now"; the expected texts therefore don't depend on the clock of the machine.
    const std::int64_t now = 1797260100;
    Json rules = Json::array();
    rules.push_back(Rule(1, "", "", 5001, "10.0.0.5", 502, now - 4, Side("connected", "127.0.0.1:40312", "", 0, now - 3, 930),
                         Side("silent", "10.0.0.5:502", "", 0, now - 1260)));
    rules.push_back(Rule(2, "насос 3", "", 5003, "2001:db8::1", 502, 0, Side("listening"),
                         Side("failing", "", "Connection refused", now + 57)));
    rules.push_back(Rule(3, "温度センサー北側の制御盤", "", 5004, LongHost, 5020, now - 7200, Side("listening"),
                         Side("waiting", "", "", now + 30)));
    // 90000 seconds are 25 hours, just over a day, so the age is expected as "1 d". The 64-letter
    // name and the long options compete for the width.
    rules.push_back(Rule(4, std::string(64, 'n'), "", 5005, "", 5006, now - 90000, Side("listening"), Side("inactive"),
                         Json{{"Allow1", "10.0.0.0/8, 192.168.0.0/16, 172.16.0.0/12, 127.0.0.1"}, {"KeepAlive1", "30"}}));
    Json alarmed = Side("listening");
    // 1025 seconds ago: 17 whole minutes and 5 seconds, expected as "ALARM 17".
    alarmed["alarm"] = now - 17 * 60 - 5;
    // ESC ] 0 ; text BEL is the sequence that sets a terminal's window title, so printing this
    // name raw would act on the terminal instead of showing it.
    rules.push_back(Rule(5, "bad\x1b]0;owned\x07name", "", 5007, "::1", 5502, 0, alarmed, Side("connecting")));
    return Json{{"v", 2}, {"ok", true}, {"now", now}, {"rules", rules}};
}

TEST(StatusTable, FitsTheWidthItIsGivenAndShowsWhatMatters) {
    const Json answer = Fixture();
    const struct {
        const char* Name;
        control::StatusLook Look;
    } cases[] = {
        {"a terminal of 80 columns", {80, false}},
        {"a terminal of 200 columns", {200, false}},
        {"a terminal of 80 columns, in colour", {80, true}},
        {"a pipe: full width", {0, false}},
        {"a very narrow terminal", {30, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string table = control::StatusTable(answer, c.Look);
        const std::vector<std::string> lines = Lines(table);
        // One heading and five rules. It must stop the test on failure, because lines[0] is read
        // further down.
        ASSERT_EQ(lines.size(), 6u) << table;
        for (const std::string& line : lines) {
            std::string plain;
            // Colour codes take no column.
            for (std::size_t i = 0; i < line.size(); ++i) {
                // Only sequences beginning with ESC [ are removed. Any other ESC stays in plain,
                // where the check below finds it.
                if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
                    i = line.find('m', i);
                    // Without this break the loop's ++i would wrap npos round to 0 and scan the
                    // same line for ever.
                    if (i == std::string::npos) break;
                    continue;
                }
                plain += line[i];
            }
            if (c.Look.Width > 0) {
                // Measured in terminal columns, not bytes: the Cyrillic and Japanese names take
                // more bytes than columns.
                EXPECT_LE(control::DisplayWidth(plain), c.Look.Width) << line;
            }
            EXPECT_EQ(plain.find('\x1b'), std::string::npos) << "no escape from a name reaches the terminal: " << line;
            EXPECT_EQ(plain.find('\x07'), std::string::npos) << line;
            // back() on an empty string is undefined.
            if (!line.empty()) {
                EXPECT_NE(line.back(), ' ') << "no blanks after the last column";
            }
        }
        // Compares both ways: colour must appear when asked for, and without it not one ESC may be
        // left, not even the one in rule 5's name.
        EXPECT_EQ(table.find('\x1b') != std::string::npos, c.Look.Colour) << "colour only when asked";
        if (c.Look.Width == 30) continue;  // too narrow for more than the fit itself

        EXPECT_NE(RowOf(lines, 1).find("4 s "), std::string::npos) << "the last data's age\n" << table;
        if (c.Look.Width == 80) {
            // Here the age is written without a blank, "3s", while the separate columns of the
            // wider tables have "3 s".
            EXPECT_NE(RowOf(lines, 1).find("connected 3s"), std::string::npos)
                << "no room for the heard columns: the ages follow the states\n" << table;
        } else {
            EXPECT_NE(lines[0].find("Heard 1"), std::string::npos) << table;
            EXPECT_NE(RowOf(lines, 1).find(" 3 s "), std::string::npos) << "heard on socket 1\n" << table;
            // 1260 seconds are exactly 21 minutes.
            EXPECT_NE(RowOf(lines, 1).find(" 21 min "), std::string::npos) << "heard on socket 2\n" << table;
            EXPECT_NE(RowOf(lines, 1).find("silent"), std::string::npos) << table;
            EXPECT_NE(RowOf(lines, 1).find("930 refused"), std::string::npos) << table;
        }
        // At 80 columns 4294967295 is shortened to billions with two decimals, 4.29G.
        EXPECT_NE(RowOf(lines, 1).find(c.Look.Width == 80 ? " 4.29G " : " 4294967295 "), std::string::npos)
            << "the counters as the unsigned numbers they are, short when the room is short\n" << table;
        EXPECT_NE(RowOf(lines, 2).find("\xE2\x80\x94"), std::string::npos) << "a rule that never carried data: —";
        // At 80 columns the address itself may be cut, so only its end, the closing bracket and
        // the port, is required.
        EXPECT_NE(RowOf(lines, 2).find(c.Look.Width == 80 ? "]:502" : "[2001:db8::1]:502"), std::string::npos)
            << "IPv6 in brackets before its port";
        EXPECT_NE(RowOf(lines, 5).find("[::1]:5502"), std::string::npos);
        EXPECT_NE(RowOf(lines, 5).find("ALARM 17"), std::string::npos) << "an alarm before the state\n" << table;
        EXPECT_NE(RowOf(lines, 2).find("насос 3"), std::string::npos) << "the name";
        EXPECT_NE(RowOf(lines, 2).find("failing"), std::string::npos);
        EXPECT_NE(RowOf(lines, 3).find(":5020"), std::string::npos) << "a long host is cut before its port, never the port";
        EXPECT_NE(RowOf(lines, 3).find("2 h "), std::string::npos);
        EXPECT_NE(RowOf(lines, 4).find("1 d "), std::string::npos);
        EXPECT_NE(RowOf(lines, 1).find(c.Look.Width == 80 ? "connected" : "connected 127.0.0.1:40312"), std::string::npos)
            << "a listening socket's client\n" << table;
        if (c.Look.Width == 0) {
            EXPECT_EQ(table.find("\xE2\x80\xA6"), std::string::npos) << "nothing cut in a pipe: " << table;
            EXPECT_NE(RowOf(lines, 3).find(LongHost + ":5020"), std::string::npos);
            EXPECT_NE(RowOf(lines, 4).find("Allow1=10.0.0.0/8, 192.168.0.0/16, 172.16.0.0/12, 127.0.0.1 KeepAlive1=30"),
                      std::string::npos);
        } else {
            // The ellipsis must stand directly before the colon, which shows that the cut took the
            // end of the host and left the port whole. It also proves that the row exists, which
            // the absence check after it can't.
            EXPECT_NE(RowOf(lines, 3).find("\xE2\x80\xA6:5020"), std::string::npos) << "the long host is cut with …";
            EXPECT_EQ(RowOf(lines, 3).find(LongHost), std::string::npos);
        }
        // The Japanese name has 12 characters of two columns each, 24 in all.
        if (c.Look.Width != 80) {
            EXPECT_NE(RowOf(lines, 3).find("温度センサー北側の制御盤"), std::string::npos) << "short enough to stay whole";
            EXPECT_NE(RowOf(lines, 2).find("failing (Connection refused)"), std::string::npos);
        }
        // The time of the next attempt is required only at full width; 57 s is the fixture's
        // nextAttempt less its now.
        if (c.Look.Width == 0) {
            EXPECT_NE(RowOf(lines, 2).find("failing (Connection refused), next in 57 s"), std::string::npos);
        }
    }
}

TEST(StatusTable, ColumnsLineUpInTerminalColumnsWhateverTheirCharacters) {
    // A wide name, a Cyrillic one and a plain one: the sockets after them start in the same column.
    Json answer = Fixture();
    // The names of rules 1, 2 and 3 take 0, 7 and 24 columns but 0, 12 and 36 bytes, so padding
    // counted in bytes would shift the sockets.
    const std::string table = control::StatusTable(answer, {200, false});
    const std::vector<std::string> lines = Lines(table);
    std::vector<std::size_t> starts;
    for (int rule : {1, 2, 3}) {
        const std::string row = RowOf(lines, rule);
        // The three rules have no first host and use ports 5001, 5003 and 5004, so this prefix
        // finds the first socket in each row.
        const std::size_t at = row.find("Srv 50");
        // Without a match, substr would take the whole row and the widths compared below would
        // mean nothing.
        ASSERT_NE(at, std::string::npos) << row;
        starts.push_back(control::DisplayWidth(row.substr(0, at)));
    }
    EXPECT_EQ(starts[0], starts[1]) << table;
    EXPECT_EQ(starts[0], starts[2]) << table;
}

// An empty list gives this one sentence, with no heading and, although colour is on, no colour
// codes.
TEST(StatusTable, NoRulesSaysSo) {
    EXPECT_EQ(control::StatusTable(Json{{"v", 2}, {"ok", true}, {"now", 1}, {"rules", Json::array()}}, {80, true}),
              "No rules.\n");
}

TEST(StatusTable, NamesShowWhatATerminalWouldActOnAsCtlJournalDoes) {
    const std::int64_t now = 1797260100;
    const struct {
        // A hexadecimal escape takes every hex digit that follows it, so the literals are split
        // before the 3; joined, \xAE and 3 would be read as one number.
        const char* Name;
        const char* Shown;
    } cases[] = {
        {"pump\xE2\x80\xAE" "3", "pump\\u202E3"},        // a right-to-left override
        {"pump\xE2\x80\x8E" "3", "pump\\u200E3"},        // a left-to-right mark
        {"pump\xC2\x85" "3", "pump\\u0085" "3"},       // a C1 control (NEL)
        {"pump\x1b[2J3", "pump\xE2\x90\x9B" "[2J3"},   // ESC as its picture
        {"pump\t3", "pump\xE2\x90\x89" "3"},          // TAB as its picture
        {"насос 3", "насос 3"},
    };
    for (const auto& c : cases) {
        // Tracing the shown form, not the name, keeps raw control characters out of the trace
        // message.
        SCOPED_TRACE(c.Shown);
        const Json answer{{"v", 2}, {"ok", true}, {"now", now},
                          {"rules", Json::array({Rule(1, c.Name, "", 5001, "", 5002, 0, Side("listening"),
                                                      Side("listening"))})}};
        const std::string table = control::StatusTable(answer, {0, false});
        // The two blanks on each side pin down the whole cell, so leftover characters next to the
        // name would fail the check. Width 0 rules out a cut name.
        EXPECT_NE(RowOf(Lines(table), 1).find(std::string("  ") + c.Shown + "  "), std::string::npos) << table;
    }
}

// Covers characters whose bytes, code points and columns differ: the combining acute adds no
// column to its e, and the four-byte emoji takes two.
TEST(StatusTable, TextWidthsAreTerminalColumns) {
    const struct {
        const char* Text;
        std::size_t Width;
    } cases[] = {
        {"", 0},
        {"Srv 5001", 8},
        {"насос", 5},                        // Cyrillic: one column a letter
        {"温度", 4},                         // CJK: two
        {"e\xCC\x81", 1},                    // e and a combining acute
        {"\xE2\x80\x94\xE2\x80\xA6", 2},     // — …
        {"\xF0\x9F\x94\xA5", 2},             // an emoji
        {"\xFF", 1},                         // a byte that is not UTF-8 shows as one replacement
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(control::DisplayWidth(c.Text), c.Width);
    }
}

// An empty host gives "Srv" and the port, a host with colons gains brackets, and one already in
// brackets must not get a second pair.
TEST(StatusTable, SocketTextsPutIpv6LiteralsInBrackets) {
    const struct {
        const char* Host;
        int Port;
        const char* Text;
    } cases[] = {
        {"", 5001, "Srv 5001"},
        {"10.0.0.7", 502, "10.0.0.7:502"},
        {"plc.example.invalid", 502, "plc.example.invalid:502"},
        {"::1", 5502, "[::1]:5502"},
        {"2001:db8::1", 502, "[2001:db8::1]:502"},
        {"[::1]", 5502, "[::1]:5502"},
    };
    for (const auto& c : cases) EXPECT_EQ(control::SocketText(c.Host, c.Port), c.Text);
}

}  // namespace
