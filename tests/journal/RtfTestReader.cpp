// A strict reader of the writer's RTF subset, independent of the writer's code.
#include "RtfTestReader.h"

#include <cctype>
#include <stdexcept>

namespace {

// A run is opened only at the first character or when the colour differs from the last run's, so a
// list built solely through here has no empty run and no two neighbours of one colour.
void AppendChar(std::vector<RtfRun>& runs, TColor color, char16_t c) {
    if (runs.empty() || runs.back().color != color) runs.push_back(RtfRun{color, MString()});
    runs.back().text += c;
}

}  // namespace

// One pass over the bytes with i as the only cursor: each branch moves it past what it has
// consumed, and a new branch that continued without doing so would loop forever. Text goes through
// AppendChar, which makes the result comparable with that of NormalRuns.
std::vector<RtfRun> ReadRtfRuns(const std::string& rtf) {
    std::vector<RtfRun> runs;
    std::vector<TColor> table;  // entry 0 is the automatic colour, read as black
    TColor color = 0;
    int depth = 0;
    int skipDepth = 0;  // inside a destination group (font table) while > 0
    bool inColorTable = false;
    int colorTableDepth = 0;
    unsigned red = 0, green = 0, blue = 0;
    std::size_t i = 0;
    auto fail = [&](const std::string& why) { throw std::runtime_error(why + " at " + std::to_string(i)); };

    for (; i < rtf.size();) {
        unsigned char c = static_cast<unsigned char>(rtf[i]);
        if (c >= 0x80) fail("8-bit byte");
        if (c == '{') {
            ++depth;
            ++i;
            continue;
        }
        if (c == '}') {
            // Both depths were recorded with the group's own brace counted, so they are compared
            // before the decrement. In {\rtf1{\fonttbl{\f0 A;}} the font table is at depth 2: the
            // brace closing depth 3 leaves skipping on, the next one ends it.
            if (skipDepth == depth) skipDepth = 0;
            if (inColorTable && colorTableDepth == depth) inColorTable = false;
            if (--depth < 0) fail("unbalanced }");
            ++i;
            continue;
        }
        if (c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (c != '\\') {
            ++i;
            if (inColorTable) {
                if (c != ';') fail("text in colour table");
                // Red sits in the low byte: \red255\green128\blue0; gives 0x0080FF. A bare ;
                // stores 0 thanks to the reset below, which is how the automatic entry comes out
                // black.
                table.push_back(red | (green << 8) | (blue << 16));
                red = green = blue = 0;
            } else if (skipDepth == 0) {
                if (depth != 1) fail("text outside the document group");
                AppendChar(runs, color, static_cast<char16_t>(c));
            }
            continue;
        }
        // A control symbol or word.
        ++i;
        if (i >= rtf.size()) fail("lone backslash");
        char s = rtf[i];
        if (s == '\\' || s == '{' || s == '}') {
            if (skipDepth == 0 && !inColorTable) AppendChar(runs, color, static_cast<char16_t>(s));
            ++i;
            continue;
        }
        if (s == '\'') {
            if (i + 2 >= rtf.size() || !std::isxdigit(static_cast<unsigned char>(rtf[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(rtf[i + 2])))
                fail("bad \\'hh");
            auto v = static_cast<char16_t>(std::stoi(rtf.substr(i + 1, 2), nullptr, 16));
            if (skipDepth == 0 && !inColorTable) AppendChar(runs, color, v);
            i += 3;
            continue;
        }
        std::string word;
        while (i < rtf.size() && std::isalpha(static_cast<unsigned char>(rtf[i]))) word += rtf[i++];
        if (word.empty()) fail("unknown control symbol");
        bool hasNumber = false;
        long number = 0;
        bool negative = false;
        if (i < rtf.size() && rtf[i] == '-') {
            negative = true;
            ++i;
        }
        while (i < rtf.size() && std::isdigit(static_cast<unsigned char>(rtf[i]))) {
            hasNumber = true;
            number = number * 10 + (rtf[i++] - '0');
        }
        if (negative) number = -number;
        // One space only: a second one is text, so \tab followed by two spaces yields a tab and a
        // space.
        if (i < rtf.size() && rtf[i] == ' ') ++i;  // the delimiter belongs to the word

        if (word == "fonttbl") {
            skipDepth = depth;
        } else if (word == "colortbl") {
            inColorTable = true;
            colorTableDepth = depth;
        } else if (inColorTable) {
            // This branch stands ahead of the general words, so \par or \cf inside the table fails
            // instead of touching the runs.
            if (word == "red") red = static_cast<unsigned>(number);
            else if (word == "green") green = static_cast<unsigned>(number);
            else if (word == "blue") blue = static_cast<unsigned>(number);
            else fail("unknown word in colour table: " + word);
        } else if (skipDepth != 0) {
            // font table contents
        } else if (word == "par") {
            AppendChar(runs, color, u'\r');
            AppendChar(runs, color, u'\n');
        } else if (word == "tab") {
            AppendChar(runs, color, u'\t');
        } else if (word == "cf") {
            // An entry has to be read before it is used: even \cf0 is refused while the table is
            // empty.
            if (!hasNumber || number < 0 || static_cast<std::size_t>(number) >= table.size())
                fail("colour index out of table");
            color = table[static_cast<std::size_t>(number)];
        } else if (word == "u") {
            if (!hasNumber || number < -32768 || number > 32767) fail("\\u out of range");
            // The parameter is a signed 16-bit number, so units from 0x8000 up arrive negative: -3
            // becomes 65533, U+FFFD. A surrogate pair takes two such words, one unit each.
            AppendChar(runs, color, static_cast<char16_t>(number < 0 ? number + 65536 : number));
            // The fallback is consumed here, otherwise the ? would be read as text.
            if (i >= rtf.size() || rtf[i] != '?') fail("\\u without its ? fallback");
            ++i;
        } else if (word == "rtf" || word == "ansi" || word == "ansicpg" || word == "deff" || word == "uc" ||
                   word == "viewkind" || word == "pard" || word == "f" || word == "fs") {
            // document settings
        } else {
            fail("unknown control word " + word);
        }
    }
    if (depth != 0) fail("unbalanced {");
    return runs;
}

std::vector<RtfRun> NormalRuns(const std::vector<RtfRun>& runs) {
    std::vector<RtfRun> out;
    bool afterCr = false;
    for (const RtfRun& r : runs) {
        TColor color = r.color & 0xFFFFFF;
        for (char16_t c : r.text.View()) {
            // The flag outlives a run, so a CR ending one run and an LF opening the next make one
            // break, in the CR's colour.
            if (afterCr) {
                afterCr = false;
                if (c == u'\n') continue;
            }
            if (c == u'\r' || c == u'\n') {
                AppendChar(out, color, u'\r');
                AppendChar(out, color, u'\n');
                // Only a CR can swallow a following LF: CR CR LF gives two breaks, and so does LF
                // LF.
                afterCr = c == u'\r';
            } else {
                AppendChar(out, color, c);
            }
        }
    }
    return out;
}
