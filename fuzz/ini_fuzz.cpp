// Fuzz target: any bytes read as App.ini, the rules saved back and read again must come out the same;
// the same text as a UTF-16 file gives the same rules.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "RuleIni.h"
#include "TMemIniFile.h"

namespace {

// Loading reads at most this many rules here; past the sections a file holds they only repeat defaults.
constexpr std::int32_t MaxFuzzRules = 256;

void Fail(int line) {
    std::fprintf(stderr, "ini_fuzz: check at line %d failed\n", line);
    std::abort();
}

#define Check(condition) ((condition) ? void() : Fail(__LINE__))

// Reads text as loading does, saves the rules back into the same copy and checks that the saved text
// reads the same and is a fixed point; returns the rules read.
std::vector<RuleRecord> RoundTrip(std::string_view text) {
    TMemIniFile first(u"", text);

    // Read the rules as loading does, and write them as saving does, into the same copy.
    const std::int32_t count = std::clamp(ReadRuleCount(first), 0, MaxFuzzRules);
    std::vector<RuleRecord> rules;
    for (std::int32_t i = 0; i < count; ++i) rules.push_back(ReadRuleRecord(first, i));
    WriteRuleCount(first, count);
    for (std::int32_t i = 0; i < count; ++i) WriteRuleRecord(first, i, rules[static_cast<std::size_t>(i)]);

    const std::string saved = first.GetText();
    TMemIniFile second(u"", saved);
    Check(ReadRuleCount(second) == count);
    for (std::int32_t i = 0; i < count; ++i) Check(ReadRuleRecord(second, i) == rules[static_cast<std::size_t>(i)]);

    // Everything else survives as well: every section, key and value reads the same, and the saved text
    // is a fixed point.
    const std::vector<MString> sections = first.ReadSections();
    Check(second.ReadSections() == sections);
    for (const MString& s : sections) {
        const std::vector<MString> keys = first.ReadSection(s);
        Check(second.ReadSection(s) == keys);
        for (const MString& k : keys) Check(second.ReadString(s, k, u"\uFFFF") == first.ReadString(s, k, u"\uFFFF"));
    }
    Check(second.GetText() == saved);
    // A file with a UTF-16 mark at its start is written back with the same mark.
    const std::string_view head = text.substr(0, 2);
    if (head == "\xFF\xFE" || head == "\xFE\xFF") Check(std::string_view(saved).substr(0, 2) == head);
    return rules;
}

// The UTF-16 form of UTF-8 text, with its mark.
std::string AsUtf16(std::string_view utf8, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    const MString text = MString::FromUtf8(utf8);
    for (char16_t c : text.Str()) {
        const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<RuleRecord> rules = RoundTrip(text);

    // The same text as a UTF-16 file, in either byte order, gives the same rules. Only text that is
    // valid UTF-8 (so that it has a UTF-16 form) and has no mark of its own qualifies.
    const bool marked = text.find_first_not_of(" \t\r\n") != std::string_view::npos &&
                        (text.substr(text.find_first_not_of(" \t\r\n"), 2) == "\xFF\xFE" ||
                         text.substr(text.find_first_not_of(" \t\r\n"), 2) == "\xFE\xFF" ||
                         text.substr(text.find_first_not_of(" \t\r\n"), 3) == "\xEF\xBB\xBF");
    if (!marked && size <= 4096 && MString::FromUtf8(text).ToUtf8() == text) {
        Check(RoundTrip(AsUtf16(text, false)) == rules);
        Check(RoundTrip(AsUtf16(text, true)) == rules);
    }
    return 0;
}
