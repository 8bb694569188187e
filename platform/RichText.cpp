// The RTF writer behind the journal's archive files.
#include "RichText.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "Exception.h"

namespace {

// Turns coloured runs of UTF-16 text into a 7-bit RTF document and writes it to a file.
// RtfDocument first collects the distinct colours, because the colour table has to stand before
// the text that refers to it, then emits the header and passes the non-empty runs to AppendText
// for escaping. The two passes share indexOfRun, and the CR state is carried from run to run.
// WriteRtfFile builds the whole document in memory before it opens the file.
constexpr TColor ColorMask = 0x00FFFFFF;  // the high byte carries no colour

// The GNU form may return a fixed string and leave buf untouched, so the returned pointer is what
// counts; the std::string copies it before buf goes away.
std::string ErrorText(int err) {
    char buf[256];
    return ::strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text
}

void AppendHexByte(std::string& out, unsigned b) {
    constexpr char digits[] = "0123456789abcdef";
    out += "\\'";
    out += digits[(b >> 4) & 15];
    out += digits[b & 15];
}

// Writes the text of one run; `pendingCr` carries a CR that ended the previous run, so that a CR LF
// split between two runs still gives one paragraph end.
void AppendText(std::string& out, std::u16string_view text, bool& pendingCr) {
    for (char16_t c : text) {
        if (pendingCr) {
            // The flag lasts for one character, whatever that is, so CR CR still gives two
            // paragraph ends.
            pendingCr = false;
            if (c == u'\n') continue;
        }
        switch (c) {
            case u'\r':
                out += "\\par\r\n";
                pendingCr = true;
                break;
            case u'\n':
                out += "\\par\r\n";
                break;
            case u'\t':
                // The space ends the control word and is not shown; without it a following letter
                // would be read as part of the word.
                out += "\\tab ";
                break;
            case u'\\':
                out += "\\\\";
                break;
            case u'{':
                out += "\\{";
                break;
            case u'}':
                out += "\\}";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    AppendHexByte(out, c);
                } else if (c < 0x80) {
                    out += static_cast<char>(c);
                } else {
                    // \uN takes a signed 16-bit number; the '?' is what readers without Unicode show.
                    out += "\\u";
                    // U+0410 is written as 1040, while U+FFFD becomes 65533 - 65536 = -3. A
                    // surrogate pair goes out as two such numbers.
                    out += std::to_string(static_cast<std::int16_t>(c));
                    out += '?';
                }
        }
    }
}

}  // namespace

std::string RtfDocument(const std::vector<RtfRun>& runs, const RtfFont& font) {
    std::vector<TColor> table;
    std::vector<std::size_t> indexOfRun(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // An empty run adds no colour. Its index stays 0 but is not used, as the second pass skips
        // the same runs.
        if (runs[i].text.IsEmpty()) continue;
        TColor c = runs[i].color & ColorMask;
        std::size_t k = 0;
        while (k < table.size() && table[k] != c) ++k;
        if (k == table.size()) table.push_back(c);
        indexOfRun[i] = k + 1;  // entry 0 is the reader's automatic colour
    }

    std::string out;
    std::size_t textUnits = 0;
    for (const RtfRun& r : runs) textUnits += static_cast<std::size_t>(r.text.Length());
    out.reserve(256 + table.size() * 32 + textUnits * 2);

    out += "{\\rtf1\\ansi\\ansicpg1251\\deff0\\uc1{\\fonttbl{\\f0\\fnil\\fcharset204 ";
    // A semicolon, brace or backslash in the name would end the font entry or start a control
    // word.
    for (char ch : font.name)
        if (ch >= 0x20 && ch < 0x7F && ch != ';' && ch != '{' && ch != '}' && ch != '\\') out += ch;
    out += ";}}\r\n{\\colortbl ;";
    for (TColor c : table) {
        // Red is the low byte, so clNavy (0x800000) gives \red0\green0\blue128.
        out += "\\red" + std::to_string(c & 0xFF);
        out += "\\green" + std::to_string((c >> 8) & 0xFF);
        out += "\\blue" + std::to_string((c >> 16) & 0xFF) + ";";
    }
    out += "}\r\n\\viewkind4\\pard\\f0\\fs" + std::to_string(font.halfPoints) + " ";

    // Stored indexes start at 1, so 0 matches no run and the first non-empty one writes its
    // colour.
    std::size_t current = 0;
    bool pendingCr = false;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].text.IsEmpty()) continue;
        if (indexOfRun[i] != current) {
            current = indexOfRun[i];
            out += "\\cf" + std::to_string(current) + " ";
        }
        AppendText(out, runs[i].text.View(), pendingCr);
    }
    out += "}\r\n";
    return out;
}

void WriteRtfFile(const MString& path, const std::vector<RtfRun>& runs, const RtfFont& font) {
    std::string doc = RtfDocument(runs, font);
    std::string name = path.ToUtf8();
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        // errno is saved first, since building the message may change it.
        int err = errno;
        throw Exception("Cannot create file \"" + name + "\". " + ErrorText(err));
    }
    std::size_t done = 0;
    while (done < doc.size()) {
        ssize_t n = ::write(fd, doc.data() + done, doc.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw Exception("Cannot write file \"" + name + "\". " + ErrorText(err));
        }
        // write may take fewer bytes than asked; the next round goes on from here.
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so its result counts too.
    if (::close(fd) != 0) {
        int err = errno;
        throw Exception("Cannot write file \"" + name + "\". " + ErrorText(err));
    }
}
