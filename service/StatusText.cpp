// The status table of "pairlane ctl status": columns sized to the terminal, texts shortened with "…".
#include "StatusText.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Formats.h"
#include "VisibleText.h"

namespace control {

namespace {

constexpr std::size_t FallbackWidth = 80;  // a terminal that does not say its size
constexpr const char* Ellipsis = "\xE2\x80\xA6";  // …
constexpr const char* Dash = "\xE2\x80\x94";      // —

// The next code point of s from i (i moves past it); a byte that does not begin valid UTF-8 is U+FFFD.
char32_t NextChar(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1Fu) : length == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (std::size_t k = 1; k < length; ++k) {
        const auto t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (t & 0x3Fu);
    }
    i += length;
    return c;
}

bool InRanges(char32_t c, const char32_t (*ranges)[2], std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (c >= ranges[i][0] && c <= ranges[i][1]) return true;
    return false;
}

// Combining marks and other characters that take no column of their own.
constexpr char32_t ZeroWidth[][2] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
                                     {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF},
                                     {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
                                     {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF}};
// East Asian wide and fullwidth characters, and the emoji that terminals draw two columns wide.
constexpr char32_t DoubleWidth[][2] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
                                       {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
                                       {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},
                                       {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
                                       {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};

std::size_t CharWidth(char32_t c) {
    if (InRanges(c, ZeroWidth, std::size(ZeroWidth))) return 0;
    if (InRanges(c, DoubleWidth, std::size(DoubleWidth))) return 2;
    return 1;
}

// The longest start of text that takes at most width columns.
std::string Head(std::string_view text, std::size_t width) {
    std::string out;
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = NextChar(text, i);
        const std::size_t w = CharWidth(c);
        if (used + w > width) break;
        used += w;
        out.append(text.substr(at, i - at));
    }
    return out;
}

// text within width columns, cut at its end with "…" when it is wider.
std::string Fit(std::string_view text, std::size_t width) {
    if (DisplayWidth(text) <= width) return std::string(text);
    if (width == 0) return std::string();
    return Head(text, width - 1) + Ellipsis;
}

// A socket's text within width: a long host is cut before its port, which stays whole ("long-na…:502").
std::string FitSocket(std::string_view text, std::size_t width) {
    if (DisplayWidth(text) <= width) return std::string(text);
    const std::size_t colon = text.rfind(':');
    const bool hasPort = colon != std::string_view::npos && colon + 1 < text.size() &&
                         text.find_first_not_of("0123456789", colon + 1) == std::string_view::npos;
    if (hasPort) {
        std::size_t cut = colon;
        if (cut > 0 && text[cut - 1] == ']') --cut;  // "[2001:db8::…]:502"
        const std::string_view tail = text.substr(cut);
        const std::size_t tailWidth = DisplayWidth(tail);
        if (width >= tailWidth + 2) return Head(text.substr(0, cut), width - tailWidth - 1) + Ellipsis + std::string(tail);
    }
    return Fit(text, width);
}

// A byte count in at most five columns: 4294967295 is "4.29G" (k, M, G, T: thousands, millions, ...).
std::string CompactCount(const std::string& exact) {
    if (exact.size() <= 4) return exact;
    static const char units[] = "kMGTPE";
    const std::size_t group = (exact.size() - 1) / 3;  // 1: thousands
    const std::size_t whole = exact.size() - group * 3;  // digits before the unit: 1..3
    std::string text = exact.substr(0, whole);
    if (whole < 3) text += "." + exact.substr(whole, 3 - whole);
    return text + units[group - 1];
}


std::string TextOf(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t WholeOf(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return INT64_MAX;
    return it->get<std::int64_t>();
}

std::string CountText(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it != object.end() && it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    return std::to_string(WholeOf(object, key));
}

enum class Paint { Plain, Good, Busy, Bad, Dim };

const char* PaintCode(Paint paint) {
    switch (paint) {
        case Paint::Plain: return "";
        case Paint::Good: return "\x1b[32m";
        case Paint::Busy: return "\x1b[33m";
        case Paint::Bad: return "\x1b[31m";
        case Paint::Dim: return "\x1b[2m";
    }
    return "";
}

struct Cell {
    std::string Text;
    Paint Colour = Paint::Plain;
};

// How long ago a moment was: "12 s", "3 min", "5 h", "2 d"; "—" for never (0).
Cell Ago(std::int64_t when, std::int64_t now) {
    if (when <= 0) return {Dash, Paint::Dim};
    const std::int64_t seconds = std::max<std::int64_t>(0, now - when);
    if (seconds < 60) return {std::to_string(seconds) + " s"};
    if (seconds < 3600) return {std::to_string(seconds / 60) + " min"};
    if (seconds < 86400) return {std::to_string(seconds / 3600) + " h"};
    return {std::to_string(seconds / 86400) + " d"};
}

std::string NextText(const Json& side, std::int64_t now) {
    const std::int64_t when = WholeOf(side, "nextAttempt");
    if (when == 0) return "next pass";
    return "next in " + std::to_string(std::max<std::int64_t>(0, when - now)) + " s";
}

// A duration in at most four columns: "3s", "21m", "5h", "2d".
std::string ShortAge(std::int64_t seconds) {
    if (seconds < 60) return std::to_string(seconds) + "s";
    if (seconds < 3600) return std::to_string(seconds / 60) + "m";
    if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
    return std::to_string(seconds / 86400) + "d";
}

// One socket's state: the word first (what a cut keeps), then what matters about it.
Cell StateCell(const Json& side, bool listens, std::int64_t now) {
    const std::string state = TextOf(side, "state");
    const std::string error = TextOf(side, "lastError");
    if (state == "connected" || state == "silent")
        // A connecting socket's peer is its own target, which its socket column already says.
        return {listens ? state + " " + TextOf(side, "peer") : state, state == "connected" ? Paint::Good : Paint::Busy};
    if (state == "listening") return {"listening", Paint::Plain};
    if (state == "connecting") return {"connecting", Paint::Busy};
    if (state == "waiting") return {"waiting, " + NextText(side, now), Paint::Busy};
    if (state == "failing") return {"failing (" + error + "), " + NextText(side, now), Paint::Bad};
    if (state == "inactive") return {error.empty() ? std::string("inactive") : "inactive (" + error + ")", Paint::Dim};
    return {state, Paint::Plain};
}

// An alarm comes before the state, in red: "ALARM 17 min, listening"; clients turned away come last:
// ", 930 refused".
Cell SideCell(const Json& side, bool listens, std::int64_t now) {
    if (!side.is_object()) return {"?", Paint::Dim};
    Cell cell = StateCell(side, listens, now);
    if (const std::int64_t refused = WholeOf(side, "refused"); refused > 0)
        cell.Text += ", " + std::to_string(refused) + " refused";
    if (const std::int64_t alarm = WholeOf(side, "alarm"); alarm != 0)
        cell = {"ALARM " + std::to_string(std::max<std::int64_t>(0, now - alarm) / 60) + " min, " + cell.Text, Paint::Bad};
    return cell;
}

// The state for a narrow terminal: the word alone, with the age that matters most after it (how long ago a
// connected far end was heard, when the next attempt comes): "connected 3s", "ALARM 17m silent 21m".
Cell ShortSideCell(const Json& side, std::int64_t now) {
    if (!side.is_object()) return {"?", Paint::Dim};
    Cell cell = StateCell(side, false, now);
    const std::string state = TextOf(side, "state");
    cell.Text = state;
    if (state == "connected" || state == "silent") {
        if (const std::int64_t heard = WholeOf(side, "heard"); heard != 0)
            cell.Text += " " + ShortAge(std::max<std::int64_t>(0, now - heard));
    } else if (state == "waiting" || state == "failing") {
        if (const std::int64_t next = WholeOf(side, "nextAttempt"); next != 0)
            cell.Text += " " + ShortAge(std::max<std::int64_t>(0, next - now));
    }
    if (const std::int64_t alarm = WholeOf(side, "alarm"); alarm != 0)
        cell = {"ALARM " + ShortAge(std::max<std::int64_t>(0, now - alarm)) + " " + cell.Text, Paint::Bad};
    return cell;
}

// "KeepAlive1=30 Allow1=10.0.0.0/8": the options as ctl add --option takes them; the name and the disabled
// mark have their own places.
std::string OptionsText(const Json& options) {
    std::string text;
    if (!options.is_object()) return text;
    for (const auto& [key, value] : options.items()) {
        if (!value.is_string() || key == "Name" || key == "Disabled") continue;
        if (!text.empty()) text += ' ';
        text += key + "=" + value.get<std::string>();
    }
    return text;
}

struct Column {
    const char* Head;
    bool Right = false;        // numbers: aligned right
    bool Socket = false;       // cut before the port
    std::size_t Shortest = 0;  // the narrowest it is cut to (its natural width when that is less)
    int Tier = 0;              // 0: never cut; 1: cut first and left out when too narrow; 2: cut widest first
    std::size_t Keep = 0;      // tier 2: counts as this much narrower when the widest is chosen (states
                               // keep more of their text than names, which keep more than hosts)
    std::size_t Comfortable = 0;  // tier 2: cut below this, the counters are written short to make room
};

// The short columns first, the texts that are cut to fit after them.
enum ColumnIndex : std::size_t {
    Number, Name, Socket1, Socket2, Rx1, Rx2, LastData, Heard1, Heard2, State1, State2, Options, ColumnCount
};

const Column Columns[ColumnCount] = {
    {"#", true, false, 0, 0, 0, 0},          {"Name", false, false, 8, 2, 2, 12},
    {"Socket 1", false, true, 14, 2, 0, 22}, {"Socket 2", false, true, 14, 2, 0, 22},
    {"Rx 1", true, false, 0, 0, 0, 0},       {"Rx 2", true, false, 0, 0, 0, 0},
    {"Last data", false, false, 0, 0, 0, 0}, {"Heard 1", false, false, 0, 0, 0, 0},
    {"Heard 2", false, false, 0, 0, 0, 0},   {"State 1", false, false, 10, 2, 6, 26},
    {"State 2", false, false, 10, 2, 6, 26}, {"Options", false, false, 8, 1, 0, 0},
};

}  // namespace

std::size_t DisplayWidth(std::string_view utf8) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < utf8.size();) width += CharWidth(NextChar(utf8, i));
    return width;
}

std::string SocketText(const std::string& host, std::int64_t port) {
    return host.empty() ? "Srv " + std::to_string(port) : HostPortText(MString::FromUtf8(host), port).ToUtf8();
}

StatusLook LookFor(int fd, bool full) {
    StatusLook look;
    if (::isatty(fd) != 1) return look;
    const char* noColour = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    look.Colour = (noColour == nullptr || *noColour == '\0') && !(term && std::strcmp(term, "dumb") == 0);
    if (full) return look;
    look.Width = FallbackWidth;
    if (const char* columns = std::getenv("COLUMNS"); columns && *columns) {
        char* end = nullptr;
        const long n = std::strtol(columns, &end, 10);
        if (*end == '\0' && n > 0 && n < 100000) {
            look.Width = static_cast<std::size_t>(n);
            return look;
        }
    }
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) look.Width = size.ws_col;
    return look;
}

std::string StatusTable(const Json& answer, const StatusLook& look) {
    const std::int64_t now = WholeOf(answer, "now");
    auto rulesIt = answer.find("rules");
    if (rulesIt == answer.end() || !rulesIt->is_array() || rulesIt->empty()) return "No rules.\n";

    std::vector<std::vector<Cell>> rows;
    rows.reserve(rulesIt->size() + 1);
    rows.emplace_back();
    for (const Column& c : Columns) rows[0].push_back({c.Head, Paint::Plain});
    bool anyName = false, anyOptions = false;
    // The states in short, with the heard ages in them, for a terminal without room for more.
    std::vector<std::array<Cell, 2>> folded(1, {Cell{Columns[State1].Head}, Cell{Columns[State2].Head}});
    for (const Json& r : *rulesIt) {
        if (!r.is_object()) continue;
        std::vector<Cell> row(ColumnCount);
        std::array<Cell, 2> foldedRow;
        const std::string host1 = TextOf(r, "host1"), host2 = TextOf(r, "host2");
        row[Number].Text = std::to_string(WholeOf(r, "rule"));
        row[Name].Text = VisibleUtf8(TextOf(r, "name"));
        row[Socket1].Text = VisibleUtf8(SocketText(host1, WholeOf(r, "port1")));
        row[Socket2].Text = VisibleUtf8(SocketText(host2, WholeOf(r, "port2")));
        row[Rx1].Text = CountText(r, "rx1");
        row[Rx2].Text = CountText(r, "rx2");
        const std::int64_t lastData = WholeOf(r, "lastData");
        row[LastData] = Ago(lastData, now);
        auto sides = r.find("sides");
        const bool disabled = r.value("disabled", false) == true;
        for (int s = 0; s < 2; ++s) {
            Cell& cell = row[s == 0 ? State1 : State2];
            const bool known = sides != r.end() && sides->is_array() && sides->size() == 2;
            const Json& side = known ? (*sides)[static_cast<std::size_t>(s)] : Json::object();
            const bool listens = (s == 0 ? host1 : host2).empty();
            const Cell heard = Ago(side.is_object() ? WholeOf(side, "heard") : 0, now);
            Cell& fold = foldedRow[static_cast<std::size_t>(s)];
            if (disabled) cell = fold = {"disabled", Paint::Dim};
            else if (known) {
                cell = SideCell(side, listens, now);
                fold = ShortSideCell(side, now);
            }
            cell.Text = VisibleUtf8(cell.Text);
            fold.Text = VisibleUtf8(fold.Text);
            row[s == 0 ? Heard1 : Heard2] = heard;
        }
        folded.push_back(foldedRow);
        auto options = r.find("options");
        if (options != r.end()) row[Options].Text = VisibleUtf8(OptionsText(*options));
        anyName = anyName || !row[Name].Text.empty();
        anyOptions = anyOptions || !row[Options].Text.empty();
        rows.push_back(std::move(row));
    }

    // Natural widths, then as much cut as the bound asks, in the columns' order of tiers. Exact counters
    // are kept while the names, hosts and states keep a comfortable width; below that the counters are
    // written short and the room they leave goes to the texts.
    const std::size_t bound = look.Width;
    std::size_t natural[ColumnCount] = {};
    for (const auto& row : rows)
        for (std::size_t c = 0; c < ColumnCount; ++c) natural[c] = std::max(natural[c], DisplayWidth(row[c].Text));
    std::size_t compactWidth[2] = {DisplayWidth(Columns[Rx1].Head), DisplayWidth(Columns[Rx2].Head)};
    std::size_t foldedWidth[2] = {0, 0};
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t k = 0; k < 2; ++k) {
            if (r > 0) compactWidth[k] = std::max(compactWidth[k], CompactCount(rows[r][k == 0 ? Rx1 : Rx2].Text).size());
            foldedWidth[k] = std::max(foldedWidth[k], DisplayWidth(folded[r][k].Text));
        }

    std::size_t widths[ColumnCount];
    bool shown[ColumnCount];
    std::size_t gap = 2;
    auto total = [&] {
        std::size_t sum = 0, count = 0;
        for (std::size_t c = 0; c < ColumnCount; ++c)
            if (shown[c]) {
                sum += widths[c];
                ++count;
            }
        return sum + gap * (count > 0 ? count - 1 : 0);
    };
    // Lays the columns out; true when every text column kept its comfortable width. compact: the counters
    // written short; fold: the states in short, with the heard ages in them instead of columns of their own.
    auto layOut = [&](bool compact, bool fold) {
        std::copy(std::begin(natural), std::end(natural), std::begin(widths));
        std::fill(std::begin(shown), std::end(shown), true);
        shown[Name] = anyName;
        shown[Options] = anyOptions;
        if (compact) {
            widths[Rx1] = compactWidth[0];
            widths[Rx2] = compactWidth[1];
        }
        if (fold) {
            shown[Heard1] = shown[Heard2] = false;
            widths[State1] = foldedWidth[0];
            widths[State2] = foldedWidth[1];
        }
        gap = bound > 0 && total() > bound ? 1 : 2;
        while (bound > 0 && total() > bound) {
            const std::size_t over = total() - bound;
            if (shown[Options]) {
                const std::size_t shortest = Columns[Options].Shortest;
                if (widths[Options] > shortest) widths[Options] -= std::min(over, widths[Options] - shortest);
                else shown[Options] = false;
                continue;
            }
            std::size_t widest = ColumnCount;
            for (std::size_t c = 0; c < ColumnCount; ++c) {
                if (!shown[c] || Columns[c].Tier != 2) continue;
                const std::size_t shortest = std::min(Columns[c].Shortest, widths[c]);
                if (widths[c] > shortest &&
                    (widest == ColumnCount || widths[c] + Columns[widest].Keep > widths[widest] + Columns[c].Keep))
                    widest = c;
            }
            if (widest == ColumnCount) break;  // every column at its shortest: the lines are cut below
            --widths[widest];
        }
        for (std::size_t c = 0; c < ColumnCount; ++c) {
            const std::size_t wanted = c == State1 && fold ? foldedWidth[0] : c == State2 && fold ? foldedWidth[1] : natural[c];
            if (shown[c] && Columns[c].Tier == 2 && widths[c] < std::min(wanted, Columns[c].Comfortable)) return false;
        }
        return true;
    };
    // The first layout that keeps the texts comfortable, else the tightest.
    bool compact = false, fold = false;
    if (!layOut(false, false)) {
        compact = true;
        if (!layOut(true, false)) {
            fold = true;
            layOut(true, true);
        }
    }
    if (compact)
        for (std::size_t r = 1; r < rows.size(); ++r)
            for (std::size_t c : {Rx1, Rx2}) rows[r][c].Text = CompactCount(rows[r][c].Text);
    if (fold)
        for (std::size_t r = 1; r < rows.size(); ++r) {
            rows[r][State1] = folded[r][0];
            rows[r][State2] = folded[r][1];
        }

    std::string out;
    out.reserve(rows.size() * (bound > 0 ? bound + 16 : 160));
    std::size_t last = 0;
    for (std::size_t c = 0; c < ColumnCount; ++c)
        if (shown[c]) last = c;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::size_t used = 0;
        bool first = true;
        for (std::size_t c = 0; c < ColumnCount; ++c) {
            if (!shown[c]) continue;
            if (!first) {
                if (bound > 0 && used + gap + 1 > bound) break;  // a terminal too narrow for even the shortest
                out.append(gap, ' ');
                used += gap;
            }
            first = false;
            const std::size_t width = bound > 0 ? std::min(widths[c], bound - used) : widths[c];
            const Cell& cell = rows[r][c];
            std::string text = Columns[c].Socket ? FitSocket(cell.Text, width) : Fit(cell.Text, width);
            const std::size_t pad = width - DisplayWidth(text);
            if (Columns[c].Right) out.append(pad, ' ');
            const char* paint = r == 0 ? "\x1b[1m" : PaintCode(cell.Colour);
            const bool painted = look.Colour && *paint != '\0' && !text.empty();
            if (painted) out += paint;
            out += text;
            if (painted) out += "\x1b[0m";
            if (!Columns[c].Right && c != last) out.append(pad, ' ');
            used += width;
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += '\n';
    }
    return out;
}

}  // namespace control
